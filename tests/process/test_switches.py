"""The command-line switches and the end-of-pass key read, seen from outside.

sleep_before_trial shows as 1 ms sleeps, counted with strace: twenty per
measured kernel with it, none without. wait_at_end shows as the number of
report passes: after each pass the program reads one byte of standard input,
whatever kind of file that is, and only 'n' starts another pass."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import process_support  # noqa: E402
import support  # noqa: E402

TRIALS_PER_KERNEL = 20

# Argument list, then whether it sets sleep_before_trial and wait_at_end.
SWITCH_TABLE = [
    (["-s"], True, False),
    (["/s"], True, False),
    (["-w"], False, True),
    (["/w"], False, True),
    (["-sw"], False, False),  # letters do not combine
    (["-S"], False, False),   # case-sensitive
    (["--s"], False, False),  # exactly two characters
    (["-"], False, False),
    (["s"], False, False),
    ([], False, False),
    (["/s", "-w"], True, True),
    (["-w", "/s"], True, True),
]

# glibc on i386 reaches a 1 ms sleep through any of these.
SLEEP_CALLS = "nanosleep,clock_nanosleep,clock_nanosleep_time64"
ONE_MILLISECOND = "tv_nsec=1000000}"


class Switches(unittest.TestCase, support.ReportAssertions):
    @classmethod
    def setUpClass(cls):
        cls.strace = support.required_tool("strace", "strace")

    def expected_for(self, output):
        feature_line = output.split("\n", 1)[0] + "\n"
        processor = support.processor_with_feature_line(feature_line)
        self.assertIsNotNone(processor, "no expected report for " + feature_line)
        return support.expected_report(processor)

    def run_traced(self, arguments, standard_input):
        with tempfile.TemporaryDirectory() as scratch:
            trace_file = os.path.join(scratch, "trace")
            result = subprocess.run(
                [self.strace, "-qq", "-o", trace_file, "-e", "trace=" + SLEEP_CALLS,
                 process_support.program] + arguments,
                input=standard_input, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                timeout=support.RUN_TIMEOUT)
            with open(trace_file) as f:
                sleeps = sum(ONE_MILLISECOND in line for line in f)
        return result.returncode, result.stdout.decode("ascii"), result.stderr.decode(), sleeps

    def test_switch_table(self):
        for arguments, sleeps_before_trials, waits_at_end in SWITCH_TABLE:
            with self.subTest(arguments=arguments):
                # 'n' and then the end of input: two passes if the key is read.
                code, output, errors, sleeps = self.run_traced(arguments, b"n")
                self.assertEqual(code, 0, errors)
                passes = 2 if waits_at_end else 1
                self.assertReport(output, *self.expected_for(output), passes=passes)
                measured = support.mask(output).count(support.FIGURE_TOKEN)
                self.assertEqual(sleeps, TRIALS_PER_KERNEL * measured if sleeps_before_trials else 0)

    def test_key_read_from_any_standard_input(self):
        def close_standard_input():
            os.close(0)

        with tempfile.TemporaryFile() as keys:
            # One byte per pass: 'n' repeats, 'x' ends although an 'n' follows.
            keys.write(b"nxn")
            keys.flush()
            cases = [
                ("closed", dict(preexec_fn=close_standard_input), 1),
                ("/dev/null", dict(stdin=subprocess.DEVNULL), 1),
                ("file n x n", dict(stdin=keys), 2),
            ]
            for name, stdin_setup, passes in cases:
                with self.subTest(stdin=name):
                    keys.seek(0)
                    result = subprocess.run([process_support.program, "-w"], stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, timeout=support.RUN_TIMEOUT,
                                            **stdin_setup)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    output = result.stdout.decode("ascii")
                    self.assertReport(output, *self.expected_for(output), passes=passes)


if __name__ == "__main__":
    process_support.main()
