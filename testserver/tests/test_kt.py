"""The key-transparency log: proofs checked against published RFC 6962 vectors and by a verifier
written apart from the server, witness cosignatures in their exact texts, and the admin hooks."""

import base64
import glob
import hashlib
import json
import os
import struct
import unittest
import urllib.parse

import nacl.exceptions
import nacl.signing

from support import (Device, FreshServer, header_label, jreq, split_proof, unb64, vectors_or_skip,
                     verify_consistency, verify_inclusion)
from zolt_testserver import merkle, wire

# The classic certificate-transparency test tree the published vectors are built on.
CT_LEAVES = ["", "00", "10", "2021", "3031", "40414243", "5051525354555657", "606162636465666768696a6b6c6d6e6f"]


class MerkleVectors(unittest.TestCase):
    def setUp(self):
        self.tree = merkle.Tree([merkle.leaf_hash(bytes.fromhex(h)) for h in CT_LEAVES])

    def cases(self, kind):
        root = vectors_or_skip(self, "transparency-merkle")
        files = sorted(glob.glob(os.path.join(root, kind, "*", "happy-path.json")))
        self.assertTrue(files)
        for path in files:
            with open(path) as f:
                yield path, json.load(f)

    def test_audit_paths_equal_the_published_ones(self):
        for path, case in self.cases("inclusion"):
            with self.subTest(path):
                proof = self.tree.inclusion_proof(case["leafIdx"], case["treeSize"])
                self.assertEqual([base64.b64encode(p).decode() for p in proof], case["proof"] or [])
                self.assertEqual(base64.b64encode(self.tree.root(case["treeSize"])).decode(), case["root"])

    def test_consistency_proofs_equal_the_published_ones(self):
        for path, case in self.cases("consistency"):
            with self.subTest(path):
                proof = self.tree.consistency_proof(case["size1"], case["size2"])
                self.assertEqual([base64.b64encode(p).decode() for p in proof], case["proof"] or [])
                self.assertEqual(base64.b64encode(self.tree.root(case["size1"])).decode(), case["root1"])

    def test_every_proof_of_a_grown_tree_verifies(self):
        tree = merkle.Tree()
        for n in range(1, 34):
            tree.append(merkle.leaf_hash(str(n).encode()))
            for i in range(n):
                self.assertTrue(verify_inclusion(i, n, tree.leaves[i], tree.inclusion_proof(i, n), tree.root(n)), (i, n))
            for m in range(n + 1):
                self.assertTrue(verify_consistency(m, n, tree.consistency_proof(m, n), tree.root(m), tree.root(n)), (m, n))

    def test_leaf_text_escapes_as_the_attestation_writer_does(self):
        att = {"body": '{"a":"q\\"\n\t\x1f/é"}', "kid": "k", "sig": "s"}
        self.assertEqual(wire.signed_attestation_json(att),
                         '{"body":"{\\"a\\":\\"q\\\\\\"\\n\\t\\u001f/é\\"}","kid":"k","sig":"s"}')


