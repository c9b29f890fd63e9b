"""insnbench-cycles' snippet options as a process: every input it refuses is
refused with a message that names the problem, exit status 2, and nothing
measured (nothing on standard output: the provenance lines come first in any
run that measures); and, with "figures", a run of several snippets: its
layout with the figures masked, and the figures of the same code given as
assembler and as bytes. The 64-bit insnbench-cycles refuses the same input
the same way ("x86_64": the refusals and those of 64-bit code), and measures
64-bit code ("x86_64_figures").

    test_snippets.py native PROGRAM refusals|figures|x86_64|x86_64_figures
    test_snippets.py wine PROGRAM.exe refusals|figures|x86_64|x86_64_figures

Under Wine the refusals are those that hold there too, with the Linux GNU as
behind a Windows stand-in and no assembler at all; the figures are ADD and
IMUL around a fault, as bytes and as assembler (windows/wine.py)."""

import os
import re
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
import pinning  # noqa: E402
import runners  # noqa: E402
import support  # noqa: E402  the masking
from figures import ALL_UNSTABLE, middle  # noqa: E402

pinning.pin()

runner = None
wide = False

# Only stops a hung run.
RUN_TIMEOUT = 120

NO_ASSEMBLER = ("no assembler: '{}' was not found (No such file or directory). Install GNU as "
                "(binutils), name one with --assembler PATH, or give the machine code with --bytes HEX")


def run(*arguments, environment=None):
    return runner.run(arguments, environment)


class RefusalAssertions:
    def assertRefused(self, arguments, messages, environment=None):
        code, output, errors = runner.run_assembling(arguments, environment)
        expected = "".join("insnbench-cycles: " + message + "\n" for message in messages)
        self.assertEqual((code, output, errors), (2, "", expected), arguments)


class Refusals(unittest.TestCase, RefusalAssertions):

    def test_each_bad_input(self):
        # (arguments, messages, the runners that check them). Under Wine the
        # assembler is the Linux one behind the stand-in.
        native, both = ("native",), ("native", "wine")
        cases = [
            # The assembler's own message, at the snippet's own line.
            (["--code", "nop", "--code", "nop\nfoo eax"],
             ["--code 2, line 2: Error: no such instruction: `foo eax'"], both),
            (["--code", "add eax, eax; mov eax"],
             ["--code 1, line 1: Error: number of operands mismatch for `mov'"], native),
            (["--code", " ; # nothing"], ["--code 1: the snippet is empty: it holds no instruction"], native),
            (["--bytes", "  "], ["--bytes 1: the snippet is empty: no bytes given"], native),
            (["--code", "call printf"],
             ["--code 1: needs a relocation against 'printf', a symbol outside the snippet: the code "
              "must not refer to anything but itself"], native),
            # Two million bytes cannot fit in the 1 MiB code buffer.
            (["--code", ".fill 2000000, 1, 0x90"],
             ["--code 1: too big: 2000000 bytes do not fit in the code buffer with enough copies "
              "and the loop around them"], native),
            (["--bytes", "01 C"],
             ["--bytes 1: '01 C' is not hexadecimal bytes: the digit at character 4 has no second "
              "digit to make a byte (two digits a byte)"], both),
            (["--bytes", "90", "--init-bytes", "0x90", "--bytes", "90"],
             ["--init-bytes 1: '0x90' is not hexadecimal bytes: write pairs of digits without 0x"], native),
            (["--init", "xor eax, eax"],
             ["--init 1: no --code or --bytes follows it, so it applies to nothing"], native),
            (["--code", "nop", "--code"], ["--code needs an argument"], native),
        ]
        for arguments, messages, runs in cases:
            if runner.name in runs:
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
        if runner.name == "wine":
            # None on Wine's own path, or a Windows path that names none: the
            # system's reason in its own words.
            for arguments in (["--code", "nop"], ["--assembler", "C:\\nowhere\\as.exe", "--code", "nop"]):
                code, output, errors = run(*arguments)
                self.assertEqual((code, output), (2, ""), arguments)
                self.assertRegex(errors, r"^insnbench-cycles: no assembler: '[^']+' was not found \(.+\)\. "
                                         r"Install GNU as \(binutils\), name one with --assembler PATH, or give "
                                         r"the machine code with --bytes HEX\n$")
            return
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


