"""The HTTP layer shared by the home and the messaging server: routing, body limits, JSON replies,
request-signature checks and the fault switch."""

import http.server
import json
import re
import socket
import threading
import time
import urllib.parse

from . import wire

JSON_LIMIT = 1 << 20    # request bodies of JSON calls
DRAIN_LIMIT = 64 << 20  # oversized bodies up to this size are read before the 413 is sent


class ApiError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


class Raw:
    """A reply that is not JSON: bytes with their content type and extra headers."""

    def __init__(self, body, status=200, content_type="application/octet-stream", headers=(), sized=True):
        self.body, self.status, self.content_type, self.headers = body, status, content_type, list(headers)
        self.sized = sized  # False: no content-length, the body ends when the connection closes


class Route:
    def __init__(self, method, pattern, func, signed=True, max_body=JSON_LIMIT):
        self.method, self.pattern, self.func = method, re.compile(pattern + r"\Z"), func
        self.signed, self.max_body = signed, max_body


def parse_query(query):
    """Query values with percent escapes resolved; "+" stays a plus sign (base64 leaf keys)."""
    out = {}
    for pair in query.split("&") if query else ():
        name, _, value = pair.partition("=")
        out[urllib.parse.unquote(name)] = urllib.parse.unquote(value)
    return out


class Request:
    def __init__(self, method, target, headers, body):
        self.method = method
        self.target = target  # the raw path with its query, exactly as it was signed
        path, _, query = target.partition("?")
        self.path = path
        self.query = parse_query(query)
        self.headers = headers
        self.body = body
        self.device = None  # the verified signing device
        self.args = ()

    def header(self, name):
        value = self.headers.get(name)
        if value is None:
            return None
        try:  # http.server reads header bytes as Latin-1; the client sends UTF-8
            return value.encode("latin-1").decode("utf-8")
        except UnicodeError:
            raise ApiError(400, f"header {name} is not UTF-8")

    def json(self):
        try:
            value = wire.parse_json(self.body)
        except (ValueError, UnicodeDecodeError, RecursionError) as e:
            raise ApiError(400, f"body is not JSON: {e}")
        if not isinstance(value, dict):
            raise ApiError(400, "body is not a JSON object")
        return value

    def query_int(self, name, default=None, lo=0, hi=(1 << 63) - 1):
        text = self.query.get(name)
        if text is None:
            if default is None:
                raise ApiError(400, f"missing query parameter {name}")
            return default
        if not re.fullmatch(r"0|[1-9][0-9]{0,18}", text) or not lo <= int(text) <= hi:
            raise ApiError(400, f"bad query parameter {name}")
        return int(text)


# Field checks for JSON bodies: each raises a 400 naming the field.
def field(obj, name, kind, optional=False):
    if name not in obj or (optional and obj[name] is None):
        if optional:
            return None
        raise ApiError(400, f"missing field `{name}`")
    value = obj[name]
    ok = {
        "str": lambda v: isinstance(v, str),
        "bool": lambda v: isinstance(v, bool),
        "u64": lambda v: type(v) is int and 0 <= v < 1 << 64,
        "i64": lambda v: type(v) is int and -(1 << 63) <= v < 1 << 63,
        "list": lambda v: isinstance(v, list),
        "obj": lambda v: isinstance(v, dict),
    }[kind](value)
    if not ok:
        raise ApiError(400, f"invalid type for field `{name}`")
    return value


def _to_list(body):
    """The `to` list of a send's body, or None for a body that has none."""
    try:
        to = json.loads(body).get("to")
    except (ValueError, AttributeError):
        return None
    return to if isinstance(to, list) else None


def _recipients(body):
    """The device ids a send's body names in `to` (plain ids, or sealed `{device, cap}` entries),
    as a sorted list without repeats; None for a body that names none."""
    to = _to_list(body)
    if to is None:
        return None
    out = set()
    for d in to:
        d = d.get("device") if isinstance(d, dict) else d
        if not isinstance(d, str):
            return None
        out.add(d)
    return sorted(out)


