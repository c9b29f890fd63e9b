"""The first command on a machine that has only the build's prerequisites, and
what scripts/install-prerequisites writes where.

    test_fresh_machine.py benchmark       scripts/run-benchmark in a copy of
        the source tree, in a private mount namespace where every program of
        the test-only packages is hidden: it configures, builds and prints the
        report alone on standard output
    test_fresh_machine.py prerequisites   the script with dpkg-query, dpkg and
        apt-get stood in for: apt's messages never reach standard output"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import install_support  # noqa: E402
import support  # noqa: E402

PREREQUISITES = os.path.join(install_support.SOURCE_DIR, "scripts", "install-prerequisites")


def package_lists():
    """The build's packages and the test-only ones, as the script names them."""
    with open(PREREQUISITES) as f:
        text = f.read()
    base = re.search(r'^packages="([^"$]*)"$', text, re.M)
    test = re.search(r'^\s*packages="\$packages ([^"$]*)"$', text, re.M)
    if base is None or test is None:
        raise RuntimeError("no package lists in " + PREREQUISITES)
    return base.group(1).split(), test.group(1).split()


def installed_packages():
    """Per installed package: whether every Debian system has it (essential or
    of required priority), and the installed packages it depends on."""
    listing = subprocess.run(
        ["dpkg-query", "-W", "-f=${db:Status-Abbrev}\t${binary:Package}\t${Essential}\t${Priority}\t"
         "${Provides}\t${Depends}, ${Pre-Depends}\n"],
        capture_output=True, check=True).stdout.decode()
    rows = [line.split("\t") for line in listing.splitlines() if line.startswith("ii")]

    def names(field):
        # "a (>= 1) | b:any, c" -> a, b, c
        return {re.split(r"[\s:(]", alternative.strip())[0]
                for clause in field.split(",") for alternative in clause.split("|")
                if alternative.strip()}

    # A name stands for each architecture's package of that name, and for
    # every package that provides it.
    providers = {}
    for _, package, _, _, provides, _ in rows:
        for name in names(provides) | {package.split(":")[0]}:
            providers.setdefault(name, set()).add(package)
    return {package: (essential == "yes" or priority == "required",
                      set().union(*(providers.get(name, set()) for name in names(depends))))
            for _, package, essential, priority, _, depends in rows}


def closure(roots, packages):
    seen = set()
    todo = [package for package in packages if package.split(":")[0] in roots]
    while todo:
        package = todo.pop()
        if package not in seen:
            seen.add(package)
            todo.extend(packages[package][1] - seen)
    return seen


def test_only_programs():
    """The programs that only the test-only packages bring: every executable
    in a bin or sbin directory of a package that the test list needs and
    neither the build's list nor a minimal Debian system does."""
    base, test = ([name.split(":")[0] for name in names] for names in package_lists())
    packages = installed_packages()
    everywhere = [package for package, (always, _) in packages.items() if always]
    hidden = sorted(closure(test, packages) - closure(base + everywhere, packages))
    if not hidden:
        return set()
    listed = subprocess.run(["dpkg-query", "-L", *hidden], capture_output=True,
                            check=True).stdout.decode().splitlines()
    # The files these packages own, by their real paths: a link of theirs to
    # another package's file hides nothing of that package.
    owned = {os.path.realpath(path) for path in listed
             if os.path.isfile(path) and not os.path.islink(path)}
    programs = set()
    for path in listed:
        real = os.path.realpath(path)
        if (os.path.basename(os.path.dirname(path)) in ("bin", "sbin") and real in owned
                and os.access(real, os.X_OK)):
            programs.add(real)
    return programs


