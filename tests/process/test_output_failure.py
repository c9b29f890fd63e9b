"""Standard output that cannot take the report: a full device, a closed
descriptor, a reader that went away while SIGPIPE is ignored. Each ends with
exit status 3 and a message on standard error, in both programs, and under -w
the run ends at the end of the pass whose output failed.

Arguments: the path of insnbench, then the path of insnbench-cycles."""

import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import process_support  # noqa: E402
import support  # noqa: E402

OUTPUT_FAILED_STATUS = 3


def full_device():
    return open("/dev/full", "wb")


def run(command, stdout, stdin=subprocess.DEVNULL, before_exec=None):
    return subprocess.run(command, stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                          preexec_fn=before_exec, timeout=support.RUN_TIMEOUT)


def close_stdout():
    os.close(1)


def ignore_sigpipe():
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)


def run_into_a_closed_pipe(command, stdin=subprocess.DEVNULL):
    """The program writes into a pipe whose reader has gone, with SIGPIPE
    ignored as the parent left it: every write fails with EPIPE."""
    reader, writer = os.pipe()
    os.close(reader)
    try:
        return run(command, writer, stdin=stdin, before_exec=ignore_sigpipe)
    finally:
        os.close(writer)


class FailedReport(unittest.TestCase):
    def assertFailedWrite(self, result, program, reason):
        self.assertEqual(result.returncode, OUTPUT_FAILED_STATUS)
        self.assertEqual(result.stderr.decode(),
                         "%s: cannot write to standard output: %s\n" % (program, reason))

    def test_every_way_a_write_fails(self):
        cases = [
            ("full device", lambda command: run(command, full_device()),
             "No space left on device"),
            ("closed stdout", lambda command: run(command, None, before_exec=close_stdout),
             "Bad file descriptor"),
            ("reader gone", run_into_a_closed_pipe, "Broken pipe"),
        ]
        for name, runner, reason in cases:
            with self.subTest(name):
                self.assertFailedWrite(runner([process_support.program]), "insnbench", reason)

    def test_wait_switch_ends_after_the_pass_that_failed(self):
        # An endless supply of n would repeat the pass for ever; the failed
        # write of the first pass ends the run at its end.
        reader, writer = os.pipe()
        feeder = subprocess.Popen(["yes", "n"], stdout=writer, stderr=subprocess.DEVNULL)
        os.close(writer)
        try:
            result = run_into_a_closed_pipe([process_support.program, "-w"], stdin=reader)
        finally:
            feeder.kill()
            feeder.wait()
            os.close(reader)
        self.assertFailedWrite(result, "insnbench", "Broken pipe")

    def test_companion_program(self):
        cycles = process_support.script_arguments[0]
        cases = [
            ("help", [cycles, "--help"], lambda command: run(command, full_device()),
             "No space left on device"),
            ("report", [cycles], lambda command: run(command, None, before_exec=close_stdout),
             "Bad file descriptor"),
            ("tsv", [cycles, "--tsv"], run_into_a_closed_pipe, "Broken pipe"),
        ]
        for name, command, runner, reason in cases:
            with self.subTest(name):
                self.assertFailedWrite(runner(command), "insnbench-cycles", reason)


if __name__ == "__main__":
    process_support.main()
