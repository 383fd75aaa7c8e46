"""Encodings shared by the home and the messaging server: strict base64, compact JSON, the
canonical request text, attestation signing texts and key-transparency texts."""

import base64
import binascii
import hashlib
import json
import re
import struct

import nacl.bindings
import nacl.exceptions
import nacl.signing

_B64 = re.compile(r"^[A-Za-z0-9+/]*={0,2}$")


def b64e(data):
    return base64.b64encode(data).decode("ascii")


def b64d(text):
    """Standard padded base64, strict: canonical padding, zero trailing bits, no white space."""
    if not isinstance(text, str) or len(text) % 4 or not _B64.match(text):
        raise ValueError("base64")
    try:
        data = base64.b64decode(text, validate=True)
    except binascii.Error as e:
        raise ValueError("base64") from e
    if base64.b64encode(data).decode("ascii") != text:  # non-zero unused bits
        raise ValueError("base64")
    return data


def b64d_or_empty(text):
    """The decoded bytes, or no bytes at all when the text is not strict base64: for callers that
    then check the length anyway."""
    try:
        return b64d(text)
    except ValueError:
        return b""


def sha256(data):
    return hashlib.sha256(data).digest()


def _reject_constant(name):
    raise ValueError(f"invalid number {name}")


def _no_duplicates(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise ValueError(f"duplicate field `{key}`")
        out[key] = value
    return out


def parse_json(data):
    """One JSON value; repeated keys and NaN/Infinity are refused."""
    text = data.decode("utf-8") if isinstance(data, (bytes, bytearray)) else data
    return json.loads(text, object_pairs_hook=_no_duplicates, parse_constant=_reject_constant)


def dumps(value):
    """Compact JSON with raw UTF-8; keys in the order the dict holds them."""
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def json_string(text):
    """A JSON string with exactly the escapes of the attestation writer: quote, backslash,
    \\b \\t \\n \\f \\r, and \\u00xx for the other bytes below 0x20; everything else raw."""
    out = ['"']
    short = {'"': '\\"', "\\": "\\\\", "\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}
    for ch in text:
        if ch in short:
            out.append(short[ch])
        elif ord(ch) < 0x20:
            out.append("\\u%04x" % ord(ch))
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def signed_attestation_json(att):
    """The canonical text of a SignedAttestation: also the bytes of its key-transparency leaf."""
    return "{" + ",".join(
        json_string(k) + ":" + json_string(att[k]) for k in ("body", "kid", "sig")
    ) + "}"


def canonical_request(label, device, method, path, time, nonce, body):
    method = "".join(c.upper() if "a" <= c <= "z" else c for c in method)
    return b"\n".join([
        label,
        device.encode("utf-8"),
        method.encode("utf-8"),
        path.encode("utf-8"),
        str(time).encode("ascii"),
        nonce.encode("utf-8"),
        hashlib.sha256(body).hexdigest().encode("ascii"),
    ])


def attestation_message(label, body):
    return label + b"\x00" + body.encode("utf-8")


def length_prefixed(label, *fields):
    """A label followed by fields, each a 32-bit big-endian length and its bytes."""
    out = bytearray(label)
    for f in fields:
        f = f.encode("utf-8") if isinstance(f, str) else f
        out += struct.pack(">I", len(f)) + f
    return bytes(out)


def tree_head_bytes(label, size, root):
    return label + b"\x00" + struct.pack(">Q", size) + root


def cosignature_bytes(cosign_label, head_label, size, root, timestamp):
    return cosign_label + b"\x00" + struct.pack(">Q", timestamp) + tree_head_bytes(head_label, size, root)


def key_id(public_key):
    """16 lower-case hex digits: the first 8 bytes of SHA-256 of a 32-byte public key."""
    return hashlib.sha256(public_key).digest()[:8].hex()


def verify_ed25519(public_key, message, signature):
    try:
        nacl.signing.VerifyKey(public_key).verify(message, signature)
        return True
    except (nacl.exceptions.BadSignatureError, nacl.exceptions.ValueError, nacl.exceptions.TypeError):
        return False


def is_ed25519_point(public_key):
    if len(public_key) != 32:
        return False
    try:
        nacl.bindings.crypto_sign_ed25519_pk_to_curve25519(public_key)
        return True
    except Exception:  # libsodium refuses bytes that do not decompress (or are of small order)
        return False


_FORBIDDEN = set(range(0x00, 0x20)) | set(range(0x7F, 0xA0)) | {
    0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000, ord("/"), ord("@")
} | set(range(0x2000, 0x200B))


def valid_part(text):
    return (isinstance(text, str) and 1 <= len(text.encode("utf-8")) <= 128
            and not any(ord(c) in _FORBIDDEN for c in text))


def check_home(text):
    return (valid_part(text) and "." in text and text == text.translate(
        {c: None for c in range(ord("A"), ord("Z") + 1)}) and text[0] != "." and text[-1] != ".")


def parse_identity(text):
    """(account, home, device) of "account@home/device", or None."""
    if not isinstance(text, str) or "@" not in text:
        return None
    account, rest = text.split("@", 1)
    if "/" not in rest:
        return None
    home, device = rest.split("/", 1)
    if valid_part(account) and check_home(home) and valid_part(device):
        return account, home, device
    return None


def parse_user_id(text):
    if not isinstance(text, str) or "@" not in text:
        return None
    account, home = text.split("@", 1)
    if valid_part(account) and check_home(home):
        return account, home
    return None
