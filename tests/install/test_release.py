"""scripts/make-release into a fresh directory: the archives and the Debian
packages it names, what each holds, and the Linux programs, 32-bit and 64-bit,
as they come out of their archives and packages.

Argument: 1 or 0 for whether the build has insnbench-cycles."""

import os
import re
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import install_support  # noqa: E402
import support  # noqa: E402

programs = ["insnbench", "insnbench-cycles"]
# Per Debian package, by its architecture: the width of each program in it,
# and so the archive whose program it is.
PACKAGES = {
    "amd64": {"insnbench": "i386", "insnbench-cycles": "x86_64"},
    "i386": {"insnbench": "i386", "insnbench-cycles": "i386"},
}
WINDOWS_TOOLCHAIN = os.path.join(install_support.SOURCE_DIR, "cmake", "toolchain-mingw-i686.cmake")


class ReleaseArchives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory(prefix="insnbench-release-")
        cls.output = cls.directory.name
        # At the lowest priority: its compilers take every processor, and the
        # timed tests that run beside it must get theirs when they ask.
        cls.release = subprocess.run(["nice", "-n", "19",
                                      os.path.join(install_support.SOURCE_DIR, "scripts", "make-release"),
                                      cls.output], capture_output=True, timeout=1200)
        version = install_support.project_version()
        cls.linux_top = "insnbench-%s-linux-i386" % version
        cls.linux64_top = "insnbench-%s-linux-x86_64" % version
        cls.windows_top = "insnbench-%s-windows-i686" % version
        cls.windows64_top = "insnbench-%s-windows-x86_64" % version
        cls.tops = {"i386": cls.linux_top, "x86_64": cls.linux64_top}
        cls.debs = {architecture: "insnbench_%s_%s.deb" % (version, architecture)
                    for architecture in PACKAGES}
        cls.has_windows_build = os.path.exists(WINDOWS_TOOLCHAIN)

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def test_the_script_names_every_archive_it_built(self):
        self.assertEqual(self.release.returncode, 0, self.release.stderr.decode())
        archives = [self.linux_top + ".tar.gz", self.debs["amd64"], self.debs["i386"],
                    self.linux64_top + ".tar.gz"]
        if self.has_windows_build:
            archives.append(self.windows_top + ".zip")
        archives.append(self.windows64_top + ".zip")
        self.assertEqual(self.release.stdout.decode().splitlines(),
                         [os.path.join(self.output, name) for name in archives])
        self.assertEqual(sorted(name for name in os.listdir(self.output)
                                if name.startswith("insnbench")), sorted(archives))

    def test_linux_archive_unpacks_to_a_tree_whose_program_runs_here(self):
        expected = {"share/doc/insnbench/README.md"}
        for program in programs:
            expected |= {"bin/" + program, "share/man/man1/" + program + ".1.gz"}
        with tarfile.open(os.path.join(self.output, self.linux_top + ".tar.gz")) as archive:
            members = archive.getmembers()
            for member in members:
                self.assertTrue(member.name == self.linux_top
                                or member.name.startswith(self.linux_top + "/"), member.name)
            files = {os.path.relpath(m.name, self.linux_top) for m in members if m.isfile()}
            self.assertEqual(files, expected)
            self.assertTrue(all(m.isfile() or m.isdir() for m in members))
            archive.extractall(os.path.join(self.output, "unpacked"))
        top = os.path.join(self.output, "unpacked", self.linux_top)

        for program in programs:
            path = os.path.join(top, "bin", program)
            self.assertTrue(os.stat(path).st_mode & stat.S_IXOTH, program + " is not executable")
            # One file that runs on any x86 Linux: no dynamic loader named.
            self.assertFalse(install_support.elf_interpreter(path, "i386"), program + " is not static")

        with tempfile.TemporaryDirectory(prefix="insnbench-run-") as elsewhere:
            result = install_support.run_report([os.path.join(top, "bin", "insnbench")], cwd=elsewhere)
        output = result.stdout.decode()
        self.assertEqual(result.returncode, 0)
        self.assertRegex(output, r"\A" + support.FEATURE_LINE.pattern)
        self.assertRegex(output, install_support.LAST_LINE)

    def test_linux_x86_64_archive_holds_the_64_bit_companion_which_runs_here(self):
        top = self.linux64_top
        with tarfile.open(os.path.join(self.output, top + ".tar.gz")) as archive:
            members = archive.getmembers()
            files = {os.path.relpath(m.name, top) for m in members if m.isfile()}
            self.assertEqual(files, {"bin/insnbench-cycles", "share/man/man1/insnbench-cycles.1.gz",
                                     "share/doc/insnbench/README.md"})
            self.assertTrue(all(m.name == top or m.name.startswith(top + "/") for m in members))
            archive.extractall(os.path.join(self.output, "unpacked"))
        path = os.path.join(self.output, "unpacked", top, "bin", "insnbench-cycles")
        self.assertEqual(install_support.elf_width(path), "x86_64")
        self.assertFalse(install_support.elf_interpreter(path, "x86_64"), "insnbench-cycles is not static")
        with tempfile.TemporaryDirectory(prefix="insnbench-run-") as elsewhere:
            result = install_support.run_report([path, "--tsv"], cwd=elsewhere)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        output = result.stdout.decode()
        self.assertIn("# " + "SSE= ", output)
        self.assertEqual(len([line for line in output.splitlines()
                              if line and not line.startswith("#")]), 1 + 84)

    def test_debian_packages_hold_the_archived_programs_of_their_widths(self):
        support.required_tool("dpkg-deb", "dpkg")
        for architecture, widths in PACKAGES.items():
            with self.subTest(architecture):
                root = os.path.join(self.output, "unpacked", "deb-" + architecture)
                os.makedirs(root)
                subprocess.run(["dpkg-deb", "-x", os.path.join(self.output,
                                                               self.debs[architecture]), root],
                               check=True, timeout=60)
                for program, width in widths.items():
                    path = os.path.join(root, "usr", "bin", program)
                    self.assertEqual(install_support.elf_width(path), width, program)
                    # The very file of the archive of that width, stripped the same.
                    with tarfile.open(os.path.join(self.output,
                                                   self.tops[width] + ".tar.gz")) as archive, \
                            open(path, "rb") as packed:
                        archived = archive.extractfile(self.tops[width] + "/bin/" + program)
                        self.assertTrue(archived.read() == packed.read(),
                                        program + " is not the " + width + " archive's")
                result = subprocess.run([os.path.join(root, "usr", "bin", "insnbench-cycles"),
                                         "--help"], capture_output=True, timeout=60)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.startswith(b"Usage: insnbench-cycles "))

    def check_windows_archive(self, top, build, prefix, file_format, required):
        objdump = support.required_tool(prefix + "-objdump", "binutils-mingw-w64")
        # Not every program has a Windows build: the archive holds those that do.
        targets = subprocess.run(["cmake", "--build", os.path.join(self.output, build),
                                  "--target", "help"], capture_output=True, check=True,
                                 timeout=60).stdout.decode()
        windows_programs = [p for p in programs if re.search(r"\b%s\b(?!-)" % p, targets)]
        self.assertIn(required, windows_programs)
        expected = {"README.md"} | {program + ".exe" for program in windows_programs}
        with zipfile.ZipFile(os.path.join(self.output, top + ".zip")) as archive:
            names = [name for name in archive.namelist() if not name.endswith("/")]
            self.assertEqual({os.path.relpath(n, top) for n in names}, expected)
            self.assertTrue(all(n.startswith(top + "/") for n in names), names)
            archive.extractall(os.path.join(self.output, "unpacked"))
        for program in windows_programs:
            path = os.path.join(self.output, "unpacked", top, program + ".exe")
            headers = subprocess.run([objdump, "-p", path], capture_output=True, check=True,
                                     timeout=60).stdout.decode()
            self.assertRegex(headers, r"file format " + file_format)
            # Static: nothing of the MinGW runtime (lib*.dll) to ship beside it.
            dlls = re.findall(r"DLL Name: (\S+)", headers)
            self.assertIn("KERNEL32.dll", dlls)
            self.assertEqual([dll for dll in dlls if dll.lower().startswith("lib")], [])
        return headers

    def test_windows_archive_holds_the_static_executables_and_readme(self):
        if not self.has_windows_build:
            # This tree has no Windows build, so there is nothing to pack.
            return
        support.required_tool("i686-w64-mingw32-g++", "g++-mingw-w64-i686")
        self.check_windows_archive(self.windows_top, "windows", "i686-w64-mingw32", "pei-i386",
                                   "insnbench")

    def test_windows_x86_64_archive_holds_the_64_bit_companion_at_a_fixed_low_base(self):
        support.required_tool("x86_64-w64-mingw32-g++", "g++-mingw-w64-x86-64")
        headers = self.check_windows_archive(self.windows64_top, "windows64", "x86_64-w64-mingw32",
                                             "pei-x86-64", "insnbench-cycles")
        # The kernels' absolute 32-bit displacements need the image where the
        # linker put it, below 2 GiB: no dynamic base (DllCharacteristics bit 0x40).
        self.assertRegex(headers, r"ImageBase\s+0*400000\b")
        characteristics = int(re.search(r"DllCharacteristics\s+([0-9a-fA-F]+)", headers).group(1), 16)
        self.assertEqual(characteristics & 0x40, 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