def write_program(path, body):
    """A shell program of that body at path, its directory made if need be."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def copy_source_tree(destination):
    """The source tree as a fresh clone has it: no build directories, no Git data."""
    def ignored(directory, names):
        if os.path.samefile(directory, install_support.SOURCE_DIR):
            return [name for name in names if name.startswith("build") or name == ".git"]
        return [name for name in names if name == "__pycache__"]
    shutil.copytree(install_support.SOURCE_DIR, destination, ignore=ignored, symlinks=True)


class Benchmark(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory(prefix="insnbench-fresh-")
        cls.tree = os.path.join(cls.directory.name, "insnbench")
        copy_source_tree(cls.tree)
        cls.hidden = test_only_programs()
        # An empty file that nobody may run, bound over each program: a
        # lookup passes it by as it passes a missing program.
        empty = os.path.join(cls.directory.name, "hidden")
        open(empty, "w").close()
        os.chmod(empty, 0o644)
        hidden_list = os.path.join(cls.directory.name, "hidden-programs")
        with open(hidden_list, "w") as f:
            f.writelines(path + "\n" for path in sorted(cls.hidden))
        # This machine has the build's packages; should the script find one
        # missing, it stops here instead of installing anything.
        refusal = os.path.join(cls.directory.name, "no-apt")
        write_program(os.path.join(refusal, "apt-get"),
                      'echo "apt-get $*: the test installs nothing" >&2; exit 1\n')
        environment = dict(os.environ, PATH=refusal + os.pathsep + os.environ["PATH"])
        namespace = ["unshare", "--mount", "--propagation", "private"]
        if os.geteuid() != 0:
            namespace[1:1] = ["--user", "--map-root-user"]
        # At the lowest priority: the build takes every processor, and the
        # timed tests that run beside it must get theirs when they ask.
        script = ('while IFS= read -r program; do mount --bind "$1" "$program" || exit 125; done < "$2"\n'
                  'exec nice -n 19 "$3/scripts/run-benchmark"')
        cls.run_result = subprocess.run(
            [*namespace, "sh", "-c", script, "sh", empty, hidden_list, cls.tree],
            stdin=subprocess.DEVNULL, capture_output=True, env=environment, timeout=1500)
        cls.output = cls.run_result.stdout.decode()

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def test_the_test_tools_were_hidden(self):
        # Each of these is a test tool that the test list installs: where the
        # machine has it, the run must not have seen it.
        for tool in ("i686-w64-mingw32-as", "x86_64-w64-mingw32-as", "qemu-i386", "wine",
                     "clang-format", "strace", "groff", "lintian"):
            with self.subTest(tool):
                path = shutil.which(tool)
                if path is not None:
                    self.assertIn(os.path.realpath(path), self.hidden)
        with open(os.path.join(self.tree, "build", "CMakeCache.txt")) as f:
            cache = f.read()
        variables = ("MINGW_AS", "QEMU_I386", "CLANG_FORMAT", "WINE")
        found = dict(re.findall(r"^(%s):FILEPATH=(.*)$" % "|".join(variables), cache, re.M))
        self.assertEqual(found, {variable: variable + "-NOTFOUND" for variable in variables})

    def test_the_benchmark_builds_and_prints_the_report_alone(self):
        self.assertEqual(self.run_result.returncode, 0, self.run_result.stderr.decode())
        self.assertRegex(self.output, r"\A" + support.FEATURE_LINE.pattern + r"XMM i128 Latency:\n")
        self.assertRegex(self.output, install_support.LAST_LINE)
        self.assertEqual(self.output.count("XMM i128 Latency:"), 1)
        for program in ("insnbench", "insnbench-cycles", "x86_64/insnbench-cycles"):
            self.assertTrue(os.access(os.path.join(self.tree, "build", program), os.X_OK), program)

    def test_a_missing_test_tool_fails_its_test_with_what_to_install(self):
        result = subprocess.run(["ctest", "--test-dir", os.path.join(self.tree, "build"), "-V", "-R",
                                 r"^(cycles\.unit\.MinGWAssemblers|cycles\.snippet\.qemu\.core2duo"
                                 r"|style\.Format|windows\.Toolchain)$"],
                                capture_output=True, timeout=300)
        output = result.stdout.decode()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("0% tests passed, 4 tests failed out of 4", output)
        for tool in ("MinGW-w64's assemblers are", "qemu-i386 is", "clang-format is",
                     "MinGW-w64 and Wine are"):
            self.assertIn(tool + " missing: scripts/install-prerequisites test installs", output)


# Stand-ins for the package tools: dpkg-query knows the packages named in
# INSTALLED; dpkg knows the i386 architecture; apt-get says what it was asked
# on standard output, as apt itself would.
STAND_INS = {
    "dpkg-query": 'for package; do :; done\n'
                  'case " $INSTALLED " in *" $package "*) printf "install ok installed" ;; esac\n',
    "dpkg": 'echo i386\n',
    "apt-get": 'echo "apt-get $*"\n',
}


class Prerequisites(unittest.TestCase):
    def run_script(self, installed, *arguments):
        with tempfile.TemporaryDirectory(prefix="insnbench-apt-") as stand_ins:
            for name, body in STAND_INS.items():
                write_program(os.path.join(stand_ins, name), body)
            environment = dict(os.environ, PATH=stand_ins + os.pathsep + os.environ["PATH"],
                               INSTALLED=" ".join(installed))
            return subprocess.run([PREREQUISITES, *arguments], env=environment,
                                  capture_output=True, timeout=60)

    def test_apt_writes_to_standard_error_only(self):
        base, test = package_lists()
        everything = base + test
        cases = [
            # (installed, arguments, what apt-get is asked to install, or None)
            (everything, [], None),
            (everything, ["test"], None),
            (base, [], None),
            ([], [], base),
            ([name for name in base if name != "g++-multilib"], ["test"],
             ["g++-multilib"] + test),
        ]
        for installed, arguments, asked in cases:
            with self.subTest(installed=installed, arguments=arguments):
                result = self.run_script(installed, *arguments)
                self.assertEqual(result.returncode, 0, result.stderr.decode())
                self.assertEqual(result.stdout, b"")
                if asked is None:
                    self.assertEqual(result.stderr, b"")
                    continue
                lines = result.stderr.decode().splitlines()
                self.assertEqual(lines[0], "apt-get update -q")
                self.assertEqual(lines[1].split()[:5], ["apt-get", "install", "-y", "-q",
                                                        "--no-install-recommends"])
                self.assertEqual(sorted(lines[1].split()[5:]), sorted(asked))


if __name__ == "__main__":
    group = {"benchmark": Benchmark, "prerequisites": Prerequisites}[sys.argv[1]]
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(group)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
