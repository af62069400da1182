"""Stops a channel again and again under the example host of side 2: a
peer on side 1 publishes ITEMS items, then opens the channel, makes a call
that records a fault, and closes, STOPS times, then publishes ITEMS more.
Each stop the host must close and open again by itself, however many there
were before, and process every item exactly once. The host is told, as
after a mend, what the log kept when it started (nothing): that holds for
its first opening only, not for the ones after a stop.

    run_host_stops.py HOST LIBRARY OXLOG WORK_DIR
"""

import ctypes
import os
import re
import shutil
import subprocess
import sys
import time
import uuid

from host_driver import end_host

STOPS = 42  # more than the host's attempts for one stop
ITEMS = 5
# Longer than the host's longest pause, so that it has opened the channel
# (again) before each stop and finds each one.
BETWEEN_STOPS = 0.3


def fail(message):
    sys.exit("run_host_stops: " + message)


def text(value):
    data = value.encode("utf-16-le") + b"\0\0"
    return ctypes.create_string_buffer(data, len(data))


def main():
    host, library, oxlog, work = sys.argv[1:5]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    channel = "stops_" + uuid.uuid4().hex[:12]
    lib = ctypes.CDLL(os.path.abspath(library))
    lib.OX_Init.restype = ctypes.c_int32
    lib.OX_Init.argtypes = [ctypes.c_void_p, ctypes.c_int32, ctypes.c_void_p,
                            ctypes.c_void_p]
    lib.OX_Publish.restype = ctypes.c_int64
    lib.OX_Publish.argtypes = ([ctypes.c_int32, ctypes.c_int64, ctypes.c_int64,
                                ctypes.c_int32] + [ctypes.c_double] * 6)
    lib.OX_Close.restype = None
    arguments = (text(channel), 1, text("stopper"), text(os.path.abspath(work)))

    def open_side():
        # A stored fault answers until the host has closed as well.
        deadline = time.monotonic() + 60
        while lib.OX_Init(*arguments) not in (1, 2):
            if time.monotonic() > deadline:
                fail("side 1 could not open the channel")
            time.sleep(0.002)

    def publish(origin):
        return lib.OX_Publish(1, origin, 1000 + origin, 1, 1.0, 0.5 * origin,
                              float(origin), 0, 0, 0)

    with open(os.path.join(work, "side2.out"), "wb") as output, \
            open(os.path.join(work, "side2.err"), "wb") as errors:
        survivor = subprocess.Popen(
            [host, library, work, channel, "0", "2", str(2 * ITEMS),
             "--kept-pub-seq=0"], stdout=output, stderr=errors)
        try:
            time.sleep(BETWEEN_STOPS)
            open_side()
            for origin in range(1, ITEMS + 1):
                if publish(origin) < 1:
                    fail("side 1 could not publish: the channel is stopped")
            lib.OX_Close()
            for _ in range(STOPS):
                time.sleep(BETWEEN_STOPS)
                open_side()
                # Out of order: -3, recorded, which stops the channel.
                if publish(3 * ITEMS) != -3:
                    fail("an item out of order did not give -3")
                lib.OX_Close()
            time.sleep(BETWEEN_STOPS)
            open_side()
            for origin in range(ITEMS + 1, 2 * ITEMS + 1):
                if publish(origin) < 1:
                    fail("side 1 could not publish: the channel is stopped")
            lib.OX_Close()
            if survivor.wait(timeout=120) != 0:
                fail("side 2 exited with %d" % survivor.returncode)
        finally:
            lib.OX_Close()
            end_host(survivor, oxlog, channel)
    with open(os.path.join(work, "side2.out"), errors="replace") as f:
        said = f.read()
    processed = re.findall(r"^item [0-9]+: side 1, origin ([0-9]+)", said,
                           re.M)
    if processed != [str(n) for n in range(1, 2 * ITEMS + 1)]:
        fail("side 2 processed %s:\n%s" % (processed, said))
    reopened = said.count("host: closed; opening again")
    if reopened < STOPS:
        fail("side 2 opened again %d times for %d stops" % (reopened, STOPS))
    print("%d stops; side 2 opened the channel again %d times and processed "
          "each item once" % (STOPS, reopened))
    shutil.rmtree(work)


if __name__ == "__main__":
    main()
