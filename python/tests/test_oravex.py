"""Tests of the installed oravex package against the real library.

The library is the copy that the wheel carries, unless ORAVEX_LIBRARY
names another. Each test uses a fresh base directory and a channel name of
its own, since kernel objects are named by channel.
"""

import enum
import gc
import os
import pathlib
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

import oravex

LIB = oravex.load()
VALUES = (1.5, 2.5, 0.0, 4.0, 5.0, 6.0)
# The operator's tool, for renewing a log (ctest gives it).
OXLOG = os.environ.get("ORAVEX_OXLOG")


def unique_channel():
    return "py_" + uuid.uuid4().hex[:20]


def unique_account():
    # The registry's mutex is named by the account across the machine.
    return str(10 ** 14 + uuid.uuid4().int % 10 ** 14)


class ChannelCase(unittest.TestCase):
    """A fresh base directory and a channel name of the test's own."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="oravex_py_")
        self.channel = unique_channel()

    def tearDown(self):
        LIB.OX_Close()
        shutil.rmtree(self.base, ignore_errors=True)

    def open(self, side=1, identity="desk-1", **options):
        return oravex.Channel(LIB, self.channel, side, identity, self.base,
                              **options)


class ChannelTest(ChannelCase):
    """The calls of one side and what they give."""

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
            with self.assertRaises(oravex.InconsistentError) as caught:
                ch.publish(1, 99, 1, VALUES)
            self.assertEqual(caught.exception.code, oravex.E_INCONSISTENT)
            self.assertEqual(caught.exception.call, "OX_Publish")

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
            # The peer polls the stream and publishes in a process of its
            # own, with the package as installed.
            peer = (
                "import oravex\n"
                "lib = oravex.load()\n"
                "with oravex.Channel(lib, %r, 2, 'desk-2', %r) as ch:\n"
                "    items = list(ch.poll(0))\n"
                "    assert [(i.pub_seq, i.side, i.subject_id)\n"
                "            for i in items] == [(1, 1, 11)], items\n"
                "    assert ch.publish(1, 21, -1, (0, 3, 0, 0, 0, 0)) == 2\n"
                "    assert ch.ack(2) == 1\n"
                % (self.channel, self.base))
            subprocess.run([sys.executable, "-c", peer], check=True,
                           timeout=60, cwd=self.base)
            items = list(ch.poll(0))
            self.assertEqual([(i.pub_seq, i.side, i.subject_id)
                              for i in items], [(1, 1, 11), (2, 2, 21)])

    def test_call_after_close_raises_closed(self):
        ch = self.open()
        ch.close()
        self.assertTrue(ch.closed)
        calls = [lambda: ch.publish(1, 11, 1, VALUES),
                 lambda: ch.publication_known(1, 11, 1, VALUES),
                 lambda: ch.poll_one(0), lambda: list(ch.poll(0)),
                 lambda: ch.ack(0), ch.ready, ch.info]
        for call in calls:
            with self.assertRaises(oravex.ClosedError) as caught:
                call()
            self.assertIsNone(caught.exception.code)
            self.assertIn("closed", str(caught.exception))
        ch.close()  # a second close is harmless

    def test_closed_object_does_not_touch_a_newer_side(self):
        old = self.open()
        old.close()
        with self.open() as new:
            with self.assertRaises(oravex.ClosedError):
                old.ack(0)
            del old
            gc.collect()
            self.assertEqual(new.publish(1, 11, 1, VALUES), 1)

    def test_dropped_object_closes_its_side(self):
        ch = self.open()
        del ch
        gc.collect()
        # With the side still open, this would be BusyError.
        with self.open() as again:
            self.assertTrue(again.reattached)

    def test_texts_are_str_and_base_directories_path_like(self):
        base = pathlib.Path(self.base) / "sub"
        with oravex.Channel(LIB, self.channel, 1, "desk-1", base) as ch:
            self.assertFalse(ch.reattached)
        with oravex.Channel(LIB, self.channel, 1, "desk-1", str(base)) as ch:
            self.assertTrue(ch.reattached)
        for channel, identity in ((self.channel, 7), (self.channel, True),
                                  (self.channel, b"desk-1"), (17, "desk-1"),
                                  (pathlib.Path(self.channel), "desk-1")):
            with self.subTest(channel=channel, identity=identity):
                with self.assertRaises(TypeError):
                    oravex.Channel(LIB, channel, 1, identity, base)

    def test_error_tells_whether_it_stopped_the_channel(self):
        with self.open() as ch:
            self.assertEqual(ch.publish(1, 42, 1, VALUES), 1)
            cases = [
                # An argument never reaches the channel.
                (lambda: ch.publish(2, 0, 1, VALUES), oravex.ArgumentError,
                 False),
                # A lookup's own answer is never recorded.
                (lambda: ch.publication_known(5, 42, 1, VALUES),
                 oravex.InconsistentError, False),
                # A publication out of order stops the channel.
                (lambda: ch.publish(5, 42, 1, VALUES),
                 oravex.InconsistentError, True),
                # Which then answers every call with its fault.
                (lambda: ch.publication_known(1, 42, 1, VALUES),
                 oravex.InconsistentError, True),
            ]
            for call, error, recorded in cases:
                with self.assertRaises(error) as caught:
                    call()
                self.assertIs(caught.exception.recorded, recorded)
                self.assertIn("recorded as the channel's fault"
                              if recorded else "not recorded",
                              str(caught.exception))


def needs_oxlog(test):
    return unittest.skipUnless(
        OXLOG, "ORAVEX_OXLOG does not name the oxlog tool")(test)


def renew(base, channel):
    """oxlog renew: its exit code and what it said."""
    done = subprocess.run([OXLOG, "renew", base, channel],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          universal_newlines=True, timeout=60)
    return done.returncode, done.stdout


class NewLogTest(ChannelCase):
    """A renewed log: a host that gives the stamp it noted learns that its
    numbers belong to the old log."""

    def fill_and_renew(self):
        """Two items that both sides acknowledged, then a renewal; the old
        log's stamp."""
        with self.open() as ch:
            stamp = ch.log_stamp
            self.assertEqual(ch.publish(1, 11, 1, VALUES), 1)
            self.assertEqual(ch.publish(2, 12, 1, VALUES), 2)
            ch.ack(2)
        with self.open(side=2, identity="desk-2") as ch:
            self.assertEqual(ch.log_stamp, stamp)
            ch.ack(2)
        status, said = renew(self.base, self.channel)
        self.assertEqual(status, 0, said)
        return stamp

    @needs_oxlog
    def test_a_changed_stamp_is_a_new_log(self):
        with self.open() as ch:
            self.assertEqual(ch.log_stamp, ch.info()[0])
            self.assertFalse(ch.new_log)
        old = self.fill_and_renew()
        with self.open(log_stamp=old) as ch:
            self.assertTrue(ch.reattached)
            self.assertTrue(ch.new_log)
            self.assertNotEqual(ch.log_stamp, old)
            self.assertEqual(ch.info()[2], 0)
            # Its numbering starts again: origin_seq 1, polling from 0.
            self.assertEqual(ch.publish(1, 21, 1, VALUES), 1)
            self.assertEqual([i.subject_id for i in ch.poll(0)], [21])
            new = ch.log_stamp
        for noted, new_log in ((new, False), (None, False), (old, True)):
            with self.subTest(noted=noted):
                with self.open(log_stamp=noted) as ch:
                    self.assertIs(ch.new_log, new_log)

    @needs_oxlog
    def test_a_renewal_while_reopening_is_not_repeated_into(self):
        old = self.fill_and_renew()
        with self.open(log_stamp=old) as ch:
            old = ch.log_stamp
            ch.publish(1, 21, 1, VALUES)
            ch.ack(1)
        with self.open(side=2, identity="desk-2") as ch:
            ch.ack(1)
        renewed = []

        def renew_when_closed():
            # The renewal is refused while this process has the side open.
            deadline = time.monotonic() + 30
            while not renewed and time.monotonic() < deadline:
                if renew(self.base, self.channel)[0] == 0:
                    renewed.append(True)
                time.sleep(0.02)

        with self.open(reopen=oravex.Reopen(3, 1.0, 1.0)) as ch:
            worker = threading.Thread(target=renew_when_closed)
            worker.start()
            try:
                # Out of order: recorded, so the side closes and waits.
                with self.assertRaises(oravex.NewLogError) as caught:
                    ch.publish(9, 29, 1, VALUES)
            finally:
                worker.join()
            self.assertEqual(renewed, [True])
            self.assertEqual(caught.exception.call, "OX_Publish")
            self.assertIs(caught.exception.recorded, False)
            self.assertTrue(ch.new_log)
            self.assertNotEqual(ch.log_stamp, old)
            self.assertEqual(ch.publish(1, 31, 1, VALUES), 1)


