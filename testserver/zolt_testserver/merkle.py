"""RFC 6962 Merkle tree hashing over SHA-256 with audit paths and consistency proofs (section 2.1)."""

import hashlib


def leaf_hash(data):
    return hashlib.sha256(b"\x00" + data).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\x01" + left + right).digest()


def _split(n):
    """The largest power of two strictly below n (n >= 2)."""
    k = 1
    while k * 2 < n:
        k *= 2
    return k


class Tree:
    """The hashes of the leaves; subtree hashes are cached, since the log only ever appends."""

    def __init__(self, leaf_hashes=()):
        self.leaves = list(leaf_hashes)
        self._cache = {}

    def append(self, hash_):
        self.leaves.append(hash_)

    def __len__(self):
        return len(self.leaves)

    def _mth(self, lo, hi):
        n = hi - lo
        if n == 0:
            return hashlib.sha256(b"").digest()
        if n == 1:
            return self.leaves[lo]
        # A subtree whose width is a power of two aligned at lo never changes once complete.
        cacheable = n & (n - 1) == 0
        if cacheable and (lo, hi) in self._cache:
            return self._cache[(lo, hi)]
        k = _split(n)
        h = node_hash(self._mth(lo, lo + k), self._mth(lo + k, hi))
        if cacheable:
            self._cache[(lo, hi)] = h
        return h

    def root(self, size=None):
        size = len(self.leaves) if size is None else size
        if not 0 <= size <= len(self.leaves):
            raise ValueError("size out of range")
        return self._mth(0, size)

    def inclusion_proof(self, index, size):
        """PATH(m, D[0:size]), from the leaf's sibling upward."""
        if not 0 <= index < size <= len(self.leaves):
            raise ValueError("index out of range")
        proof = []
        self._path(index, 0, size, proof)
        return proof

    def _path(self, m, lo, hi, out):
        n = hi - lo
        if n <= 1:
            return
        k = _split(n)
        if m < k:
            self._path(m, lo, lo + k, out)
            out.append(self._mth(lo + k, hi))
        else:
            self._path(m - k, lo + k, hi, out)
            out.append(self._mth(lo, lo + k))

    def consistency_proof(self, old, new):
        """PROOF(old, D[0:new]); empty when old is 0 or equal to new."""
        if not 0 <= old <= new <= len(self.leaves):
            raise ValueError("sizes out of range")
        if old == 0 or old == new:
            return []
        proof = []
        self._subproof(old, 0, new, True, proof)
        return proof

    def _subproof(self, m, lo, hi, complete, out):
        n = hi - lo
        if m == n:
            if not complete:
                out.append(self._mth(lo, hi))
            return
        k = _split(n)
        if m <= k:
            self._subproof(m, lo, lo + k, complete, out)
            out.append(self._mth(lo + k, hi))
        else:
            self._subproof(m - k, lo + k, hi, False, out)
            out.append(self._mth(lo, lo + k))
