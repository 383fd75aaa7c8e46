"""Test helpers: start the server as its own process, and a small client that signs requests on its
own (its canonical text is built here, not by the server's code)."""

import base64
import hashlib
import http.client
import json
import os
import re
import subprocess
import sys
import time
import unittest

import nacl.signing

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_DIR = os.path.dirname(HERE)
REPO = os.path.dirname(SERVER_DIR)
LABELS_HEADER = os.path.join(REPO, "zolt-proto", "include", "zolt_proto", "labels.hpp")
VECTORS = os.environ.get("ZOLT_VECTORS_DIR", os.path.join(REPO, "..", "shared", "vectors"))
sys.path.insert(0, SERVER_DIR)


def header_label(name):
    with open(LABELS_HEADER, encoding="utf-8") as f:
        m = re.search(r"\b%s\s*=\s*\"([^\"]*)\"" % name, f.read())
    return m.group(1).encode("ascii")


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text, validate=True)


class ServerProcess:
    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, "-m", "zolt_testserver", "--exit-with-parent", *args], cwd=SERVER_DIR,
                                     stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("test server did not start")
        self.info = json.loads(line)
        self.api = self.info["api"]
        self.admin_url = self.info["admin"]

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.proc.stdout.close()


def request(base, method, path, body=b"", headers=None, timeout=30):
    """(status, headers, body bytes) of one request; the path goes on the wire exactly as given."""
    host, port = re.match(r"http://([^:/]+):(\d+)", base).groups()
    prefix = base[len(f"http://{host}:{port}"):]
    conn = http.client.HTTPConnection(host, int(port), timeout=timeout)
    try:
        conn.putrequest(method, (prefix + path).encode("utf-8").decode("latin-1"), skip_accept_encoding=True)
        for name, value in (headers or {}).items():
            conn.putheader(name, value.encode("utf-8"))
        conn.putheader("content-length", str(len(body)))
        conn.endheaders(body)
        reply = conn.getresponse()
        return reply.status, dict(reply.getheaders()), reply.read()
    finally:
        conn.close()


def jreq(base, method, path, obj=None, headers=None):
    body = b"" if obj is None else json.dumps(obj, separators=(",", ":")).encode()
    headers = dict(headers or {})
    if body:
        headers["content-type"] = "application/json"
    status, _, data = request(base, method, path, body, headers)
    return status, (json.loads(data) if data else None)


def canonical(device, method, path, t, nonce, body):
    lines = [header_label("kRequest").decode(), device, method.upper(), path, str(t), nonce,
             hashlib.sha256(body).hexdigest()]
    return "\n".join(lines).encode("utf-8")


class Device:
    """One client device: signs in at the home, gets attested and registers."""

    def __init__(self, server, user, password, name="laptop"):
        self.server = server
        self.key = nacl.signing.SigningKey.generate()
        self.account, self.home = user.split("@")
        home_url = server.info["homes"][self.home]
        status, reply = jreq(home_url, "POST", "/api/v1/user/login", {"username": self.account, "password": password})
        assert status == 200, reply
        token = reply["data"]["access_token"]
        status, self.attestation = jreq(home_url, "POST", "/api/zolt/attest", {
            "device": name, "auth_key": b64(self.key.verify_key.encode()), "mls_key": b64(os.urandom(32))},
            headers={"authorization": "Bearer " + token})
        assert status == 200, self.attestation
        self.id = f"{self.account}@{self.home}/{name}"
        status, reply = self.call("POST", "/v1/devices", {"attestation": self.attestation})
        assert status == 200, reply

    def signed_headers(self, method, path, body, t=None, nonce=None, device=None, key=None):
        t = int(time.time()) if t is None else t
        nonce = os.urandom(16).hex() if nonce is None else nonce
        device = device or self.id
        sig = (key or self.key).sign(canonical(device, method, path, t, nonce, body)).signature
        return {"x-zolt-device": device, "x-zolt-time": str(t), "x-zolt-nonce": nonce, "x-zolt-sig": b64(sig)}

    def call(self, method, path, obj=None, raw=None, extra=None, **sign):
        body = raw if raw is not None else (b"" if obj is None else json.dumps(obj).encode())
        headers = self.signed_headers(method, path, body, **sign)
        headers.update(extra or {})
        if body and raw is None:
            headers["content-type"] = "application/json"
        status, _, data = request(self.server.api, method, path, body, headers)
        try:
            return status, json.loads(data) if data else None
        except ValueError:
            return status, data


# RFC 9162 section 2.1.3.2 and 2.1.4.2 verification, written apart from the server's tree code.
def _node(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def verify_inclusion(index, size, leaf_hash, proof, root):
    if index >= size:
        return False
    fn, sn, r = index, size - 1, leaf_hash
    for p in proof:
        if sn == 0:
            return False
        if fn & 1 or fn == sn:
            r = _node(p, r)
            if not fn & 1:
                while fn & 1 == 0 and fn != 0:
                    fn >>= 1
                    sn >>= 1
        else:
            r = _node(r, p)
        fn >>= 1
        sn >>= 1
    return sn == 0 and r == root


def verify_consistency(size1, size2, proof, root1, root2):
    if size1 > size2:
        return False
    if size1 == size2:
        return not proof and root1 == root2
    if size1 == 0:
        return not proof
    if not proof:
        return False
    if size1 & (size1 - 1) == 0:
        proof = [root1] + list(proof)
    fn, sn = size1 - 1, size2 - 1
    while fn & 1:
        fn >>= 1
        sn >>= 1
    fr = sr = proof[0]
    for c in proof[1:]:
        if sn == 0:
            return False
        if fn & 1 or fn == sn:
            fr, sr = _node(c, fr), _node(c, sr)
            if not fn & 1:
                while fn & 1 == 0 and fn != 0:
                    fn >>= 1
                    sn >>= 1
        else:
            sr = _node(sr, c)
        fn >>= 1
        sn >>= 1
    return fr == root1 and sr == root2 and sn == 0


def split_proof(text):
    raw = unb64(text)
    return [raw[i:i + 32] for i in range(0, len(raw), 32)]


def vectors_or_skip(testcase, sub):
    path = os.path.join(VECTORS, sub)
    if not os.path.isdir(path):
        if os.environ.get("CI") == "true":
            testcase.fail(f"missing vectors folder {path}")
        raise unittest.SkipTest(f"no vectors at {path}")
    return path


def _start(owner):
    """Starts a server with the owner's `accounts` and registers a device ("laptop") for each user
    named in `register` (all of them by default), as attributes named by the user name."""
    owner.server = ServerProcess(*[arg for acct in owner.accounts for arg in ("--account", acct)])
    owner.admin = owner.server.admin_url
    for acct in owner.accounts:
        user, _, password = acct.partition(":")
        name = user.split("@")[0]
        if owner.register is None or name in owner.register:
            setattr(owner, name, Device(owner.server, user, password))


class SharedServer(unittest.TestCase):
    """One server for all tests of the class."""
    accounts = ("alice@zolt.test:a", "bob@zolt.test:b")
    register = None

    @classmethod
    def setUpClass(cls):
        _start(cls)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()


class FreshServer(unittest.TestCase):
    """A new server for every test."""
    accounts = ("alice@zolt.test:a", "bob@zolt.test:b")
    register = None

    def setUp(self):
        _start(self)

    def tearDown(self):
        self.server.stop()
