"""Blobs beyond the basic upload and download: the serving modes that make the download misbehave
like a hostile server, the fault that loses a reply after the request was served, and large blobs
read by range without the whole file."""

import hashlib
import os

from support import SharedServer, jreq, request


class Blobs(SharedServer):
    accounts = ("alice@zolt.test:a",)

    def tearDown(self):
        jreq(self.admin, "DELETE", "/faults")

    def upload(self, data):
        status, created = self.alice.call("POST", "/v1/blobs", {"size": len(data), "ttl": None})
        self.assertEqual(status, 200, created)
        blob = created["id"]
        if data:
            self.assertEqual(self.put(blob, 0, data), (200, {"received": len(data)}))
        status, _ = self.alice.call("POST", f"/v1/blobs/{blob}/complete", {"sha256": hashlib.sha256(data).hexdigest()})
        self.assertEqual(status, 200)
        return blob

    def put(self, blob, offset, part):
        return self.alice.call("PUT", f"/v1/blobs/{blob}?offset={offset}", raw=part,
                               extra={"content-type": "application/octet-stream"})

    def get(self, blob, rng):
        status, headers, body = request(self.server.api, "GET", f"/v1/blobs/{blob}", headers={"range": rng})
        return status, body

    def test_serving_modes_misbehave_as_asked(self):
        data = os.urandom(5000)
        blob = self.upload(data)
        cases = [
            ("normal", (206, data[1000:2000])),
            ("ignore_range", (200, data)),
            ("short", (206, data[1000:1500])),
            ("long", (206, data[1000:2100])),
            ("flip", (206, bytes([data[1000] ^ 1]) + data[1001:2000])),
        ]
        for mode, expected in cases:
            with self.subTest(mode):
                self.assertEqual(jreq(self.admin, "POST", "/blobs/serve", {"id": blob, "mode": mode})[0], 200)
                self.assertEqual(self.get(blob, "bytes=1000-1999"), expected)
        self.assertEqual(jreq(self.admin, "POST", "/blobs/serve", {"id": blob, "mode": "odd"})[0], 400)
        jreq(self.admin, "POST", "/blobs/serve", {"id": blob, "mode": "long"})
        self.assertEqual(self.get(blob, "bytes=4950-4999"), (206, data[4950:] + bytes(100)))

    def test_a_reply_lost_after_the_part_was_stored_leaves_the_count_moved(self):
        status, created = self.alice.call("POST", "/v1/blobs", {"size": 3000, "ttl": 60})
        blob = created["id"]
        jreq(self.admin, "POST", "/faults", {"path": f"/v1/blobs/{blob}", "method": "PUT", "action": "cut_body"})
        with self.assertRaises(Exception):
            self.put(blob, 0, b"x" * 1000)
        self.assertEqual(self.put(blob, 0, b"x" * 1000)[0], 409)
        self.assertEqual(self.alice.call("GET", f"/v1/blobs/{blob}/status"), (200, {"received": 1000}))
        status, info = jreq(self.admin, "GET", f"/blobs/{blob}")
        self.assertEqual((status, info["received"], info["complete"]), (200, 1000, False))

    def test_ranges_of_a_large_blob(self):
        data = os.urandom(3 << 20)
        status, created = self.alice.call("POST", "/v1/blobs", {"size": len(data), "ttl": 60})
        blob = created["id"]
        for offset in range(0, len(data), 1 << 20):
            self.assertEqual(self.put(blob, offset, data[offset:offset + (1 << 20)])[0], 200)
        self.assertEqual(self.alice.call("POST", f"/v1/blobs/{blob}/complete",
                                         {"sha256": hashlib.sha256(data).hexdigest()})[0], 200)
        self.assertEqual(self.get(blob, "bytes=2097152-3145727"), (206, data[2 << 20:]))
        self.assertEqual(self.get(blob, "bytes=3145728-")[0], 416)