class SixtyFourBitRefusals(unittest.TestCase, RefusalAssertions):
    """What only the 64-bit program refuses: a RIP-relative reference to a
    symbol outside the snippet, and an assembler that writes 32-bit code."""

    def test_refused(self):
        self.assertRefused(["--code", "add r8, r8", "--code", "mov rax, [rip + printf]"],
                               ["--code 2: needs a relocation against 'printf', a symbol outside the snippet: "
                                "the code must not refer to anything but itself"])
        with tempfile.TemporaryDirectory() as directory:
            # An assembler that ignores --64: the last of --64 and --32 rules.
            assembler = os.path.join(directory, "as32")
            with open(assembler, "w") as script:
                script.write('#!/bin/sh\nexec as "$@" --32\n')
            os.chmod(assembler, 0o755)
            self.assertRefused(["--assembler", assembler, "--code", "nop"],
                                   ["--code 1: the assembler wrote an ELF32 i386 object, 32-bit code: this 64-bit "
                                    "insnbench-cycles runs 64-bit code only (ELF64 x86-64 or pe-x86-64 COFF)"])


MEASURED = re.compile(r"\b(measured|unstable)$", re.M)


def masked_table(test, output):
    """The table of a run with its figures masked, after checking the
    provenance lines before it."""
    provenance, table = output.split("\n\n")
    labels = [line[:23].rstrip() for line in provenance.split("\n")]
    # Those that appear only where they apply left out.
    optional = ("Note:", "Core shared:", "Waited:", "Unstable:", "Cut rounds:", "Vector state:",
                "Register moves:")
    test.assertEqual([label for label in labels if label not in optional],
                     ["Processor:", "Vendor:", "Family/model/stepping:", "Hypervisor:",
                      "Measured on:", "Vector extensions:", "Time-stamp counter:", "Start-up:",
                      "Core clock:", "Figures:", "Trial check:", "Passes per trial:"])
    test.assertRegex(provenance, r"\nVector extensions: +AVX (not )?enabled, AVX2 (not )?enabled, "
                                 r"AVX-512 (not )?enabled \(CPUID and XGETBV\)\n")
    return MEASURED.sub("measured", support.mask(table, keep_width=True))


def figures_of(table):
    """Each row's cycles per copy; None where it has none, or where the figure
    is marked unstable ("?"): a marked figure stands for nothing."""
    figures = []
    for row in table.split("\n")[1:-1]:
        found = re.search(r"  +(\d+\.\d\d)(\??)  +(\S+)  +\S+$", row)
        figures.append(float(found.group(1)) if found and not found.group(2) else None)
    return figures


