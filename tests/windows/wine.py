"""Windows programs run under Wine, for test_wine.py and for the tests that
run insnbench-cycles natively and under Wine alike.

WINE and Wine's own settings (WINEPREFIX, WINEDEBUG, WINEDLLOVERRIDES) come
from the environment; CTest sets them. Windows programs write their text
through the C runtime in text mode, so every line ends in CR LF; a run's text
is given with LF line ends after checking that they are CR LF throughout."""

import glob
import os
import subprocess
import tempfile

WINE = os.environ.get("WINE", "wine")
WINESERVER = os.environ.get("WINESERVER", "wineserver")

# Only stops a hung run. Wine 8 accepts the time-critical priority without
# passing it on to Linux, so beside a Linux build that raises itself to nice
# -20 on the same processor, a pass mostly waits.
RUN_TIMEOUT = 900

# Wine reads the arguments in the locale's encoding: UTF-8, so that characters
# beyond ASCII arrive as themselves.
UTF8_LOCALE = "C.UTF-8"


def run_windows(arguments):
    # Into files, not pipes: the Wine processes that the first program of a
    # session starts beside it (wineserver, services) inherit its descriptors
    # and would hold a pipe open for seconds after the program has ended.
    with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
        code = subprocess.run([WINE] + arguments, stdin=subprocess.DEVNULL, stdout=output,
                              stderr=errors, timeout=RUN_TIMEOUT,
                              env=dict(os.environ, LC_ALL=UTF8_LOCALE)).returncode
        output.seek(0)
        errors.seek(0)
        return code, output.read().decode("ascii"), errors.read().decode(errors="replace")


def text_mode_lines(output):
    """The output with CR LF turned into LF, after checking that every line
    end is CR LF and no other CR occurs."""
    alone = output.replace("\r\n", "")
    if "\n" in alone:
        raise AssertionError("a line end without CR: %r" % output)
    if "\r" in alone:
        raise AssertionError("a CR without line end: %r" % output)
    return output.replace("\r\n", "\n")


def windows_path(path):
    """A path of this file system as Windows programs under Wine name it:
    through the Z: drive, which the prefix links to the root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine_temporary_entries():
    """What the prefix's temporary directories hold, each user's."""
    entries = set()
    for directory in glob.glob(os.path.join(os.environ["WINEPREFIX"], "drive_c", "users", "*", "Temp")):
        entries.update(os.path.join(directory, name) for name in os.listdir(directory))
    return entries


class Runner:
    """insnbench-cycles.exe (PROGRAM, in the insnbench/ directory of the
    Windows programs' build) under Wine: a run's status, output and errors,
    the line ends checked and made LF."""

    name = "wine"

    def __init__(self, program):
        self.program = os.path.abspath(program)
        # The Linux GNU as behind a Windows program (programs/unix_assembler.cpp),
        # started by the Windows layer as any assembler would be, that maps the
        # paths and waits for it: Wine starts a Linux program with no handle to
        # wait on.
        self.assembler = windows_path(os.path.join(os.path.dirname(os.path.dirname(self.program)),
                                                   "unix_assembler.exe"))

    def run(self, arguments, environment=None):
        # The programs' environment is this process's: Wine passes it on.
        assert environment is None, "under Wine a run takes this process's environment"
        code, output, errors = run_windows([self.program] + list(arguments))
        return code, text_mode_lines(output), text_mode_lines(errors)

    def run_assembling(self, arguments, environment=None, assembler=None):
        """A run with the stand-in assembler (or another program named as
        one); afterwards the prefix's temporary directories hold nothing
        they did not hold before (these runs' tests run alone)."""
        before = wine_temporary_entries()
        result = self.run(["--assembler", assembler or self.assembler] + list(arguments), environment)
        left = wine_temporary_entries() - before
        if left:
            raise AssertionError("left in the temporary directory: %s" % sorted(left))
        return result

    def path(self, path):
        """PATH as the program names it."""
        return windows_path(path)