class ReopenTest(ChannelCase):
    def test_reopen_clears_a_recorded_fault(self):
        for reopen in (None, oravex.Reopen(3, 0.001, 0.002)):
            with self.subTest(reopen=reopen):
                self.channel = unique_channel()
                with oravex.Channel(LIB, self.channel, 1, "desk-1", self.base,
                                    reopen=reopen) as ch:
                    ch.ready()
                    self.assertEqual(ch.publish(1, 11, 1, VALUES), 1)
                    # Its own fault comes back at each attempt.
                    with self.assertRaises(oravex.InconsistentError) as caught:
                        ch.publish(5, 15, 1, VALUES)
                    self.assertIs(caught.exception.recorded, True)
                    if reopen is None:
                        self.assertEqual(ch.reopened, 0)
                        with self.assertRaises(oravex.InconsistentError):
                            ch.publish(2, 12, 1, VALUES)
                        continue
                    self.assertEqual(ch.reopened, 2)
                    # A good call closes and opens again, and goes through.
                    self.assertEqual(ch.publish(2, 12, 1, VALUES), 2)
                    self.assertEqual(ch.reopened, 3)
                    self.assertFalse(ch.new_log)
                    self.assertEqual(self.peer_sees_ready(), "True")

    def test_no_reopen_for_a_failure_of_the_call_alone(self):
        with oravex.Channel(LIB, self.channel, 1, "desk-1", self.base,
                            reopen=oravex.Reopen(5, 0.001, 0.001)) as ch:
            with self.assertRaises(oravex.InconsistentError):
                ch.publication_known(7, 11, 1, VALUES)
            with self.assertRaises(oravex.ArgumentError):
                ch.publish(1, 11, 0, VALUES)
            self.assertEqual(ch.reopened, 0)
        with self.assertRaises(oravex.IdentityError):
            oravex.Channel(LIB, self.channel, 1, "desk-9", self.base,
                           reopen=oravex.Reopen(5, 0.001, 0.001))

    def peer_sees_ready(self):
        """What side 2, in a process of its own, sees of side 1's mark."""
        peer = ("import oravex, sys\n"
                "with oravex.Channel(oravex.load(), sys.argv[1], 2, 'desk-2',"
                " sys.argv[2]) as ch:\n"
                "    print(ch.info()[3])\n")
        return subprocess.run(
            [sys.executable, "-c", peer, self.channel, self.base], check=True,
            stdout=subprocess.PIPE, universal_newlines=True,
            timeout=60).stdout.strip()


