"""The messaging server: devices, key packages, send, inbox, sealed sender, key transparency,
blobs (in blobs.py), drops, backup, call tokens, push registration and GIFs."""

import hashlib
import json
import os
import re
import sqlite3

import jwt

from . import blobs, gifmedia, wire
from .admin import _admin
from .http import ApiError, Raw, Route, field, verify_signature

MAX_PAYLOAD = 8 << 20        # base64 text of one message
MAX_LIST = 1000              # recipients, key packages, ack ids, capability hashes per request
INBOX_PAGE = 200             # items per inbox reply
LONG_POLL_MAX = 60           # seconds
DROP_LIMIT = 1 << 20
DROP_MAX_TTL = 7 * 86400
BACKUP_LIMIT = 64 << 20

DROP_ID = re.compile(r"[A-Za-z0-9_-]{1,128}")


def _b64_field(obj, name, size=None):
    text = field(obj, name, "str")
    try:
        data = wire.b64d(text)
    except ValueError:
        raise ApiError(400, f"field `{name}` is not base64")
    if size is not None and len(data) != size:
        raise ApiError(400, f"field `{name}` must hold {size} bytes")
    return data


def _list(obj, name, kind, limit=MAX_LIST):
    items = field(obj, name, "list")
    if len(items) > limit:
        raise ApiError(413, f"more than {limit} entries in `{name}`")
    valid = {"str": lambda x: isinstance(x, str), "i64": lambda x: type(x) is int and -(1 << 63) <= x < 1 << 63,
             "obj": lambda x: isinstance(x, dict)}[kind]
    if not all(map(valid, items)):
        raise ApiError(400, f"invalid entry in `{name}`")
    return items


def _account_of(device):
    parts = wire.parse_identity(device)
    return None if parts is None else f"{parts[0]}@{parts[1]}"


def _active(store, device):
    return store.one("SELECT 1 FROM devices WHERE device = ? AND active = 1", (device,)) is not None


def _enqueue(ctx, device, payload):
    ctx.store.run("INSERT INTO inbox (device, payload) VALUES (?, ?)", (device, payload))


# --- devices --------------------------------------------------------------------------------

def check_attestation(ctx, att):
    """The home's attestation of a device, checked against the home's keys; returns the body."""
    body, kid, sig = field(att, "body", "str"), field(att, "kid", "str"), field(att, "sig", "str")
    try:
        record = wire.parse_json(body)
        home = ctx.homes.get(record.get("home")) if isinstance(record, dict) else None
    except ValueError:
        raise ApiError(400, "attestation body is not JSON")
    if home is None:
        raise ApiError(403, "attestation from a home this server does not know")
    key = home.key_for(kid)
    signature = wire.b64d_or_empty(sig)
    if key is None or len(signature) != 64 or not wire.verify_ed25519(
            key, wire.attestation_message(ctx.labels.attestation, body), signature):
        raise ApiError(403, "attestation does not verify")
    for name, kind in (("user", "str"), ("device", "str"), ("auth_key", "str"), ("mls_key", "str"),
                       ("issued", "u64"), ("expires", "u64")):
        field(record, name, kind)
    if record.get("v") != 1:
        raise ApiError(403, "attestation version")
    now = ctx.now()
    if not (record["issued"] <= now + 300 and now <= record["expires"]):
        raise ApiError(403, "attestation expired or not yet valid")
    device = f"{record['user']}@{record['home']}/{record['device']}"
    if wire.parse_identity(device) is None:
        raise ApiError(403, "attestation names an invalid identity")
    return record, device


def register_device(ctx, req):
    att = field(req.json(), "attestation", "obj")
    att = {"body": field(att, "body", "str"), "kid": field(att, "kid", "str"), "sig": field(att, "sig", "str")}
    record, device = check_attestation(ctx, att)
    try:
        auth_key = wire.b64d(record["auth_key"])
    except ValueError:
        raise ApiError(403, "attested auth_key is not base64")
    if len(auth_key) != 32:
        raise ApiError(403, "attested auth_key is not 32 bytes")
    # The device proves it holds the attested key by signing its own registration with it.
    verify_signature(ctx, req, key=auth_key)
    if req.device != device:
        raise ApiError(403, "the signing device is not the attested device")
    store = ctx.store
    text = wire.signed_attestation_json(att)
    with store.lock:
        row = store.one("SELECT auth_key, active FROM devices WHERE device = ?", (device,))
        if row and (row[0] != record["auth_key"] or not row[1]):
            raise ApiError(409, "this device id is taken")
        if row is None:
            store.run("INSERT INTO devices VALUES (?, ?, ?, ?, ?, 1)",
                      (device, _account_of(device), record["auth_key"], text, ctx.now()))
        else:
            store.run("UPDATE devices SET attestation = ? WHERE device = ?", (text, device))
        if device not in ctx.log.hidden:
            ctx.log.append(att, device)
    return {"device": device, "attestation": att}


