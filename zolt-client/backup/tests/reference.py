"""Independent implementations for the backup tests: python3-mnemonic for the phrase, PyNaCl for the
file's XChaCha20-Poly1305 and the recovery key, the standard library's HMAC for HKDF-SHA256.

    reference.py to-words HEX            the 24 words of 32 bytes of entropy
    reference.py to-entropy WORDS...     hex entropy of a phrase; exit 2 when it does not check
    reference.py derive SALT ENC SIG HEX enc key, signing seed and public key (hex), one per line
    reference.py open KEYHEX ACCOUNT     a backup file on stdin, opened: the plaintext on stdout
    reference.py seal KEYHEX ACCOUNT     a plaintext on stdin, sealed into a backup file on stdout
"""

import hashlib
import hmac
import sys

import mnemonic
import nacl.bindings
import nacl.signing

MAGIC = b"ZOLTBK01"


def hkdf(salt, ikm, info, length):
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    out, block, counter = b"", b"", 1
    while len(out) < length:
        block = hmac.new(prk, block + info + bytes([counter]), hashlib.sha256).digest()
        out += block
        counter += 1
    return out[:length]


def self_check():
    # RFC 5869, test cases 1 and 3.
    ikm = bytes.fromhex("0b" * 22)
    okm = hkdf(bytes.fromhex("000102030405060708090a0b0c"), ikm, bytes.fromhex("f0f1f2f3f4f5f6f7f8f9"), 42)
    assert okm.hex() == ("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
                         "34007208d5b887185865"), okm.hex()
    okm = hkdf(b"", ikm, b"", 42)
    assert okm.hex() == ("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
                         "9d201395faa4b61a96c8"), okm.hex()


def main(argv):
    m = mnemonic.Mnemonic("english")
    cmd = argv[1]
    if cmd == "to-words":
        print(m.to_mnemonic(bytes.fromhex(argv[2])))
    elif cmd == "to-entropy":
        words = " ".join(argv[2:])
        if not m.check(words):
            return 2
        print(bytes(m.to_entropy(words)).hex())
    elif cmd == "derive":
        self_check()
        salt, enc_info, sig_info = (a.encode("ascii") for a in argv[2:5])
        entropy = bytes.fromhex(argv[5])
        prk_salt = salt
        enc = hkdf(prk_salt, entropy, enc_info, 32)
        seed = hkdf(prk_salt, entropy, sig_info, 32)
        print(enc.hex())
        print(seed.hex())
        print(bytes(nacl.signing.SigningKey(seed).verify_key).hex())
    elif cmd == "open":
        key, account, data = bytes.fromhex(argv[2]), argv[3].encode(), sys.stdin.buffer.read()
        if data[:8] != MAGIC:
            return 3
        plain = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(data[32:], MAGIC + account, data[8:32], key)
        sys.stdout.buffer.write(plain)
    elif cmd == "seal":
        key, account, plain = bytes.fromhex(argv[2]), argv[3].encode(), sys.stdin.buffer.read()
        nonce = nacl.utils.random(24)
        ct = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, MAGIC + account, nonce, key)
        sys.stdout.buffer.write(MAGIC + nonce + ct)
    else:
        return 1
    return 0


if __name__ == "__main__":
    import nacl.utils  # noqa: E402
    sys.exit(main(sys.argv))
