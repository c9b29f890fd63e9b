"""What the installation tests share beyond tests/support.py: the source
tree and its version, running a program as a user runs it, telling a 32-bit
program from a 64-bit one, and a static program from one that needs a
loader."""

import os
import re
import struct
import subprocess

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support import RUN_TIMEOUT  # noqa: E402  tests/, on the path of every script here

# The line that closes every report pass: the branch row and its two cells.
LAST_LINE = re.compile(r"\nCMP \+ Jnz\(nT\)\t-?\d+\.\d\d\t-?\d+\.\d\d\t\n\Z")


def project_version():
    """The version as project() in the top-level CMakeLists.txt states it."""
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt")) as f:
        match = re.search(r"project\(\s*insnbench\s+VERSION\s+([0-9.]+)", f.read())
    if match is None:
        raise RuntimeError("no project(insnbench VERSION ...) in CMakeLists.txt")
    return match.group(1)


def run_report(command, **options):
    """One report pass with no console input, as a user's plain run gives it."""
    return subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=RUN_TIMEOUT, **options)


def elf_width(path):
    """"i386" or "x86_64" for a little-endian x86 ELF file, as its header's
    class and machine say; None for anything else."""
    with open(path, "rb") as f:
        header = f.read(20)
    if len(header) < 20 or header[:4] != b"\x7fELF" or header[5] != 1:
        return None
    e_machine, = struct.unpack_from("<H", header, 18)
    return {(1, 3): "i386", (2, 62): "x86_64"}.get((header[4], e_machine))  # EM_386, EM_X86_64


# Per width: the ELF class, the machine, and where the program header table's
# offset lies and in what format, and where its entry size and count lie.
ELF_LAYOUTS = {"i386": (1, 3, 28, "<I", 42), "x86_64": (2, 62, 32, "<Q", 54)}  # EM_386, EM_X86_64


def elf_interpreter(path, width):
    """Whether the ELF executable of that width ("i386", "x86_64") names a
    program interpreter (a dynamic loader). Raises ValueError for a file that
    is no little-endian executable of that width."""
    elf_class, machine, phoff_at, phoff_format, phentsize_at = ELF_LAYOUTS[width]
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\x7fELF" or data[4] != elf_class or data[5] != 1:
        raise ValueError(path + " is not a little-endian %s ELF file" % width)
    e_type, e_machine = struct.unpack_from("<HH", data, 16)
    if e_type not in (2, 3) or e_machine != machine:  # ET_EXEC or ET_DYN
        raise ValueError(path + " is not an %s executable" % width)
    e_phoff, = struct.unpack_from(phoff_format, data, phoff_at)
    e_phentsize, e_phnum = struct.unpack_from("<HH", data, phentsize_at)
    PT_INTERP = 3
    return any(struct.unpack_from("<I", data, e_phoff + i * e_phentsize)[0] == PT_INTERP
               for i in range(e_phnum))
