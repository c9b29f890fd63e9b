"""How the tests that run insnbench-cycles natively and under Wine alike
start it: `runner(NAME, PROGRAM)`, NAME "native" or "wine", gives an object
whose run(arguments) and run_assembling(arguments) return a run's status,
output and errors with LF line ends, and whose path(path) names a file as the
program does. Natively a run that assembles uses the assembler the program
finds itself; under Wine, the Linux one behind a Windows stand-in (see
windows/wine.py)."""

import os
import subprocess
import sys


class Native:
    name = "native"

    def __init__(self, program, timeout):
        self.program = program
        # Only stops a hung run.
        self.timeout = timeout

    def run(self, arguments, environment=None):
        result = subprocess.run([self.program, *arguments], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=self.timeout, env=environment)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def run_assembling(self, arguments, environment=None):
        return self.run(arguments, environment)

    def path(self, path):
        return path


def runner(name, program, timeout):
    """TIMEOUT bounds a native run; under Wine, Wine's own bound holds."""
    if name == "native":
        return Native(program, timeout)
    if name != "wine":
        raise ValueError("no runner " + name + ": native or wine")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "windows"))
    import wine
    return wine.Runner(program)