class Log(FreshServer):
    register = ("alice",)

    def setUp(self):
        super().setUp()
        self.witness = self.server.info["witnesses"][0]

    def head(self):
        status, reply = jreq(self.server.api, "GET", "/v1/kt/cosigned")
        self.assertEqual(status, 200)
        return reply

    def check_cosigned(self, cosigned):
        """The witness signed label, NUL, timestamp and the tree-head text, as the client rebuilds them."""
        key = unb64(self.witness["ed25519"])
        self.assertEqual(self.witness["kid"], hashlib.sha256(key).digest()[:8].hex())
        head = cosigned["head"]
        head_text = header_label("kKtTreeHead") + b"\x00" + struct.pack(">Q", head["size"]) + unb64(head["root"])
        self.assertEqual(len(head_text), 60)
        (cosig,) = cosigned["cosignatures"]
        self.assertEqual(cosig["witness"], self.witness["kid"])
        text = header_label("kKtCosignature") + b"\x00" + struct.pack(">Q", cosig["timestamp"]) + head_text
        self.assertEqual(len(text), 86)
        nacl.signing.VerifyKey(key).verify(text, unb64(cosig["sig"]))

    def leaf_key(self, att):
        return base64.b64encode(hashlib.sha256(wire.signed_attestation_json(att).encode()).digest()).decode()

    def index_of(self, device, att):
        path = "/v1/kt/index?leaf=" + urllib.parse.quote(self.leaf_key(att), safe="")
        return device.call("GET", path)

    def test_registered_devices_are_logged_under_a_cosigned_head_with_verifying_proofs(self):
        first = self.head()
        self.check_cosigned(first)
        self.assertEqual(first["head"]["size"], 1)
        bob = Device(self.server, "bob@zolt.test", "b")
        second = self.head()
        self.check_cosigned(second)
        self.assertEqual(second["head"]["size"], 2)
        root = unb64(second["head"]["root"])
        for device, index in ((self.alice, 0), (bob, 1)):
            self.assertEqual(self.index_of(bob, device.attestation), (200, {"index": index}))
            status, bundle = jreq(self.server.api, "GET", f"/v1/kt/proof/inclusion?index={index}")
            self.assertEqual(status, 200)
            leaf = merkle.leaf_hash(wire.signed_attestation_json(device.attestation).encode())
            self.assertTrue(verify_inclusion(index, 2, leaf, split_proof(bundle["proof"]), root))
        status, bundle = jreq(self.server.api, "GET", "/v1/kt/proof/consistency?old=1&new=2")
        self.assertEqual((bundle["old_size"], bundle["new_size"]), (1, 2))
        self.assertTrue(verify_consistency(1, 2, split_proof(bundle["proof"]), unb64(first["head"]["root"]), root))
        status, feed = bob.call("GET", "/v1/kt/leaves?from=0&limit=500")
        self.assertEqual(feed, [{"index": 0, "attestation": self.alice.attestation},
                                {"index": 1, "attestation": bob.attestation}])
        self.assertEqual(bob.call("GET", "/v1/kt/leaves?from=1&limit=1")[1], feed[1:])

    def test_an_inclusion_proof_at_a_named_size_verifies_under_that_head_after_the_log_grew(self):
        heads = [self.head()["head"]]
        Device(self.server, "bob@zolt.test", "b")
        heads.append(self.head()["head"])
        Device(self.server, "bob@zolt.test", "b", "desk")
        heads.append(self.head()["head"])
        self.assertEqual([h["size"] for h in heads], [1, 2, 3])
        leaf = merkle.leaf_hash(wire.signed_attestation_json(self.alice.attestation).encode())
        for head in heads:
            with self.subTest(size=head["size"]):
                status, bundle = jreq(self.server.api, "GET", f"/v1/kt/proof/inclusion?index=0&size={head['size']}")
                self.assertEqual((status, bundle["index"]), (200, 0))
                self.assertTrue(verify_inclusion(0, head["size"], leaf, split_proof(bundle["proof"]),
                                                 unb64(head["root"])))
        # Without a size: under the published head, as before.
        status, bundle = jreq(self.server.api, "GET", "/v1/kt/proof/inclusion?index=0")
        self.assertTrue(verify_inclusion(0, 3, leaf, split_proof(bundle["proof"]), unb64(heads[2]["root"])))
        for query, want in (("index=1&size=1", 404), ("index=0&size=0", 404), ("index=0&size=4", 400),
                            ("index=0&size=01", 400), ("index=0&size=-1", 400)):
            with self.subTest(query):
                self.assertEqual(jreq(self.server.api, "GET", "/v1/kt/proof/inclusion?" + query)[0], want)

    def test_bad_queries_and_unknown_leaves(self):
        for path in ("/v1/kt/proof/inclusion?index=1", "/v1/kt/proof/inclusion?index=-1",
                     "/v1/kt/proof/consistency?old=2&new=1", "/v1/kt/proof/consistency?old=0&new=9",
                     "/v1/kt/proof/inclusion?index=01"):
            with self.subTest(path):
                self.assertIn(jreq(self.server.api, "GET", path)[0], (400, 404))
        self.assertEqual(self.index_of(self.alice, {"body": "x", "kid": "y", "sig": "z"})[0], 404)
        # The index lookup and the feed are signed requests.
        self.assertEqual(jreq(self.server.api, "GET", "/v1/kt/leaves?from=0&limit=5")[0], 401)

    def test_a_hidden_device_stays_out_of_the_log(self):
        jreq(self.admin, "POST", "/kt/hide", {"device": "bob@zolt.test/laptop"})
        bob = Device(self.server, "bob@zolt.test", "b")
        self.assertEqual(self.head()["head"]["size"], 1)
        self.assertEqual(self.index_of(bob, bob.attestation)[0], 404)
        self.assertEqual(bob.call("GET", "/v1/accounts/bob@zolt.test/devices")[1]["devices"][0]["device"], bob.id)

    def test_an_unregistered_attestation_can_be_logged_for_the_new_device_alert(self):
        home = "zolt.test"
        status, forged = jreq(self.admin, "POST", f"/homes/{home}/attest", {"username": "alice", "device": "intruder"})
        self.assertEqual(status, 200)
        self.assertEqual(jreq(self.admin, "POST", "/kt/append", {"attestation": forged}), (200, {"index": 1}))
        feed = self.alice.call("GET", "/v1/kt/leaves?from=1&limit=500")[1]
        self.assertEqual(feed, [{"index": 1, "attestation": forged}])
        self.assertEqual(json.loads(forged["body"])["device"], "intruder")

    def test_fill_logs_many_devices_and_feed_page_overrides_the_limit(self):
        status, filled = jreq(self.admin, "POST", "/kt/fill", {"home": "zolt.test", "username": "alice", "count": 7})
        self.assertEqual((status, filled), (200, {"first": 1, "size": 8}))
        feed = self.alice.call("GET", "/v1/kt/leaves?from=1&limit=3")[1]
        self.assertEqual([item["index"] for item in feed], [1, 2, 3])
        self.assertEqual(json.loads(feed[0]["attestation"]["body"])["device"], "fill-1")
        status, settings = jreq(self.admin, "POST", "/kt/settings", {"feed_page": 5})
        self.assertEqual((status, settings["feed_page"], settings["feed_requests"]), (200, 5, 1))
        feed = self.alice.call("GET", "/v1/kt/leaves?from=1&limit=3")[1]
        self.assertEqual([item["index"] for item in feed], [1, 2, 3, 4, 5])
        self.assertEqual(jreq(self.admin, "POST", "/kt/settings", {"feed_page": None})[1]["feed_requests"], 2)
        self.assertEqual(jreq(self.admin, "POST", "/kt/settings", {"feed_page": 0})[0], 400)
        self.assertEqual(jreq(self.admin, "POST", "/kt/fill", {"home": "zolt.test", "username": "x", "count": 1})[0],
                         400)

    def test_a_frozen_head_hides_new_leaves_until_published(self):
        jreq(self.admin, "POST", "/kt/settings", {"auto_publish": False})
        bob = Device(self.server, "bob@zolt.test", "b")
        self.assertEqual(self.head()["head"]["size"], 1)
        self.assertEqual(self.index_of(bob, bob.attestation), (200, {"index": 1}))
        self.assertEqual(jreq(self.server.api, "GET", "/v1/kt/proof/inclusion?index=1")[0], 404)
        self.assertEqual(bob.call("GET", "/v1/kt/leaves?from=0&limit=500")[1],
                         [{"index": 0, "attestation": self.alice.attestation}])
        jreq(self.admin, "POST", "/kt/publish")
        self.assertEqual(self.head()["head"]["size"], 2)

    def test_spoilt_cosignatures_and_a_forked_history(self):
        jreq(self.admin, "POST", "/kt/settings", {"cosign": "bad"})
        with self.assertRaises(nacl.exceptions.BadSignatureError):
            self.check_cosigned(self.head())
        jreq(self.admin, "POST", "/kt/settings", {"cosign": "none"})
        self.assertEqual(self.head()["cosignatures"], [])
        jreq(self.admin, "POST", "/kt/settings", {"cosign": "valid"})
        Device(self.server, "bob@zolt.test", "b")
        before = self.head()
        jreq(self.admin, "POST", "/kt/rewrite")
        after = self.head()
        self.check_cosigned(after)
        self.assertEqual(after["head"]["size"], before["head"]["size"])
        self.assertNotEqual(after["head"]["root"], before["head"]["root"])


if __name__ == "__main__":
    unittest.main()
