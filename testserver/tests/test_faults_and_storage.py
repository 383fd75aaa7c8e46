"""The fault switch, and the storage calls: blobs with resumable upload, drops, backup."""

import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import nacl.signing

from support import (SERVER_DIR, Device, ServerProcess, SharedServer, b64, header_label, jreq, request,
                     split_proof, unb64, verify_consistency)


class Faults(SharedServer):
    accounts = ("alice@zolt.test:a",)

    def tearDown(self):
        jreq(self.admin, "DELETE", "/faults")

    def fault(self, **rule):
        status, reply = jreq(self.admin, "POST", "/faults", rule)
        self.assertEqual(status, 200, reply)

    def poll(self):
        return self.alice.call("GET", "/v1/inbox?wait=0")

    def test_the_next_n_requests_of_a_path_fail_with_the_status_then_it_recovers(self):
        self.fault(path="/v1/inbox", count=2, status=503, error="maintenance")
        self.assertEqual(self.poll(), (503, {"error": "maintenance"}))
        self.assertEqual(self.poll(), (503, {"error": "maintenance"}))
        self.assertEqual(self.poll(), (200, {"items": []}))
        self.assertEqual(jreq(self.admin, "GET", "/faults")[1], {"faults": []})

    def test_skip_lets_that_many_requests_through_first(self):
        self.fault(path="/v1/inbox", count=1, skip=2, status=503, error="later")
        self.assertEqual(self.poll()[0], 200)
        self.assertEqual(self.poll()[0], 200)
        self.assertEqual(self.poll(), (503, {"error": "later"}))
        self.assertEqual(self.poll()[0], 200)
        status, _ = jreq(self.admin, "POST", "/faults", {"path": "/v1/inbox", "skip": -1})
        self.assertEqual(status, 400)

    def test_a_fault_touches_only_its_path_and_method(self):
        self.fault(path="/v1/keys", method="GET", status=500)
        self.assertEqual(self.alice.call("POST", "/v1/keys", {"key_packages": []})[0], 200)
        self.assertEqual(self.poll()[0], 200)
        self.fault(path="/v1/kt/", prefix=True, status=429)
        self.assertEqual(jreq(self.server.api, "GET", "/v1/kt/cosigned")[0], 429)

    def test_home_paths_take_faults_too(self):
        home = self.server.info["homes"]["zolt.test"]
        self.fault(path="/zolt.test/api/v1/user/login", status=502)
        self.assertEqual(jreq(home, "POST", "/api/v1/user/login", {"username": "alice", "password": "a"})[0], 502)
        self.assertEqual(jreq(home, "POST", "/api/v1/user/login", {"username": "alice", "password": "a"})[0], 200)

    def test_delay_slows_a_request_down_but_answers_it(self):
        self.fault(path="/v1/inbox", action="delay", delay_ms=400)
        start = time.monotonic()
        self.assertEqual(self.poll()[0], 200)
        self.assertGreaterEqual(time.monotonic() - start, 0.35)

    def test_a_release_serves_the_requests_held_so_far_and_a_later_one_is_held_anew(self):
        for _ in range(2):
            self.fault(path="/v1/inbox", action="delay", delay_ms=120000)
            answer = {}
            held = threading.Thread(target=lambda: answer.update(reply=self.poll()))
            held.start()
            # Taken once its rule is gone; a release from then on ends its delay, even one that
            # comes before the wait began.
            deadline = time.monotonic() + 60
            while jreq(self.admin, "GET", "/faults")[1]["faults"]:
                self.assertLess(time.monotonic(), deadline, "the request never reached the server")
                time.sleep(0.01)
            self.assertEqual(answer, {})
            self.assertEqual(jreq(self.admin, "POST", "/faults/release"), (200, {}))
            held.join(60)
            self.assertEqual(answer["reply"], (200, {"items": []}))

    def test_cut_closes_the_connection_without_a_reply(self):
        self.fault(path="/v1/inbox", action="cut")
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.poll()
        self.assertEqual(self.poll()[0], 200)

    def test_cut_served_keeps_the_effect_and_sends_no_byte(self):
        self.alice.call("POST", "/v1/keys", {"key_packages": []})
        self.fault(path="/v1/keys", action="cut_served")
        nonce = os.urandom(16).hex()
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.alice.call("POST", "/v1/keys", {"key_packages": [b64(b"kp")]}, nonce=nonce)
        self.assertEqual(self.alice.call("POST", "/v1/keys", {"key_packages": []})[1]["available"], 1)
        # The same request again, as a resending HTTP client would make it, repeats the nonce.
        self.assertEqual(self.alice.call("POST", "/v1/keys", {"key_packages": [b64(b"kp")]}, nonce=nonce)[0], 401)

    def test_delay_reply_serves_at_once_and_holds_the_reply(self):
        before = self.alice.call("POST", "/v1/keys", {"key_packages": []})[1]["available"]
        self.fault(path="/v1/keys", action="delay_reply", delay_ms=600)
        done = []
        slow = threading.Thread(target=lambda: done.append(
            self.alice.call("POST", "/v1/keys", {"key_packages": [b64(b"kp")]})))
        start = time.monotonic()
        slow.start()
        time.sleep(0.3)
        # Taken while its reply is still held.
        self.assertEqual(self.alice.call("POST", "/v1/keys", {"key_packages": []})[1]["available"], before + 1)
        slow.join()
        self.assertGreaterEqual(time.monotonic() - start, 0.55)
        self.assertEqual(done[0][0], 200)

    def test_a_fault_of_several_paths_and_one_sender(self):
        message = {"to": ["nobody@zolt.test/desk"], "payload": b64(b"one")}
        sealed = {"to": [{"device": "bob@zolt.test/desk", "cap": b64(bytes(32))}], "payload": b64(b"x")}
        to_alice = {"to": [{"device": self.alice.id, "cap": b64(bytes(32))}, {"device": "nobody@zolt.test/desk"}],
                    "payload": b64(b"x")}
        self.fault(path=["/v1/send", "/v1/sealed/send"], sender=self.alice.id, skip=1, count=2, status=503)
        # A sealed send to the sender is another's: the rule lets it through without counting it.
        self.assertEqual(jreq(self.server.api, "POST", "/v1/sealed/send", to_alice)[0], 200)
        self.assertEqual(self.alice.call("POST", "/v1/send", message)[0], 200)
        self.assertEqual(jreq(self.server.api, "POST", "/v1/sealed/send", sealed)[0], 503)
        self.assertEqual(self.alice.call("POST", "/v1/send", message)[0], 503)
        self.assertEqual(self.alice.call("POST", "/v1/send", message)[0], 200)
        status, _ = jreq(self.admin, "POST", "/faults", {"path": "/v1/send", "sender": 7})
        self.assertEqual(status, 400)

    def test_the_sends_log_names_each_send_its_fault_and_whether_it_was_served(self):
        first = len(jreq(self.admin, "GET", "/sends")[1]["sends"])
        nobody = "nobody@zolt.test/desk"
        message = {"to": [nobody], "payload": b64(b"one")}
        self.assertEqual(self.alice.call("POST", "/v1/send", message)[0], 200)
        self.fault(path="/v1/send", status=503)
        self.assertEqual(self.alice.call("POST", "/v1/send", message)[0], 503)
        self.fault(path="/v1/send", action="cut_served")
        with self.assertRaises((http.client.HTTPException, ConnectionError)):
            self.alice.call("POST", "/v1/send", message)
        self.assertEqual(jreq(self.server.api, "POST", "/v1/sealed/send",
                              {"to": [{"device": nobody, "cap": b64(bytes(32))}], "payload": b64(b"x")})[0], 200)
        sends = jreq(self.admin, "GET", f"/sends?after={first}")[1]["sends"]
        self.assertEqual([(s["n"], s["path"], s["device"], s["to"], s["commit"], s["fault"], s["served"], s["status"])
                          for s in sends],
                         [(first, "/v1/send", self.alice.id, [nobody], False, None, True, 200),
                          (first + 1, "/v1/send", self.alice.id, [nobody], False, "status", False, None),
                          (first + 2, "/v1/send", self.alice.id, [nobody], False, "cut_served", True, 200),
                          (first + 3, "/v1/sealed/send", None, [nobody], False, None, True, 200)])

    def test_a_fault_with_recipients_takes_only_sends_to_exactly_them(self):
        self.fault(path="/v1/send", to=["b@zolt.test/x", "a@zolt.test/y"], status=503)
        send = lambda to: self.alice.call("POST", "/v1/send", {"to": to, "payload": b64(b"m")})[0]
        self.assertEqual(send(["a@zolt.test/y"]), 200)
        self.assertEqual(send(["a@zolt.test/y", "b@zolt.test/x", "c@zolt.test/z"]), 200)
        self.assertEqual(send(["a@zolt.test/y", "b@zolt.test/x", "a@zolt.test/y"]), 503)
        self.assertEqual(send(["b@zolt.test/x", "a@zolt.test/y"]), 200)
        # A sealed send names its recipients with their capabilities.
        self.fault(path="/v1/sealed/send", to=["b@zolt.test/x"], status=503)
        sealed = lambda to: request(self.server.api, "POST", "/v1/sealed/send", json.dumps(
            {"to": [{"device": d, "cap": b64(bytes(32))} for d in to], "payload": b64(b"m")}).encode(),
            {"content-type": "application/json"})[0]
        self.assertEqual(sealed(["c@zolt.test/z"]), 200)
        self.assertEqual(sealed(["b@zolt.test/x"]), 503)
        self.assertEqual(jreq(self.admin, "POST", "/faults", {"path": "/v1/send", "to": "b@zolt.test/x"})[0], 400)

    def test_a_fault_with_recipients_among_others_takes_only_sends_naming_all_of_them(self):
        # One sender's sealed sends into a group, told from another's receipt to one member.
        self.fault(path="/v1/sealed/send", sender=self.alice.id, to_has=["b@zolt.test/x", "c@zolt.test/z"],
                   status=503)
        sealed = lambda to: request(self.server.api, "POST", "/v1/sealed/send", json.dumps(
            {"to": [{"device": d, "cap": b64(bytes(32))} for d in to], "payload": b64(b"m")}).encode(),
            {"content-type": "application/json"})[0]
        self.assertEqual(sealed(["b@zolt.test/x"]), 200)
        self.assertEqual(sealed(["b@zolt.test/x", "c@zolt.test/z", self.alice.id]), 200)
        self.assertEqual(sealed(["c@zolt.test/z", "d@zolt.test/w", "b@zolt.test/x"]), 503)
        self.assertEqual(sealed(["b@zolt.test/x", "c@zolt.test/z"]), 200)
        self.assertEqual(jreq(self.admin, "POST", "/faults", {"path": "/v1/send", "to_has": [7]})[0], 400)

    def test_a_fault_for_a_sender_takes_only_its_signed_requests(self):
        self.fault(path="/v1/inbox", sender="someone@zolt.test/else", status=503)
        self.assertEqual(self.poll()[0], 200)
        self.fault(path="/v1/inbox", sender=self.alice.id, status=503)
        self.assertEqual(self.poll()[0], 503)
        self.assertEqual(self.poll()[0], 200)

    def test_garbage_and_oversized_bodies(self):
        self.fault(path="/v1/kt/cosigned", action="garbage")
        status, headers, body = request(self.server.api, "GET", "/v1/kt/cosigned")
        self.assertEqual(status, 200)
        self.assertTrue(body.startswith(b"<html>"))
        self.fault(path="/v1/kt/cosigned", action="oversized", size=300000)
        status, headers, body = request(self.server.api, "GET", "/v1/kt/cosigned")
        self.assertEqual((status, len(body), body[:1], body[-1:]), (200, 300000, b'"', b'"'))

    def test_a_faulted_request_does_not_use_up_its_nonce(self):
        self.fault(path="/v1/inbox", status=503)
        nonce = os.urandom(16).hex()
        self.assertEqual(self.alice.call("GET", "/v1/inbox?wait=0", nonce=nonce)[0], 503)
        self.assertEqual(self.alice.call("GET", "/v1/inbox?wait=0", nonce=nonce)[0], 200)

    def test_bad_fault_rules_are_refused(self):
        for rule in ({"path": "v1/inbox"}, {"path": "/v1/inbox", "action": "explode"},
                     {"path": "/v1/inbox", "count": 0}, {"path": "/v1/inbox", "status": 42}):
            with self.subTest(rule=rule):
                self.assertEqual(jreq(self.admin, "POST", "/faults", rule)[0], 400)

    def test_malformed_bodies_are_400_not_a_server_fault(self):
        for body in (b"[" * 100000, b'{"key_packages":[],"key_packages":[]}', b"\xff", b"[]", b'{"key_packages":NaN}'):
            with self.subTest(body=body[:20]):
                self.assertEqual(self.alice.call("POST", "/v1/keys", raw=body,
                                                 extra={"content-type": "application/json"})[0], 400)

    def test_bodies_over_the_limit_are_refused(self):
        big = b"[" + b"0," * (600 << 10) + b"0]"
        status, _, _ = request(self.server.api, "POST", "/v1/keys", big, {"content-type": "application/json"})
        self.assertEqual(status, 413)