def delete_self(ctx, req):
    store = ctx.store
    with store.lock:
        store.run("UPDATE devices SET active = 0 WHERE device = ?", (req.device,))
        for table in ("key_packages", "inbox", "sealed_caps", "push", "saves"):
            store.run(f"DELETE FROM {table} WHERE device = ?", (req.device,))
        store.changed.notify_all()
    return {}


def _saves(store, device):
    row = store.one("SELECT saves FROM saves WHERE device = ?", (device,))
    return 0 if row is None else int(row[0])


def saves_get(ctx, req):
    """How far the device's own state got, as the device last said (0 before it said anything)."""
    with ctx.store.lock:
        return {"saves": _saves(ctx.store, req.device)}


def saves_put(ctx, req):
    """The device's save number, kept where a copy of its data folder does not reach; never lowered."""
    saves = field(req.json(), "saves", "u64")
    store = ctx.store
    with store.lock:
        kept = max(saves, _saves(store, req.device))
        store.run("INSERT OR REPLACE INTO saves VALUES (?, ?)", (req.device, str(kept)))
    return {"saves": kept}


def _device_records(store, account):
    rows = store.all("SELECT device, attestation FROM devices WHERE account = ? AND active = 1 ORDER BY registered, device",
                     (account,))
    return [{"device": d, "attestation": wire.parse_json(a)} for d, a in rows]


def account_devices(ctx, req):
    with ctx.store.lock:
        return {"devices": _device_records(ctx.store, req.args[0])}


# --- key packages ---------------------------------------------------------------------------

def upload_keys(ctx, req):
    packages = _list(req.json(), "key_packages", "str")
    for kp in packages:
        if not 0 < len(wire.b64d_or_empty(kp)) <= 65536:
            raise ApiError(400, "a key package is not base64 of 1 to 65536 bytes")
    store = ctx.store
    with store.lock:
        for kp in packages:
            store.run("INSERT INTO key_packages (device, kp) VALUES (?, ?)", (req.device, kp))
        (available,) = store.one("SELECT COUNT(*) FROM key_packages WHERE device = ?", (req.device,))
    return {"device": req.device, "available": available}


def claim_keys(ctx, req):
    """One key package per device of the account, each handed out once. The asking device never
    gets its own."""
    account = req.args[0]
    only = req.query.get("device")
    store = ctx.store
    out = []
    with store.lock:
        for rec in _device_records(store, account):
            if rec["device"] == req.device or (only is not None and rec["device"] != only):
                continue
            row = store.one("SELECT id, kp FROM key_packages WHERE device = ? ORDER BY id LIMIT 1", (rec["device"],))
            if row is None:
                continue
            store.run("DELETE FROM key_packages WHERE id = ?", (row[0],))
            out.append({"device": rec["device"], "key_package": row[1], "attestation": rec["attestation"]})
    return {"devices": out}


# --- send and inbox -------------------------------------------------------------------------

def _payload(obj):
    text = field(obj, "payload", "str")
    if len(text) > MAX_PAYLOAD:
        raise ApiError(413, "payload too large")
    try:
        wire.b64d(text)
    except ValueError:
        raise ApiError(400, "payload is not base64")
    return text


