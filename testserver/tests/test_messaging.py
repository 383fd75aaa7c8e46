"""Devices, key packages, send with one commit per group and epoch, the inbox and sealed sending."""

import hashlib
import os
import threading
import time
import unittest

from support import Device, FreshServer, ServerProcess, b64, header_label, jreq


class Messaging(FreshServer):
    def setUp(self):
        super().setUp()
        self.alice2 = Device(self.server, "alice@zolt.test", "a", "phone")

    def test_device_list_carries_each_attestation(self):
        status, reply = self.bob.call("GET", "/v1/accounts/alice@zolt.test/devices")
        self.assertEqual(status, 200)
        self.assertEqual([(d["device"], d["attestation"]) for d in reply["devices"]],
                         [(self.alice.id, self.alice.attestation), (self.alice2.id, self.alice2.attestation)])

    def test_each_key_package_is_claimed_once_and_never_by_its_own_account_device(self):
        status, reply = self.alice.call("POST", "/v1/keys", {"key_packages": [b64(b"kp-1"), b64(b"kp-2")]})
        self.assertEqual((status, reply), (200, {"device": self.alice.id, "available": 2}))
        self.alice2.call("POST", "/v1/keys", {"key_packages": [b64(b"kp-phone")]})
        claimed = self.bob.call("GET", "/v1/keys/alice@zolt.test")[1]["devices"]
        self.assertEqual([(c["device"], c["key_package"]) for c in claimed],
                         [(self.alice.id, b64(b"kp-1")), (self.alice2.id, b64(b"kp-phone"))])
        self.assertEqual(claimed[0]["attestation"], self.alice.attestation)
        again = self.bob.call("GET", "/v1/keys/alice@zolt.test")[1]["devices"]
        self.assertEqual([(c["device"], c["key_package"]) for c in again], [(self.alice.id, b64(b"kp-2"))])
        self.assertEqual(self.bob.call("GET", "/v1/keys/alice@zolt.test")[1], {"devices": []})
        # The phone asking for its own account's packages gets the laptop's, never its own.
        self.alice.call("POST", "/v1/keys", {"key_packages": [b64(b"kp-3")]})
        self.alice2.call("POST", "/v1/keys", {"key_packages": [b64(b"kp-phone-2")]})
        own = self.alice2.call("GET", "/v1/keys/alice@zolt.test")[1]["devices"]
        self.assertEqual([c["device"] for c in own], [self.alice.id])
        self.assertEqual(self.alice.call("POST", "/v1/keys", {"key_packages": []})[1]["available"], 0)

    def test_concurrent_claims_never_hand_out_a_package_twice(self):
        packages = [b64(b"kp-%d" % i) for i in range(12)]
        self.alice.call("POST", "/v1/keys", {"key_packages": packages})
        claimed, lock = [], threading.Lock()

        def claim():
            got = self.bob.call("GET", "/v1/keys/alice@zolt.test")[1]["devices"]
            with lock:
                claimed.extend(c["key_package"] for c in got if c["device"] == self.alice.id)

        threads = [threading.Thread(target=claim) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(sorted(claimed), sorted(packages))

    def test_a_claim_for_one_device_takes_only_its_package(self):
        self.alice.call("POST", "/v1/keys", {"key_packages": [b64(b"kp-l")]})
        self.alice2.call("POST", "/v1/keys", {"key_packages": [b64(b"kp-p")]})
        path = "/v1/keys/alice@zolt.test?device=" + self.alice2.id.replace("@", "%40").replace("/", "%2F")
        claimed = self.bob.call("GET", path)[1]["devices"]
        self.assertEqual([c["device"] for c in claimed], [self.alice2.id])
        self.assertEqual(self.alice.call("POST", "/v1/keys", {"key_packages": []})[1]["available"], 1)

    def test_bad_key_packages_are_refused_whole(self):
        status, _ = self.alice.call("POST", "/v1/keys", {"key_packages": [b64(b"ok"), "not*base64"]})
        self.assertEqual(status, 400)
        self.assertEqual(self.alice.call("POST", "/v1/keys", {"key_packages": []})[1]["available"], 0)

    def test_one_commit_per_group_and_epoch(self):
        group = b64(os.urandom(16))
        first = {"to": [self.bob.id], "payload": b64(b"commit-a"), "commit": {"group": group, "epoch": 7}}
        rival = {"to": [self.bob.id], "payload": b64(b"commit-b"), "commit": {"group": group, "epoch": 7}}
        self.assertEqual(self.alice.call("POST", "/v1/send", first), (200, {"queued": 1}))
        self.assertEqual(self.alice2.call("POST", "/v1/send", rival)[0], 409)
        # The winner sending the very same commit again (a lost reply) succeeds without a second copy.
        self.assertEqual(self.alice.call("POST", "/v1/send", first), (200, {"queued": 0}))
        self.assertEqual(self.alice.call("POST", "/v1/send", dict(first, payload=b64(b"other")))[0], 409)
        # The next epoch and another group are free; plain messages are never held back.
        self.assertEqual(self.alice2.call("POST", "/v1/send", dict(rival, commit={"group": group, "epoch": 8}))[0], 200)
        self.assertEqual(self.alice2.call("POST", "/v1/send", dict(rival, commit={"group": b64(b"g2"), "epoch": 7}))[0], 200)
        self.assertEqual(self.alice2.call("POST", "/v1/send", {"to": [self.bob.id], "payload": b64(b"hi")})[0], 200)
        payloads = [i["payload"] for i in self.bob.call("GET", "/v1/inbox?wait=0")[1]["items"]]
        self.assertEqual(payloads, [b64(b"commit-a"), b64(b"commit-b"), b64(b"commit-b"), b64(b"hi")])

    def test_send_skips_unknown_devices_and_refuses_bad_bodies(self):
        reply = self.alice.call("POST", "/v1/send", {"to": [self.bob.id, "nobody@zolt.test/x", self.bob.id],
                                                     "payload": b64(b"m")})
        self.assertEqual(reply, (200, {"queued": 1}))
        for body in ({"to": [self.bob.id]}, {"to": self.bob.id, "payload": b64(b"m")},
                     {"to": [self.bob.id], "payload": "!!"},
                     {"to": [self.bob.id], "payload": b64(b"m"), "commit": {"group": b64(b"g"), "epoch": -1}}):
            with self.subTest(body=body):
                self.assertEqual(self.alice.call("POST", "/v1/send", body)[0], 400)

    def test_long_poll_waits_for_an_item_without_blocking_other_requests(self):
        result = {}

        def poll():
            start = time.monotonic()
            result["reply"] = self.bob.call("GET", "/v1/inbox?wait=20")
            result["took"] = time.monotonic() - start

        waiter = threading.Thread(target=poll)
        waiter.start()
        time.sleep(0.3)
        # Other requests go through while the poll waits.
        self.assertEqual(self.alice.call("GET", "/v1/inbox?wait=0"), (200, {"items": []}))
        self.assertEqual(self.alice.call("POST", "/v1/send", {"to": [self.bob.id], "payload": b64(b"wake")})[0], 200)
        waiter.join(15)
        self.assertFalse(waiter.is_alive())
        status, reply = result["reply"]
        self.assertEqual(status, 200)
        self.assertEqual([i["payload"] for i in reply["items"]], [b64(b"wake")])
        self.assertLess(result["took"], 10)

    def test_an_empty_poll_returns_after_its_wait(self):
        start = time.monotonic()
        self.assertEqual(self.bob.call("GET", "/v1/inbox?wait=1"), (200, {"items": []}))
        self.assertGreaterEqual(time.monotonic() - start, 0.9)

    def test_ack_removes_only_own_items_and_is_idempotent(self):
        for text in (b"one", b"two"):
            self.alice.call("POST", "/v1/send", {"to": [self.bob.id, self.alice2.id], "payload": b64(text)})
        items = self.bob.call("GET", "/v1/inbox?wait=0")[1]["items"]
        phone_items = self.alice2.call("GET", "/v1/inbox?wait=0")[1]["items"]
        # Items stay until acknowledged.
        self.assertEqual(self.bob.call("GET", "/v1/inbox?wait=0")[1]["items"], items)
        ids = [items[0]["id"]]
        self.assertEqual(self.bob.call("POST", "/v1/inbox/ack", {"ids": ids}), (200, {"acked": 1}))
        self.assertEqual(self.bob.call("POST", "/v1/inbox/ack", {"ids": ids + [-1]}), (200, {"acked": 0}))
        # Bob acknowledging the phone's ids removes nothing of the phone's.
        self.bob.call("POST", "/v1/inbox/ack", {"ids": [i["id"] for i in phone_items]})
        self.assertEqual(self.alice2.call("GET", "/v1/inbox?wait=0")[1]["items"], phone_items)
        self.assertEqual(self.bob.call("GET", "/v1/inbox?wait=0")[1]["items"], items[1:])

    def test_a_devices_save_number_is_its_own_and_never_goes_down(self):
        self.assertEqual(self.alice.call("GET", "/v1/devices/self/saves"), (200, {"saves": 0}))
        self.assertEqual(self.alice.call("PUT", "/v1/devices/self/saves", {"saves": 12}), (200, {"saves": 12}))
        # An older number, as a device put back from a copy would say, leaves the kept one.
        self.assertEqual(self.alice.call("PUT", "/v1/devices/self/saves", {"saves": 5}), (200, {"saves": 12}))
        self.assertEqual(self.alice.call("GET", "/v1/devices/self/saves"), (200, {"saves": 12}))
        self.assertEqual(self.alice2.call("GET", "/v1/devices/self/saves"), (200, {"saves": 0}))
        top = (1 << 64) - 1
        self.assertEqual(self.alice2.call("PUT", "/v1/devices/self/saves", {"saves": top}), (200, {"saves": top}))
        for bad in (-1, 1 << 64, "3", 1.5, None):
            self.assertEqual(self.alice.call("PUT", "/v1/devices/self/saves", {"saves": bad})[0], 400, bad)
        # Gone with the device.
        self.assertEqual(self.alice.call("DELETE", "/v1/devices/self")[0], 200)
        self.assertEqual(self.alice.call("GET", "/v1/devices/self/saves")[0], 401)

    def test_the_inbox_page_can_be_set_and_one_ack_takes_a_whole_page(self):
        self.server.stop()
        self.server = ServerProcess(*[a for acct in self.accounts for a in ("--account", acct)], "--inbox-page", "3")
        alice, bob = Device(self.server, "alice@zolt.test", "a"), Device(self.server, "bob@zolt.test", "b")
        for n in range(7):
            alice.call("POST", "/v1/send", {"to": [bob.id], "payload": b64(b"item %d" % n)})
        got = []
        while True:
            items = bob.call("GET", "/v1/inbox?wait=0")[1]["items"]
            if not items:
                break
            self.assertLessEqual(len(items), 3)
            self.assertEqual(bob.call("POST", "/v1/inbox/ack", {"ids": [i["id"] for i in items]}),
                             (200, {"acked": len(items)}))
            got += [i["payload"] for i in items]
        self.assertEqual(got, [b64(b"item %d" % n) for n in range(7)])
        # At most ten pages of ids in one acknowledgement, as with the default page.
        status, _ = bob.call("POST", "/v1/inbox/ack", {"ids": list(range(31))})
        self.assertEqual(status, 413)

    def test_sealed_send_delivers_to_registered_capabilities_and_names_the_rejected(self):
        cap_bob, cap_phone = os.urandom(32), os.urandom(32)
        label = header_label("kSealedCap")

        def cap_hash(cap):
            return b64(hashlib.sha256(label + b"\x00" + cap).digest())

        self.assertEqual(self.bob.call("POST", "/v1/sealed/caps", {"caps": [cap_hash(cap_bob)]})[0], 200)
        self.assertEqual(self.alice2.call("POST", "/v1/sealed/caps", {"caps": [cap_hash(cap_phone)]})[0], 200)
        body = {"to": [{"device": self.bob.id, "cap": b64(cap_bob)},
                       {"device": self.bob.id, "cap": b64(cap_phone)},   # another device's capability
                       {"device": self.alice2.id, "cap": b64(cap_phone)},
                       {"device": "nobody@zolt.test/x", "cap": b64(cap_bob)},
                       {"device": self.alice2.id, "cap": "short"}],
                "payload": b64(b"sealed")}
        status, reply = jreq(self.server.api, "POST", "/v1/sealed/send", body)
        self.assertEqual((status, reply), (200, {"queued": 2, "rejected": [1, 3, 4]}))
        self.assertEqual([i["payload"] for i in self.bob.call("GET", "/v1/inbox?wait=0")[1]["items"]], [b64(b"sealed")])
        # A new registration replaces the old set: the old capability is refused from then on.
        self.bob.call("POST", "/v1/sealed/caps", {"caps": []})
        status, reply = jreq(self.server.api, "POST", "/v1/sealed/send",
                             {"to": [{"device": self.bob.id, "cap": b64(cap_bob)}], "payload": b64(b"x")})
        self.assertEqual(reply["rejected"], [0])
        self.assertEqual(self.bob.call("POST", "/v1/sealed/caps", {"caps": ["bad"]})[0], 400)


if __name__ == "__main__":
    unittest.main()
