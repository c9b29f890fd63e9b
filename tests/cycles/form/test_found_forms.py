"""insnbench-cycles' forms found by the program itself, and runs of forms
that stop on the way, as processes: --forms avx2 on an emulated processor
without AVX2 gives every form "not available" and runs none of them ("emulated",
under QEMU's SandyBridge model); a run stopped by a signal once its results
file holds three forms leaves a valid file, and --resume then gives the same
forms as a run that was never stopped, measuring none of the first run's again
("resume").

    test_found_forms.py PROGRAM emulated QEMU
    test_found_forms.py PROGRAM resume"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

program = None
qemu = None

# Only stops a hung run.
RUN_TIMEOUT = 900


def tsv_rows(output):
    lines = [line for line in output.split("\n") if line and not line.startswith("#")]
    header = lines[0].split("\t")
    return [dict(zip(header, line.split("\t"))) for line in lines[1:]]


class Emulated(unittest.TestCase):

    def test_an_extension_the_processor_lacks_is_not_available_and_nothing_of_it_runs(self):
        with tempfile.TemporaryDirectory() as directory:
            trace = os.path.join(directory, "trace.tsv")
            result = subprocess.run([qemu, "-cpu", "SandyBridge", program, "--tsv", "--forms",
                                     "avx2", "--trace", trace], stdin=subprocess.DEVNULL,
                                    capture_output=True, timeout=RUN_TIMEOUT)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            rows = tsv_rows(result.stdout.decode())
            # VPADDD ymm alone has six forms with its masks; AVX2 has hundreds.
            self.assertGreater(len({row["form"] for row in rows}), 100)
            for row in rows:
                self.assertEqual(row["status"], "not available (CPUID: no avx2)", row)
            # Only what every run of forms times ran: the chain costs and the
            # store-reload test, none of them a form.
            with open(trace) as file:
                timed = {line.split("\t")[2] for line in file
                         if line.startswith("form\t")}
            self.assertTrue(timed, "the trace names no experiment")
            for name in timed:
                self.assertTrue(name.startswith("chain ") or name == "store-reload", name)


def results_forms(path):
    with open(path) as file:
        return json.load(file)["forms"]


class Resume(unittest.TestCase):

    def test_a_run_stopped_after_its_third_form_resumes_to_the_same_forms(self):
        with tempfile.TemporaryDirectory() as directory:
            whole = os.path.join(directory, "whole.json")
            stopped = os.path.join(directory, "stopped.json")
            run = [program, "--forms", "standard"]
            subprocess.run(run + ["--json", whole], stdin=subprocess.DEVNULL, check=True,
                           capture_output=True, timeout=RUN_TIMEOUT)
            child = subprocess.Popen(run + ["--json", stopped], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            # The file is put in its place whole: it is read as soon as it
            # is there, and the run stopped once it holds three forms.
            deadline = time.monotonic() + RUN_TIMEOUT
            held = []
            while child.poll() is None and time.monotonic() < deadline:
                if os.path.exists(stopped):
                    held = results_forms(stopped)
                    if len(held) >= 3:
                        child.send_signal(signal.SIGINT)
                        break
                time.sleep(0.02)
            child.wait(timeout=RUN_TIMEOUT)
            if child.returncode == 0:
                self.skipTest("the run ended before the signal went out")
            self.assertEqual(child.returncode, -signal.SIGINT)
            kept = results_forms(stopped)
            self.assertGreaterEqual(len(kept), 3)
            self.assertLess(len(kept), len(results_forms(whole)))
            # The signal left no file of the write it may have stopped.
            self.assertEqual(sorted(os.listdir(directory)), ["stopped.json", "whole.json"])
            result = subprocess.run(run + ["--resume", stopped, "--tsv"],
                                    stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=RUN_TIMEOUT)
            self.assertEqual(result.returncode, 0, result.stderr.decode())
            resumed = results_forms(stopped)
            self.assertEqual(sorted(form["form"] for form in resumed),
                             sorted(form["form"] for form in results_forms(whole)))
            # The forms of the first run are in the file as it wrote them,
            # and their rows say they were not measured again.
            by_form = {form["form"]: form for form in resumed}
            for form in kept:
                self.assertEqual(by_form[form["form"]], form)
            again = {row["form"] for row in tsv_rows(result.stdout.decode())
                     if row["status"].startswith("not measured (measured by the run resumed")}
            self.assertEqual(again, {form["form"] for form in kept})


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    program = sys.argv[1]
    group = {"emulated": Emulated, "resume": Resume}[sys.argv[2]]
    if group is Emulated:
        qemu = sys.argv[3]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(group)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