def send(ctx, req):
    obj = req.json()
    to = _list(obj, "to", "str")
    payload = _payload(obj)
    commit = field(obj, "commit", "obj", optional=True)
    store = ctx.store
    with store.lock:
        if commit is not None:
            group = _b64_field(commit, "group")
            epoch = field(commit, "epoch", "u64")
            digest = hashlib.sha256(wire.dumps([to, payload]).encode()).hexdigest()
            row = store.one("SELECT sender, digest FROM commits WHERE grp = ? AND epoch = ?", (wire.b64e(group), str(epoch)))
            if row is not None:
                if row == (req.device, digest):  # the same commit sent again after a lost reply
                    return {"queued": 0}
                raise ApiError(409, "another commit was accepted for this group and epoch")
            store.run("INSERT INTO commits VALUES (?, ?, ?, ?)", (wire.b64e(group), str(epoch), req.device, digest))
        queued = 0
        for device in dict.fromkeys(to):  # unknown or removed devices are skipped
            if _active(store, device):
                _enqueue(ctx, device, payload)
                queued += 1
        store.changed.notify_all()
    return {"queued": queued}


def _inbox_page(ctx):
    return max(1, int(ctx.config.get("inbox_page", INBOX_PAGE)))


def inbox(ctx, req):
    wait = req.query_int("wait", default=0, hi=1 << 32)
    wait = min(wait, LONG_POLL_MAX)
    store = ctx.store
    deadline = ctx.monotonic() + wait
    with store.lock:
        while True:
            rows = store.all("SELECT id, payload FROM inbox WHERE device = ? ORDER BY id LIMIT ?",
                             (req.device, _inbox_page(ctx)))
            remaining = deadline - ctx.monotonic()
            if rows or remaining <= 0 or ctx.stopping or not _active(store, req.device):
                return {"items": [{"id": i, "payload": p} for i, p in rows]}
            store.changed.wait(remaining)  # releases the lock: other requests go on meanwhile


def ack(ctx, req):
    ids = _list(req.json(), "ids", "i64", limit=10 * _inbox_page(ctx))
    store = ctx.store
    with store.transaction():
        # acknowledging an id twice, or one of another device, changes nothing; the whole list
        # goes in one statement
        deleted = store.run("DELETE FROM inbox WHERE device = ? AND id IN (SELECT value FROM json_each(?))",
                            (req.device, json.dumps(ids))).rowcount
    return {"acked": deleted}


# --- sealed sender --------------------------------------------------------------------------

def sealed_caps(ctx, req):
    caps = _list(req.json(), "caps", "str", limit=10 * MAX_LIST)
    for cap in caps:
        if len(wire.b64d_or_empty(cap)) != 32:
            raise ApiError(400, "a capability hash is not base64 of 32 bytes")
    store = ctx.store
    with store.lock:
        store.run("DELETE FROM sealed_caps WHERE device = ?", (req.device,))
        for cap in dict.fromkeys(caps):
            store.run("INSERT INTO sealed_caps VALUES (?, ?)", (req.device, cap))
    return {"registered": len(set(caps))}


def sealed_send(ctx, req):
    obj = req.json()
    to = _list(obj, "to", "obj")
    payload = _payload(obj)
    store = ctx.store
    queued, rejected = 0, []
    with store.lock:
        for position, recipient in enumerate(to):
            device, cap = recipient.get("device"), recipient.get("cap")
            raw = wire.b64d_or_empty(cap)
            digest = wire.b64e(wire.sha256(ctx.labels.sealed_cap + b"\x00" + raw))
            if (len(raw) == 32 and isinstance(device, str)
                    and store.one("SELECT 1 FROM sealed_caps WHERE device = ? AND hash = ?", (device, digest))
                    and _active(store, device)):
                _enqueue(ctx, device, payload)
                queued += 1
            else:
                rejected.append(position)
        store.changed.notify_all()
    return {"queued": queued, "rejected": rejected}


# --- key transparency -----------------------------------------------------------------------

def kt_cosigned(ctx, req):
    with ctx.store.lock:
        return ctx.log.cosigned()


def kt_consistency(ctx, req):
    old, new = req.query_int("old"), req.query_int("new")
    with ctx.store.lock:
        if not old <= new <= len(ctx.log.tree):
            raise ApiError(400, "sizes out of range")
        proof = ctx.log.consistency(old, new)
    return {"old_size": old, "new_size": new, "proof": wire.b64e(b"".join(proof))}


def kt_inclusion(ctx, req):
    index = req.query_int("index")
    with ctx.store.lock:
        # At the tree size the client verified, when it names one: a head published meanwhile does
        # not change the proof it can check.
        if "size" in req.query:
            size = req.query_int("size")
            if size > len(ctx.log.tree):
                raise ApiError(400, "size beyond the log")
        else:
            size = ctx.log.size()
        if index >= size:
            raise ApiError(404, "index beyond the tree head")
        proof = ctx.log.inclusion(index, size)
    return {"index": index, "proof": wire.b64e(b"".join(proof))}


