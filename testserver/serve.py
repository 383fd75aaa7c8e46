#!/usr/bin/python3
"""Starts the test server from anywhere: /usr/bin/python3 testserver/serve.py [options]."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from zolt_testserver.__main__ import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main())
