"""Shared pieces of the process tests: the program under test, the expected
reports and the masking that makes a report comparable on any machine.

Every script takes the path of the built insnbench as its first argument;
the remaining arguments belong to the script."""

import os
import re
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
EXPECTED_DIR = os.path.join(HERE, "expected")

sys.path.insert(0, os.path.dirname(HERE))
import pinning  # noqa: E402

pinning.pin()

# Figures depend on the machine and the moment: each one becomes this token.
FIGURE = re.compile(r"-?\d+\.\d\d")
FIGURE_TOKEN = "#.##"

FEATURE_LINE = re.compile(r"SSE= [01], SSE2= [01], SSE3= [01], SSE4= [01]\n")
ALLOCATION_MESSAGE = "sorry can''t allocate 1 MByte Memory"
PASS_TITLE = "XMM i128 Latency:\n"

program = None
script_arguments = []

# Generous bounds for a process that should end on its own. They only stop
# a hung run; no test asserts how long anything takes. A run may share its
# processor with another test's, and an emulated pass is slow to begin with.
RUN_TIMEOUT = 300
EMULATED_RUN_TIMEOUT = 1500


def mask(text):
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
