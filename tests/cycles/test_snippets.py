"""insnbench-cycles' snippet options as a process: every input it refuses is
refused with a message that names the problem, exit status 2, and nothing
measured (nothing on standard output: the provenance lines come first in any
run that measures).

Argument: the path of insnbench-cycles."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pinning  # noqa: E402

pinning.pin()

program = None

# Only stops a hung run.
RUN_TIMEOUT = 120

NO_ASSEMBLER = ("no assembler: '{}' was not found (No such file or directory). Install GNU as "
                "(binutils), name one with --assembler PATH, or give the machine code with --bytes HEX")


def run(*arguments, environment=None):
    result = subprocess.run([program, *arguments], stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=RUN_TIMEOUT, env=environment)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


class Refusals(unittest.TestCase):
    def assertRefused(self, arguments, messages, environment=None):
        code, output, errors = run(*arguments, environment=environment)
        expected = "".join("insnbench-cycles: " + message + "\n" for message in messages)
        self.assertEqual((code, output, errors), (2, "", expected), arguments)

    def test_each_bad_input(self):
        cases = [
            # The assembler's own message, at the snippet's own line.
            (["--code", "nop", "--code", "nop\nfoo eax"],
             ["--code 2, line 2: Error: no such instruction: `foo eax'"]),
            (["--code", "add eax, eax; mov eax"],
             ["--code 1, line 1: Error: number of operands mismatch for `mov'"]),
            (["--code", " ; # nothing"], ["--code 1: the snippet is empty: it holds no instruction"]),
            (["--bytes", "  "], ["--bytes 1: the snippet is empty: no bytes given"]),
            (["--code", "call printf"],
             ["--code 1: needs a relocation against 'printf', a symbol outside the snippet: the code "
              "must not refer to anything but itself"]),
            # Two million bytes cannot fit in the 1 MiB code buffer.
            (["--code", ".fill 2000000, 1, 0x90"],
             ["--code 1: too big: 2000000 bytes do not fit in the code buffer with enough copies "
              "and the loop around them"]),
            (["--bytes", "01 C"],
             ["--bytes 1: '01 C' is not hexadecimal bytes: the digit at character 4 has no second "
              "digit to make a byte (two digits a byte)"]),
            (["--bytes", "90", "--init-bytes", "0x90", "--bytes", "90"],
             ["--init-bytes 1: '0x90' is not hexadecimal bytes: write pairs of digits without 0x"]),
            (["--init", "xor eax, eax"],
             ["--init 1: no --code or --bytes follows it, so it applies to nothing"]),
            (["--code", "nop", "--code"], ["--code needs an argument"]),
        ]
        for arguments, messages in cases:
            self.assertRefused(arguments, messages)

    def test_every_refusal_at_once(self):
        # All of them are told, the inits' first.
        self.assertRefused(
            ["--code", "nop", "--bytes", "zz", "--init", "bogus", "--code", "nop", "--code",
             "mov eax, offset 1f; 1: nop"],
            ["--init 1, line 1: Error: no such instruction: `bogus'",
             "--bytes 1: 'zz' is not hexadecimal bytes: 'z' at character 1 is not a hexadecimal digit",
             "--code 3: needs a relocation: it uses its own address (an absolute reference to a label), "
             "and the code runs wherever it is copied"])

    def test_no_assembler(self):
        # Named by --assembler, or none on PATH: said once for all the --code
        # snippets, and --bytes is still checked.
        self.assertRefused(["--assembler", "/nonexistent/as", "--code", "nop", "--code", "nop"],
                           [NO_ASSEMBLER.format("/nonexistent/as")])
        with tempfile.TemporaryDirectory() as empty:
            environment = dict(os.environ, PATH=empty)
            self.assertRefused(["--code", "nop", "--bytes", "9"],
                               [NO_ASSEMBLER.format("as"),
                                "--bytes 1: '9' is not hexadecimal bytes: the digit at character 1 has no "
                                "second digit to make a byte (two digits a byte)"],
                               environment=environment)

    def test_usage_names_the_options(self):
        code, output, errors = run("--help")
        self.assertEqual((code, errors), (0, ""))
        for option in ("--code ASM", "--bytes HEX", "--init ASM", "--init-bytes HEX", "--assembler PATH",
                       "--tsv"):
            self.assertIn(option, output)


if __name__ == "__main__":
    program = sys.argv[1]
    unittest.main(argv=sys.argv[:1])