class Faults:
    """Injected failures: each rule lets the next `skip` requests whose path matches through, then
    fails the `count` after them."""

    ACTIONS = ("status", "delay", "delay_reply", "cut", "cut_body", "cut_served", "garbage", "oversized")

    def __init__(self):
        self.lock = threading.Lock()
        self.rules = []
        # Releases so far, each ending the delays of the requests taken before it: a test holds a
        # request for as long as it needs, without guessing how long that is.
        self.changed = threading.Condition(self.lock)
        self.releases = 0

    def add(self, rule):
        path = rule.get("path")
        action = rule.get("action", "status")
        count = rule.get("count", 1)
        paths = path if isinstance(path, list) else [path]
        if not paths or not all(isinstance(p, str) and p.startswith("/") for p in paths):
            raise ApiError(400, "fault needs a path beginning with /")
        sender = rule.get("sender")
        if sender is not None and not isinstance(sender, str):
            raise ApiError(400, "fault sender must be a device id")
        if action not in self.ACTIONS:
            raise ApiError(400, f"fault action must be one of {', '.join(self.ACTIONS)}")
        if type(count) is not int or count < 1:
            raise ApiError(400, "fault count must be a positive integer")
        skip = rule.get("skip", 0)
        if type(skip) is not int or skip < 0:
            raise ApiError(400, "fault skip must be a non-negative integer")
        status = rule.get("status", 503)
        if type(status) is not int or not 100 <= status <= 599:
            raise ApiError(400, "fault status must be 100 to 599")
        to = rule.get("to")
        if to is not None and (not isinstance(to, list) or not all(isinstance(d, str) for d in to)):
            raise ApiError(400, "fault to must be a list of device ids")
        to_has = rule.get("to_has")
        if to_has is not None and (not isinstance(to_has, list) or not all(isinstance(d, str) for d in to_has)):
            raise ApiError(400, "fault to_has must be a list of device ids")
        entry = {
            "path": path, "prefix": bool(rule.get("prefix", False)), "method": rule.get("method"), "sender": sender,
            "action": action, "count": count, "skip": skip, "status": status,
            "delay_ms": int(rule.get("delay_ms", 1000)), "size": int(rule.get("size", (32 << 20) + 1)),
            "error": str(rule.get("error", "injected fault")),
            "to": sorted(set(to)) if to is not None else None,
            "to_has": sorted(set(to_has)) if to_has is not None else None,
        }
        with self.lock:
            self.rules.append(entry)
        return entry

    def clear(self):
        with self.changed:
            self.rules.clear()
            self.releases += 1
            self.changed.notify_all()

    def list(self):
        with self.lock:
            return [dict(r) for r in self.rules]

    def release(self):
        """Ends every delay of a request taken so far; the requests they hold are served at once."""
        with self.changed:
            self.releases += 1
            self.changed.notify_all()

    def hold(self, fault):
        """Waits out a delay, or until a release that came after the request was taken."""
        end = time.monotonic() + fault["delay_ms"] / 1000
        with self.changed:
            while self.releases == fault["releases"]:
                left = end - time.monotonic()
                if left <= 0:
                    break
                self.changed.wait(left)

    @staticmethod
    def sent_by(sender, path, headers, body):
        """Whether the request comes from the device `sender`: its signer, or for a sealed send
        (which names no sender) one whose recipients leave that device out."""
        if path == "/v1/sealed/send":
            to = _to_list(body)
            return to is not None and all(not isinstance(r, dict) or r.get("device") != sender for r in to)
        return headers.get("x-zolt-device") == sender

    def take(self, method, path, headers=None, body=b""):
        with self.lock:
            for rule in self.rules:
                if rule["method"] and rule["method"].upper() != method:
                    continue
                paths = rule["path"] if isinstance(rule["path"], list) else [rule["path"]]
                if not any(path == p or (rule["prefix"] and path.startswith(p)) for p in paths):
                    continue
                if rule["sender"] is not None and not self.sent_by(rule["sender"], path, headers or {}, body):
                    continue
                if rule["to"] is not None and _recipients(body) != rule["to"]:
                    continue
                if rule["to_has"] is not None and not set(rule["to_has"]) <= set(_recipients(body) or []):
                    continue
                if rule["skip"] > 0:
                    rule["skip"] -= 1
                    return None
                rule["count"] -= 1
                if rule["count"] == 0:
                    self.rules.remove(rule)
                # A release after this moment ends its delay, even one before the wait began.
                return dict(rule, releases=self.releases)
        return None


