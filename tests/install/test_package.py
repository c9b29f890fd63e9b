"""The Debian packages: cpack -G DEB makes insnbench_VERSION_i386.deb and
insnbench_VERSION_amd64.deb, each with both programs, their manual pages and
README.md, the copyright, changelog and lintian's overrides, which dpkg -i
installs and dpkg -r removes again, every file of it, and in which lintian
finds no error and no warning. The amd64 package holds the same 32-bit
insnbench and the 64-bit insnbench-cycles.

As root the package goes into the real system, and the test cleans up after
itself even when it fails; it refuses to start where the package is installed
already or where any of its files exists, so that nothing of the machine's own
is overwritten or removed. Run by another user, it installs into a dpkg root
of its own in a temporary directory.

Arguments: the cpack program and the build directory."""

import fcntl
import gzip
import io
import os
import subprocess
import sys
import tarfile
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import install_support  # noqa: E402
import support  # noqa: E402

cpack = None
build_dir = None
programs = ["insnbench", "insnbench-cycles"]

PACKAGE = "insnbench"
# Per package, by its architecture: the width of each program in it.
# insnbench exists only as a 32-bit program; on amd64 the companion is the
# 64-bit build's, which needs no IA-32 emulation.
PACKAGES = {
    "i386": {"insnbench": "i386", "insnbench-cycles": "i386"},
    "amd64": {"insnbench": "i386", "insnbench-cycles": "x86_64"},
}
# Every frontend of dpkg (apt, a second run of this test) takes this lock
# before it runs dpkg; dpkg then runs with DPKG_FRONTEND_LOCKED set.
FRONTEND_LOCK = "var/lib/dpkg/lock-frontend"
LOCK_WAIT_SECONDS = 600


DOCUMENTS = "/usr/share/doc/insnbench/"
# The tags the package's overrides name: the static programs, on purpose.
OVERRIDDEN = {"statically-linked-binary [usr/bin/insnbench]",
              "statically-linked-binary [usr/bin/insnbench-cycles]"}


def expected_files():
    files = {DOCUMENTS + name for name in ("README.md", "copyright", "changelog.gz")}
    files.add("/usr/share/lintian/overrides/insnbench")
    for program in programs:
        files |= {"/usr/bin/" + program, "/usr/share/man/man1/" + program + ".1.gz"}
    return files


class Dpkg:
    """dpkg on the real system (root "/") or on a private root."""

    def __init__(self, root):
        self.root = root
        self.options = [] if root == "/" else ["--root=" + root, "--force-not-root",
                                               "--force-script-chrootless"]
        self.environment = dict(os.environ, DPKG_FRONTEND_LOCKED="1")

    def path(self, name):
        return os.path.join(self.root, name.lstrip("/"))

    def run(self, *arguments, check=True):
        return subprocess.run(["dpkg", *self.options, *arguments], env=self.environment,
                              capture_output=True, check=check, timeout=support.RUN_TIMEOUT)

    def state(self):
        """The package's state: "installed", "not-installed", "config-files"..."""
        options = [] if self.root == "/" else ["--admindir=" + self.path("var/lib/dpkg")]
        result = subprocess.run(["dpkg-query", *options, "-W", "-f=${Status}", PACKAGE],
                                capture_output=True, timeout=60)
        status = result.stdout.decode().split()
        return status[-1] if result.returncode == 0 and status else "not-installed"


