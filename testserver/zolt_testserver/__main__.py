"""Starts the loopback home and messaging server and prints one JSON line with its addresses.

    /usr/bin/python3 -m zolt_testserver [--config FILE] [--account USER@HOME:PASSWORD ...]
"""

import argparse
import json
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

from . import admin, api, blobs, home, kt, labels
from .http import Faults, Sends, Server
from .store import Store

DEFAULT_ACCOUNTS = ["alice@zolt.test:alice-password", "bob@zolt.test:bob-password",
                    "carol@zolt.test:carol-password"]


class Context:
    """Everything a request handler reaches: configuration, clock, data, homes, log, faults."""

    def __init__(self, config, data_dir):
        self.config = config
        self.labels = labels.load(config.get("labels", labels.HEADER))
        self.clock_offset = 0
        self.stopping = False
        self.store = Store(os.path.join(data_dir, "server.sqlite"))
        self.blob_dir = os.path.join(data_dir, "blobs")
        os.makedirs(self.blob_dir, exist_ok=True)
        self.homes = {name: home.Home(name, spec, self.labels) for name, spec in config["homes"].items()}
        seed = config.get("witness_seed")
        self.faults = Faults()
        self.sends = Sends()
        self.log = kt.Log(self, bytes.fromhex(seed) if seed else None)
        self.api_base = self.home_base = None

    def now(self):
        return int(time.time()) + self.clock_offset

    @staticmethod
    def monotonic():
        return time.monotonic()

    def info(self):
        homes = {name: f"{self.home_base}/{name}" for name in self.homes}
        env = {"ZOLT_API": self.api_base}
        for name, url in homes.items():
            env["ZOLT_HOME_" + name.upper().replace(".", "_")] = url
        # The witness this server's log is cosigned by, which a client must be told to trust.
        witness = self.log.witness_config()
        env["ZOLT_KT_WITNESSES"] = f"{witness['kid']}:{witness['ed25519']}"
        env["ZOLT_KT_QUORUM"] = "1"
        return {
            "api": self.api_base,
            "admin": self.api_base + "/_admin",
            "homes": homes,
            "env": env,
            "home_keys": {name: h.document() for name, h in self.homes.items()},
            "accounts": {name: sorted(h.accounts) for name, h in self.homes.items()},
            "witnesses": [witness],
            "witness_quorum": 1,
        }


def build_config(args):
    config = {"homes": {}, "max_skew": 300, "blob_max_size": blobs.BLOB_MAX_SIZE,
              "media_url": "ws://127.0.0.1:7880", "media_api_key": "devkey", "media_api_secret": "secret",
              "verbose": args.verbose}
    if args.config:
        with open(args.config, encoding="utf-8") as f:
            config.update(json.load(f))
    accounts = args.account or ([] if config["homes"] else DEFAULT_ACCOUNTS)
    for spec in accounts:
        user, _, password = spec.partition(":")
        username, _, home_name = user.partition("@")
        if not username or not home_name:
            raise SystemExit(f"--account wants USER@HOME:PASSWORD, got {spec!r}")
        config["homes"].setdefault(home_name, {}).setdefault("accounts", []).append(
            {"username": username, "password": password})
    if args.witness_seed:
        config["witness_seed"] = args.witness_seed
    if args.labels:
        config["labels"] = args.labels
    if args.inbox_page is not None:
        config["inbox_page"] = args.inbox_page
    return config


KEPT_FILE = "kept.json"


def take_up_kept(data_dir, config):
    """The keys and ports of a kept data folder: read from its kept.json, or chosen now (the
    configuration's keys, else new ones) and written there. Puts the keys into the configuration
    and answers the kept record, whose ports are 0 until the first run has bound them."""
    path = os.path.join(data_dir, KEPT_FILE)
    kept = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            kept = json.load(f)
    kept.setdefault("witness_seed", config.get("witness_seed") or os.urandom(32).hex())
    kept.setdefault("api_port", 0)
    kept.setdefault("home_port", 0)
    homes = kept.setdefault("homes", {})
    for name, spec in config["homes"].items():
        homes.setdefault(name, spec.get("key_seeds") or [os.urandom(32).hex()])
        spec["key_seeds"] = homes[name]
    config["witness_seed"] = kept["witness_seed"]
    return kept


