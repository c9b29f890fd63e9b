"""Binding: the program runs on the first processor it may run on, as the
system shows it from outside, wherever that processor lies in the range the
parent allowed."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import process_support  # noqa: E402
import support  # noqa: E402

LAST_LINE = re.compile(r"\nCMP \+ Jnz\(nT\)\t[^\n]*\n\Z")


def allowed_range():
    """Two processors this test may use (one where only one is allowed):
    the highest, so that the first of them is processor 0 only on a machine
    that has nothing else."""
    allowed = sorted(os.sched_getaffinity(0))
    return allowed[-2:]


def cpus_allowed_list(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("Cpus_allowed_list:"):
                return line.split(":", 1)[1].strip()
    raise AssertionError("no Cpus_allowed_list for process %d" % pid)


class Binding(unittest.TestCase):
    def test_binds_to_the_first_allowed_processor(self):
        processors = allowed_range()
        # Under -w the pass's text is written out at its end, and the program
        # then waits for its key on the pipe: bound long since, and still
        # there to be looked at.
        process = subprocess.Popen([process_support.program, "-w"], stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   preexec_fn=lambda: os.sched_setaffinity(0, processors))
        try:
            output = b""
            while not LAST_LINE.search(output.decode()):
                chunk = process.stdout.read1(65536)
                self.assertTrue(chunk, "the pass did not end: %r" % output)
                output += chunk
            self.assertEqual(cpus_allowed_list(process.pid), str(processors[0]))
            _, errors = process.communicate(b"x", timeout=support.RUN_TIMEOUT)
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        self.assertEqual((process.returncode, errors), (0, b""))


if __name__ == "__main__":
    process_support.main()
