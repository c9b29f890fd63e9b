"""Signals that another process sends are not faults of a kernel: kill -FPE,
-TRAP or -SEGV during a report pass ends the program as the signal's default
action does, or leaves it running where its parent had the signal ignored,
instead of turning a healthy cell into "Except".

The program runs on a pseudo-terminal, where every cell reaches the test as
it is printed: the signal goes out once the pass has measured its first cell,
with the rest of the pass still to run, however long another program on the
same processor delayed the start."""

import os
import resource
import signal
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import process_support  # noqa: E402
import support  # noqa: E402


def without_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def into_the_pass(text):
    """Whether the first pass has printed a measured cell."""
    title = text.find(process_support.PASS_TITLE)
    return title >= 0 and support.FIGURE.search(text, title) is not None


class SentSignals(unittest.TestCase):
    def send_during_the_pass(self, sent, ignored_signals=()):
        """The program's exit status and output after `sent` arrived during
        its first pass. A pass of under a second can end before a test that
        waited for the processor reads its first cell: such a run, whose
        last section was out (or which had ended) before the signal went
        out, is run again, three times at most."""
        for attempt in range(3):
            session = process_support.TerminalSession([], ignored_signals=ignored_signals,
                                                      in_child=without_core_dump)
            self.addCleanup(session.close)
            session.read_until(into_the_pass)
            if session.process.poll() is None and "CMP + Jnz(nT)" not in session.text():
                break
        session.process.send_signal(sent)
        return session.wait_for_exit(), session.text()

    def test_sent_fault_signals_take_their_default_action(self):
        for sent in (signal.SIGFPE, signal.SIGTRAP, signal.SIGSEGV):
            with self.subTest(signal=sent.name):
                status, output = self.send_during_the_pass(sent)
                self.assertEqual(status, -sent, output)
                self.assertNotIn("Except", output)

    def test_a_signal_the_parent_ignored_stays_ignored(self):
        for sent in (signal.SIGFPE, signal.SIGTRAP):
            with self.subTest(signal=sent.name):
                status, output = self.send_during_the_pass(sent, ignored_signals=[sent])
                self.assertEqual(status, 0, output)
                self.assertNotIn("Except", output)
                # The pass went on to its last section.
                self.assertIn("CMP + Jnz(nT)", output)


if __name__ == "__main__":
    process_support.main()