class Storage(SharedServer):
    def test_blob_upload_resumes_at_the_servers_count_and_downloads_by_range(self):
        data = os.urandom(3000)
        status, created = self.alice.call("POST", "/v1/blobs", {"size": len(data), "ttl": 3600})
        self.assertEqual(status, 200)
        blob = created["id"]
        self.assertRegex(blob, r"^[0-9a-f]{64}$")
        self.assertGreater(created["chunk"], 0)
        put = lambda offset, part: self.alice.call("PUT", f"/v1/blobs/{blob}?offset={offset}", raw=part,
                                                   extra={"content-type": "application/octet-stream"})
        self.assertEqual(put(0, data[:1000]), (200, {"received": 1000}))
        self.assertEqual(put(0, data[:1000])[0], 409)  # a part sent again after a lost reply
        self.assertEqual(self.alice.call("GET", f"/v1/blobs/{blob}/status"), (200, {"received": 1000}))
        self.assertEqual(self.bob.call("GET", f"/v1/blobs/{blob}/status")[0], 403)
        self.assertEqual(put(1000, data[1000:]), (200, {"received": 3000}))
        self.assertEqual(self.alice.call("POST", f"/v1/blobs/{blob}/complete", {"sha256": "00" * 32})[0], 400)
        status, done = self.alice.call("POST", f"/v1/blobs/{blob}/complete", {"sha256": hashlib.sha256(data).hexdigest()})
        self.assertEqual(status, 200)
        status, headers, body = request(self.server.api, "GET", f"/v1/blobs/{blob}", headers={"range": "bytes=1000-2047"})
        self.assertEqual((status, body, headers["content-range"]), (206, data[1000:2048], "bytes 1000-2047/3000"))
        status, _, body = request(self.server.api, "GET", f"/v1/blobs/{blob}", headers={"range": "bytes=2900-9999"})
        self.assertEqual((status, body), (206, data[2900:]))
        # Only the owner changes the expiry, and only to an earlier time.
        self.assertEqual(self.bob.call("POST", f"/v1/blobs/{blob}/expire", {"at": 1})[0], 403)
        self.assertEqual(self.alice.call("POST", f"/v1/blobs/{blob}/expire", {"at": done["expires"] + 999}),
                         (200, {"expires": done["expires"]}))
        self.assertEqual(self.alice.call("POST", f"/v1/blobs/{blob}/expire", {"at": 1}), (200, {"expires": 1}))
        self.assertEqual(request(self.server.api, "GET", f"/v1/blobs/{blob}")[0], 404)

    def test_blob_ids_must_be_64_hex_digits(self):
        for blob in ("..%2F..%2Fetc", "A" * 64, "0" * 63):
            with self.subTest(blob):
                self.assertEqual(request(self.server.api, "GET", f"/v1/blobs/{blob}")[0], 404)

    def test_a_drop_is_written_once_and_read_until_it_expires(self):
        drop = os.urandom(32).hex()
        put = lambda body, ttl="600": request(self.server.api, "PUT", f"/v1/drops/{drop}", body,
                                              {"x-zolt-ttl": ttl, "content-type": "application/octet-stream"})[0]
        self.assertEqual(request(self.server.api, "GET", f"/v1/drops/{drop}")[0], 404)
        self.assertEqual(put(b"envelope"), 200)
        self.assertEqual(put(b"other"), 409)
        self.assertEqual(request(self.server.api, "GET", f"/v1/drops/{drop}")[2], b"envelope")
        # reading leaves the drop: a device collects a bundle again after a failed try
        self.assertEqual(request(self.server.api, "GET", f"/v1/drops/{drop}")[2], b"envelope")
        self.assertEqual(request(self.server.api, "PUT", f"/v1/drops/{drop}x", b"e", {})[0], 400)
        other = os.urandom(32).hex()
        self.assertEqual(request(self.server.api, "PUT", f"/v1/drops/{other}", b"e", {"x-zolt-ttl": "0"})[0], 200)
        time.sleep(1.1)
        self.assertEqual(request(self.server.api, "GET", f"/v1/drops/{other}")[0], 404)

    def test_backup_needs_the_recovery_key_and_a_signed_rotation(self):
        def text(word, *fields):
            out = header_label("kBackupPrefix") + word + header_label("kBackupSuffix")
            for f in fields:
                out += struct.pack(">I", len(f)) + f
            return out

        user = b"alice@zolt.test"
        first, second = nacl.signing.SigningKey.generate(), nacl.signing.SigningKey.generate()

        def upload(key, data, prev=None, signer=None, put_user=user, vouched=None):
            key_text = b64(key.verify_key.encode())
            put_sig = (signer or key).sign(text(b"PUT", put_user, hashlib.sha256(data).digest())).signature
            extra = {"x-zolt-recovery-key": key_text, "x-zolt-recovery-sig": b64(put_sig),
                     "content-type": "application/octet-stream"}
            if prev:
                vouched_text = b64((vouched or key).verify_key.encode())
                extra["x-zolt-recovery-prev-sig"] = b64(prev.sign(text(b"ROTATE", user, vouched_text.encode())).signature)
            return self.alice.call("PUT", "/v1/backup", raw=data, extra=extra)[0]

        self.assertEqual(self.alice.call("GET", "/v1/backup")[0], 404)
        self.assertEqual(upload(first, b"backup-0", signer=second), 403)  # not signed by the named key
        self.assertEqual(upload(first, b"backup-0", put_user=b"bob@zolt.test"), 403)  # another account's text
        self.assertEqual(self.alice.call("GET", "/v1/backup")[0], 404)
        self.assertEqual(upload(first, b"backup-1"), 200)
        self.assertEqual(self.alice.call("GET", "/v1/backup"), (200, b"backup-1"))
        self.assertEqual(upload(first, b"backup-1b"), 200)          # the same key replaces the file
        self.assertEqual(upload(first, b"backup-1", prev=second), 200)  # a needless vouching is not looked at
        self.assertEqual(upload(second, b"backup-2"), 409)          # a new key without the old one's consent
        self.assertEqual(upload(second, b"backup-2", prev=second), 409)
        third = nacl.signing.SigningKey.generate()
        self.assertEqual(upload(second, b"backup-2", prev=first, vouched=third), 409)  # vouching for another key
        self.assertEqual(self.alice.call("GET", "/v1/backup"), (200, b"backup-1"))
        self.assertEqual(upload(second, b"backup-2", prev=first), 200)
        self.assertEqual(self.bob.call("GET", "/v1/backup")[0], 404)

        def delete(key):
            nonce = os.urandom(16).hex()
            sig = key.sign(text(b"DELETE", user, nonce.encode())).signature
            return self.alice.call("DELETE", "/v1/backup", nonce=nonce, extra={"x-zolt-recovery-sig": b64(sig)})[0]

        self.assertEqual(delete(first), 403)
        nonce, other = os.urandom(16).hex(), os.urandom(16).hex()
        sig = second.sign(text(b"DELETE", user, other.encode())).signature  # over another request's nonce
        self.assertEqual(self.alice.call("DELETE", "/v1/backup", nonce=nonce, extra={"x-zolt-recovery-sig": b64(sig)})[0], 403)
        self.assertEqual(delete(second), 200)
        self.assertEqual(self.alice.call("GET", "/v1/backup")[0], 404)
        self.assertEqual(delete(second), 404)

    def test_call_token_push_and_gifs(self):
        status, token = self.alice.call("POST", "/v1/calls/token", {"room": "ab" * 32, "identity": "cd" * 16, "start": True})
        self.assertEqual(status, 200)
        self.assertEqual(sorted(token), ["expires", "token", "url"])
        self.assertEqual(token["url"], "ws://127.0.0.1:7880")
        # An HS256 token of the room and participant under the configured API key and secret,
        # checked here with the standard library's HMAC.
        head, body, sig = token["token"].split(".")
        unpad = lambda part: base64.urlsafe_b64decode(part + "=" * (-len(part) % 4))
        self.assertEqual(json.loads(unpad(head)), {"alg": "HS256", "typ": "JWT"})
        self.assertEqual(unpad(sig), hmac.new(b"secret", f"{head}.{body}".encode(), hashlib.sha256).digest())
        claims = json.loads(unpad(body))
        self.assertEqual((claims["iss"], claims["sub"]), ("devkey", "cd" * 16))
        self.assertEqual(claims["video"]["room"], "ab" * 32)
        self.assertEqual((claims["video"]["roomJoin"], claims["video"]["roomCreate"]), (True, True))
        self.assertEqual(claims["exp"] - claims["nbf"], 3600)
        self.assertEqual(token["expires"], claims["exp"])
        _, joined = self.alice.call("POST", "/v1/calls/token", {"room": "ab" * 32, "identity": "ef" * 16, "start": False})
        self.assertFalse(json.loads(unpad(joined["token"].split(".")[1]))["video"]["roomCreate"])
        self.assertEqual(self.alice.call("POST", "/v1/calls/token", {"room": "r", "identity": "i"})[0], 400)
        jreq(self.admin, "POST", "/faults", {"path": "/v1/calls/token", "status": 503, "error": "media down"})
        try:
            self.assertEqual(self.alice.call("POST", "/v1/calls/token", {"room": "r", "identity": "i", "start": True}),
                             (503, {"error": "media down"}))
        finally:
            jreq(self.admin, "DELETE", "/faults")
        self.assertEqual(self.alice.call("POST", "/v1/push/register", {"provider": "test", "target": "t"}), (200, {}))
        self.assertEqual(self.alice.call("DELETE", "/v1/push/register"), (200, {}))
        self.assertEqual(self.alice.call("GET", "/v1/gifs/config")[1]["enabled"], True)
        page = self.alice.call("GET", "/v1/gifs/trending?limit=2")[1]
        self.assertEqual((len(page["results"]), page["next"]), (2, "2"))
        found = self.alice.call("GET", "/v1/gifs/search?q=cat&limit=10")[1]["results"]
        media = re.compile(r"^/v1/gifs/media/[0-9A-Za-z_-]+\.[0-9a-fA-F]+$")
        for item in page["results"] + found:
            self.assertRegex(item["preview"], media)
            self.assertRegex(item["gif"], media)
        status, headers, body = request(self.server.api, "GET", found[0]["preview"])
        self.assertEqual((status, body[:6]), (200, b"GIF89a"))

    def test_gif_media_files_and_serve_modes(self):
        items = {g["title"]: g for g in self.alice.call("GET", "/v1/gifs/trending?limit=50")[1]["results"]}
        def media(path):
            status, headers, body = request(self.server.api, "GET", path)
            return status, {k.lower(): v for k, v in headers.items()}, body
        status, headers, gif = media(items["waving cat"]["gif"])
        self.assertEqual((status, headers["content-type"], gif[:6], gif[-1:]), (200, "image/gif", b"GIF89a", b";"))
        self.assertEqual(gif.count(b"\x21\xf9\x04"), 3)  # three frames
        status, headers, mp4 = media(items["waving cat"]["mp4"])
        self.assertEqual((status, headers["content-type"], mp4[4:8]), (200, "video/mp4", b"ftyp"))
        status, headers, webp = media(items["dancing robot"]["gif"])
        self.assertEqual((webp[:4], webp[8:16], struct.unpack("<I", webp[4:8])[0]), (b"RIFF", b"WEBPVP8L", len(webp) - 8))
        self.assertEqual(media("/v1/gifs/media/nothing.00")[0], 404)
        serve = lambda mode: jreq(self.admin, "POST", "/gifs/serve", {"mode": mode})
        try:
            self.assertEqual(serve("sideways")[0], 400)
            serve("hostile_page")
            page = self.alice.call("GET", "/v1/gifs/search?q=cat&limit=24")[1]
            self.assertEqual((len(page["results"]), page["next"]), (64, "1234567"))
            self.assertIn("x" * 65, [g["id"] for g in page["results"]])
            for mode, size, sized in (("media_exact", 8 << 20, True), ("media_too_large", (8 << 20) + 1, True),
                                      ("media_too_large_unsized", (8 << 20) + 1, False)):
                serve(mode)
                status, headers, body = media(items["hello"]["gif"])
                self.assertEqual((status, len(body), body[:6], "content-length" in headers), (200, size, b"GIF89a", sized))
            serve("media_wrong_type")
            self.assertEqual(media(items["hello"]["gif"])[2][:4], b"\x89PNG")
            serve("mp4_missing")
            self.assertEqual(media(items["party"]["mp4"])[0], 404)
            self.assertEqual(media(items["party"]["gif"])[0], 200)
        finally:
            serve("normal")


