"""An independent sealer of the attachment file format, for the cross-check of the C++ one:
written from the format's description with PyNaCl's XChaCha20-Poly1305 and hashlib.

    reference_sealer.py seal KEY_HEX PREFIX_HEX PLAIN_FILE OUT_FILE   -> prints the digest and length
    reference_sealer.py padme L...                                    -> prints P for each L
"""

import hashlib
import sys

from nacl.bindings import crypto_aead_xchacha20poly1305_ietf_encrypt as xchacha_seal

MAGIC = b"ZOLTAT01"
CHUNK = 262144


def padme(length):
    if length < 2:
        return 1
    e = length.bit_length() - 1
    s = e.bit_length()  # floor(log2 e) + 1
    low = e - s
    step = 1 << low
    return (length + step - 1) // step * step


def seal(key, prefix, plain):
    assert len(key) == 32 and len(prefix) == 19
    padded = plain + bytes(padme(len(plain)) - len(plain))
    chunks = max(1, -(-len(padded) // CHUNK))
    out = bytearray(MAGIC + prefix)
    for i in range(chunks):
        nonce = prefix + i.to_bytes(4, "big") + bytes([1 if i == chunks - 1 else 0])
        out += xchacha_seal(padded[i * CHUNK:(i + 1) * CHUNK], None, nonce, key)
    return bytes(out)


def main(argv):
    if argv[0] == "padme":
        print(" ".join(str(padme(int(a))) for a in argv[1:]))
        return
    key, prefix = bytes.fromhex(argv[1]), bytes.fromhex(argv[2])
    with open(argv[3], "rb") as f:
        sealed = seal(key, prefix, f.read())
    with open(argv[4], "wb") as f:
        f.write(sealed)
    print(hashlib.sha256(sealed).hexdigest(), len(sealed))


if __name__ == "__main__":
    main(sys.argv[1:])
