"""The server's data in one SQLite file. One connection behind one lock: the server is small, and a
single lock keeps every claim, commit and acknowledgement atomic. Long polls wait on `changed`."""

import contextlib
import sqlite3
import threading

SCHEMA = """
CREATE TABLE IF NOT EXISTS tokens (hash TEXT PRIMARY KEY, home TEXT NOT NULL, username TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices (device TEXT PRIMARY KEY, account TEXT NOT NULL, auth_key TEXT NOT NULL,
                      attestation TEXT NOT NULL, registered INTEGER NOT NULL, active INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS devices_account ON devices (account);
CREATE TABLE IF NOT EXISTS nonces (device TEXT NOT NULL, nonce TEXT NOT NULL, seen INTEGER NOT NULL, PRIMARY KEY (device, nonce));
CREATE INDEX IF NOT EXISTS nonces_seen ON nonces (seen);
CREATE TABLE IF NOT EXISTS key_packages (id INTEGER PRIMARY KEY AUTOINCREMENT, device TEXT NOT NULL, kp TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS key_packages_device ON key_packages (device);
CREATE TABLE IF NOT EXISTS inbox (id INTEGER PRIMARY KEY AUTOINCREMENT, device TEXT NOT NULL, payload TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS inbox_device ON inbox (device);
CREATE TABLE IF NOT EXISTS commits (grp TEXT NOT NULL, epoch TEXT NOT NULL, sender TEXT NOT NULL, digest TEXT NOT NULL,
                      PRIMARY KEY (grp, epoch));
CREATE TABLE IF NOT EXISTS sealed_caps (device TEXT NOT NULL, hash TEXT NOT NULL, PRIMARY KEY (device, hash));
CREATE TABLE IF NOT EXISTS kt_leaves (idx INTEGER PRIMARY KEY, leaf TEXT NOT NULL, leaf_key TEXT NOT NULL, device TEXT);
CREATE INDEX IF NOT EXISTS kt_leaves_key ON kt_leaves (leaf_key);
CREATE TABLE IF NOT EXISTS blobs (id TEXT PRIMARY KEY, owner TEXT NOT NULL, size INTEGER NOT NULL, received INTEGER NOT NULL,
                    complete INTEGER NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS drops (id TEXT PRIMARY KEY, data BLOB NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS backups (account TEXT PRIMARY KEY, data BLOB NOT NULL, recovery_key TEXT NOT NULL, updated INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS push (device TEXT PRIMARY KEY, provider TEXT NOT NULL, target TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS saves (device TEXT PRIMARY KEY, saves TEXT NOT NULL);
"""


class Store:
    def __init__(self, path):
        self.db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self.db.execute("PRAGMA journal_mode=WAL")
        # The data lives as long as the test run: a commit survives the process ending, and need
        # not wait for the disk (every signed request commits its nonce).
        self.db.execute("PRAGMA synchronous=NORMAL")
        self.db.executescript(SCHEMA)
        self.lock = threading.RLock()
        self.changed = threading.Condition(self.lock)

    def run(self, sql, args=()):
        return self.db.execute(sql, args)

    def run_many(self, sql, rows):
        """One statement for every row; `rowcount` of the result is the sum over the rows."""
        return self.db.executemany(sql, rows)

    def one(self, sql, args=()):
        return self.db.execute(sql, args).fetchone()

    def all(self, sql, args=()):
        return self.db.execute(sql, args).fetchall()

    @contextlib.contextmanager
    def transaction(self):
        """Statements that are one change: one commit (and one sync of the file) for all of them."""
        with self.lock:
            self.db.execute("BEGIN")
            try:
                yield
            except BaseException:
                self.db.execute("ROLLBACK")
                raise
            self.db.execute("COMMIT")

    def close(self):
        with self.lock:
            self.db.close()