def kt_index(ctx, req):
    leaf = req.query.get("leaf")
    if leaf is None:
        raise ApiError(400, "missing query parameter leaf")
    with ctx.store.lock:
        index = ctx.log.index_of(leaf)
    if index is None:
        raise ApiError(404, "leaf not in the log")
    return {"index": index}


def kt_leaves(ctx, req):
    start = req.query_int("from")
    limit = min(req.query_int("limit", default=500), 500)
    with ctx.store.lock:
        ctx.log.feed_requests += 1
        return ctx.log.leaves(start, ctx.log.feed_page or limit)


# --- drops ----------------------------------------------------------------------------------

def drop_put(ctx, req):
    drop_id = req.args[0]
    if not DROP_ID.fullmatch(drop_id):
        raise ApiError(400, "bad drop id")
    ttl = req.header("x-zolt-ttl")
    if ttl is None or not re.fullmatch(r"0|[1-9][0-9]{0,9}", ttl):
        raise ApiError(400, "x-zolt-ttl must be a whole number of seconds")
    now = ctx.now()
    store = ctx.store
    with store.lock:
        store.run("DELETE FROM drops WHERE expires < ?", (now,))
        try:
            store.run("INSERT INTO drops VALUES (?, ?, ?)", (drop_id, req.body, now + min(int(ttl), DROP_MAX_TTL)))
        except sqlite3.IntegrityError:
            raise ApiError(409, "drop exists")
    return {}


def drop_get(ctx, req):
    with ctx.store.lock:
        row = ctx.store.one("SELECT data, expires FROM drops WHERE id = ?", (req.args[0],))
    if row is None or row[1] < ctx.now():
        raise ApiError(404, "no such drop")
    return Raw(bytes(row[0]))


# --- backup ---------------------------------------------------------------------------------

def _recovery_sig(req, name):
    sig = wire.b64d_or_empty(req.header(name))
    if len(sig) != 64:
        raise ApiError(403, f"missing or malformed {name}")
    return sig


def backup_put(ctx, req):
    account = _account_of(req.device)
    key_text = req.header("x-zolt-recovery-key") or ""
    key = wire.b64d_or_empty(key_text)
    if len(key) != 32:
        raise ApiError(403, "missing or malformed x-zolt-recovery-key")
    labels = ctx.labels
    put_text = wire.length_prefixed(labels.backup_put, account, wire.sha256(req.body))
    if not wire.verify_ed25519(key, put_text, _recovery_sig(req, "x-zolt-recovery-sig")):
        raise ApiError(403, "recovery signature does not verify")
    store = ctx.store
    with store.lock:
        row = store.one("SELECT recovery_key FROM backups WHERE account = ?", (account,))
        if row is not None and row[0] != key_text:
            # A new recovery key replaces the old one only when the old key vouches for it.
            rotate = wire.length_prefixed(labels.backup_rotate, account, key_text)
            prev = wire.b64d_or_empty(req.header("x-zolt-recovery-prev-sig"))
            if len(prev) != 64 or not wire.verify_ed25519(wire.b64d(row[0]), rotate, prev):
                # The account's backup belongs to another recovery key.
                raise ApiError(409, "the backup is bound to another recovery key")
        store.run("INSERT OR REPLACE INTO backups VALUES (?, ?, ?, ?)", (account, req.body, key_text, ctx.now()))
    return {}


def backup_get(ctx, req):
    with ctx.store.lock:
        row = ctx.store.one("SELECT data FROM backups WHERE account = ?", (_account_of(req.device),))
    if row is None:
        raise ApiError(404, "no backup")
    return Raw(bytes(row[0]))


def backup_delete(ctx, req):
    account = _account_of(req.device)
    with ctx.store.lock:
        row = ctx.store.one("SELECT recovery_key FROM backups WHERE account = ?", (account,))
        if row is None:
            raise ApiError(404, "no backup")
        text = wire.length_prefixed(ctx.labels.backup_delete, account, req.header("x-zolt-nonce"))
        if not wire.verify_ed25519(wire.b64d(row[0]), text, _recovery_sig(req, "x-zolt-recovery-sig")):
            raise ApiError(403, "recovery signature does not verify")
        ctx.store.run("DELETE FROM backups WHERE account = ?", (account,))
    return {}


