"""Loopback home and messaging server for the ZOLT client's integration tests and `make run`."""
