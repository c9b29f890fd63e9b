"""Shared pieces of the process tests, of both programs: the program under
test, the expected reports, the feature line, the size of the catalogue, and
the masking that makes a report comparable on any machine.

Every script takes the path of the built insnbench as its first argument;
the remaining arguments belong to the script."""

import fcntl
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import termios
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
EXPECTED_DIR = os.path.join(HERE, "expected")

sys.path.insert(0, os.path.dirname(HERE))
import pinning  # noqa: E402

pinning.pin()

# Figures depend on the machine and the moment: each one becomes this token.
# insnbench-cycles marks an unstable figure with "?" behind it, and prints "?"
# alone in a cell where no trial counted.
FIGURE = re.compile(r"-?\d+\.\d\d\??|\?(?=\t)")
FIGURE_TOKEN = "#.##"

FEATURE_LINE = re.compile(r"(?m)^SSE= [01], SSE2= [01], SSE3= [01], SSE4= [01]\n")
# Every cell of the catalogue, gated and "na" cells included: one line each
# in insnbench-cycles' tab-separated output.
CATALOGUE_CELLS = 84
ALLOCATION_MESSAGE = "sorry can''t allocate 1 MByte Memory"
PASS_TITLE = "XMM i128 Latency:\n"

program = None
script_arguments = []

# Generous bounds for a process that should end on its own. They only stop
# a hung run; no test asserts how long anything takes. A run may share its
# processor with another test's, and an emulated pass is slow to begin with.
RUN_TIMEOUT = 300
EMULATED_RUN_TIMEOUT = 1500


def mask(text, keep_width=False):
    """The text with every figure masked; with keep_width, the token padded on
    the left to the figure's width, so that a table's columns still line up."""
    if keep_width:
        return FIGURE.sub(lambda figure: FIGURE_TOKEN.rjust(len(figure[0])), text)
    return FIGURE.sub(FIGURE_TOKEN, text)


def expected_report(processor):
    """The masked report of one processor: its feature line and one pass."""
    with open(os.path.join(EXPECTED_DIR, processor + ".txt"), newline="") as f:
        text = f.read()
    feature_line, report_pass = text.split("\n", 1)
    return feature_line + "\n", report_pass


def processor_with_feature_line(feature_line):
    """The expected report whose feature line is this one, or None."""
    for name in sorted(os.listdir(EXPECTED_DIR)):
        processor = name[: -len(".txt")]
        if expected_report(processor)[0] == feature_line:
            return processor
    return None


def required_tool(name, package):
    # A missing tool fails the test: a skip would pass unnoticed in CTest.
    path = shutil.which(name)
    if path is None:
        raise RuntimeError(name + " is missing (apt-get install " + package + ")")
    return path


class ReportAssertions:
    """Mixed into a TestCase: compares whole outputs with figures masked."""

    def assertReport(self, output, feature_line, report_pass, passes=1):
        self.assertNotIn("nan", output.lower(), "a figure printed as NaN")
        expected = feature_line + report_pass * passes
        actual = mask(output)
        if actual != expected:
            # Point at the first difference: whole reports are long.
            at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b),
                      min(len(actual), len(expected)))
            self.fail("report differs at offset %d\nexpected: %r\nactual:   %r"
                      % (at, expected[max(0, at - 60):at + 60], actual[max(0, at - 60):at + 60]))


def take_controlling_terminal():
    # Runs in the child after setsid(): the pseudo-terminal on fd 0 becomes its
    # controlling terminal, so that Ctrl-C there raises SIGINT in the program.
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class TerminalSession:
    """The program with a pseudo-terminal as its stdin, stdout and stderr.

    The test keeps the slave side open, so the settings can be read there
    after the program has gone and no output is lost to a hang-up. On a
    terminal every print reaches the test as the program makes it.
    `in_child` runs in the child before the program starts."""

    def __init__(self, arguments, ignored_signals=(), in_child=None):
        self.master, self.slave = pty.openpty()
        self.settings_before = termios.tcgetattr(self.slave)

        def before_exec():
            take_controlling_terminal()
            # As a shell's trap '' leaves them: ignored across the exec.
            for signal_number in ignored_signals:
                signal.signal(signal_number, signal.SIG_IGN)
            if in_child:
                in_child()

        self.process = subprocess.Popen(
            [program] + arguments, stdin=self.slave, stdout=self.slave,
            stderr=self.slave, start_new_session=True, preexec_fn=before_exec)
        self.raw = b""
        # The output as it stood after each read from the terminal.
        self.snapshots = []

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        os.close(self.master)
        os.close(self.slave)

    def text(self):
        # The terminal turns every line end into CR LF.
        return self.raw.decode("ascii").replace("\r\n", "\n")

    def _read_available(self, wait):
        readable, _, _ = select.select([self.master], [], [], wait)
        if not readable:
            return False
        self.raw += os.read(self.master, 65536)
        self.snapshots.append(self.text())
        return True

    def read_until(self, condition):
        deadline = time.monotonic() + RUN_TIMEOUT
        while not condition(self.text()):
            if self.process.poll() is not None and not self._read_available(0):
                raise AssertionError("program ended early: %r" % self.text())
            if time.monotonic() > deadline:
                raise AssertionError("output did not come: %r" % self.text())
            self._read_available(0.1)

    def press(self, keys):
        os.write(self.master, keys)

    def wait_for_exit(self):
        deadline = time.monotonic() + RUN_TIMEOUT
        while self.process.poll() is None:
            if time.monotonic() > deadline:
                raise AssertionError("program did not end: %r" % self.text())
            self._read_available(0.1)
        while self._read_available(0):
            pass
        return self.process.returncode

    def settings_now(self):
        return termios.tcgetattr(self.slave)

    def pending_input(self):
        """What the terminal still holds for the next reader, the shell."""
        os.set_blocking(self.slave, False)
        try:
            return os.read(self.slave, 1024)
        except BlockingIOError:
            return b""
        finally:
            os.set_blocking(self.slave, True)


def main():
    """Takes the program path off the command line, then runs unittest."""
    global program, script_arguments
    if len(sys.argv) < 2:
        sys.exit("usage: %s PATH-TO-INSNBENCH [ARGUMENTS] [unittest options]" % sys.argv[0])
    program = os.path.abspath(sys.argv[1])
    rest = sys.argv[2:]
    script_arguments = [a for a in rest if not a.startswith("-")]
    unittest_options = [a for a in rest if a.startswith("-")]
    unittest.main(module="__main__", argv=[sys.argv[0]] + unittest_options, verbosity=2)


# Every process a test starts carries this in its environment (add
# RUN_MARKER_ENVIRONMENT to the environment it passes on), so that one left
# running afterwards is found whatever it became, and the runs of other tests
# side by side are not.
RUN_MARKER_NAME = "INSNBENCH_TEST_RUN"
RUN_MARKER_ENVIRONMENT = {RUN_MARKER_NAME: uuid.uuid4().hex}


def marked_processes():
    """The live processes, other than this one, whose environment holds this
    test's marker."""
    marker = ("%s=%s" % (RUN_MARKER_NAME, RUN_MARKER_ENVIRONMENT[RUN_MARKER_NAME])).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as f:
                if marker in f.read().split(b"\0"):
                    with open("/proc/%s/stat" % entry) as stat:
                        if stat.read().split(")")[-1].split()[0] != "Z":
                            found.append(entry)
        except OSError:
            pass
    return found