# --- calls, push, GIFs ----------------------------------------------------------------------

def call_token(ctx, req):
    obj = req.json()
    room, identity = field(obj, "room", "str"), field(obj, "identity", "str")
    field(obj, "start", "bool")
    if not room or not identity or len(room) > 256 or len(identity) > 256:
        raise ApiError(400, "room and identity must be 1 to 256 characters")
    now = ctx.now()
    # A conference server's access token: HS256 over the room and the participant, signed with the
    # API secret the configuration shares with that server.
    claims = {"iss": ctx.config["media_api_key"], "sub": identity, "nbf": now, "exp": now + 3600,
              "video": {"room": room, "roomJoin": True, "roomCreate": bool(obj["start"]),
                        "canPublish": True, "canSubscribe": True}}
    token = jwt.encode(claims, ctx.config["media_api_secret"], algorithm="HS256")
    return {"url": ctx.config["media_url"], "token": token, "expires": now + 3600}


def push_register(ctx, req):
    obj = req.json()
    provider, target = field(obj, "provider", "str"), field(obj, "target", "str")
    with ctx.store.lock:
        ctx.store.run("INSERT OR REPLACE INTO push VALUES (?, ?, ?)", (req.device, provider, target))
    return {}


def push_unregister(ctx, req):
    with ctx.store.lock:
        ctx.store.run("DELETE FROM push WHERE device = ?", (req.device,))
    return {}


def _media_path(name):
    """The form the client accepts: a name, a dot and hex digits."""
    return f"/v1/gifs/media/{name}.{hashlib.sha256(name.encode()).hexdigest()[:16]}"


# Real small files, made at start: every item's preview and GIF are animated GIFs; "waving cat" and
# "party" also have an MP4, and "dancing robot"'s file is a WebP.
_GIF, _WEBP, _MP4 = gifmedia.animated_gif(), gifmedia.lossless_webp(), gifmedia.small_mp4()
GIFS, MEDIA = [], {}
for i, title in enumerate(["waving cat", "thumbs up", "dancing robot", "party", "hello"]):
    item = {"id": f"test{i}", "w": 200, "h": 150, "preview": _media_path(f"test{i}_preview"),
            "mp4": _media_path(f"test{i}_mp4") if title in ("waving cat", "party") else None,
            "gif": _media_path(f"test{i}_full"), "title": title}
    MEDIA[item["preview"]] = (_GIF, "image/gif")
    MEDIA[item["gif"]] = (_WEBP, "image/webp") if title == "dancing robot" else (_GIF, "image/gif")
    if item["mp4"]:
        MEDIA[item["mp4"]] = (_MP4, "video/mp4")
    GIFS.append(item)

GIF_MEDIA_LIMIT = 8 << 20
# How the GIF endpoints answer (POST /_admin/gifs/serve {mode}): `normal`; `hostile_page` (every
# page holds 60 good items among bad ones: an id of 65 bytes, no mp4 nor gif, a path outside the
# media folder or with a second full stop, a 300-character title with control characters, and a
# `next` that is no page position); `media_exact` (every media file 8 MiB exactly);
# `media_too_large` (8 MiB and one byte, with its length); `media_too_large_unsized` (the same
# without a declared length); `media_wrong_type` (a PNG file); `mp4_missing` (MP4 paths answer 404).
GIF_MODES = ("normal", "hostile_page", "media_exact", "media_too_large", "media_too_large_unsized",
             "media_wrong_type", "mp4_missing")
_PNG = bytes.fromhex("89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cf"
                     "c0f01f0005000200aa2d4e5a0000000049454e44ae426082")


def _gif_mode(ctx):
    return getattr(ctx, "gif_mode", "normal")


def gif_serve_mode(ctx, req):
    mode = field(req.json(), "mode", "str")
    if mode not in GIF_MODES:
        raise ApiError(400, f"mode must be one of {', '.join(GIF_MODES)}")
    ctx.gif_mode = mode
    return {"mode": mode}


def gif_config(ctx, req):
    return {"enabled": True, "provider": "ZOLT test server"}


