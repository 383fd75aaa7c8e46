"""Every signed request is checked against a canonical text the test builds itself."""

import os
import time
import unittest

import nacl.signing

from support import Device, ServerProcess, SharedServer, request


class SignedRequests(SharedServer):
    def send(self, method, path, body, headers):
        if body:
            headers = dict(headers, **{"content-type": "application/json"})
        return request(self.server.api, method, path, body, headers)[0]

    def test_a_correct_signature_is_accepted_with_its_query_and_body(self):
        status, reply = self.alice.call("GET", "/v1/inbox?wait=0")
        self.assertEqual((status, reply), (200, {"items": []}))
        status, reply = self.alice.call("POST", "/v1/keys", {"key_packages": []})
        self.assertEqual(status, 200, reply)

    def test_tampered_requests_are_refused(self):
        body = b'{"key_packages":[]}'
        other_key = nacl.signing.SigningKey.generate()
        now = int(time.time())
        cases = [
            # (what changed, method sent, path sent, body sent, headers)
            ("body changed after signing", "POST", "/v1/keys", b'{"key_packages": []}',
             self.alice.signed_headers("POST", "/v1/keys", body)),
            ("query changed after signing", "GET", "/v1/inbox?wait=1", b"",
             self.alice.signed_headers("GET", "/v1/inbox?wait=0", b"")),
            ("method changed after signing", "POST", "/v1/keys", body,
             self.alice.signed_headers("PUT", "/v1/keys", body)),
            ("signed by another key", "POST", "/v1/keys", body,
             self.alice.signed_headers("POST", "/v1/keys", body, key=other_key)),
            ("another device named", "POST", "/v1/keys", body,
             self.alice.signed_headers("POST", "/v1/keys", body, device=self.bob.id)),
            ("unregistered device", "POST", "/v1/keys", body,
             self.alice.signed_headers("POST", "/v1/keys", body, device="alice@zolt.test/ghost")),
            ("time 302 s old", "POST", "/v1/keys", body,
             self.alice.signed_headers("POST", "/v1/keys", body, t=now - 302)),
            ("time 302 s ahead", "POST", "/v1/keys", body,
             self.alice.signed_headers("POST", "/v1/keys", body, t=now + 302)),
            ("upper-case nonce", "POST", "/v1/keys", body,
             self.alice.signed_headers("POST", "/v1/keys", body, nonce=os.urandom(16).hex().upper())),
            ("short nonce", "POST", "/v1/keys", body,
             self.alice.signed_headers("POST", "/v1/keys", body, nonce=os.urandom(15).hex())),
        ]
        for what, method, path, sent, headers in cases:
            with self.subTest(what):
                self.assertEqual(self.send(method, path, sent, headers), 401)

        headers = self.alice.signed_headers("POST", "/v1/keys", body)
        for name in headers:
            with self.subTest(f"without {name}"):
                partial = {k: v for k, v in headers.items() if k != name}
                self.assertEqual(self.send("POST", "/v1/keys", body, partial), 401)
        leading_zero = dict(headers, **{"x-zolt-time": "0" + headers["x-zolt-time"]})
        self.assertEqual(self.send("POST", "/v1/keys", body, leading_zero), 401)

    def test_times_within_the_allowed_skew_pass(self):
        now = int(time.time())
        for t in (now - 298, now + 298):
            with self.subTest(t - now):
                self.assertEqual(self.alice.call("GET", "/v1/inbox?wait=0", t=t)[0], 200)

    def test_a_repeated_nonce_is_refused(self):
        headers = self.alice.signed_headers("GET", "/v1/inbox?wait=0", b"")
        self.assertEqual(self.send("GET", "/v1/inbox?wait=0", b"", headers), 200)
        self.assertEqual(self.send("GET", "/v1/inbox?wait=0", b"", headers), 401)
        # The nonce of a request whose signature failed is not used up.
        nonce = os.urandom(16).hex()
        bad = self.alice.signed_headers("GET", "/v1/inbox?wait=0", b"", nonce=nonce,
                                        key=nacl.signing.SigningKey.generate())
        self.assertEqual(self.send("GET", "/v1/inbox?wait=0", b"", bad), 401)
        self.assertEqual(self.alice.call("GET", "/v1/inbox?wait=0", nonce=nonce)[0], 200)

    def test_registration_must_be_signed_by_the_attested_key(self):
        stranger = nacl.signing.SigningKey.generate()
        status, _ = self.alice.call("POST", "/v1/devices", {"attestation": self.bob.attestation}, key=stranger,
                                    device=self.bob.id)
        self.assertEqual(status, 401)
        # Signed by the right key, but naming another device than the attested one.
        status, _ = self.alice.call("POST", "/v1/devices", {"attestation": self.alice.attestation},
                                    device="alice@zolt.test/other")
        self.assertEqual(status, 403)

    def test_a_forged_attestation_is_refused(self):
        att = dict(self.alice.attestation, body=self.alice.attestation["body"].replace('"v":1', '"v":1 '))
        status, reply = self.alice.call("POST", "/v1/devices", {"attestation": att})
        self.assertEqual(status, 403, reply)

    def test_a_removed_device_can_no_longer_sign(self):
        carol_server = ServerProcess("--account", "carol@zolt.test:pw")
        try:
            carol = Device(carol_server, "carol@zolt.test", "pw")
            self.assertEqual(carol.call("DELETE", "/v1/devices/self")[0], 200)
            status, reply = carol.call("GET", "/v1/inbox?wait=0")
            self.assertEqual((status, reply), (401, {"error": "unknown device"}))
            self.assertEqual(carol.call("POST", "/v1/devices", {"attestation": carol.attestation})[0], 409)
        finally:
            carol_server.stop()


if __name__ == "__main__":
    unittest.main()
