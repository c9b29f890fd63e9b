"""cmake --install into a fresh prefix: the tree a user gets, a run of the
installed program, and the installed manual pages as man shows them.

Arguments: the cmake program, the build directory, and 1 or 0 for whether the
build has insnbench-cycles."""

import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import install_support  # noqa: E402
import support  # noqa: E402

cmake = None
build_dir = None
programs = ["insnbench", "insnbench-cycles"]
prefix = None


def setUpModule():
    global prefix
    prefix = tempfile.TemporaryDirectory(prefix="insnbench-install-")
    subprocess.run([cmake, "--install", build_dir, "--prefix", prefix.name],
                   stdout=subprocess.DEVNULL, check=True, timeout=support.RUN_TIMEOUT)


def tearDownModule():
    prefix.cleanup()


def installed(*parts):
    return os.path.join(prefix.name, *parts)


def manual_page(program):
    return installed("share", "man", "man1", program + ".1.gz")


class InstalledTree(unittest.TestCase):
    def test_programs_pages_and_readme_in_their_places(self):
        expected = {"share/doc/insnbench/README.md"}
        for program in programs:
            expected |= {"bin/" + program, "share/man/man1/" + program + ".1.gz"}
        found = set()
        for directory, _, files in os.walk(prefix.name):
            found |= {os.path.relpath(os.path.join(directory, name), prefix.name) for name in files}
        self.assertEqual(found, expected)
        for program in programs:
            self.assertTrue(os.access(installed("bin", program), os.X_OK), program)
        with open(installed("share", "doc", "insnbench", "README.md"), "rb") as copy, \
                open(os.path.join(install_support.SOURCE_DIR, "README.md"), "rb") as original:
            self.assertEqual(copy.read(), original.read())


class InstalledProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Run from elsewhere than the build, as a user would.
        with tempfile.TemporaryDirectory(prefix="insnbench-run-") as elsewhere:
            cls.run_result = install_support.run_report([installed("bin", "insnbench")], cwd=elsewhere)
        cls.output = cls.run_result.stdout.decode()

    def test_one_report_pass_and_exit_status_zero(self):
        self.assertEqual(self.run_result.returncode, 0)
        self.assertRegex(self.output, r"\A" + support.FEATURE_LINE.pattern + r"XMM i128 Latency:\n")
        self.assertRegex(self.output, install_support.LAST_LINE)
        self.assertEqual(self.output.count("XMM i128 Latency:"), 1)
        self.assertEqual(self.run_result.stderr, b"")

    def test_companion_program_answers_help(self):
        result = subprocess.run([installed("bin", "insnbench-cycles"), "--help"],
                                capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0)
        self.assertIn(b"insnbench-cycles", result.stdout)

    def test_manual_example_is_what_the_program_prints(self):
        # The example's figures are this machine's and so is its feature
        # line: compare both masked. Each stretch between two "..." lines of
        # the example must stand, line for line, in the program's output.
        def masked(text):
            text = re.sub(r"-?\d+\.\d\d", "#.##", text)
            return re.sub(r"(SSE\d?)= [01]", r"\1= #", text)

        output = "\n" + masked(self.output)
        stretches = masked(manual_example(manual_page("insnbench"), "insnbench")).split("...\n")
        self.assertGreater(len(stretches), 1)
        for stretch in stretches:
            self.assertIn("\n" + stretch, output)


def manual_example(page, command):
    """The output shown under `$ command` in the page's first example, with
    its roff escapes resolved."""
    with gzip.open(page, "rt") as f:
        lines = f.read().split("\n")
    start = lines.index("$ \\fB" + command + "\\fP") + 1
    end = lines.index(".EE", start)
    text = "".join(line + "\n" for line in lines[start:end])
    text = text.replace("\\-", "-").replace("\\&", "")
    if "\\" in text:
        raise ValueError("unexpected roff escape in the example: " + text)
    return text


class ManualPages(unittest.TestCase):
    def test_pages_render_without_warnings(self):
        groff = support.required_tool("groff", "groff")
        man = support.required_tool("man", "man-db")
        environment = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
        for program in programs:
            page = manual_page(program)
            with self.subTest(program=program):
                with gzip.open(page) as f:
                    checked = subprocess.run([groff, "-man", "-ww", "-z"], input=f.read(),
                                             capture_output=True, timeout=60)
                self.assertEqual((checked.returncode, checked.stderr.decode()), (0, ""))
                shown = subprocess.run([man, "--warnings=w", "-l", page], capture_output=True,
                                       env=environment, timeout=60)
                self.assertEqual((shown.returncode, shown.stderr.decode()), (0, ""))
                text = shown.stdout.decode()
                for heading in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                                "EXAMPLES", "SEE ALSO"]:
                    self.assertRegex(text, r"(?m)^" + heading + "$")
                # The footer carries the project's version, filled in by the build.
                self.assertRegex(text.rstrip("\n").rsplit("\n", 1)[-1],
                                 r"^insnbench " + re.escape(install_support.project_version()) + " ")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: %s CMAKE BUILD-DIR [unittest options]" % sys.argv[0])
    cmake, build_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
