"""Blobs: the resumable upload (create, parts at the server's count, status, complete with the
SHA-256), the unsigned ranged download, expiry and deletion; and, for tests, serving modes that
make the download misbehave the way a hostile server would."""

import hashlib
import os
import re

from .admin import _admin
from .http import ApiError, Raw, Route, field

BLOB_CHUNK = 1 << 20
BLOB_PART_LIMIT = 4 << 20
BLOB_MAX_SIZE = 512 << 20
BLOB_DEFAULT_TTL = 30 * 86400
HASH_PIECE = 1 << 20

HEX64 = re.compile(r"[0-9a-f]{64}")
RANGE = re.compile(r"bytes=([0-9]{1,15})-([0-9]{0,15})")

# How GET /v1/blobs/{id} answers a blob, set by the admin call below:
#   ignore_range  200 with the whole blob whatever the range asked
#   short         the first half of the asked range (at least one byte)
#   long          the asked range and 100 bytes more (past the end: zero bytes)
#   flip          the asked range with its first byte changed
MODES = ("normal", "ignore_range", "short", "long", "flip")


def _modes(ctx):
    if not hasattr(ctx, "blob_modes"):
        ctx.blob_modes = {}
    return ctx.blob_modes


def _blob(ctx, blob_id, owner=None):
    if not HEX64.fullmatch(blob_id):
        raise ApiError(404, "no such blob")
    row = ctx.store.one("SELECT owner, size, received, complete, expires FROM blobs WHERE id = ?", (blob_id,))
    if row is None or row[4] < ctx.now():
        raise ApiError(404, "no such blob")
    if owner is not None and row[0] != owner:
        raise ApiError(403, "not the owner of this blob")
    return row


def _blob_path(ctx, blob_id):
    return os.path.join(ctx.blob_dir, blob_id)  # blob_id matched 64 hex digits


def _read(ctx, blob_id, first, count):
    with open(_blob_path(ctx, blob_id), "rb") as f:
        f.seek(first)
        return f.read(count)


def blob_create(ctx, req):
    obj = req.json()
    size = field(obj, "size", "u64")
    ttl = field(obj, "ttl", "u64", optional=True)
    if size > ctx.config["blob_max_size"]:
        raise ApiError(413, "blob too large")
    expires = ctx.now() + min(ttl if ttl is not None else BLOB_DEFAULT_TTL, BLOB_DEFAULT_TTL)
    blob_id = os.urandom(32).hex()
    with ctx.store.lock:
        ctx.store.run("INSERT INTO blobs VALUES (?, ?, ?, 0, 0, ?)", (blob_id, req.device, size, expires))
        open(_blob_path(ctx, blob_id), "wb").close()
    return {"id": blob_id, "expires": expires, "chunk": BLOB_CHUNK}


def blob_put(ctx, req):
    blob_id = req.args[0]
    offset = req.query_int("offset")
    with ctx.store.lock:
        _, size, received, complete, _ = _blob(ctx, blob_id, owner=req.device)
        if complete:
            raise ApiError(409, "blob already complete")
        if offset != received:
            raise ApiError(409, f"expected offset {received}")
        if received + len(req.body) > size:
            raise ApiError(400, "part goes beyond the blob's size")
        with open(_blob_path(ctx, blob_id), "ab") as f:
            f.write(req.body)
        received += len(req.body)
        ctx.store.run("UPDATE blobs SET received = ? WHERE id = ?", (received, blob_id))
    return {"received": received}


def blob_status(ctx, req):
    with ctx.store.lock:
        return {"received": _blob(ctx, req.args[0], owner=req.device)[2]}


def blob_complete(ctx, req):
    blob_id = req.args[0]
    digest = field(req.json(), "sha256", "str")
    with ctx.store.lock:
        _, size, received, complete, expires = _blob(ctx, blob_id, owner=req.device)
        if received != size:
            raise ApiError(409, f"blob holds {received} of {size} bytes")
        h = hashlib.sha256()
        with open(_blob_path(ctx, blob_id), "rb") as f:
            for piece in iter(lambda: f.read(HASH_PIECE), b""):
                h.update(piece)
        if h.hexdigest() != digest.lower():
            raise ApiError(400, "blob does not match its sha256")
        ctx.store.run("UPDATE blobs SET complete = 1 WHERE id = ?", (blob_id,))
    return {"expires": expires}