def _hostile_items():
    good = [dict(GIFS[i % len(GIFS)], id=f"good{i}") for i in range(60)]
    bad = [dict(GIFS[0], id="x" * 65), dict(GIFS[0], id="nofile", mp4=None, gif=None),
           dict(GIFS[0], id="outside", gif="/v1/blobs/" + "a" * 64),
           dict(GIFS[0], id="twodots", preview="/v1/gifs/media/a.b.0f")]
    good[0] = dict(good[0], title="\u0007bell\n" + "t" * 300)
    return bad[:2] + good[:30] + bad[2:] + good[30:]


def _gif_page(ctx, items, req):
    limit = req.query_int("limit", default=20, hi=50)
    if _gif_mode(ctx) == "hostile_page":
        return {"results": _hostile_items(), "next": "1234567"}
    start = int(req.query["pos"]) if req.query.get("pos", "").isdigit() else 0
    page = items[start:start + limit]
    return {"results": page, "next": str(start + limit) if start + limit < len(items) else None}


def gif_search(ctx, req):
    q = req.query.get("q", "").lower()
    return _gif_page(ctx, [g for g in GIFS if q in g["title"]], req)


def gif_trending(ctx, req):
    return _gif_page(ctx, GIFS, req)


def gif_media(ctx, req):
    if req.path not in MEDIA:
        raise ApiError(404, "no such media")
    body, content_type = MEDIA[req.path]
    mode = _gif_mode(ctx)
    if mode == "mp4_missing" and content_type == "video/mp4":
        raise ApiError(404, "no such media")
    if mode == "media_exact":
        body = _GIF + bytes(GIF_MEDIA_LIMIT - len(_GIF))
    elif mode in ("media_too_large", "media_too_large_unsized"):
        body = _GIF + bytes(GIF_MEDIA_LIMIT + 1 - len(_GIF))
    elif mode == "media_wrong_type":
        body, content_type = _PNG, "image/png"
    return Raw(body, content_type=content_type, sized=mode != "media_too_large_unsized")


ID = r"([^/?]+)"
ROUTES = [
    Route("POST", r"/v1/devices", register_device, signed=False),  # signed with the attested key
    Route("DELETE", r"/v1/devices/self", delete_self),
    Route("GET", r"/v1/devices/self/saves", saves_get),
    Route("PUT", r"/v1/devices/self/saves", saves_put),
    Route("GET", r"/v1/accounts/" + ID + r"/devices", account_devices),
    Route("POST", r"/v1/keys", upload_keys),
    Route("GET", r"/v1/keys/" + ID, claim_keys),
    Route("POST", r"/v1/send", send, max_body=2 * MAX_PAYLOAD),
    Route("GET", r"/v1/inbox", inbox),
    Route("POST", r"/v1/inbox/ack", ack),
    Route("POST", r"/v1/sealed/caps", sealed_caps),
    Route("POST", r"/v1/sealed/send", sealed_send, signed=False, max_body=2 * MAX_PAYLOAD),
    Route("GET", r"/v1/kt/cosigned", kt_cosigned, signed=False),
    Route("GET", r"/v1/kt/proof/consistency", kt_consistency, signed=False),
    Route("GET", r"/v1/kt/proof/inclusion", kt_inclusion, signed=False),
    Route("GET", r"/v1/kt/index", kt_index),
    Route("GET", r"/v1/kt/leaves", kt_leaves),
] + blobs.ROUTES + [
    Route("PUT", r"/v1/drops/" + ID, drop_put, signed=False, max_body=DROP_LIMIT),
    Route("GET", r"/v1/drops/" + ID, drop_get, signed=False),
    Route("PUT", r"/v1/backup", backup_put, max_body=BACKUP_LIMIT),
    Route("GET", r"/v1/backup", backup_get),
    Route("DELETE", r"/v1/backup", backup_delete),
    Route("POST", r"/v1/calls/token", call_token),
    Route("POST", r"/v1/push/register", push_register),
    Route("DELETE", r"/v1/push/register", push_unregister),
    Route("GET", r"/v1/gifs/config", gif_config),
    Route("GET", r"/v1/gifs/search", gif_search),
    Route("GET", r"/v1/gifs/trending", gif_trending),
    Route("GET", r"/v1/gifs/media/(.+)", gif_media, signed=False),
    Route("POST", "/_admin/gifs/serve", _admin(gif_serve_mode), signed=False),
]
