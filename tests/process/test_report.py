"""One whole report pass as a process, on this processor or on an emulated one.

    test_report.py INSNBENCH            this machine
    test_report.py INSNBENCH MODEL      under qemu-i386 -cpu MODEL

The output must be the expected report of that processor exactly, every
literal, tab and empty line included, with only the figures masked."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import process_support  # noqa: E402
import support  # noqa: E402


class ReportPass(unittest.TestCase, support.ReportAssertions):
    def run_program(self, command, timeout=support.RUN_TIMEOUT):
        result = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=timeout)
        return result.returncode, result.stdout.decode("ascii"), result.stderr.decode()

    def test_native_report(self):
        if process_support.script_arguments:
            self.skipTest("emulated run")
        code, output, errors = self.run_program([process_support.program])
        self.assertEqual(code, 0, errors)
        self.assertEqual(errors, "")
        feature_line = output.split("\n", 1)[0] + "\n"
        self.assertRegex(feature_line, support.FEATURE_LINE)
        # A processor with SSE2 runs every kernel its flags let in, so its report
        # is that of the emulated processor with the same flags; on a machine
        # with all four, the full 84-cell report.
        processor = support.processor_with_feature_line(feature_line)
        self.assertIsNotNone(processor, "no expected report for " + feature_line)
        self.assertReport(output, *support.expected_report(processor))

    def test_emulated_report(self):
        if not process_support.script_arguments:
            self.skipTest("native run")
        model = process_support.script_arguments[0]
        qemu = support.required_tool("qemu-i386", "qemu-user")
        # QEMU's own warnings about features it cannot emulate go to stderr.
        code, output, errors = self.run_program([qemu, "-cpu", model, process_support.program],
                                                 timeout=process_support.EMULATED_RUN_TIMEOUT)
        self.assertEqual(code, 0, errors)
        self.assertReport(output, *support.expected_report(model))


if __name__ == "__main__":
    process_support.main()
