"""An independent reader and writer of the call recording file, for the cross-check of the C++
one: written from the format's description with PyNaCl's XChaCha20-Poly1305.

    reference_recording.py seal KEY_HEX PREFIX_HEX PLAIN_FILE OUT_FILE
    reference_recording.py open KEY_HEX SEALED_FILE OUT_FILE   -> exit 0, or 1 with "refused"
"""

import sys

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_decrypt as xchacha_open
from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt as xchacha_seal
from nacl.exceptions import CryptoError

MAGIC = b"ZOLTRC01"
SEGMENT = 262144
SEALED = SEGMENT + 16


def nonce(prefix, index, last):
    return prefix + index.to_bytes(4, "big") + bytes([1 if last else 0])


def seal(key, prefix, plain):
    # Every full segment is followed by another one; the last holds 0 to SEGMENT - 1 bytes.
    full = len(plain) // SEGMENT
    out = bytearray(MAGIC + prefix)
    for i in range(full):
        out += xchacha_seal(plain[i * SEGMENT:(i + 1) * SEGMENT], None, nonce(prefix, i, False), key)
    out += xchacha_seal(plain[full * SEGMENT:], None, nonce(prefix, full, True), key)
    return bytes(out)


def open_(key, data):
    if len(data) < 43 or data[:8] != MAGIC:
        return None
    prefix = data[8:27]
    body = data[27:]
    full, rest = divmod(len(body), SEALED)
    if rest < 16:
        return None
    plain = bytearray()
    for i in range(full + 1):
        last = i == full
        piece = body[i * SEALED:(i * SEALED + (rest if last else SEALED))]
        try:
            plain += xchacha_open(piece, None, nonce(prefix, i, last), key)
        except CryptoError:
            return None
    return bytes(plain)


def main(argv):
    key = bytes.fromhex(argv[1])
    if argv[0] == "seal":
        prefix = bytes.fromhex(argv[2])
        with open(argv[3], "rb") as f:
            sealed = seal(key, prefix, f.read())
        with open(argv[4], "wb") as f:
            f.write(sealed)
        return 0
    with open(argv[2], "rb") as f:
        plain = open_(key, f.read())
    if plain is None:
        print("refused")
        return 1
    with open(argv[3], "wb") as f:
        f.write(plain)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