if __name__ == "__main__":
    unittest.main()


class KeptData(unittest.TestCase):
    """--keep: a later run takes up the addresses, keys, devices, messages and log of the last one."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zolt-kept-")
        self.server = None

    def tearDown(self):
        if self.server:
            self.server.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def start(self):
        self.server = ServerProcess("--account", "alice@zolt.test:a", "--account", "bob@zolt.test:b", "--keep", self.dir)
        return self.server

    def head(self):
        status, reply = jreq(self.server.api, "GET", "/v1/kt/cosigned")
        self.assertEqual(status, 200, reply)
        return reply

    def test_a_second_run_carries_on_where_the_first_stopped(self):
        first = self.start()
        alice, bob = Device(first, "alice@zolt.test", "a"), Device(first, "bob@zolt.test", "b")
        sent = {"to": [bob.id], "payload": b64(b"hello after a restart")}
        self.assertEqual(alice.call("POST", "/v1/send", sent), (200, {"queued": 1}))
        before = self.head()
        self.assertGreaterEqual(before["head"]["size"], 2)
        first.stop()
        self.server = None
        self.assertEqual(os.stat(os.path.join(self.dir, "kept.json")).st_mode & 0o777, 0o600)

        again = self.start()
        for key in ("api", "homes", "env", "home_keys", "witnesses"):
            self.assertEqual(again.info[key], first.info[key], key)
        # Both devices still sign in and are listed; bob's message waits in his inbox.
        status, reply = bob.call("GET", "/v1/accounts/alice@zolt.test/devices")
        self.assertEqual((status, [d["device"] for d in reply["devices"]]), (200, [alice.id]))
        status, reply = bob.call("GET", "/v1/inbox?wait=0")
        self.assertEqual(status, 200, reply)
        self.assertEqual([unb64(m["payload"]) for m in reply["items"]], [b"hello after a restart"])
        # The log is the same tree, and it grows on consistently from the head the first run showed.
        after = self.head()
        self.assertEqual(after["head"], before["head"])
        phone = Device(again, "alice@zolt.test", "a", name="phone")
        grown = self.head()["head"]
        self.assertEqual(grown["size"], before["head"]["size"] + 1, phone.id)
        status, proof = jreq(again.api, "GET", f"/v1/kt/proof/consistency?old={before['head']['size']}&new={grown['size']}")
        self.assertEqual(status, 200, proof)
        self.assertTrue(verify_consistency(before["head"]["size"], grown["size"], split_proof(proof["proof"]),
                                           unb64(before["head"]["root"]), unb64(grown["root"])))

    def test_a_second_server_on_a_kept_folder_in_use_stops_with_a_reason(self):
        self.start()
        other = subprocess.run([sys.executable, "-m", "zolt_testserver", "--keep", self.dir], cwd=SERVER_DIR,
                               capture_output=True, text=True, timeout=60)
        self.assertNotEqual(other.returncode, 0)
        self.assertEqual(other.stdout, "")
        self.assertIn("are not free", other.stderr)
        self.assertIn("is it still running?", other.stderr)

    def test_keep_and_data_exclude_each_other(self):
        other = subprocess.run([sys.executable, "-m", "zolt_testserver", "--keep", self.dir, "--data", self.dir],
                               cwd=SERVER_DIR, capture_output=True, text=True, timeout=60)
        self.assertEqual(other.returncode, 2)
        self.assertIn("--keep and --data exclude each other", other.stderr)
