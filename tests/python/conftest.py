"""What the module's tests share: a call interrupted by Ctrl-C in a Python of its own."""

import signal
import subprocess
import sys
import time

import pytest

INTERRUPTED = """
import numpy, physiotrends
{setup}
print("calling", flush=True)
try:
    while True:
        {call}
except KeyboardInterrupt:
    pass
# Nothing was left half-done: the module reads as before.
print({after})
"""


@pytest.fixture
def interrupted():
    """interrupted(call, after, feeder, setup=""): starts feeder (a command that writes the
    endless input the call reads), then a Python of its own that runs setup, and call (a
    statement) again and again until Ctrl-C, sent once the call is under way; it then prints
    after (an expression). Gives that Python's status, standard output and standard error. Both
    processes are killed by their process ids, however the test ends."""
    started = []

    def run(call, after, feeder, setup=""):
        started.append(subprocess.Popen(feeder, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL))
        script = INTERRUPTED.format(setup=setup, call=call, after=after)
        child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        started.append(child)
        # A child that ends before its call says why on standard error.
        assert child.stdout.readline() == "calling\n", child.communicate(timeout=120)[1]
        # Into the call (a Ctrl-C sooner is answered by Python itself: never a failure).
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        # Generous: the call answers in well under a second; a call that ignores Ctrl-C never.
        out, err = child.communicate(timeout=120)
        return child.returncode, out, err

    yield run
    for process in reversed(started):
        if process.poll() is None:
            process.kill()
        process.communicate()