class CopyCounts:
    """The same instruction stream, written one and four times a copy, reads
    the same an instruction within 2%: the figure is the code's, not the
    loop's. The cheapest instructions show it best: a pass's own latencies
    hide cheap copies, and one LEA a copy once read 0.13 cycles where four
    read 0.17."""

    STREAMS = ["nop", "lea eax, [ebx+1]", "test ecx, ecx"]

    def test_a_snippet_written_four_times_a_copy_reads_the_same_an_instruction(self):
        # The middle of three runs for each, and the relation must hold in
        # one of three attempts: a busy host moves a whole run.
        arguments = []
        for stream in self.STREAMS:
            arguments += ["--code", stream, "--code", "; ".join([stream] * 4)]
        worst = None
        for attempt in range(3):
            readings = []
            for _ in range(3):
                code, tsv, errors = run("--tsv", *arguments)
                self.assertEqual((code, errors), (0, ""))
                lines = [line.split("\t") for line in tsv.split("\n")
                         if line and not line.startswith("#")]
                status = lines[0].index("status")
                readings.append([float(line[5]) if line[status] == "measured" else None
                                 for line in lines[1:]])
            figures = [middle([reading[k] for reading in readings]) for k in range(len(arguments) // 2)]
            pairs = [(stream, figures[2 * k], figures[2 * k + 1]) for k, stream in enumerate(self.STREAMS)
                     if figures[2 * k] is not None and figures[2 * k + 1] is not None]
            if not pairs:
                continue
            worst = max(pairs, key=lambda pair: abs(pair[1] - pair[2]) / min(pair[1], pair[2]))
            if abs(worst[1] - worst[2]) / min(worst[1], worst[2]) < 0.02:
                break
        if worst is None:
            self.skipTest(ALL_UNSTABLE)
        self.assertLess(abs(worst[1] - worst[2]) / min(worst[1], worst[2]), 0.02, worst)


class Figures(unittest.TestCase, CopyCounts):
    """A run of snippets on this machine."""

    @classmethod
    def setUpClass(cls):
        cls.code, cls.output, cls.errors = run(
            "--code", "add eax, eax", "--bytes", "01 C0", "--code", "imul eax, eax\nimul eax, eax",
            "--code", "nop; ud2", "--init", "mov [esi], esi; mov eax, esi", "--code", "mov eax, [eax]")

    def test_layout_with_the_figures_masked(self):
        # The fault gives status 1, after the row that names it and the row
        # after it measured.
        self.assertEqual((self.code, self.errors), (1, ""))
        self.assertEqual(
            masked_table(self, self.output),
            "Init                          Code                          Instructions  Cycles/copy  Cycles/instr  Status\n"
            "                              add eax, eax                             1         #.##          #.##  measured\n"
            "                              01 C0                                    -         #.##             -  measured\n"
            "                              imul eax, eax; imul eax, eax             2         #.##          #.##  measured\n"
            "                              nop; ud2                                 2            -             -  invalid opcode at byte 1\n"
            "mov [esi], esi; mov eax, esi  mov eax, [eax]                           1         #.##          #.##  measured\n")

    def test_code_and_bytes_of_one_instruction_agree(self):
        # Same bytes, same loop: the two figures differ only by the noise of
        # two calibrations, well within 2% (an IMUL chain: three cycles). Each
        # three times: a shared processor can slow one trial round down, and
        # the middle of three stands for the figure; a host busy for longer
        # moves a whole run, so the relation must hold in one of three runs.
        measured = None
        for attempt in range(3):
            code, tsv, errors = run("--tsv", *["--code", "imul eax, eax", "--bytes", "0f af c0"] * 3)
            self.assertEqual((code, errors), (0, ""))
            lines = [line.split("\t") for line in tsv.split("\n") if line and not line.startswith("#")]
            self.assertEqual(lines[0][:6], ["code", "init", "instructions", "ticks", "cycles",
                                            "cycles_per_instruction"])
            self.assertEqual(len(lines), 7, lines)
            code, hexadecimal = lines[1], lines[2]
            self.assertEqual((code[0], code[2], hexadecimal[0], hexadecimal[2]),
                             ("imul eax, eax", "1", "0f af c0", ""))
            status = lines[0].index("status")
            figures = [float(line[4]) if line[status] == "measured" else None for line in lines[1:]]
            first, second = middle(figures[0::2]), middle(figures[1::2])
            if first is None or second is None:
                continue
            measured = (first, second)
            if abs(first - second) / min(first, second) < 0.02 and abs(first - 3.0) <= 0.1:
                break
        if measured is None:
            self.skipTest(ALL_UNSTABLE)
        first, second = measured
        self.assertLess(abs(first - second) / min(first, second), 0.02, (first, second))
        self.assertAlmostEqual(first, 3.0, delta=0.1)


class SixtyFourBitFigures(unittest.TestCase, CopyCounts):
    """The 64-bit program measures 64-bit code: the REX.W forms, R8 to R15,
    XMM15 and RIP-relative addressing, and catches its faults."""

    SNIPPETS = [("add r8, r8", 1), ("imul rax, rax", 1)] * 3 + [
        ("paddd xmm15, xmm15", 1), ("add r15, r15; imul r15, r15", 2),
        ("mov rax, [rip + 1f]; 1: nop", 2), ("push rax", 1)]

    def test_layout_figures_and_faults(self):
        arguments = []
        for code, _ in self.SNIPPETS:
            arguments += ["--code", code]
        arguments += ["--init", "xor ecx, ecx", "--code", "div rcx", "--init", "", "--code", "add r8, r8"]
        rows = ["              %-27s  %12d         #.##          #.##  measured" % snippet
                for snippet in self.SNIPPETS]
        rows[-1] = "              push rax                                1            -             -  stack broken"
        expected = (["Init          Code                         Instructions  Cycles/copy  Cycles/instr  Status"] + rows +
                    ["xor ecx, ecx  div rcx                                 1            -             -  division by zero at byte 0",
                     "              add r8, r8                              1         #.##          #.##  measured",
                     ""])
        # Each of ADD and IMUL three times: a shared processor can slow one
        # round down, and the middle of three stands for the figure. A run
        # that another program kept interrupting may still miss: one of
        # three must not.
        outputs = []
        for _ in range(3):
            code, output, errors = run(*arguments)
            # The division by zero and the broken stack give status 1; the
            # row after them measures.
            self.assertEqual((code, errors), (1, ""))
            self.assertEqual(masked_table(self, output).split("\n"), expected)
            # One cycle per ADD and three per IMUL on every x86 core; the
            # figures have two decimals, so 1.02 lies within the bound.
            figures = figures_of(output.split("\n\n")[1])
            add, imul = middle(figures[0:6:2]), middle(figures[1:6:2])
            if add is None or imul is None or figures[6] is None:
                continue
            outputs.append(output)
            # paddd xmm15, xmm15: a one-instruction vector chain, one cycle
            # or a few on any core, never less than one.
            if (round(abs(add - 1.0), 6) <= 0.02 and round(abs(imul - 3.0), 6) <= 0.1
                    and 0.95 <= figures[6] <= 4.0):
                return
        if not outputs:
            self.skipTest(ALL_UNSTABLE)
        self.fail("no run read ADD, IMUL and PADDD as they are:\n" + "\n".join(outputs))


class AddAndImulAroundAFault(unittest.TestCase):
    """ADD and IMUL, a fault, and ADD again, as bytes and as assembler: the
    rows of each run, and the figures."""

    # Each run's rows checked, figures read: ADD and IMUL three times each,
    # then the fault given and ADD again. A shared processor can slow one
    # round down: the middle of three stands for a figure. Under Wine no
    # trial check sees the thread lose its processor, so a run that another
    # program kept interrupting may miss: one of three must not. OPTION is
    # --bytes (no instruction count) or --code (one instruction a snippet).
    def assert_add_and_imul(self, add, imul, fault_arguments, fault_words, option="--bytes"):
        run = runner.run if option == "--bytes" else runner.run_assembling
        init = "--init-bytes" if option == "--bytes" else "--init"
        counted = r"- +(\d+\.\d\d\??) +-" if option == "--bytes" else r"1 +(\d+\.\d\d\??) +\d+\.\d\d\??"
        arguments = [option, add, option, imul] * 3 + fault_arguments + [init, "", option, add]
        attempts = []
        for _ in range(3):
            code, output, errors = run(arguments)
            self.assertEqual((code, errors), (1, ""))
            rows = output.split("\n\n", 1)[1].split("\n")
            # The Init column only where an init was given.
            self.assertEqual(rows[0].split(), ["Init"] * (init in fault_arguments) +
                             ["Code", "Instructions", "Cycles/copy", "Cycles/instr", "Status"])
            self.assertEqual(rows[7].split(), fault_words)
            self.assertEqual(rows[9:], [""])
            figures = []
            for row, code_text in zip(rows[1:7] + rows[8:9], [add, imul] * 3 + [add]):
                found = re.match("^ *" + re.escape(code_text) + " +" + counted + " +(measured|unstable)$", row)
                self.assertTrue(found, row)
                # A figure marked unstable stands for nothing.
                figures.append(float(found[1]) if found[2] == "measured" else None)
            add_figure, imul_figure = middle(figures[0:6:2]), middle(figures[1:6:2])
            if add_figure is None or imul_figure is None or figures[6] is None:
                continue
            attempts.append(figures)
            # One cycle per ADD and three per IMUL on every x86 core: whatever
            # the clock did, the ratio stands; after the fault, ADD still
            # reads about one cycle (a single figure: a wider bound). The
            # figures have two decimals, so the bounds are rounded.
            if (round(abs(add_figure - 1.0), 6) <= 0.05 and round(abs(imul_figure / add_figure - 3.0), 6) <= 0.15
                    and round(abs(figures[6] - 1.0), 6) <= 0.25):
                return
        if not attempts:
            self.skipTest(ALL_UNSTABLE)
        self.fail("ADD, IMUL three times, ADD after the fault, per run: %s" % attempts)

    def test_bytes(self):
        # add eax, eax and imul eax, eax, and a fault after a NOP: the
        # fault's row and status 1, and the figures on either side of it.
        self.assert_add_and_imul("01 C0", "0F AF C0", ["--bytes", "90 0F 0B"],
                                 ["90", "0F", "0B", "-", "-", "-", "invalid", "opcode", "at", "byte", "1"])

    def test_sixty_four_bit_bytes(self):
        # add r8, r8 and imul rax, rax, and div rcx after an init that
        # clears RCX.
        self.assert_add_and_imul("4D 01 C0", "48 0F AF C0", ["--init-bytes", "31 C9", "--bytes", "48 F7 F1"],
                                 ["31", "C9", "48", "F7", "F1", "-", "-", "-", "division", "by", "zero", "at",
                                  "byte", "0"])

    def test_code(self):
        if wide:
            self.assert_add_and_imul("add rax, rax", "imul rax, rax",
                                     ["--init", "xor ecx, ecx", "--code", "div rcx"],
                                     ["xor", "ecx,", "ecx", "div", "rcx", "1", "-", "-", "division", "by",
                                      "zero", "at", "byte", "0"], option="--code")
        else:
            self.assert_add_and_imul("add eax, eax", "imul eax, eax", ["--code", "nop; ud2"],
                                     ["nop;", "ud2", "2", "-", "-", "invalid", "opcode", "at", "byte", "1"],
                                     option="--code")


# Per runner and group, the test cases or tests that run.
GROUPS = {
    "native": {"refusals": [Refusals], "figures": [Figures], "x86_64": [Refusals, SixtyFourBitRefusals],
               "x86_64_figures": [SixtyFourBitFigures]},
    # Under Wine: the refusals that hold there too, and ADD and IMUL around a
    # fault (Wine has no trial check, and runs no figure test of its own).
    "wine": {"refusals": ["Refusals.test_each_bad_input", "Refusals.test_no_assembler"],
             "figures": ["AddAndImulAroundAFault.test_bytes", "AddAndImulAroundAFault.test_code"],
             "x86_64": ["Refusals.test_each_bad_input", "Refusals.test_no_assembler"],
             "x86_64_figures": ["AddAndImulAroundAFault.test_bytes",
                                "AddAndImulAroundAFault.test_sixty_four_bit_bytes",
                                "AddAndImulAroundAFault.test_code"]},
}


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    runner = runners.runner(sys.argv[1], sys.argv[2], RUN_TIMEOUT)
    wide = sys.argv[3].startswith("x86_64")
    loader = unittest.defaultTestLoader
    suite = unittest.TestSuite(loader.loadTestsFromName(group, sys.modules[__name__]) if isinstance(group, str)
                               else loader.loadTestsFromTestCase(group)
                               for group in GROUPS[sys.argv[1]][sys.argv[3]])
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
