"""The home: sign-in, attestation signed over label, NUL and body, the published key document."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import nacl.signing

from support import LABELS_HEADER, SERVER_DIR, ServerProcess, SharedServer, b64, header_label, jreq, request, unb64
from zolt_testserver import labels


class Home(SharedServer):
    accounts = ("alice@zolt.test:secret pw",)
    register = ()

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.home = cls.server.info["homes"]["zolt.test"]

    def login(self, username="alice", password="secret pw"):
        return jreq(self.home, "POST", "/api/v1/user/login", {"username": username, "password": password})

    def token(self):
        return self.login()[1]["data"]["access_token"]

    def test_sign_in_gives_a_token_and_refuses_wrong_passwords_with_a_json_message(self):
        status, reply = self.login()
        self.assertEqual(status, 200)
        self.assertTrue(reply["data"]["access_token"])
        for username, password in (("alice", "secret pw "), ("alice", ""), ("mallory", "secret pw")):
            with self.subTest(username=username, password=password):
                status, reply = self.login(username, password)
                self.assertEqual(status, 401)
                self.assertNotIn("data", reply)
                self.assertIsInstance(json.loads(reply["error"])["message"], str)

    def test_attestation_is_signed_by_a_published_key_over_label_nul_and_body(self):
        key = nacl.signing.SigningKey.generate()
        mls_key = b64(os.urandom(32))
        request_body = {"device": "work-1a2b3c", "auth_key": b64(key.verify_key.encode()), "mls_key": mls_key}
        status, att = jreq(self.home, "POST", "/api/zolt/attest", request_body,
                           headers={"authorization": "Bearer " + self.token()})
        self.assertEqual(status, 200, att)
        self.assertEqual(list(att), ["body", "kid", "sig"])
        status, doc = jreq(self.home, "GET", "/.well-known/zolt-home.json")
        self.assertEqual(status, 200)
        self.assertEqual(doc["home"], "zolt.test")
        published = {k["kid"]: unb64(k["ed25519"]) for k in doc["keys"]}
        message = header_label("kAttestation") + b"\x00" + att["body"].encode()
        nacl.signing.VerifyKey(published[att["kid"]]).verify(message, unb64(att["sig"]))
        body = json.loads(att["body"])
        self.assertEqual((body["v"], body["home"], body["user"], body["device"], body["auth_key"], body["mls_key"]),
                         (1, "zolt.test", "alice", "work-1a2b3c", request_body["auth_key"], mls_key))
        self.assertNotIn("drop_key", body)
        self.assertIsInstance(body["user_id"], int)
        self.assertLess(body["issued"], body["expires"])

    def test_attestation_needs_a_valid_token_and_well_formed_keys(self):
        good = {"device": "pc-000000", "auth_key": b64(nacl.signing.SigningKey.generate().verify_key.encode()),
                "mls_key": b64(os.urandom(32))}
        for auth in (None, "Bearer ", "Bearer " + "00" * 32, "Basic " + self.token()):
            with self.subTest(auth=auth):
                headers = {"authorization": auth} if auth else {}
                self.assertEqual(jreq(self.home, "POST", "/api/zolt/attest", good, headers=headers)[0], 401)
        token = self.token()
        for what, change in [("31-byte auth key", {"auth_key": b64(os.urandom(31))}),
                             ("auth key off the curve", {"auth_key": b64(bytes(32))}),
                             ("mls key not base64", {"mls_key": "not base64"}),
                             ("device with a slash", {"device": "a/b"}),
                             ("missing device", {"device": None})]:
            with self.subTest(what):
                body = {k: v for k, v in dict(good, **change).items() if v is not None}
                status, _ = jreq(self.home, "POST", "/api/zolt/attest", body, headers={"authorization": "Bearer " + token})
                self.assertEqual(status, 400)

    def test_account_document_and_unknown_home(self):
        status, reply = jreq(self.home, "GET", "/api/v1/me", headers={"authorization": "Bearer " + self.token()})
        self.assertEqual(status, 200)
        self.assertEqual(reply["data"]["username"], "alice")
        base = self.home.rsplit("/", 1)[0]
        self.assertEqual(request(base, "GET", "/other.test/.well-known/zolt-home.json")[0], 404)

    def test_a_new_primary_key_signs_from_then_on_and_is_published_beside_the_old(self):
        status, reply = jreq(self.server.admin_url, "POST", "/homes/zolt.test/keys", {"primary": True})
        self.assertEqual(status, 200)
        kids = [k["kid"] for k in jreq(self.home, "GET", "/.well-known/zolt-home.json")[1]["keys"]]
        self.assertEqual(kids[0], reply["kid"])
        self.assertEqual(len(kids), 2)
        att = jreq(self.home, "POST", "/api/zolt/attest", {
            "device": "d", "auth_key": b64(nacl.signing.SigningKey.generate().verify_key.encode()),
            "mls_key": b64(os.urandom(32))}, headers={"authorization": "Bearer " + self.token()})[1]
        self.assertEqual(att["kid"], reply["kid"])


class Configured(unittest.TestCase):
    """A config file fixes homes, accounts, keys and the witness; the launcher runs from anywhere."""

    def test_config_file_gives_fixed_keys_several_homes_and_account_pictures(self):
        home_seed, witness_seed = "11" * 32, "22" * 32
        config = {"homes": {
            "one.test": {"key_seeds": [home_seed], "attestation_ttl": 600,
                         "accounts": [{"username": "ann", "password": "p", "user_id": 77, "avatar": "builtin"}]},
            "two.test": {"accounts": [{"username": "ben", "password": "q"}]}},
            "witness_seed": witness_seed}
        with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
            json.dump(config, f)
        server = ServerProcess("--config", f.name)
        try:
            info = server.info
            home_key = nacl.signing.SigningKey(bytes.fromhex(home_seed)).verify_key.encode()
            witness_key = nacl.signing.SigningKey(bytes.fromhex(witness_seed)).verify_key.encode()
            self.assertEqual(info["home_keys"]["one.test"]["keys"],
                             [{"kid": hashlib.sha256(home_key).digest()[:8].hex(), "ed25519": b64(home_key)}])
            self.assertEqual(info["witnesses"], [{"kid": hashlib.sha256(witness_key).digest()[:8].hex(),
                                                  "ed25519": b64(witness_key)}])
            self.assertEqual(sorted(info["homes"]), ["one.test", "two.test"])
            self.assertEqual(info["env"]["ZOLT_HOME_ONE_TEST"], info["homes"]["one.test"])
            # The client's environment names the witness to trust, in the "id:key" form.
            self.assertEqual(info["env"]["ZOLT_KT_WITNESSES"],
                             hashlib.sha256(witness_key).digest()[:8].hex() + ":" + b64(witness_key))
            self.assertEqual(info["env"]["ZOLT_KT_QUORUM"], "1")
            one = info["homes"]["one.test"]
            token = jreq(one, "POST", "/api/v1/user/login", {"username": "ann", "password": "p"})[1]["data"]["access_token"]
            # A token of one home is worth nothing at the other.
            two = info["homes"]["two.test"]
            self.assertEqual(jreq(two, "GET", "/api/v1/me", headers={"authorization": "Bearer " + token})[0], 401)
            me = jreq(one, "GET", "/api/v1/me", headers={"authorization": "Bearer " + token})[1]["data"]
            picture = me["avatar"]["200x200"]
            self.assertTrue(picture.startswith(one + "/"))
            status, headers, body = request(picture.split("/one.test/")[0], "GET", "/one.test/" + picture.split("/one.test/")[1])
            self.assertEqual((status, body[:8]), (200, b"\x89PNG\r\n\x1a\n"))
            att = jreq(one, "POST", "/api/zolt/attest", {
                "device": "d", "auth_key": b64(nacl.signing.SigningKey.generate().verify_key.encode()),
                "mls_key": b64(os.urandom(32))}, headers={"authorization": "Bearer " + token})[1]
            body = json.loads(att["body"])
            self.assertEqual((body["user_id"], body["expires"] - body["issued"]), (77, 600))
        finally:
            server.stop()
            os.unlink(f.name)

    def test_the_launcher_starts_the_server_from_another_folder(self):
        proc = subprocess.Popen([sys.executable, os.path.join(SERVER_DIR, "serve.py"), "--account", "x@y.test:z"],
                                cwd=tempfile.gettempdir(), stdout=subprocess.PIPE, text=True)
        try:
            info = json.loads(proc.stdout.readline())
            self.assertEqual(info["accounts"], {"y.test": ["x"]})
            self.assertEqual(jreq(info["api"], "GET", "/v1/kt/cosigned")[0], 200)
        finally:
            proc.terminate()
            proc.wait(10)
            proc.stdout.close()


    def test_a_server_whose_starter_died_ends_by_itself(self):
        starter = ("import subprocess, sys\n"
                   f"p = subprocess.Popen([sys.executable, {os.path.join(SERVER_DIR, 'serve.py')!r}, '--exit-with-parent'],"
                   " stdout=subprocess.PIPE, text=True)\n"
                   "p.stdout.readline()\nprint(p.pid, flush=True)\n")
        out = subprocess.run([sys.executable, "-c", starter], capture_output=True, text=True, timeout=30).stdout
        pid = int(out)
        for _ in range(50):
            try:
                os.kill(pid, 0)
            except ProcessLookupError:
                return
            time.sleep(0.1)
        os.kill(pid, 9)
        self.fail("the orphaned server kept running")


class Labels(unittest.TestCase):
    def test_labels_are_read_from_the_protocol_header(self):
        loaded = labels.load(LABELS_HEADER)
        self.assertEqual(loaded.request, header_label("kRequest"))
        self.assertEqual(loaded.kt_tree_head, header_label("kKtTreeHead"))
        self.assertEqual(loaded.sealed_cap, header_label("kSealedCap"))
        self.assertEqual(loaded.link_code, header_label("kLinkCode"))
        self.assertEqual(loaded.link_bundle_drop, header_label("kLinkBundleDrop"))

    def test_a_label_of_the_wrong_width_or_a_missing_label_stops_the_server(self):
        with open(LABELS_HEADER, encoding="utf-8") as f:
            text = f.read()
        values = labels.parse_header(text)
        for broken in (dict(values, kRequest=values["kRequest"] + "x"),
                       dict(values, kLinkBundleDrop=values["kLinkBundleDrop"][:-1]),
                       {k: v for k, v in values.items() if k != "kKtCosignature"}):
            with self.assertRaises(ValueError):
                labels.Labels(broken)


if __name__ == "__main__":
    unittest.main()
