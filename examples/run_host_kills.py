"""Kills the example host of side 1 again and again while it publishes,
polls and acknowledges, and starts it again each time, while the host of
side 2 runs on. Both must come back by themselves, and side 2 must process
every item of both sides exactly once, told by side and origin.

    run_host_kills.py HOST LIBRARY OXLOG WORK_DIR
"""

import os
import random
import re
import shutil
import subprocess
import sys
import time
import uuid

from host_driver import end_host

KILLS = 50
ITEMS_PER_RUN = 30  # so that the kills leave the total well below LAST
LAST = 4000         # side 1's last origin_seq
OWN_ITEMS = 5       # side 2's


def fail(message):
    sys.exit("run_host_kills: " + message)


def main():
    host, library, oxlog, work = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # Kernel objects are named by channel across the machine.
    channel = "kill_" + uuid.uuid4().hex[:12]
    events = os.path.join(work, "VYN703_" + channel, "events.wal")
    state = os.path.join(work, "host_side1.state")

    def side(number, items, peer_items, output, errors=None):
        # Apart, so that a message on stderr never cuts an item's line.
        return subprocess.Popen(
            [host, library, work, channel, str(items), str(number),
             str(peer_items)], stdout=output, stderr=errors or output)

    def noted_origin():
        try:
            with open(state) as f:
                return int(f.read().split()[0])
        except (OSError, IndexError, ValueError):
            return 0

    def mend_a_torn_end():
        """A kill in the middle of an append can leave part of the record
        (the write stops at a page), and every open refuses the log until
        it is mended: the operator's step. Side 2 only tries again
        meanwhile; the cut record is one whose call never returned."""
        def verify():
            return subprocess.run([oxlog, "verify", events],
                                  stdout=subprocess.PIPE,
                                  universal_newlines=True)

        checked = verify()
        if checked.returncode == 0 or not os.path.exists(events):
            return 0
        # Side 2's own append may be under way: a torn end that stays.
        time.sleep(0.05)
        again = verify()
        if again.returncode == 0 or again.stdout != checked.stdout:
            return 0
        if "torn record" not in checked.stdout:
            fail("the log is damaged otherwise: " + checked.stdout)
        mended = events + ".mended"
        subprocess.run([oxlog, "mend", events, "--out=" + mended], check=True,
                       stdout=subprocess.DEVNULL)
        os.replace(events, events + ".torn-%d" % time.monotonic_ns())
        os.replace(mended, events)
        return 1

    survivor_log = os.path.join(work, "side2.out")
    with open(survivor_log, "wb") as output, \
            open(os.path.join(work, "side2.err"), "wb") as errors:
        survivor = side(2, OWN_ITEMS, LAST, output, errors)
        rng = random.Random(os.getpid())
        kills = mends = 0
        publisher = None
        try:
            with open(os.devnull, "wb") as quiet:
                while kills < KILLS:
                    if noted_origin() > LAST - 2 * ITEMS_PER_RUN:
                        fail("side 1 published too much before the kills")
                    publisher = side(1, ITEMS_PER_RUN, 0, quiet)
                    try:
                        publisher.wait(timeout=rng.uniform(0.002, 0.02))
                    except subprocess.TimeoutExpired:
                        publisher.kill()
                        publisher.wait()
                        kills += 1
                        mends += mend_a_torn_end()
                    else:
                        if publisher.returncode != 0:
                            fail("side 1 exited with %d"
                                 % publisher.returncode)
            # The last run publishes up to LAST and reads to the end.
            with open(os.path.join(work, "side1.out"), "wb") as last:
                publisher = side(1, LAST - noted_origin(), OWN_ITEMS, last)
                if publisher.wait(timeout=300) != 0:
                    fail("side 1's last run exited with %d"
                         % publisher.returncode)
            if survivor.wait(timeout=300) != 0:
                fail("side 2 exited with %d" % survivor.returncode)
        finally:
            for process in (survivor, publisher):
                end_host(process, oxlog, channel)

    with open(survivor_log, encoding="utf-8", errors="replace") as f:
        said = f.read()
    processed = re.findall(r"^item [0-9]+: side ([12]), origin ([0-9]+)",
                           said, re.M)
    expected = ([("1", str(n)) for n in range(1, LAST + 1)] +
                [("2", str(n)) for n in range(1, OWN_ITEMS + 1)])
    if sorted(processed) != sorted(expected) or len(processed) != len(expected):
        fail("side 2 processed %d items, not each of %d once:\n%s"
             % (len(processed), len(expected), said[-3000:]))
    reopened = said.count("host: closed; opening again")
    if reopened == 0:
        fail("no kill stopped the channel for side 2")
    print("%d kills, side 2 opened the channel again %d times, %d torn "
          "records mended; every item processed once" % (kills, reopened,
                                                          mends))
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
