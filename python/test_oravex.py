"""Tests of the ctypes binding against the real library.

ORAVEX_LIBRARY names liboravex.so. Each test uses a fresh base directory
and a channel name of its own, since kernel objects are named by channel.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import oravex  # noqa: E402

LIB = oravex.load()
VALUES = (1.5, 2.5, 0.0, 4.0, 5.0, 6.0)


def unique_channel():
    return "py_" + uuid.uuid4().hex[:20]


class ChannelTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="oravex_py_")
        self.channel = unique_channel()

    def tearDown(self):
        LIB.OX_Close()
        shutil.rmtree(self.base, ignore_errors=True)

    def open(self, side=1, identity="desk-1"):
        return oravex.Channel(LIB, self.channel, side, identity, self.base)

    def test_publish_poll_ack_round_trip(self):
        with self.open() as ch:
            self.assertFalse(ch.reattached)
            self.assertEqual(ch.publish(1, 11, 1, VALUES), 1)
            self.assertEqual(ch.publish(2, 12, -1, (0, 1e-300, 0, 0, 0, 7)), 2)
            items = list(ch.poll(0))
            self.assertEqual([i.pub_seq for i in items], [1, 2])
            self.assertEqual(items[0], oravex.Publication(1, 1, 11, 1, *VALUES))
            self.assertEqual((items[1].subject_id, items[1].direction,
                              items[1].value2, items[1].value6),
                             (12, -1, 1e-300, 7.0))
            self.assertEqual(list(ch.poll(2)), [])
            self.assertEqual(ch.ack(2), oravex.DONE)
            self.assertEqual(ch.info()[2], 2)

    def test_repeat_returns_stored_sequence_and_changed_repeat_fails(self):
        with self.open() as ch:
            self.assertEqual(ch.publish(1, 11, 1, VALUES), 1)
            self.assertEqual(ch.publish(1, 11, 1, VALUES), 1)
            self.assertEqual(ch.publication_known(1, 11, 1, VALUES), 1)
            self.assertEqual(ch.publication_known(2, 11, 1, VALUES), 0)
            with self.assertRaises(oravex.OravexError) as caught:
                ch.publish(1, 99, 1, VALUES)
            self.assertEqual(caught.exception.code, oravex.E_INCONSISTENT)

    def test_invalid_values_raise_argument_error(self):
        with self.open() as ch:
            for values in [(1, 0, 0, 0, 0, 0), (1, 1, -1, 0, 0, 0),
                           (float("nan"), 1, 0, 0, 0, 0)]:
                with self.assertRaises(oravex.OravexError) as caught:
                    ch.publish(1, 11, 1, values)
                self.assertEqual(caught.exception.code, oravex.E_ARGUMENT)
            with self.assertRaises(oravex.OravexError) as caught:
                ch.publish(1, 11, 0, VALUES)
            self.assertEqual(caught.exception.code, oravex.E_ARGUMENT)

    def test_identity_travels_as_utf16_including_surrogate_pairs(self):
        identity = "d\u00e9sk-\U0001F600"
        with self.open(identity=identity) as ch:
            self.assertFalse(ch.reattached)
        with self.open(identity=identity) as ch:
            self.assertTrue(ch.reattached)
        with self.assertRaises(oravex.OravexError) as caught:
            self.open(identity="d\u00e9sk-\U0001F601")
        self.assertEqual(caught.exception.code, oravex.E_IDENTITY)

    def test_second_side_in_one_process_is_busy(self):
        with self.open():
            with self.assertRaises(oravex.OravexError) as caught:
                self.open(side=2, identity="desk-2")
            self.assertEqual(caught.exception.code, oravex.E_BUSY)

    def test_peer_process_items_arrive_in_the_merged_stream(self):
        with self.open() as ch:
            self.assertEqual(ch.publish(1, 11, 1, VALUES), 1)
            peer = (
                "import sys; sys.path.insert(0, %r); import oravex\n"
                "lib = oravex.load()\n"
                "with oravex.Channel(lib, %r, 2, 'desk-2', %r) as ch:\n"
                "    assert ch.publish(1, 21, -1, (0, 3, 0, 0, 0, 0)) == 2\n"
                % (os.path.dirname(os.path.abspath(__file__)), self.channel,
                   self.base))
            subprocess.run([sys.executable, "-c", peer], check=True,
                           timeout=60)
            items = list(ch.poll(0))
            self.assertEqual([(i.pub_seq, i.side, i.subject_id)
                              for i in items], [(1, 1, 11), (2, 2, 21)])


class ReserveMagicTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="oravex_py_")

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def test_same_key_keeps_its_number(self):
        self.assertEqual(
            oravex.reserve_magic(LIB, "4711", "EUR\u00e9", 1, 100, self.base),
            100)
        self.assertEqual(
            oravex.reserve_magic(LIB, "4711", "EUR\u00e9", 1, 5, self.base),
            100)
        self.assertEqual(
            oravex.reserve_magic(LIB, "4711", "EUR\u00c9", 1, 100, self.base),
            101)
        self.assertEqual(
            oravex.reserve_magic(LIB, "4711", "EUR\u00e9", 1, 1, self.base,
                                 allocate=False), 100)

    def test_lookup_without_a_number_is_zero(self):
        self.assertEqual(
            oravex.reserve_magic(LIB, "4711", "none", 1, 1, self.base,
                                 allocate=False), oravex.NOTHING)

    def test_invalid_account_raises(self):
        with self.assertRaises(oravex.OravexError) as caught:
            oravex.reserve_magic(LIB, "47a", "k", 1, 1, self.base)
        self.assertEqual(caught.exception.code, oravex.E_ARGUMENT)


class ProtocolTest(unittest.TestCase):
    def test_protocol(self):
        self.assertEqual(LIB.protocol(), oravex.PROTOCOL_VERSION)


if __name__ == "__main__":
    unittest.main()
