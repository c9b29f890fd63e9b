"""Signals that another process sends are not faults of a kernel: kill -FPE,
-TRAP or -SEGV during a report pass ends the program as the signal's default
action does, or leaves it running where its parent had the signal ignored,
instead of turning a healthy cell into "Except"."""

import resource
import signal
import subprocess
import time
import unittest

import support

# Well into the first pass, which takes more than a second of trials on any
# processor fast enough to run the suite, and longer on a shared one.
INTO_THE_PASS = 0.3


def without_core_dump():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class SentSignals(unittest.TestCase):
    def test_sent_fault_signals_take_their_default_action(self):
        for sent in (signal.SIGFPE, signal.SIGTRAP, signal.SIGSEGV):
            with self.subTest(signal=sent.name):
                process = subprocess.Popen([support.program], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                           preexec_fn=without_core_dump)
                time.sleep(INTO_THE_PASS)
                process.send_signal(sent)
                output, _ = process.communicate(timeout=support.RUN_TIMEOUT)
                self.assertEqual(process.returncode, -sent, output.decode(errors="replace"))
                self.assertNotIn(b"Except", output)

    def test_a_signal_the_parent_ignored_stays_ignored(self):
        for sent in (signal.SIGFPE, signal.SIGTRAP):
            with self.subTest(signal=sent.name):
                def ignore_it():
                    without_core_dump()
                    signal.signal(sent, signal.SIG_IGN)

                process = subprocess.Popen([support.program], stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                           preexec_fn=ignore_it)
                time.sleep(INTO_THE_PASS)
                process.send_signal(sent)
                output, _ = process.communicate(timeout=support.RUN_TIMEOUT)
                self.assertEqual(process.returncode, 0)
                self.assertNotIn(b"Except", output)
                self.assertIn(support.PASS_TITLE.encode(), output)


if __name__ == "__main__":
    support.main()
