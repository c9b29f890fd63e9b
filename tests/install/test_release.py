"""scripts/make-release into a fresh directory: the archives and the Debian
package it names, what each archive holds, and the Linux program as it comes
out of its archive.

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

import support

programs = ["insnbench", "insnbench-cycles"]
WINDOWS_TOOLCHAIN = os.path.join(support.SOURCE_DIR, "cmake", "toolchain-mingw-i686.cmake")


class ReleaseArchives(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory(prefix="insnbench-release-")
        cls.output = cls.directory.name
        cls.release = subprocess.run([os.path.join(support.SOURCE_DIR, "scripts", "make-release"),
                                      cls.output], capture_output=True, timeout=1200)
        version = support.project_version()
        cls.linux_top = "insnbench-%s-linux-i386" % version
        cls.windows_top = "insnbench-%s-windows-i686" % version
        cls.has_windows_build = os.path.exists(WINDOWS_TOOLCHAIN)

    @classmethod
    def tearDownClass(cls):
        cls.directory.cleanup()

    def test_the_script_names_every_archive_it_built(self):
        self.assertEqual(self.release.returncode, 0, self.release.stderr.decode())
        archives = [self.linux_top + ".tar.gz",
                    "insnbench_%s_i386.deb" % support.project_version()]
        if self.has_windows_build:
            archives.append(self.windows_top + ".zip")
        self.assertEqual(self.release.stdout.decode().splitlines(),
                         [os.path.join(self.output, name) for name in archives])
        self.assertEqual(sorted(name for name in os.listdir(self.output)
                                if name.startswith("insnbench")), sorted(archives))

    def test_linux_archive_unpacks_to_a_tree_whose_program_runs_here(self):
        expected = {"share/doc/insnbench/README.md"}
        for program in programs:
            expected |= {"bin/" + program, "share/man/man1/" + program + ".1"}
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
            self.assertFalse(support.elf_i386_interpreter(path), program + " is not static")

        with tempfile.TemporaryDirectory(prefix="insnbench-run-") as elsewhere:
            result = support.run_report([os.path.join(top, "bin", "insnbench")], cwd=elsewhere)
        output = result.stdout.decode()
        self.assertEqual(result.returncode, 0)
        self.assertRegex(output, r"\A" + support.FEATURE_LINE.pattern)
        self.assertRegex(output, support.LAST_LINE)

    def test_windows_archive_holds_the_static_executables_and_readme(self):
        if not self.has_windows_build:
            # This tree has no Windows build, so there is nothing to pack.
            return
        objdump = support.required_tool("i686-w64-mingw32-objdump", "binutils-mingw-w64-i686")
        support.required_tool("i686-w64-mingw32-g++", "g++-mingw-w64-i686")
        # Not every program has a Windows build: the archive holds those that do.
        targets = subprocess.run(["cmake", "--build", os.path.join(self.output, "windows"),
                                  "--target", "help"], capture_output=True, check=True,
                                 timeout=60).stdout.decode()
        windows_programs = [p for p in programs if re.search(r"\b%s\b(?!-)" % p, targets)]
        self.assertIn("insnbench", windows_programs)
        expected = {"README.md"} | {program + ".exe" for program in windows_programs}
        with zipfile.ZipFile(os.path.join(self.output, self.windows_top + ".zip")) as archive:
            names = [name for name in archive.namelist() if not name.endswith("/")]
            self.assertEqual({os.path.relpath(n, self.windows_top) for n in names}, expected)
            self.assertTrue(all(n.startswith(self.windows_top + "/") for n in names), names)
            archive.extractall(os.path.join(self.output, "unpacked"))
        for program in windows_programs:
            path = os.path.join(self.output, "unpacked", self.windows_top, program + ".exe")
            headers = subprocess.run([objdump, "-p", path], capture_output=True, check=True,
                                     timeout=60).stdout.decode()
            self.assertRegex(headers, r"file format pei-i386")
            # Static: nothing of the MinGW runtime (lib*.dll) to ship beside it.
            dlls = re.findall(r"DLL Name: (\S+)", headers)
            self.assertIn("KERNEL32.dll", dlls)
            self.assertEqual([dll for dll in dlls if dll.lower().startswith("lib")], [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
