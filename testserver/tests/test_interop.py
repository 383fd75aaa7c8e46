"""The server against the client's own protocol code (zolt_proto signing, zolt_kt checks), through
the client tool CTest names in ZOLT_CLIENT_TOOL."""

import json
import os
import subprocess
import tempfile
import unittest

from support import SharedServer, b64, jreq, request

TOOL = os.environ.get("ZOLT_CLIENT_TOOL")


@unittest.skipUnless(TOOL, "ZOLT_CLIENT_TOOL is not set (CTest sets it)")
class ClientInterop(SharedServer):
    accounts = ("alice@zolt.test:a", "bob@zolt.test:b")
    register = ("bob",)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.tmp = tempfile.mkdtemp(prefix="zolt-interop-")
        cls.seed = os.urandom(32).hex()
        cls.device = "alice@zolt.test/desk"

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        for name in os.listdir(cls.tmp):
            os.unlink(os.path.join(cls.tmp, name))
        os.rmdir(cls.tmp)

    def tool(self, *args):
        return subprocess.run([TOOL, *args], capture_output=True, text=True, check=True).stdout

    def file(self, name, data):
        path = os.path.join(self.tmp, name)
        with open(path, "wb") as f:
            f.write(data if isinstance(data, bytes) else json.dumps(data).encode())
        return path

    def client_call(self, method, path, body=b"", sent_path=None):
        device, stamp, nonce, sig = self.tool("sign", self.seed, self.device, method, path,
                                              self.file("body", body)).split("\n")[:4]
        headers = {"x-zolt-device": device, "x-zolt-time": stamp, "x-zolt-nonce": nonce, "x-zolt-sig": sig}
        if body:
            headers["content-type"] = "application/json"
        status, _, reply = request(self.server.api, method, sent_path or path, body, headers)
        return status, json.loads(reply)

    def attest(self):
        home = self.server.info["homes"]["zolt.test"]
        token = jreq(home, "POST", "/api/v1/user/login", {"username": "alice", "password": "a"})[1]["data"]["access_token"]
        status, att = jreq(home, "POST", "/api/zolt/attest", {
            "device": "desk", "auth_key": self.tool("public-key", self.seed).strip(), "mls_key": b64(os.urandom(32))},
            headers={"authorization": "Bearer " + token})
        self.assertEqual(status, 200, att)
        return att

    def test_client_signed_requests_pass_and_its_checks_accept_the_logs_answers(self):
        old_head = jreq(self.server.api, "GET", "/v1/kt/cosigned")[1]["head"]
        att = self.attest()
        body = json.dumps({"attestation": att}, separators=(",", ":")).encode()
        self.assertEqual(self.client_call("POST", "/v1/devices", body)[0], 200)
        self.assertEqual(self.client_call("GET", "/v1/inbox?wait=0"), (200, {"items": []}))
        self.assertEqual(self.client_call("GET", "/v1/inbox?wait=0", sent_path="/v1/inbox?wait=1")[0], 401)

        cosigned = jreq(self.server.api, "GET", "/v1/kt/cosigned")[1]
        self.assertEqual(cosigned["head"]["size"], old_head["size"] + 1)
        index = old_head["size"]
        inclusion = jreq(self.server.api, "GET", f"/v1/kt/proof/inclusion?index={index}")[1]
        consistency = jreq(self.server.api, "GET",
                           f"/v1/kt/proof/consistency?old={old_head['size']}&new={cosigned['head']['size']}")[1]
        out = self.tool("check", self.file("home.json", self.server.info["home_keys"]["zolt.test"]),
                        self.file("witnesses.json", self.server.info["witnesses"]), self.file("cosigned.json", cosigned),
                        self.file("inclusion.json", inclusion), self.file("leaf.json", att),
                        self.file("old.json", old_head), self.file("consistency.json", consistency))
        self.assertEqual(out.splitlines(), ["attestation: ok", "witnesses: ok", "inclusion: ok", "consistency: ok"])

    def test_the_clients_checks_notice_a_spoilt_cosignature(self):
        jreq(self.admin, "POST", "/kt/settings", {"cosign": "bad"})
        try:
            cosigned = jreq(self.server.api, "GET", "/v1/kt/cosigned")[1]
        finally:
            jreq(self.admin, "POST", "/kt/settings", {"cosign": "valid"})
        inclusion = jreq(self.server.api, "GET", "/v1/kt/proof/inclusion?index=0")[1]
        out = self.tool("check", self.file("home.json", self.server.info["home_keys"]["zolt.test"]),
                        self.file("witnesses.json", self.server.info["witnesses"]), self.file("cosigned.json", cosigned),
                        self.file("inclusion.json", inclusion), self.file("leaf.json", self.bob.attestation))
        self.assertEqual(out.splitlines()[1], "witnesses: not enough valid witness cosignatures: 0 of 1 required")


if __name__ == "__main__":
    unittest.main()