def private_root(directory):
    """A dpkg root in `directory` that knows the i386 architecture."""
    admin = os.path.join(directory, "var", "lib", "dpkg")
    for sub in ["info", "updates", "triggers"]:
        os.makedirs(os.path.join(admin, sub))
    for name in ["status", "available"]:
        open(os.path.join(admin, name), "w").close()
    dpkg = Dpkg(directory)
    if subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                      check=True).stdout.decode().strip() != "i386":
        dpkg.run("--add-architecture", "i386")
    return dpkg


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        support.required_tool("dpkg", "dpkg")
        cls.directory = tempfile.TemporaryDirectory(prefix="insnbench-package-")
        subprocess.run([cpack, "-G", "DEB", "--config", os.path.join(build_dir, "CPackConfig.cmake"),
                        "-B", cls.directory.name], stdout=subprocess.DEVNULL, check=True,
                       timeout=support.RUN_TIMEOUT)
        cls.debs = {architecture: os.path.join(cls.directory.name, "%s_%s_%s.deb"
                                               % (PACKAGE, install_support.project_version(), architecture))
                    for architecture in PACKAGES}

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def test_fields_and_files(self):
        # One package per architecture, and no other.
        self.assertEqual(sorted(name for name in os.listdir(self.directory.name)
                                if name.endswith(".deb")),
                         sorted(os.path.basename(deb) for deb in self.debs.values()))
        for architecture, deb in self.debs.items():
            with self.subTest(architecture):
                fields = subprocess.run(["dpkg-deb", "-f", deb, "Package", "Architecture",
                                         "Version", "Depends"], capture_output=True,
                                        check=True).stdout.decode()
                # Static programs: no Depends field at all.
                self.assertEqual(fields, "Package: %s\nArchitecture: %s\nVersion: %s\n"
                                 % (PACKAGE, architecture, install_support.project_version()))
                listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb],
                                         capture_output=True, check=True).stdout
                names = subprocess.run(["tar", "-t"], input=listing, capture_output=True,
                                       check=True).stdout.decode().split()
                files = {name[1:] for name in names if not name.endswith("/")}
                self.assertEqual(files, expected_files())
                # The changelog's latest entry is this version's; lintian is
                # told to pass over nothing but what the package is by choice.
                with tarfile.open(fileobj=io.BytesIO(listing)) as tree:
                    changelog = tree.extractfile("." + DOCUMENTS + "changelog.gz").read()
                    overrides = tree.extractfile("./usr/share/lintian/overrides/insnbench").read()
                self.assertTrue(gzip.decompress(changelog).decode().startswith(
                    "%s (%s) " % (PACKAGE, install_support.project_version())))
                self.assertEqual({line for line in overrides.decode().splitlines()
                                  if line and not line.startswith("#")},
                                 {PACKAGE + ": " + override for override in OVERRIDDEN})

    def test_lintian_finds_no_error_and_no_warning(self):
        lintian = support.required_tool("lintian", "lintian")
        for architecture, deb in self.debs.items():
            with self.subTest(architecture):
                # Info and pedantic tags are shown, so that a failure lists
                # them too, but they do not fail the test.
                result = subprocess.run([lintian, "--fail-on", "error,warning", "--display-info",
                                         "--pedantic", deb], capture_output=True, timeout=600)
                output = result.stdout.decode()
                self.assertEqual(result.returncode, 0, output)
                self.assertEqual([line for line in output.splitlines() if line[:2] in ("E:", "W:")],
                                 [])

    def test_install_and_remove(self):
        for architecture in PACKAGES:
            with self.subTest(architecture):
                if os.geteuid() == 0:
                    self.install_and_remove(Dpkg("/"), architecture)
                else:
                    with tempfile.TemporaryDirectory(prefix="insnbench-dpkg-root-") as root:
                        self.install_and_remove(private_root(root), architecture)

    def install_and_remove(self, dpkg, architecture):
        with open(dpkg.path(FRONTEND_LOCK), "a") as lock:
            self.take(lock)
            # Nothing of the machine's own may be overwritten, then removed.
            self.assertEqual(dpkg.state(), "not-installed",
                             "insnbench is installed on this system already")
            present = [f for f in sorted(expected_files()) if os.path.lexists(dpkg.path(f))]
            self.assertEqual(present, [], "files of the package exist already")
            try:
                dpkg.run("-i", self.debs[architecture])
                self.assertEqual(dpkg.state(), "installed")
                for name in expected_files():
                    self.assertTrue(os.path.isfile(dpkg.path(name)), name)
                self.check_installed_programs(dpkg, PACKAGES[architecture])
                dpkg.run("-r", PACKAGE)
                self.assertEqual(dpkg.state(), "not-installed")
                left = [f for f in sorted(expected_files()) if os.path.lexists(dpkg.path(f))]
                self.assertEqual(left, [])
                self.assertFalse(os.path.exists(dpkg.path("/usr/share/doc/insnbench")))
            finally:
                if dpkg.state() != "not-installed":
                    dpkg.run("--purge", PACKAGE, check=False)

    def check_installed_programs(self, dpkg, widths):
        # The files as dpkg unpacked them, in a private root too: static
        # programs of the package's widths, and the companion runs.
        for program, width in widths.items():
            path = dpkg.path("/usr/bin/" + program)
            self.assertEqual(install_support.elf_width(path), width, program)
            self.assertFalse(install_support.elf_interpreter(path, width), program + " is not static")
        result = subprocess.run([dpkg.path("/usr/bin/insnbench-cycles"), "--help"],
                                capture_output=True, timeout=60)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(result.stdout.startswith(b"Usage: insnbench-cycles "), result.stdout)
        if dpkg.root != "/":
            return  # only the real system's paths are what a user runs
        with tempfile.TemporaryDirectory(prefix="insnbench-run-") as elsewhere:
            result = install_support.run_report(["/usr/bin/insnbench"], cwd=elsewhere)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertRegex(result.stdout.decode(), r"\A" + support.FEATURE_LINE.pattern)
        self.assertRegex(result.stdout.decode(), install_support.LAST_LINE)
        for program in programs:
            found = subprocess.run(["man", "-w", program], capture_output=True, timeout=60)
            self.assertEqual(found.stdout.decode().strip(), "/usr/share/man/man1/%s.1.gz" % program)

    def take(self, lock):
        # The same kind of lock as dpkg's own (fcntl), held until the end.
        deadline = time.monotonic() + LOCK_WAIT_SECONDS
        while True:
            try:
                fcntl.lockf(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return
            except OSError:
                self.assertLess(time.monotonic(), deadline, "dpkg's lock stayed taken")
                time.sleep(1)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: %s CPACK BUILD-DIR [unittest options]" % sys.argv[0])
    cpack, build_dir = sys.argv[1], os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)