# A publisher on side 1 that notes each origin_seq before publishing it and,
# when started again, publishes the noted one again when the log lacks it.
PUBLISHER = """
import os, sys
import oravex
channel, base, state, last = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
def item(origin):
    return (origin, 100 + origin, 1, (1.0, 0.5 * origin, float(origin), 0, 0, 0))
noted = int(open(state).read()) if os.path.exists(state) else 0
with oravex.Channel(oravex.load(), channel, 1, "desk-1", base,
                    reopen=oravex.Reopen()) as ch:
    if noted and ch.publication_known(*item(noted)) == 0:
        ch.ack(ch.publish(*item(noted)))
    for origin in range(noted + 1, last + 1):
        with open(state + ".new", "w") as f:
            f.write(str(origin))
        os.replace(state + ".new", state)
        # Its own items acknowledged, so that publishing is never held back.
        ch.ack(ch.publish(*item(origin)))
"""


class KilledPeerTest(ChannelCase):
    """A publisher killed again and again during its calls: the survivor
    and each restarted publisher come back by themselves, and every item
    arrives exactly once."""

    KILLS = 20

    def setUp(self):
        super().setUp()
        self.events = os.path.join(self.base, "VYN703_" + self.channel,
                                   "events.wal")
        self.state = os.path.join(self.base, "publisher.state")
        self.origins = []
        self.cursor = 0
        self.reopened = 0
        self.child = None

    def tearDown(self):
        if self.child is not None and self.child.poll() is None:
            self.child.kill()
            self.child.wait()
        super().tearDown()

    def start_publisher(self, last):
        self.child = subprocess.Popen([sys.executable, "-c", PUBLISHER,
                                       self.channel, self.base, self.state,
                                       str(last)])

    def survivor(self):
        return oravex.Channel(LIB, self.channel, 2, "desk-2", self.base,
                              reopen=oravex.Reopen())

    def drain(self, ch):
        """Processes and acknowledges what the stream holds."""
        for item in ch.poll(self.cursor):
            self.origins.append(int(item.value3))
            self.cursor = item.pub_seq
            ch.ack(self.cursor)
        time.sleep(0.001)

    def mend_a_torn_end(self, ch):
        """A kill during the write of a record can leave part of it (the
        write stops at a page). Every open refuses such a log until it is
        mended: the operator's step, with both hosts stopped. The cut
        record is one whose call never returned. The survivor: open again,
        or None when the log is whole."""
        checked = subprocess.run([OXLOG, "verify", self.events],
                                 stdout=subprocess.PIPE,
                                 universal_newlines=True, timeout=60)
        if checked.returncode == 0:
            return None
        self.assertIn("torn record", checked.stdout)
        self.reopened += ch.reopened
        ch.close()
        mended = self.events + ".mended"
        subprocess.run([OXLOG, "mend", self.events, "--out=" + mended],
                       check=True, stdout=subprocess.PIPE, timeout=60)
        os.replace(self.events, self.events + ".torn-%d" % self.cursor)
        os.replace(mended, self.events)
        return self.survivor()

    @needs_oxlog
    def test_both_sides_carry_on_by_themselves(self):
        ch = self.survivor()
        try:
            rng = random.Random(os.getpid())
            kills = 0
            # A kill between two calls stops nothing: more of them until
            # one met a call (at most ten times as many).
            while kills < self.KILLS or (
                    self.reopened + ch.reopened == 0 and
                    kills < 10 * self.KILLS):
                kills += 1
                self.start_publisher(10 ** 5)
                deadline = time.monotonic() + rng.uniform(0.1, 0.5)
                while time.monotonic() < deadline:
                    self.drain(ch)
                self.child.kill()
                self.assertLess(self.child.wait(), 0, "it ended by itself")
                ch = self.mend_a_torn_end(ch) or ch
            with open(self.state) as f:
                last = int(f.read()) + 5
            # The last one runs to its end; the survivor reads on meanwhile,
            # which closes a channel the last kill stopped.
            self.start_publisher(last)
            deadline = time.monotonic() + 120
            while ((self.child.poll() is None or len(self.origins) < last)
                   and time.monotonic() < deadline):
                self.drain(ch)
            self.assertEqual(self.child.wait(), 0)
            self.reopened += ch.reopened
        finally:
            ch.close()
        self.assertEqual(self.origins, list(range(1, last + 1)))
        # The kills met the survivor's calls, which came back.
        self.assertGreater(self.reopened, 0)


