"""The program on a real pseudo-terminal: keys under -w, echo, the terminal
settings on the way out, Ctrl-C, and output that grows cell by cell."""

import os
import re
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import process_support  # noqa: E402
import support  # noqa: E402


def passes_begun(text):
    return text.count(process_support.PASS_TITLE)


class Terminal(unittest.TestCase, support.ReportAssertions):
    def start(self, arguments, **options):
        session = process_support.TerminalSession(arguments, **options)
        self.addCleanup(session.close)
        return session

    def expected(self, session):
        session.read_until(lambda text: "\n" in text)
        feature_line = session.text().split("\n", 1)[0] + "\n"
        processor = support.processor_with_feature_line(feature_line)
        self.assertIsNotNone(processor, "no expected report for " + feature_line)
        return support.expected_report(processor)

    def test_n_repeats_the_pass_and_another_key_ends(self):
        session = self.start(["-w"])
        expected = self.expected(session)
        # The title comes after the program has set up the terminal for the
        # key read; the key is pressed while the first pass still runs.
        session.read_until(lambda text: passes_begun(text) == 1)
        session.press(b"n")
        session.read_until(lambda text: passes_begun(text) == 2)
        session.press(b"x")
        self.assertEqual(session.wait_for_exit(), 0)
        # No feature line before the second pass, and neither key echoed anywhere.
        self.assertReport(session.text(), *expected, passes=2)
        self.assertEqual(session.settings_now(), session.settings_before)

    def test_keys_other_than_n_end_after_one_pass(self):
        for key in [b"N", b"\r"]:
            with self.subTest(key=key):
                session = self.start(["-w"])
                expected = self.expected(session)
                session.read_until(lambda text: passes_begun(text) == 1)
                session.press(key)
                self.assertEqual(session.wait_for_exit(), 0)
                self.assertReport(session.text(), *expected)
                self.assertEqual(session.settings_now(), session.settings_before)

    def test_ctrl_c_during_a_pass_restores_the_terminal(self):
        session = self.start(["-w"])
        session.read_until(lambda text: passes_begun(text) == 1)
        self.assertNotEqual(session.settings_now(), session.settings_before,
                            "the terminal should be in key mode while the pass runs")
        session.press(b"\x03")
        self.assertEqual(session.wait_for_exit(), -signal.SIGINT)
        self.assertEqual(session.settings_now(), session.settings_before)

    def test_every_signal_that_ends_the_program_restores_the_terminal(self):
        # Every signal whose default action ends a process (SIGKILL aside):
        # those a user sends, those of the system, the real-time ones, and
        # the fault signals sent by another process, which the guard leaves
        # to their default action.
        real_time = [signal.SIGRTMIN, signal.SIGRTMIN + 5, signal.SIGRTMAX]
        for signal_number in [signal.SIGPIPE, signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2,
                              signal.SIGXCPU, signal.SIGXFSZ, signal.SIGVTALRM, signal.SIGPROF,
                              signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGABRT,
                              signal.SIGSYS, signal.SIGIO, signal.SIGPWR, signal.SIGSTKFLT,
                              signal.SIGSEGV, signal.SIGILL, signal.SIGBUS, signal.SIGFPE,
                              signal.SIGTRAP] + real_time:
            with self.subTest(signal=int(signal_number)):
                session = self.start(["-w"])
                session.read_until(lambda text: passes_begun(text) == 1)
                session.process.send_signal(signal_number)
                self.assertEqual(session.wait_for_exit(), -signal_number)
                self.assertEqual(session.settings_now(), session.settings_before)

    def test_a_signal_the_parent_ignores_stays_ignored(self):
        session = self.start(["-w"], ignored_signals=[signal.SIGINT])
        session.read_until(lambda text: passes_begun(text) == 1)
        # SIGINT is delivered at once, and the key only read at the end of the
        # pass: the program ends by the key only if SIGINT stayed ignored.
        session.process.send_signal(signal.SIGINT)
        session.press(b"x")
        self.assertEqual(session.wait_for_exit(), 0)
        self.assertEqual(session.settings_now(), session.settings_before)

    def test_the_rest_of_a_multi_byte_key_does_not_reach_the_shell(self):
        # An arrow key sends ESC [ A. ESC ends the run; "[A" must not be left
        # in the terminal's input for the shell to read as typed text.
        session = self.start(["-w"])
        session.read_until(lambda text: passes_begun(text) == 1)
        session.press(b"\x1b[A")
        self.assertEqual(session.wait_for_exit(), 0)
        self.assertEqual(session.settings_now(), session.settings_before)
        self.assertEqual(session.pending_input(), b"")

    def test_cells_reach_the_terminal_one_by_one(self):
        # Under -s every cell takes at least 20 ms, so a reader that polls the
        # terminal sees rows whose later cells have not come yet. Line or block
        # buffering would deliver whole rows or more at once.
        session = self.start(["-s"])
        self.assertEqual(session.wait_for_exit(), 0)
        partial_row = re.compile(r"#\.##\t\Z")
        partial = [s for s in session.snapshots if partial_row.search(support.mask(s))]
        self.assertTrue(partial, "no read ended with a cell before its row's line end")


if __name__ == "__main__":
    process_support.main()