class Sends:
    """Every send the messaging server was asked for (POST /v1/send and /v1/sealed/send), in the
    order they arrived: who signed it (none for a sealed send), its recipients, whether it carries
    a commit, the fault it met and whether it was served."""

    PATHS = ("/v1/send", "/v1/sealed/send")

    def __init__(self):
        self.lock = threading.Lock()
        self.entries = []

    def begin(self, path, headers, body, fault):
        try:
            obj = json.loads(body)
        except ValueError:
            obj = {}
        obj = obj if isinstance(obj, dict) else {}
        to = obj.get("to") if isinstance(obj.get("to"), list) else []
        devices = [r.get("device") if isinstance(r, dict) else r for r in to]
        entry = {"path": path, "device": headers.get("x-zolt-device") if path == "/v1/send" else None,
                 "to": [d for d in devices if isinstance(d, str)], "commit": isinstance(obj.get("commit"), dict),
                 "fault": fault["action"] if fault else None, "served": False, "status": None}
        with self.lock:
            entry["n"] = len(self.entries)
            self.entries.append(entry)
        return entry

    def after(self, n):
        with self.lock:
            return [dict(e) for e in self.entries[n:]]


def verify_signature(ctx, req, key=None):
    """Checks the four signing headers against the canonical request text. `key` is the signing
    key to use when the device is not registered yet (its own registration)."""
    device = req.header("x-zolt-device")
    stamp = req.header("x-zolt-time")
    nonce = req.header("x-zolt-nonce")
    sig = req.header("x-zolt-sig")
    if device is None or stamp is None or nonce is None or sig is None:
        raise ApiError(401, "missing request signature")
    if not re.fullmatch(r"0|[1-9][0-9]{0,19}", stamp):
        raise ApiError(401, "bad request time")
    now = ctx.now()
    if abs(now - int(stamp)) > ctx.config["max_skew"]:
        raise ApiError(401, "stale request time")
    if not re.fullmatch(r"[0-9a-f]{32}", nonce):
        raise ApiError(401, "bad request nonce")
    signature = wire.b64d_or_empty(sig)
    if len(signature) != 64:
        raise ApiError(401, "bad request signature")
    store = ctx.store
    with store.lock:
        if key is None:
            row = store.one("SELECT auth_key FROM devices WHERE device = ? AND active = 1", (device,))
            if row is None:
                raise ApiError(401, "unknown device")
            key = wire.b64d(row[0])
        text = wire.canonical_request(ctx.labels.request, device, req.method, req.target, stamp, nonce, req.body)
        if not wire.verify_ed25519(key, text, signature):
            raise ApiError(401, "request signature does not verify")
        # A nonce is remembered only once its signature verified, so nobody can burn another's nonces.
        store.run("DELETE FROM nonces WHERE seen < ?", (now - 2 * ctx.config["max_skew"],))
        if store.one("SELECT 1 FROM nonces WHERE device = ? AND nonce = ?", (device, nonce)):
            raise ApiError(401, "repeated request nonce")
        store.run("INSERT INTO nonces VALUES (?, ?, ?)", (device, nonce, now))
    req.device = device
    return device


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Headers and body leave in two writes; with Nagle's algorithm the body would wait for the
    # client's delayed acknowledgement of the headers (some 40 ms on every reply).
    disable_nagle_algorithm = True
    server_version = "zolt-testserver"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.ctx.config.get("verbose"):
            super().log_message(fmt, *args)

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def do_PUT(self):
        self.dispatch("PUT")

    def do_DELETE(self):
        self.dispatch("DELETE")

    def dispatch(self, method):
        ctx = self.server.ctx
        target = self.path
        try:
            # http.server reads the request line as Latin-1; the signed path is the client's UTF-8.
            target = target.encode("latin-1").decode("utf-8")
        except UnicodeError:
            return self.fail_and_close(400, "request path is not UTF-8")
        path = target.partition("?")[0]
        route, args = self.find_route(method, path)
        if "transfer-encoding" in self.headers:
            return self.fail_and_close(411, "send a content-length, not a chunked body")
        length = self.headers.get("content-length", "0")
        if not re.fullmatch(r"[0-9]{1,12}", length):
            return self.fail_and_close(400, "bad content-length")
        length = int(length)
        limit = route.max_body if route else JSON_LIMIT
        if length > limit:
            # Read (and drop) a moderately oversized body first, so the client sees the 413.
            if length <= DRAIN_LIMIT:
                while length > 0:
                    got = self.rfile.read(min(length, 1 << 16))
                    if not got:
                        break
                    length -= len(got)
            return self.fail_and_close(413, f"body larger than {limit} bytes")
        body = self.rfile.read(length) if length else b""
        if len(body) != length:
            self.close_connection = True
            return
        if route is None:
            return self.reply_json(404 if not args else 405, {"error": "no such endpoint" if not args else "method not allowed"})
        req = Request(method, target, self.headers, body)
        req.args = args
        req.client = self.client_address[0]
        fault = None if path.startswith("/_admin/") else ctx.faults.take(method, path, self.headers, body)
        logged = ctx.sends.begin(path, self.headers, body, fault) if method == "POST" and path in Sends.PATHS else None
        if fault and self.apply_fault(fault):
            return
        try:
            if route.signed:
                verify_signature(ctx, req)
            result = route.func(ctx, req)
            if logged is not None:
                logged["served"] = True
                logged["status"] = (result.status if isinstance(result, Raw)
                                    else result[0] if isinstance(result, tuple) else 200)
        except ApiError as e:
            if logged is not None:
                logged["status"] = e.status
            if fault and fault["action"] == "cut_body":
                return self.cut_body(e.status)
            if fault and fault["action"] == "cut_served":
                return self.drop_connection()
            return self.reply_json(e.status, {"error": e.message})
        except Exception as e:  # a fault of the server itself: say so, keep serving
            self.log_error("internal error on %s %s: %r", method, path, e)
            return self.reply_json(500, {"error": "internal server error"})
        if fault and fault["action"] == "cut_body":  # served, but the reply is lost on the way
            return self.cut_body(result.status if isinstance(result, Raw) else 200)
        if fault and fault["action"] == "cut_served":  # served, and not one byte of the reply goes out
            return self.drop_connection()
        if fault and fault["action"] == "delay_reply":  # served at once, its reply held back
            ctx.faults.hold(fault)
        if isinstance(result, Raw):
            return self.reply(result.status, result.body, result.content_type, result.headers, sized=result.sized)
        status, obj = result if isinstance(result, tuple) else (200, result)
        self.reply_json(status, obj)

    def find_route(self, method, path):
        path_known = False
        for route in self.server.routes:
            m = route.pattern.match(path)
            if m:
                if route.method == method:
                    return route, tuple(urllib.parse.unquote(g) for g in m.groups())
                path_known = True
        return None, path_known

    def apply_fault(self, fault):
        """True when the fault answered the request itself."""
        action = fault["action"]
        if action == "delay":
            self.server.ctx.faults.hold(fault)
            return False
        if action == "cut":
            self.drop_connection()
            return True
        if action in ("cut_body", "cut_served", "delay_reply"):
            return False
        if action == "status":
            self.reply_json(fault["status"], {"error": fault["error"]})
        elif action == "garbage":
            self.reply(200, b"<html><body>this is not JSON</body></html>", "text/html")
        elif action == "oversized":
            self.send_response(200)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", str(fault["size"]))
            self.end_headers()
            # One JSON string of the given size, written in pieces so the server never holds it.
            remaining = fault["size"]
            try:
                self.wfile.write(b'"')
                remaining -= 1
                piece = b"x" * 65536
                while remaining > 1:
                    n = min(remaining - 1, len(piece))
                    self.wfile.write(piece[:n])
                    remaining -= n
                if remaining == 1:
                    self.wfile.write(b'"')
            except OSError:  # the client gave up reading: that is what the test wants to see
                self.close_connection = True
        return True

    def cut_body(self, status):
        # The status line and headers go out, the body never does: sending nothing at all would
        # let an HTTP client replay the request on a fresh connection as if it had never arrived.
        try:
            self.send_response(status)
            self.send_header("content-type", "application/json")
            self.send_header("content-length", "64")
            self.end_headers()
            self.wfile.flush()
        except OSError:
            pass
        self.drop_connection()

    def drop_connection(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def fail_and_close(self, status, message):
        self.close_connection = True
        self.reply_json(status, {"error": message}, close=True)

    def reply_json(self, status, obj, close=False):
        self.reply(status, wire.dumps(obj).encode("utf-8"), "application/json", close=close)

    def reply(self, status, body, content_type, headers=(), close=False, sized=True):
        close = close or not sized
        try:
            self.send_response(status)
            self.send_header("content-type", content_type)
            if sized:
                self.send_header("content-length", str(len(body)))
            for name, value in headers:
                self.send_header(name, value)
            if close:
                self.send_header("connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
        except OSError:
            self.close_connection = True


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, ctx, routes, port=0):
        self.ctx = ctx
        self.routes = routes
        super().__init__(("127.0.0.1", port), Handler)

    @property
    def port(self):
        return self.server_address[1]
