"""The protocol labels, read from the C++ header that fixes them, so server and client never drift."""

import os
import re

HEADER = os.path.join(os.path.dirname(__file__), "..", "..", "zolt-proto", "include", "zolt_proto", "labels.hpp")

# Every label the server signs, verifies or hashes with, and its width on the wire.
WIDTHS = {
    "kRequest": 11,
    "kAttestation": 14,
    "kSealedCap": 18,
    "kKtTreeHead": 19,
    "kKtCosignature": 17,
    "kBackupPut": 18,
    "kBackupDelete": 21,
    "kBackupRotate": 21,
    # device linking: the confirmation code's first field and the bundle's drop-id text; the
    # server only keeps drops, but a peer with other widths speaks another protocol
    "kLinkCode": 17,
    "kLinkBundleDrop": 19,
}

_LINE = re.compile(r'inline\s+constexpr\s+std::string_view\s+(k\w+)\s*=\s*"([^"\\]*)"\s*;')


class Labels:
    def __init__(self, values):
        for name, width in WIDTHS.items():
            value = values.get(name)
            if value is None:
                raise ValueError(f"label {name} missing from the labels header")
            if len(value.encode("ascii")) != width:
                raise ValueError(f"label {name} is {len(value)} bytes, expected {width}")
        self.request = values["kRequest"].encode("ascii")
        self.attestation = values["kAttestation"].encode("ascii")
        self.sealed_cap = values["kSealedCap"].encode("ascii")
        self.kt_tree_head = values["kKtTreeHead"].encode("ascii")
        self.kt_cosignature = values["kKtCosignature"].encode("ascii")
        self.backup_put = values["kBackupPut"].encode("ascii")
        self.backup_delete = values["kBackupDelete"].encode("ascii")
        self.backup_rotate = values["kBackupRotate"].encode("ascii")
        self.link_code = values["kLinkCode"].encode("ascii")
        self.link_bundle_drop = values["kLinkBundleDrop"].encode("ascii")


def parse_header(text):
    """All `inline constexpr std::string_view kName = "value";` lines of the header."""
    return {m.group(1): m.group(2) for m in _LINE.finditer(text)}


def load(path=HEADER):
    with open(path, encoding="utf-8") as f:
        return Labels(parse_header(f.read()))