def blob_get(ctx, req):
    blob_id = req.args[0]
    with ctx.store.lock:
        _, size, _, complete, _ = _blob(ctx, blob_id)
        if not complete:
            raise ApiError(404, "no such blob")
    mode = _modes(ctx).get(blob_id, "normal")
    rng = req.header("range")
    if rng is None or mode == "ignore_range":
        return Raw(_read(ctx, blob_id, 0, size))
    m = RANGE.fullmatch(rng)
    if not m or int(m.group(1)) >= size:
        return Raw(b'{"error":"range not satisfiable"}', status=416, content_type="application/json",
                   headers=[("content-range", f"bytes */{size}")])
    first = int(m.group(1))
    last = min(int(m.group(2)) if m.group(2) else size - 1, size - 1)
    if last < first:
        return Raw(b"", status=416, headers=[("content-range", f"bytes */{size}")])
    count = last - first + 1
    if mode == "short":
        count = max(1, count // 2)
    data = _read(ctx, blob_id, first, count)
    if mode == "long":
        data += _read(ctx, blob_id, first + count, 100).ljust(100, b"\0")
    elif mode == "flip":
        data = bytes([data[0] ^ 0x01]) + data[1:]
    return Raw(data, status=206, headers=[("content-range", f"bytes {first}-{first + len(data) - 1}/{size}")])


def blob_expire(ctx, req):
    at = field(req.json(), "at", "u64")
    with ctx.store.lock:
        _, _, _, _, expires = _blob(ctx, req.args[0], owner=req.device)
        expires = min(expires, at)  # an owner may shorten a blob's life, never lengthen it
        ctx.store.run("UPDATE blobs SET expires = ? WHERE id = ?", (expires, req.args[0]))
    return {"expires": expires}


def blob_delete(ctx, req):
    with ctx.store.lock:
        _blob(ctx, req.args[0], owner=req.device)
        ctx.store.run("DELETE FROM blobs WHERE id = ?", (req.args[0],))
        try:
            os.remove(_blob_path(ctx, req.args[0]))
        except FileNotFoundError:
            pass
    return {}


def serve_mode(ctx, req):
    obj = req.json()
    blob_id = field(obj, "id", "str")
    mode = field(obj, "mode", "str")
    if mode not in MODES:
        raise ApiError(400, f"mode must be one of {', '.join(MODES)}")
    _modes(ctx)[blob_id] = mode
    return {"id": blob_id, "mode": mode}


def blob_info(ctx, req):
    with ctx.store.lock:
        row = ctx.store.one("SELECT owner, size, received, complete, expires FROM blobs WHERE id = ?", (req.args[0],))
    if row is None:
        raise ApiError(404, "no such blob")
    return {"owner": row[0], "size": row[1], "received": row[2], "complete": bool(row[3]), "expires": row[4]}


ID = r"([^/?]+)"
ROUTES = [
    Route("POST", r"/v1/blobs", blob_create),
    Route("PUT", r"/v1/blobs/" + ID, blob_put, max_body=BLOB_PART_LIMIT),
    Route("GET", r"/v1/blobs/" + ID, blob_get, signed=False),
    Route("DELETE", r"/v1/blobs/" + ID, blob_delete),
    Route("GET", r"/v1/blobs/" + ID + r"/status", blob_status),
    Route("POST", r"/v1/blobs/" + ID + r"/complete", blob_complete),
    Route("POST", r"/v1/blobs/" + ID + r"/expire", blob_expire),
    Route("POST", "/_admin/blobs/serve", _admin(serve_mode), signed=False),
    Route("GET", "/_admin/blobs/" + ID, _admin(blob_info), signed=False),
]
