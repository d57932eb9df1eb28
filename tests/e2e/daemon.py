"""Help for the tests that run tempod as a process: the limits it runs
under, waiting for what it writes, and reading its files."""
import time

# No locked memory and no real-time priority for a daemon under test: the
# daemon without the rights to lock memory or raise its priority, and with
# a memory-lock limit of 0.
LIMITED = ["sh", "-c",
           'ulimit -l 0; exec setpriv --inh-caps=-ipc_lock,-sys_nice '
           '--bounding-set=-ipc_lock,-sys_nice -- "$@"', "sh"]


def wait_for(pred, timeout, step=0.05):
    """pred()'s first true value within timeout seconds, else its last value."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(step)
    return pred()


def read(path):
    """The file's text, or "" when it cannot be read."""
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""
