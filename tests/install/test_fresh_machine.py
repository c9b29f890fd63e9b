"""The first command on a machine that has only the build's prerequisites, and
what scripts/install-prerequisites writes where.

    test_fresh_machine.py benchmark       scripts/run-benchmark in a copy of
        the source tree, in a private mount namespace where every program and
        header directory of the test-only packages is hidden: it configures,
        builds and prints the report alone on standard output; then the test
        command's configure and build with them in sight find them in both
        builds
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


def test_only_packages():
    """The installed packages that the test list needs and neither the build's
    list nor a minimal Debian system does."""
    base, test = ([name.split(":")[0] for name in names] for names in package_lists())
    packages = installed_packages()
    everywhere = [package for package, (always, _) in packages.items() if always]
    return sorted(closure(test, packages) - closure(base + everywhere, packages))


def test_only_programs(hidden):
    """The programs that only the test-only packages bring: every executable
    in a bin or sbin directory of one of them."""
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


def test_only_header_directories(hidden):
    """The directories of /usr/include that only the test-only packages own
    (Capstone's): a library's lookup by its header then fails as on a
    machine without it."""
    if not hidden:
        return set()
    listed = subprocess.run(["dpkg-query", "-L", *hidden], capture_output=True,
                            check=True).stdout.decode().splitlines()
    names = {package.split(":")[0] for package in hidden}
    directories = set()
    for path in listed:
        if os.path.dirname(path) == "/usr/include" and os.path.isdir(path):
            owners = subprocess.run(["dpkg-query", "-S", path], capture_output=True,
                                    check=True).stdout.decode().rsplit(":", 1)[0]
            if all(owner.strip().split(":")[0] in names for owner in owners.split(",")):
                directories.add(path)
    return directories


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
        packages = test_only_packages()
        cls.hidden = test_only_programs(packages)
        cls.hidden_headers = test_only_header_directories(packages)
        # An empty file that nobody may run, bound over each program: a
        # lookup passes it by as it passes a missing program. An empty
        # directory, bound over each header directory, hides its headers.
        empty = os.path.join(cls.directory.name, "hidden")
        open(empty, "w").close()
        os.chmod(empty, 0o644)
        empty_directory = os.path.join(cls.directory.name, "hidden-headers")
        os.mkdir(empty_directory)
        hidden_list = os.path.join(cls.directory.name, "hidden-programs")
        with open(hidden_list, "w") as f:
            f.writelines("%s %s\n" % (empty, path) for path in sorted(cls.hidden))
            f.writelines("%s %s\n" % (empty_directory, path) for path in sorted(cls.hidden_headers))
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
        script = ('while read -r empty path; do mount --bind "$empty" "$path" || exit 125; done < "$1"\n'
                  'exec nice -n 19 "$2/scripts/run-benchmark"')
        cls.run_result = subprocess.run(
            [*namespace, "sh", "-c", script, "sh", hidden_list, cls.tree],
            stdin=subprocess.DEVNULL, capture_output=True, env=environment, timeout=1500)
        cls.output = cls.run_result.stdout.decode()
        build = os.path.join(cls.tree, "build")
        cls.first_cache = read_cache(build)
        cls.first_cache_x86_64 = read_cache(os.path.join(build, "x86_64"))
        cls.missing_tool_result = subprocess.run(
            ["ctest", "--test-dir", build, "-V", "-R",
             r"^(cycles\.unit\.MinGWAssemblers|cycles\.snippet\.qemu\.core2duo"
             r"|style\.Format|windows\.Toolchain)$"],
            capture_output=True, timeout=300)
        # Then the test command's configure and build, as a person runs it
        # next, with the test tools in sight: both builds must find them now.
        cls.test_configure = subprocess.run(
            ["sh", "-c", "cmake --preset release && "
                         "cmake --build --preset release -j \"$(nproc)\" --target insnbench_x86_64",
             "sh"], cwd=cls.tree, stdin=subprocess.DEVNULL, capture_output=True,
            preexec_fn=lambda: os.nice(19), timeout=1500)
        cls.second_caches = {width: read_cache(os.path.join(build, *directory))
                             for width, directory in (("i386", ()), ("x86_64", ("x86_64",)))}

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def test_the_test_tools_were_hidden(self):
        # Each of these is a test tool that the test list installs: where the
        # machine has it, the run must not have seen it.
        for tool in ("i686-w64-mingw32-as", "x86_64-w64-mingw32-as", "qemu-i386", "wine",
                     "clang-format", "strace", "groff", "lintian", "chromium", "chromedriver"):
            with self.subTest(tool):
                path = shutil.which(tool)
                if path is not None:
                    self.assertIn(os.path.realpath(path), self.hidden)
        variables = ("MINGW_AS", "QEMU_I386", "CLANG_FORMAT", "WINE", "CHROMIUM")
        found = cached_paths(self.first_cache, variables)
        self.assertEqual(found, {variable: variable + "-NOTFOUND" for variable in variables})
        variables = ("MINGW_AS", "QEMU_X86_64", "CAPSTONE_INCLUDE_DIR")
        found = cached_paths(self.first_cache_x86_64, variables)
        self.assertEqual(found, {variable: variable + "-NOTFOUND" for variable in variables})

    def test_the_benchmark_builds_and_prints_the_report_alone(self):
        self.assertEqual(self.run_result.returncode, 0, self.run_result.stderr.decode())
        self.assertRegex(self.output, r"\A" + support.FEATURE_LINE.pattern + r"XMM i128 Latency:\n")
        self.assertRegex(self.output, install_support.LAST_LINE)
        self.assertEqual(self.output.count("XMM i128 Latency:"), 1)
        for program in ("insnbench", "insnbench-cycles", "x86_64/insnbench-cycles"):
            self.assertTrue(os.access(os.path.join(self.tree, "build", program), os.X_OK), program)

    def test_a_missing_test_tool_fails_its_test_with_what_to_install(self):
        result = self.missing_tool_result
        output = result.stdout.decode()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("0% tests passed, 4 tests failed out of 4", output)
        for tool in ("MinGW-w64's assemblers are", "qemu-i386 is", "clang-format is",
                     "MinGW-w64 and Wine are"):
            self.assertIn(tool + " missing: scripts/install-prerequisites test installs", output)

    def test_the_test_configure_finds_the_tools_installed_since_in_both_builds(self):
        # A lookup that failed while the tools were hidden is made again: no
        # NOTFOUND of the first command outlives the tool's installation.
        self.assertEqual(self.test_configure.returncode, 0, self.test_configure.stderr.decode())
        wanted = {
            "i386": ("MINGW_AS", "QEMU_I386", "CLANG_FORMAT", "WINE", "CHROMIUM"),
            "x86_64": ("MINGW_AS", "MINGW64_AS", "QEMU_X86_64", "CAPSTONE_INCLUDE_DIR",
                       "CAPSTONE_STATIC_LIBRARY"),
        }
        for width, variables in wanted.items():
            found = cached_paths(self.second_caches[width], variables)
            for variable in variables:
                with self.subTest(width=width, variable=variable):
                    self.assertIn(variable, found)
                    self.assertTrue(os.path.exists(found[variable]), found[variable])


def read_cache(build):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        return f.read()


def cached_paths(cache, variables):
    """The cached value of each of those path variables that the cache holds."""
    return dict(re.findall(r"^(%s):(?:FILE)?PATH=(.*)$" % "|".join(variables), cache, re.M))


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