class ReserveMagicTest(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="oravex_py_")
        self.account = unique_account()

    def tearDown(self):
        shutil.rmtree(self.base, ignore_errors=True)

    def test_same_key_keeps_its_number(self):
        self.assertEqual(
            oravex.reserve_magic(LIB, self.account, "EUR\u00e9", 1, 100,
                                 self.base),
            100)
        self.assertEqual(
            oravex.reserve_magic(LIB, self.account, "EUR\u00e9", 1, 5,
                                 self.base),
            100)
        self.assertEqual(
            oravex.reserve_magic(LIB, self.account, "EUR\u00c9", 1, 100,
                                 self.base),
            101)
        self.assertEqual(
            oravex.reserve_magic(LIB, self.account, "EUR\u00e9", 1, 1,
                                 self.base, allocate=False), 100)

    def test_lookup_without_a_number_is_zero(self):
        self.assertEqual(
            oravex.reserve_magic(LIB, self.account, "none", 1, 1, self.base,
                                 allocate=False), oravex.NOTHING)

    def test_invalid_account_raises(self):
        with self.assertRaises(oravex.ArgumentError) as caught:
            oravex.reserve_magic(LIB, "47a", "k", 1, 1, self.base)
        self.assertEqual(caught.exception.code, oravex.E_ARGUMENT)

    def test_registry_errors_are_never_recorded(self):
        with self.assertRaises(oravex.ArgumentError) as caught:
            oravex.reserve_magic(LIB, "not digits", "EURUSD", 1, 5, self.base)
        self.assertIs(caught.exception.recorded, False)

    def test_int_account_and_path_like_base(self):
        base = pathlib.Path(self.base)
        self.assertEqual(
            oravex.reserve_magic(LIB, int(self.account), "k", 1, 7, base), 7)
        self.assertEqual(oravex.reserve_magic(LIB, self.account, "k", 1, 9,
                                              self.base, allocate=False), 7)

    def test_missing_base_directory_raises_io_error(self):
        missing = os.path.join(self.base, "missing")
        with self.assertRaises(oravex.IoError) as caught:
            oravex.reserve_magic(LIB, self.account, "k", 1, 1, missing)
        self.assertEqual(caught.exception.code, -1)


