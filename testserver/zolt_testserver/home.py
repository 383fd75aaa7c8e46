"""The homes: sign-in by user name and password, the account document, device attestation and the
published attestation-key document. Every home lives under its own path prefix, "/{home}"."""

import hashlib
import hmac
import os
import struct
import zlib

import nacl.signing

from . import wire
from .http import ApiError, Raw, Route, field

TOKEN_LIFETIME = 3600


def _password_hash(salt, password):
    return hashlib.pbkdf2_hmac("sha256", password.encode("utf-8"), salt, 1000)


class Home:
    def __init__(self, name, spec, labels):
        self.labels = labels
        if not wire.check_home(name):
            raise ValueError(f"{name} is not a home name")
        self.name = name
        seeds = spec.get("key_seeds") or [os.urandom(32).hex()]
        self.keys = []  # (kid, signing key), the first signs new attestations
        for seed in seeds:
            self.add_key(bytes.fromhex(seed))
        self.accounts = {}
        for i, acct in enumerate(spec.get("accounts", [])):
            self.add_account(acct, 1000 + i)
        self.ttl = int(spec.get("attestation_ttl", 30 * 86400))

    def add_key(self, seed=None, primary=False):
        """A new attestation key; a primary one signs the attestations issued from now on."""
        key = nacl.signing.SigningKey(seed or os.urandom(32))
        kid = wire.key_id(key.verify_key.encode())
        self.keys.insert(0 if primary else len(self.keys), (kid, key))
        return kid

    def add_account(self, acct, default_id):
        username, password = acct["username"], acct["password"]
        if not wire.valid_part(username) or not isinstance(password, str):
            raise ValueError(f"bad test account {username!r}")
        salt = os.urandom(16)  # only a salted hash of the test password is kept
        self.accounts[username] = {
            "salt": salt, "hash": _password_hash(salt, password),
            "user_id": int(acct.get("user_id", default_id)), "avatar": acct.get("avatar"),
        }

    def document(self):
        return {"home": self.name, "keys": [
            {"kid": kid, "ed25519": wire.b64e(key.verify_key.encode())} for kid, key in self.keys]}

    def key_for(self, kid):
        for k, key in self.keys:
            if k == kid:
                return key.verify_key.encode()
        return None

    def attest(self, now, username, device, auth_key, mls_key, drop_key=None):
        acct = self.accounts[username]
        body = {"v": 1, "home": self.name, "user": username, "user_id": acct["user_id"], "device": device,
                "auth_key": auth_key, "mls_key": mls_key}
        if drop_key is not None:
            body["drop_key"] = drop_key
        body["issued"] = now
        body["expires"] = now + self.ttl
        text = wire.dumps(body)
        kid, key = self.keys[0]
        sig = key.sign(wire.attestation_message(self.labels.attestation, text)).signature
        return {"body": text, "kid": kid, "sig": wire.b64e(sig)}


def tiny_png():
    """A 1x1 PNG for the account picture."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 1, 1, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(b"\x00\x30\x60\x90")) + chunk(b"IEND", b""))


def _home(ctx, req):
    home = ctx.homes.get(req.args[0])
    if home is None:
        raise ApiError(404, "no such home")
    return home


def _bearer(ctx, req, home):
    auth = req.header("authorization") or ""
    if not auth.startswith("Bearer "):
        raise ApiError(401, "missing bearer token")
    digest = hashlib.sha256(auth[7:].encode("utf-8")).hexdigest()
    store = ctx.store
    with store.lock:
        row = store.one("SELECT username, expires FROM tokens WHERE hash = ? AND home = ?", (digest, home.name))
    if row is None or row[1] < ctx.now():
        raise ApiError(401, "invalid or expired token")
    return row[0]


def login(ctx, req):
    home = _home(ctx, req)
    try:
        obj = req.json()
        username, password = field(obj, "username", "str"), field(obj, "password", "str")
    except ApiError:
        return 400, {"error": wire.dumps({"message": "send a user name and a password"})}
    acct = home.accounts.get(username)
    if acct is None or not hmac.compare_digest(acct["hash"], _password_hash(acct["salt"], password)):
        # The error member is a text that itself holds JSON, as the sign-in expects.
        return 401, {"error": wire.dumps({"message": "wrong user name or password"})}
    token = os.urandom(32).hex()
    with ctx.store.lock:  # only the token's hash is stored
        ctx.store.run("INSERT INTO tokens VALUES (?, ?, ?, ?)", (
            hashlib.sha256(token.encode()).hexdigest(), home.name, username, ctx.now() + TOKEN_LIFETIME))
    return {"data": {"access_token": token, "token_type": "bearer", "expires_in": TOKEN_LIFETIME}}


def me(ctx, req):
    home = _home(ctx, req)
    username = _bearer(ctx, req, home)
    acct = home.accounts[username]
    data = {"username": username, "id": acct["user_id"]}
    avatar = acct["avatar"]
    if avatar == "builtin":
        data["avatar"] = {"200x200": f"{ctx.home_base}/{home.name}/avatar/{username}.png"}
    elif avatar is not None:
        data["avatar"] = avatar
    return {"data": data}


def avatar(ctx, req):
    home = _home(ctx, req)
    acct = home.accounts.get(req.args[1])
    if acct is None or acct["avatar"] != "builtin":
        raise ApiError(404, "no picture")
    return Raw(tiny_png(), content_type="image/png")


def attest(ctx, req):
    home = _home(ctx, req)
    username = _bearer(ctx, req, home)
    obj = req.json()
    device = field(obj, "device", "str")
    auth_key = field(obj, "auth_key", "str")
    mls_key = field(obj, "mls_key", "str")
    drop_key = field(obj, "drop_key", "str", optional=True)
    if not wire.valid_part(device):
        raise ApiError(400, "device is not a valid device name")
    for name, text, size in (("auth_key", auth_key, 32), ("mls_key", mls_key, 32), ("drop_key", drop_key, 1216)):
        if text is not None and len(wire.b64d_or_empty(text)) != size:
            raise ApiError(400, f"{name} must be base64 of {size} bytes")
    if not wire.is_ed25519_point(wire.b64d(auth_key)):
        raise ApiError(400, "auth_key is not an Ed25519 public key")
    return home.attest(ctx.now(), username, device, auth_key, mls_key, drop_key)


def key_document(ctx, req):
    return _home(ctx, req).document()


HOME = r"/([^/]+)"
ROUTES = [
    Route("POST", HOME + r"/api/v1/user/login", login, signed=False),
    Route("GET", HOME + r"/api/v1/me", me, signed=False),
    Route("GET", HOME + r"/avatar/([^/]+)\.png", avatar, signed=False),
    Route("POST", HOME + r"/api/zolt/attest", attest, signed=False),
    Route("GET", HOME + r"/\.well-known/zolt-home\.json", key_document, signed=False),
]
