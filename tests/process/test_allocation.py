"""A code buffer the system refuses: the program under an address-space limit
that leaves it room to start but not for the 1 MiB buffer.

The limit is searched, not assumed: it rises in 64 KiB steps until the program
gets as far as its feature line. At that limit less than 64 KiB is left, so the
1 MiB mapping that follows must be refused."""

import os
import resource
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import process_support  # noqa: E402
import support  # noqa: E402

KIB = 1024
FIRST_LIMIT = 256 * KIB
STEP = 64 * KIB
LAST_LIMIT = 64 * 1024 * KIB


def run_limited(limit):
    def apply_limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))

    try:
        return subprocess.run([process_support.program], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=apply_limit, timeout=support.RUN_TIMEOUT)
    except OSError:
        return None  # too tight even to load the program


class AllocationFailure(unittest.TestCase):
    def test_refused_code_buffer(self):
        for limit in range(FIRST_LIMIT, LAST_LIMIT, STEP):
            result = run_limited(limit)
            # Below the starting size the program dies in the loader or in
            # glibc's own start-up, before it prints anything.
            if result is not None and result.stdout.startswith(b"SSE="):
                break
        else:
            self.fail("the program did not start under any limit up to %d KiB" % (LAST_LIMIT // KIB))

        output = result.stdout.decode("ascii")
        feature_line, _, rest = output.partition("\n")
        self.assertRegex(feature_line + "\n", support.FEATURE_LINE)
        # No line end after the message, nothing after it, no report.
        self.assertEqual(rest, support.ALLOCATION_MESSAGE, "at a limit of %d KiB" % (limit // KIB))
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, b"")


if __name__ == "__main__":
    process_support.main()