class ErrorClassTest(unittest.TestCase):
    def test_codes_are_an_int_enum(self):
        self.assertTrue(issubclass(oravex.ResultCode, enum.IntEnum))
        self.assertEqual(sorted(int(c) for c in oravex.ResultCode),
                         list(range(-7, 0)))
        self.assertEqual(oravex.ResultCode(-3).name, "E_INCONSISTENT")

    def test_one_class_per_code_over_a_common_base(self):
        classes = {}
        for code in oravex.ResultCode:
            with self.assertRaises(oravex.OravexError) as caught:
                oravex._check("OX_Test", int(code))
            error = caught.exception
            self.assertIs(error.code, code)
            self.assertIn(code.name, str(error))
            classes[code] = type(error)
        self.assertEqual(len(set(classes.values())), 7)
        self.assertIs(classes[oravex.E_BUSY], oravex.BusyError)
        self.assertIs(classes[oravex.E_IDENTITY], oravex.IdentityError)
        self.assertTrue(issubclass(oravex.ClosedError, oravex.OravexError))
        self.assertNotIn(oravex.ClosedError, classes.values())

    def test_busy_and_identity_raise_their_classes(self):
        base = tempfile.mkdtemp(prefix="oravex_py_")
        try:
            channel = unique_channel()
            with oravex.Channel(LIB, channel, 1, "desk-1", base):
                with self.assertRaises(oravex.BusyError):
                    oravex.Channel(LIB, channel, 2, "desk-2", base)
            with self.assertRaises(oravex.IdentityError):
                oravex.Channel(LIB, channel, 1, "desk-9", base)
        finally:
            LIB.OX_Close()
            shutil.rmtree(base, ignore_errors=True)


class LoadTest(unittest.TestCase):
    def setUp(self):
        self.saved = os.environ.pop("ORAVEX_LIBRARY", None)
        self.package = os.path.dirname(os.path.abspath(oravex.__file__))
        self.names = ["Oravex.dll"] if sys.platform == "win32" else [
            "liboravex.so.1", "liboravex.so"]
        self.scratch = tempfile.mkdtemp(prefix="oravex_py_")

    def tearDown(self):
        shutil.rmtree(self.scratch, ignore_errors=True)
        os.environ.pop("ORAVEX_LIBRARY", None)
        if self.saved is not None:
            os.environ["ORAVEX_LIBRARY"] = self.saved

    def test_the_copy_in_the_package_comes_first(self):
        beside = [os.path.join(self.package, name) for name in self.names]
        self.assertEqual(oravex.library_candidates(), beside + self.names)
        self.assertTrue(os.path.isfile(beside[0]), "the wheel has no library")
        self.assertEqual(oravex.load().path, beside[0])

    def test_variable_wins_over_the_copy_in_the_package(self):
        copy = os.path.join(self.scratch, "chosen-" + self.names[0])
        shutil.copyfile(os.path.join(self.package, self.names[0]), copy)
        os.environ["ORAVEX_LIBRARY"] = copy
        self.assertEqual(oravex.library_candidates(), [copy])
        self.assertEqual(oravex.load().path, copy)

    def load_in_child(self, library, package_dir=None):
        """oravex.load() in a process of its own (once loaded here, the
        loader finds the library by its SONAME whatever the path)."""
        env = dict(os.environ)
        env.pop("ORAVEX_LIBRARY", None)
        if library:
            env["ORAVEX_LIBRARY"] = library
        code = "import oravex\noravex.load()"
        if package_dir:
            code = "import sys\nsys.path.insert(0, %r)\n" % package_dir + code
        return subprocess.run(
            [sys.executable, "-c", code], env=env, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, universal_newlines=True, timeout=60)

    def test_failure_names_every_place_and_the_variable(self):
        # A variable that names no library fails, though the package has one.
        child = self.load_in_child("/nonexistent/liboravex.so")
        self.assertNotEqual(child.returncode, 0)
        self.assertIn("the Oravex library was not found", child.stderr)
        self.assertIn("/nonexistent/liboravex.so", child.stderr)
        self.assertIn("ORAVEX_LIBRARY", child.stderr)
        # The package without its copy, where the system has none either.
        bare = os.path.join(self.scratch, "oravex")
        shutil.copytree(self.package, bare, ignore=shutil.ignore_patterns(
            *self.names, "__pycache__"))
        child = self.load_in_child(None, self.scratch)
        if child.returncode == 0:
            self.skipTest("the system loader finds the library")
        for place in [os.path.join(bare, n) for n in self.names] + self.names:
            self.assertIn(place + ":", child.stderr)
        self.assertIn("set ORAVEX_LIBRARY", child.stderr)