def write_kept(data_dir, kept):
    """kept.json holds private key seeds: written whole (a new file renamed over the old), owner only."""
    path = os.path.join(data_dir, KEPT_FILE)
    tmp = path + ".new"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(kept, f, indent=1)
        f.flush()
        os.fsync(f.fileno())
    os.replace(tmp, path)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="zolt_testserver", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--config", help="JSON file: homes, accounts, keys, limits (see README)")
    parser.add_argument("--account", action="append", help="a test account USER@HOME:PASSWORD (repeatable)")
    parser.add_argument("--data", help="keep the data in this folder (replaced at start) instead of a temporary one")
    parser.add_argument("--keep", metavar="DIR",
                        help="keep the data in this folder between runs: a later run takes up the keys, "
                             "ports, accounts' devices and messages of the last one")
    parser.add_argument("--witness-seed", help="64 hex digits: a fixed witness key")
    parser.add_argument("--labels", help="path of the protocol labels header")
    parser.add_argument("--inbox-page", type=int, help="items per inbox reply (default 200)")
    parser.add_argument("--verbose", action="store_true", help="log every request on stderr")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="end when the process that started the server is gone (for test runners)")
    args = parser.parse_args(argv)

    if args.keep and args.data:
        parser.error("--keep and --data exclude each other")

    config = build_config(args)
    kept = None
    if args.keep:
        data_dir = args.keep
        os.makedirs(data_dir, exist_ok=True)
        kept = take_up_kept(data_dir, config)
    else:
        data_dir = args.data or tempfile.mkdtemp(prefix="zolt-testserver-")
        os.makedirs(data_dir, exist_ok=True)
        # Keys are new on every start, so data of an earlier run could not verify: start clean.
        for name in ("server.sqlite", "server.sqlite-wal", "server.sqlite-shm"):
            if os.path.exists(os.path.join(data_dir, name)):
                os.remove(os.path.join(data_dir, name))
        shutil.rmtree(os.path.join(data_dir, "blobs"), ignore_errors=True)
    ctx = Context(config, data_dir)
    # Clients keep the server's addresses, so a kept server comes back on the ports it had.
    try:
        api_server = Server(ctx, admin.ROUTES + api.ROUTES, kept["api_port"] if kept else 0)
        home_server = Server(ctx, home.ROUTES, kept["home_port"] if kept else 0)
    except OSError as e:
        if not kept or not kept["api_port"]:
            raise
        raise SystemExit(f"zolt_testserver: the kept server's ports {kept['api_port']} and {kept['home_port']} "
                         f"are not free ({e.strerror}): is it still running?") from None
    if kept is not None:
        kept["api_port"], kept["home_port"] = api_server.port, home_server.port
        write_kept(data_dir, kept)
    ctx.api_base = f"http://127.0.0.1:{api_server.port}"
    ctx.home_base = f"http://127.0.0.1:{home_server.port}"
    for server in (api_server, home_server):
        threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True).start()

    parent = os.getppid()
    # The handlers only set a flag. One that set an Event could hang the server for good: the
    # handler runs in the main thread, and when the signal lands while that thread waits on the same
    # Event it holds the Event's lock, which the handler then waits for.
    stop = []
    signal.signal(signal.SIGTERM, lambda *_: stop.append(True))
    signal.signal(signal.SIGINT, lambda *_: stop.append(True))
    print(json.dumps(ctx.info()), flush=True)
    # A signal may land on a server thread; its handler then runs only once the main thread wakes.
    while not stop:
        time.sleep(0.2)
        if args.exit_with_parent and os.getppid() != parent:
            break

    ctx.stopping = True
    with ctx.store.changed:
        ctx.store.changed.notify_all()
    for server in (api_server, home_server):
        server.shutdown()
    ctx.store.close()
    if not args.data and not args.keep:
        shutil.rmtree(data_dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
