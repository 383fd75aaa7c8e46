"""The key-transparency log: an append-only RFC 6962 tree of SignedAttestation texts, and a witness
that cosigns the heads the log publishes."""

import os

import nacl.signing

from . import merkle, wire


class Log:
    def __init__(self, ctx, witness_seed=None):
        self.ctx = ctx
        self.tree = merkle.Tree()
        # A kept data folder carries the log of the last run on.
        for (leaf,) in ctx.store.all("SELECT leaf FROM kt_leaves ORDER BY idx"):
            self.tree.append(merkle.leaf_hash(leaf.encode("utf-8")))
        self.witness = nacl.signing.SigningKey(witness_seed or os.urandom(32))
        self.witness_id = wire.key_id(self.witness.verify_key.encode())
        self.auto_publish = True  # publish (and cosign) a new head after every append
        self.cosign = "valid"     # "valid", "none" or "bad" cosignatures on published heads
        self.hidden = set()       # device ids whose registrations are kept out of the log
        self.published = None     # (size, root, timestamp)
        self.feed_page = None     # leaves per feed page whatever the client asks; None: as asked
        self.feed_requests = 0    # feed pages served
        self.publish()

    def witness_config(self):
        return {"kid": self.witness_id, "ed25519": wire.b64e(self.witness.verify_key.encode())}

    # All methods run under the store lock.
    def append(self, attestation, device=None):
        """Logs a SignedAttestation unless the same leaf is already in; returns its index."""
        leaf = wire.signed_attestation_json(attestation)
        key = wire.b64e(wire.sha256(leaf.encode("utf-8")))
        store = self.ctx.store
        row = store.one("SELECT idx FROM kt_leaves WHERE leaf_key = ?", (key,))
        if row:
            return row[0]
        index = len(self.tree)
        store.run("INSERT INTO kt_leaves VALUES (?, ?, ?, ?)", (index, leaf, key, device))
        self.tree.append(merkle.leaf_hash(leaf.encode("utf-8")))
        if self.auto_publish:
            self.publish()
        return index

    def publish(self):
        self.published = (len(self.tree), self.tree.root(), self.ctx.now())

    def rewrite(self):
        """Replaces the log's history by the same leaves in reverse order: a log that forked."""
        store = self.ctx.store
        rows = store.all("SELECT leaf, leaf_key, device FROM kt_leaves ORDER BY idx DESC")
        store.run("DELETE FROM kt_leaves")
        self.tree = merkle.Tree()
        for i, (leaf, key, device) in enumerate(rows):
            store.run("INSERT INTO kt_leaves VALUES (?, ?, ?, ?)", (i, leaf, key, device))
            self.tree.append(merkle.leaf_hash(leaf.encode("utf-8")))
        self.publish()

    def cosigned(self):
        size, root, timestamp = self.published
        head = {"size": size, "root": wire.b64e(root)}
        cosignatures = []
        if self.cosign != "none":
            labels = self.ctx.labels
            text = wire.cosignature_bytes(labels.kt_cosignature, labels.kt_tree_head, size, root, timestamp)
            sig = self.witness.sign(text).signature
            if self.cosign == "bad":
                sig = bytes([sig[0] ^ 1]) + sig[1:]
            cosignatures.append({"witness": self.witness_id, "timestamp": timestamp, "sig": wire.b64e(sig)})
        return {"head": head, "cosignatures": cosignatures}

    def size(self):
        return self.published[0]

    def inclusion(self, index, size):
        """The audit path of a leaf in the tree of the first `size` leaves."""
        return self.tree.inclusion_proof(index, size)

    def consistency(self, old, new):
        return self.tree.consistency_proof(old, new)

    def index_of(self, leaf_key):
        row = self.ctx.store.one("SELECT idx FROM kt_leaves WHERE leaf_key = ?", (leaf_key,))
        return None if row is None else row[0]

    def leaves(self, start, limit):
        """Published leaves from `start`, at most `limit`."""
        rows = self.ctx.store.all(
            "SELECT idx, leaf FROM kt_leaves WHERE idx >= ? AND idx < ? ORDER BY idx LIMIT ?",
            (start, self.size(), limit))
        return [{"index": idx, "attestation": wire.parse_json(leaf)} for idx, leaf in rows]
