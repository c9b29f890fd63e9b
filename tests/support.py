"""What the tests of several directories share: the feature line both
programs begin a report with, the expected reports of insnbench and the
masking that makes a report comparable on any machine, the size of the
catalogue, a missing tool as a failure, and the marker that finds the
processes a test left behind.

Nothing here pins the process to a processor: a script that runs programs
whose figures count calls pinning.pin() itself."""

import os
import re
import shutil
import uuid

EXPECTED_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "process", "expected")

# Figures depend on the machine and the moment: each one becomes this token.
# insnbench-cycles marks an unstable figure with "?" behind it, and prints "?"
# alone in a cell where no trial counted.
FIGURE = re.compile(r"-?\d+\.\d\d\??|\?(?=\t)")
FIGURE_TOKEN = "#.##"

# At the start of a line; without the multi-line flag in its pattern, so that
# a test can anchor it further (r"\A" + FEATURE_LINE.pattern).
FEATURE_LINE = re.compile(r"^SSE= [01], SSE2= [01], SSE3= [01], SSE4= [01]\n", re.MULTILINE)
# Every cell of the catalogue, gated and "na" cells included: one line each
# in insnbench-cycles' tab-separated output.
CATALOGUE_CELLS = 84
ALLOCATION_MESSAGE = "sorry can''t allocate 1 MByte Memory"

# Only stops a hung run; nothing here asserts how long a run takes. A run may
# share its processor with another test's.
RUN_TIMEOUT = 300


def required_tool(name, package):
    # A missing tool fails the test: a skip would pass unnoticed in CTest.
    path = shutil.which(name)
    if path is None:
        raise RuntimeError(name + " is missing (apt-get install " + package + ")")
    return path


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
