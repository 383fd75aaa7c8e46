"""Admin endpoints for tests: unsigned, answered only to loopback peers, never subject to faults."""

import os

import nacl.signing

from . import wire
from .http import ApiError, Route, field


def _loopback(req):
    if req.client not in ("127.0.0.1", "::1"):
        raise ApiError(403, "admin endpoints answer loopback peers only")


def _admin(func):
    def wrapped(ctx, req):
        _loopback(req)
        return func(ctx, req)
    return wrapped


def info(ctx, req):
    return ctx.info()


def faults_add(ctx, req):
    return ctx.faults.add(req.json())


def faults_list(ctx, req):
    return {"faults": ctx.faults.list()}


def faults_release(ctx, req):
    ctx.faults.release()
    return {}


def faults_clear(ctx, req):
    ctx.faults.clear()
    return {}


def sends(ctx, req):
    after = req.query_int("after", default=0)
    return {"sends": ctx.sends.after(after)}


def clock(ctx, req):
    offset = field(req.json(), "offset", "i64")
    ctx.clock_offset = offset
    return {"now": ctx.now()}


def _home(ctx, name):
    home = ctx.homes.get(name)
    if home is None:
        raise ApiError(404, "no such home")
    return home


def add_account(ctx, req):
    obj = req.json()
    home = _home(ctx, field(obj, "home", "str"))
    username = field(obj, "username", "str")
    try:
        home.add_account({"username": username, "password": field(obj, "password", "str"),
                          "user_id": obj.get("user_id", 2000 + len(home.accounts)), "avatar": obj.get("avatar")}, 0)
    except (ValueError, TypeError) as e:
        raise ApiError(400, str(e))
    return {"user": f"{username}@{home.name}"}


def add_home_key(ctx, req):
    home = _home(ctx, req.args[0])
    primary = bool(req.json().get("primary", True)) if req.body else True
    with ctx.store.lock:
        return {"kid": home.add_key(primary=primary), "document": home.document()}


def home_attest(ctx, req):
    """An attestation the home issues without any device asking: for forged or hidden devices."""
    home = _home(ctx, req.args[0])
    obj = req.json()
    username, device = field(obj, "username", "str"), field(obj, "device", "str")
    if username not in home.accounts or not wire.valid_part(device):
        raise ApiError(400, "unknown user or bad device name")
    auth_key = obj.get("auth_key") or wire.b64e(nacl.signing.SigningKey.generate().verify_key.encode())
    mls_key = obj.get("mls_key") or wire.b64e(os.urandom(32))
    issued = obj.get("issued")
    now = ctx.now() if issued is None else int(issued)
    return home.attest(now, username, device, auth_key, mls_key)


def kt_hide(ctx, req):
    device = field(req.json(), "device", "str")
    with ctx.store.lock:
        ctx.log.hidden.add(device)
    return {"hidden": sorted(ctx.log.hidden)}


def kt_append(ctx, req):
    att = field(req.json(), "attestation", "obj")
    att = {k: field(att, k, "str") for k in ("body", "kid", "sig")}
    with ctx.store.lock:
        return {"index": ctx.log.append(att)}


def kt_fill(ctx, req):
    """{"home", "username", "count"}: logs `count` attestations the home issues now for new devices
    "fill-{n}" of the account, in one go."""
    obj = req.json()
    home = _home(ctx, field(obj, "home", "str"))
    username = field(obj, "username", "str")
    count = field(obj, "count", "i64")
    if username not in home.accounts or not 0 < count <= 10000:
        raise ApiError(400, "unknown user or a count outside 1 to 10000")
    with ctx.store.lock:
        first = None
        for _ in range(count):
            device = f"fill-{len(ctx.log.tree)}"
            auth_key = wire.b64e(nacl.signing.SigningKey.generate().verify_key.encode())
            att = home.attest(ctx.now(), username, device, auth_key, wire.b64e(os.urandom(32)))
            index = ctx.log.append(att)
            first = index if first is None else first
        return {"first": first, "size": ctx.log.size()}


def kt_settings(ctx, req):
    """{"auto_publish": bool, "cosign": "valid" | "none" | "bad", "feed_page": int | null}: freeze
    the published head, spoil its cosignatures, or serve feed pages of a length other than asked.
    The reply also counts the feed pages served."""
    obj = req.json()
    with ctx.store.lock:
        if "auto_publish" in obj:
            ctx.log.auto_publish = field(obj, "auto_publish", "bool")
        if "cosign" in obj:
            mode = field(obj, "cosign", "str")
            if mode not in ("valid", "none", "bad"):
                raise ApiError(400, "cosign must be valid, none or bad")
            ctx.log.cosign = mode
        if "feed_page" in obj:
            page = obj["feed_page"]
            if page is not None and (type(page) is not int or page < 1):
                raise ApiError(400, "feed_page must be a positive integer or null")
            ctx.log.feed_page = page
        return {"auto_publish": ctx.log.auto_publish, "cosign": ctx.log.cosign, "size": ctx.log.size(),
                "feed_page": ctx.log.feed_page, "feed_requests": ctx.log.feed_requests}


def kt_publish(ctx, req):
    with ctx.store.lock:
        ctx.log.publish()
        return ctx.log.cosigned()


def kt_rewrite(ctx, req):
    with ctx.store.lock:
        ctx.log.rewrite()
        return ctx.log.cosigned()


def inbox_peek(ctx, req):
    device = req.query.get("device", "")
    with ctx.store.lock:
        rows = ctx.store.all("SELECT id, payload FROM inbox WHERE device = ? ORDER BY id", (device,))
    return {"items": [{"id": i, "payload": p} for i, p in rows]}


def devices(ctx, req):
    with ctx.store.lock:
        rows = ctx.store.all("SELECT device, active FROM devices ORDER BY registered, device")
    return {"devices": [{"device": d, "active": bool(a)} for d, a in rows]}


def push_entries(ctx, req):
    with ctx.store.lock:
        rows = ctx.store.all("SELECT device, provider, target FROM push ORDER BY device")
    return {"push": [{"device": d, "provider": p, "target": t} for d, p, t in rows]}


A = "/_admin"
ROUTES = [Route(m, A + p, _admin(f), signed=False) for m, p, f in [
    ("GET", "/info", info),
    ("GET", "/faults", faults_list),
    ("POST", "/faults", faults_add),
    ("DELETE", "/faults", faults_clear),
    ("POST", "/faults/release", faults_release),
    ("GET", "/sends", sends),
    ("POST", "/clock", clock),
    ("POST", "/accounts", add_account),
    ("POST", r"/homes/([^/]+)/keys", add_home_key),
    ("POST", r"/homes/([^/]+)/attest", home_attest),
    ("POST", "/kt/hide", kt_hide),
    ("POST", "/kt/append", kt_append),
    ("POST", "/kt/fill", kt_fill),
    ("POST", "/kt/settings", kt_settings),
    ("POST", "/kt/publish", kt_publish),
    ("POST", "/kt/rewrite", kt_rewrite),
    ("GET", "/inbox", inbox_peek),
    ("GET", "/devices", devices),
    ("GET", "/push", push_entries),
]]
