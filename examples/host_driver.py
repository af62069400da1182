"""What the example host's test drivers share."""

import subprocess


def end_host(process, oxlog, channel):
    """Kills a host that still runs. The last user of a channel's objects
    removes them; a host killed on a failure leaves them."""
    if process is None or process.poll() is not None:
        return
    process.kill()
    process.wait()
    subprocess.run([oxlog, "shm", "--remove", "VYN10_MAP_" + channel,
                    "VYN703_LOCK_" + channel], stdout=subprocess.DEVNULL)