class VersionTest(unittest.TestCase):
    def test_version_is_the_projects(self):
        cmake = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                             os.pardir, os.pardir, "CMakeLists.txt")
        with open(cmake, encoding="utf-8") as f:
            project = re.search(r"project\(Oravex VERSION ([0-9.]+)",
                                f.read()).group(1)
        self.assertEqual(oravex.__version__, project)


REFERENCE = os.path.join(os.path.dirname(os.path.abspath(__file__)),
                         os.pardir, os.pardir, "docs", "reference.md")


def settings_table():
    """(identity, settings) rows of the reference's copy-settings table."""
    with open(REFERENCE, encoding="utf-8") as f:
        text = f.read()
    table = text[text.index("| Identity | Settings |"):]
    rows = []
    for line in table.splitlines()[2:]:
        if not line.startswith("| `"):
            break
        identity, settings = [cell.strip() for cell in
                              line.strip("|").split(" | ", 1)]
        rows.append((identity.strip("`").replace("\\|", "|"),
                     settings.strip()))
    return rows


class ReferenceSettingsTest(unittest.TestCase):
    """The reference's table of copy settings, checked against the library:
    side 1 opens with the identity, and a peer process with settings of the
    code the table gives must open side 2."""

    def test_table_matches_the_library(self):
        rows = settings_table()
        self.assertGreaterEqual(len(rows), 8)
        base = tempfile.mkdtemp(prefix="oravex_py_")
        try:
            for identity, settings in rows:
                with self.subTest(identity=identity):
                    self.check_row(base, identity, settings)
        finally:
            LIB.OX_Close()
            shutil.rmtree(base, ignore_errors=True)

    def check_row(self, base, identity, settings):
        channel = unique_channel()
        if settings.startswith("malformed"):
            with self.assertRaises(oravex.IdentityError):
                oravex.Channel(LIB, channel, 1, identity, base)
            return
        if settings.startswith("none"):
            peer = "peer"
        else:
            code = int(settings.split()[1])
            peer = "peer|REVERSE=%d|STOPS=%d" % (code // 4, code % 4)
        with oravex.Channel(LIB, channel, 1, identity, base) as ch:
            child = subprocess.run(
                [sys.executable, "-c",
                 "import oravex, sys\n"
                 "oravex.Channel(oravex.load(), sys.argv[1], 2, sys.argv[2],"
                 " sys.argv[3]).close()", channel, peer, base],
                stderr=subprocess.PIPE, universal_newlines=True, timeout=60)
            self.assertEqual(child.returncode, 0, child.stderr)
            self.assertEqual(ch.info()[2], 0)  # and the channel still runs


class ProtocolTest(unittest.TestCase):
    def test_protocol(self):
        self.assertEqual(LIB.protocol(), oravex.PROTOCOL_VERSION)


if __name__ == "__main__":
    unittest.main()
