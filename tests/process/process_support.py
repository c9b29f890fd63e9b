"""What the process tests of insnbench share beyond tests/support.py: the
program under test and the script's own arguments, the title of a report
pass, and the program on a pseudo-terminal. Importing it pins this process
(and every program it starts) to the test's processor.

Every script takes the path of the built insnbench as its first argument;
the remaining arguments belong to the script."""

import fcntl
import os
import pty
import select
import signal
import subprocess
import sys
import termios
import time
import unittest

# tests/ is on the path of every script here.
import pinning
from support import RUN_TIMEOUT

pinning.pin()

PASS_TITLE = "XMM i128 Latency:\n"

program = None
script_arguments = []

# An emulated pass is slow to begin with.
EMULATED_RUN_TIMEOUT = 1500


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
