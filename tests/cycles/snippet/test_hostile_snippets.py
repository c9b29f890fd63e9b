"""Snippets that attack the engine that measures them, as one table: each
snippet's row (figures masked) in a run of the program, the exit status of
that run, and what the run leaves behind.

    test_hostile_snippets.py native PROGRAM i386|x86_64
    test_hostile_snippets.py wine PROGRAM.exe i386|x86_64

Walking string instructions and stores measure, as the loop keeps their
pointers in their scratch area; a store past an area is a fault row that says
so; a RET out of the snippet or its init, a stack pointer loaded with zero
(in either) and a snippet that writes over the loop tail each get their own
row; and after each, the next row measures. A snippet that faults with an
unusable stack pointer reads "stack broken" natively; under Wine, where the
fault ends the process that runs it, it ends a test process and reads so.
The natively run program also assembles two rows with --code, and must
leave no file in its temporary directory; no run leaves a process behind.
Under Wine the rows are given as bytes only (no assembler).

The snippets that never end run apart, under a snippet time limit shortened
through INSNBENCH_CYCLES_SNIPPET_SECONDS: they time out however busy the
processor is, while the others keep the full limit, which a snippet that a
program of higher priority keeps from its processor may need (Wine does not
pass on the priority that insnbench-cycles takes, and a native run beside it
on the same processor takes nearly all of it)."""

import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", ".."))
import pinning  # noqa: E402
import support  # noqa: E402  the masking, the marker of its processes

mode = program = width = None

# The time limit of each snippet that never ends, in seconds.
TIME_LIMIT = "2"
# Only stops a hung run.
RUN_TIMEOUT = 120

MEASURED = "#.##  measured"
# Windows delivers an exception on the faulting thread's stack: a fault with
# the stack pointer outside writable memory ends the process, so the run
# tries every snippet in a test process first. The system names the fault by
# its exception code; Wine reports a process ended so as exit code 0.
ENDED_A_PROCESS = re.compile(
    r"fault with an unusable stack pointer \(it ended a test process\)"
    r"|ended a test process \(a fault with an unusable stack pointer, or an exit\)")
TIMED_OUT = re.compile(r"timed out( \(stopped at byte [0-9]+\))?")

# (what it is, 32-bit bytes, 64-bit bytes, the status; MEASURED for a row
# with figures, a compiled pattern where the place may vary), then the
# platforms it runs on. The code of an "init:" row is its init's, and
# 01 C0 (add eax, eax) its snippet. NEVER_ENDING: the runs under the short
# time limit.
BOTH = ("native", "wine")
CASES = [
    ("stosd, stosq", "AB", "48 AB", MEASURED, BOTH),
    ("std; stosd (stosq): downwards", "FD AB", "FD 48 AB", MEASURED, BOTH),
    ("movsb", "A4", "A4", MEASURED, BOTH),
    ("add edi, 64; mov [edi], eax: a walking store", "83 C7 40 89 07", "48 83 C7 40 89 07", MEASURED,
     BOTH),
    ("nop; mov dword ptr [esi+65536], 1: one byte past the area",
     "90 C7 86 00 00 01 00 01 00 00 00", "90 C7 86 00 00 01 00 01 00 00 00",
     "access violation outside the scratch areas at byte 1", BOTH),
    ("mov dword ptr [edi-65537], 1: below the area", "C7 87 FF FF FE FF 01 00 00 00",
     "C7 87 FF FF FE FF 01 00 00 00", "access violation outside the scratch areas at byte 0", BOTH),
    ("add edi, 4096; mov [edi], eax: 1 MiB a pass, off the area", "81 C7 00 10 00 00 89 07",
     "48 81 C7 00 10 00 00 89 07", "access violation outside the scratch areas at byte %d", BOTH),
    ("ret", "C3", "C3", "stack misuse (RET out of the snippet)", BOTH),
    ("push eax; ret", "50 C3", "50 C3", "stack misuse (RET out of the snippet)", BOTH),
    ("mov esp, 0", "BC 00 00 00 00", "BC 00 00 00 00", "stack broken", BOTH),
    ("mov esp, 0; push eax (mov rsp, 0; push rax)", "BC 00 00 00 00 50",
     "48 C7 C4 00 00 00 00 50", {"native": "stack broken", "wine": ENDED_A_PROCESS}, BOTH),
    ("nop: measured behind it", "90", "90", MEASURED, BOTH),
    ("mov esp, 1; ret", "BC 01 00 00 00 C3", "BC 01 00 00 00 C3",
     {"native": "stack broken", "wine": ENDED_A_PROCESS}, BOTH),
    ("init: mov esp, 0", "BC 00 00 00 00", "BC 00 00 00 00", "stack broken", BOTH),
    ("init: mov esp, 0; push eax", "BC 00 00 00 00 50", "BC 00 00 00 00 50",
     {"native": "stack broken", "wine": ENDED_A_PROCESS}, BOTH),
    ("init: ret", "C3", "C3", "stack misuse (RET out of the init)", BOTH),
    ("rep stosb of INT3 over what follows the copy, the loop tail included",
     "E8 00 00 00 00 5F 81 C7 10 00 00 00 B9 00 01 00 00 B0 CC F3 AA",
     "48 8D 3D 09 00 00 00 B9 00 01 00 00 B0 CC F3 AA", "loop tail overwritten", BOTH),
    # The trap flag and the alignment-check flag set through the flags: a
    # fault row each, and the rows behind them measure (the handler and the
    # program went on with the alignment check on and died of a bus error).
    # Natively only: Wine serves an alignment-check fault itself, and the
    # copy then measures, slowly.
    ("pushfd; or dword ptr [esp], 0x100; popfd: the trap flag", "9C 81 0C 24 00 01 00 00 9D",
     "9C 81 0C 24 00 01 00 00 9D", "breakpoint", ("native",)),
    ("pushfd; or dword ptr [esp], 0x40000; popfd; mov eax, [esp+1]: the alignment check",
     "9C 81 0C 24 00 00 04 00 9D 8B 44 24 01", "9C 81 0C 24 00 00 04 00 9D 8B 44 24 01",
     "access violation at byte 9", ("native",)),
    ("add eax, eax", "01 C0", "01 C0", MEASURED, BOTH),
]
NEVER_ENDING = [
    ("1: dec ecx; jnz 1b: 2^32 turns a copy", "49 75 FD", "FF C9 75 FC", TIMED_OUT, BOTH),
    ("jmp $", "EB FE", "EB FE", "timed out (stopped at byte 0)", BOTH),
    ("the alignment check on, then jmp $", "9C 81 0C 24 00 00 04 00 9D EB FE",
     "9C 81 0C 24 00 00 04 00 9D EB FE", "timed out (stopped at byte 9)", ("native",)),
]

# Assembled by the natively run program: its temporary files and its
# assembler child are what the run must not leave behind.
CODE_CASES = [
    ("stosd", "stosq", MEASURED),
    ("ret", "ret", "stack misuse (RET out of the snippet)"),
]


def status_of(case):
    status = case[3]
    if isinstance(status, dict):
        status = status[mode]
    if isinstance(status, str) and "%d" in status:
        # The fault is at the MOV behind the ADD.
        status = status % (6 if width == "i386" else 7)
    return status


def programs_of_ours():
    """This test's live insnbench-cycles processes (under Wine, the run and its
    test process)."""
    found = []
    for process in support.marked_processes():
        try:
            with open("/proc/%s/cmdline" % process, "rb") as f:
                if b"insnbench-cycles" in f.read().split(b"\0")[0]:
                    found.append(process)
        except OSError:
            pass
    return found


def started_at(process):
    with open("/proc/%s/stat" % process) as f:
        return int(f.read().split(")")[-1].split()[19])


class HostileSnippets(unittest.TestCase):

    def run_table(self, cases, code_cases=(), environment=None):
        """Runs the cases (and, natively, the --code ones) in one run, checks
        its status and every row, and that the run leaves nothing behind."""
        arguments = []
        rows = []
        for case in cases:
            if mode not in case[4]:
                continue
            code = case[1] if width == "i386" else case[2]
            if case[0].startswith("init:"):
                arguments += ["--init-bytes", code, "--bytes", "01 C0", "--init-bytes", ""]
                rows.append((code, "01 C0", status_of(case)))
            else:
                arguments += ["--bytes", code]
                rows.append(("", code, status_of(case)))
        if mode == "native":
            for code32, code64, status in code_cases:
                code = code32 if width == "i386" else code64
                arguments += ["--code", code]
                rows.append(("", code, status))

        with tempfile.TemporaryDirectory() as temporary:
            environment = dict(os.environ, TMPDIR=temporary, TMP=temporary, TEMP=temporary,
                               **support.RUN_MARKER_ENVIRONMENT, **(environment or {}))
            if mode == "wine":
                command = [os.environ.get("WINE", "wine"), program]
            else:
                command = [program]
            # Into a file: Wine's own processes inherit a pipe and hold it open.
            with tempfile.TemporaryFile() as output:
                result = subprocess.run(command + arguments, stdin=subprocess.DEVNULL, stdout=output,
                                        stderr=subprocess.PIPE, timeout=RUN_TIMEOUT, env=environment)
                output.seek(0)
                text = output.read().decode().replace("\r\n", "\n")
            if mode == "native":
                self.assertEqual(os.listdir(temporary), [], "left in the temporary directory")
            self.assertEqual(support.marked_processes(), [])

        self.assertEqual(result.returncode, 1, text)
        self.assertEqual(result.stderr.decode(), "")
        table = support.mask(text.split("\n\n", 1)[1], keep_width=True).split("\n")
        self.assertEqual(table[-1], "")
        self.assertEqual(len(table), len(rows) + 2)
        # An init's row begins with the init, the others with blanks where
        # any row has one; the code column then holds the snippet, 01 C0
        # (add eax, eax) behind an init.
        code_column = table[0].index("Code")
        self.assertEqual(table[0][code_column:].split(),
                         ["Code", "Instructions", "Cycles/copy", "Cycles/instr", "Status"])
        for (init, code, status), line in zip(rows, table[1:-1]):
            with self.subTest(init=init, code=code):
                self.assertEqual(line[:code_column].rstrip(), init, line)
                self.assertTrue(line[code_column:].startswith(code + " "), line)
                # Instructions, cycles per copy, cycles per instruction, status.
                found = re.match(r"^ +(\d+|-) +(\S+) +(\S+)  (.*)$", line[code_column + len(code):])
                self.assertIsNotNone(found, line)
                count, per_copy, per_instruction, seen = found.groups()
                if status == MEASURED:
                    self.assertRegex(per_copy, r"^#\.##\??$")
                    self.assertIn(seen, ("measured", "unstable"))
                    continue
                # A row without a figure shows none.
                self.assertEqual((per_copy, per_instruction), ("-", "-"), line)
                if isinstance(status, str):
                    self.assertEqual(seen, status)
                else:
                    self.assertIsNotNone(status.fullmatch(seen), seen)

    def test_a_killed_run_ends_its_test_process(self):
        """Under Wine: the run killed while its test process tries a snippet
        that never returns takes the test process with it."""
        if mode != "wine":
            self.skipTest("Linux runs no test process")
        environment = dict(os.environ, **support.RUN_MARKER_ENVIRONMENT,
                           INSNBENCH_CYCLES_SNIPPET_SECONDS="60")
        run = subprocess.Popen([os.environ.get("WINE", "wine"), program, "--bytes", "EB FE"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, env=environment)
        try:
            # The run and its test process, the later one.
            programs = []
            deadline = time.monotonic() + RUN_TIMEOUT
            while len(programs) < 2 and time.monotonic() < deadline:
                time.sleep(0.1)
                programs = sorted(programs_of_ours(), key=started_at)
            self.assertEqual(len(programs), 2, "no test process")
            os.kill(int(programs[0]), signal.SIGKILL)
            # Wine takes a few seconds to close a killed process's handles on
            # a loaded machine; without the job, the test process would go
            # on with its snippet for 30 s and more.
            deadline = time.monotonic() + 20
            while programs_of_ours() and time.monotonic() < deadline:
                time.sleep(0.1)
            self.assertEqual(programs_of_ours(), [], "left running")
        finally:
            run.kill()
            run.wait()

    def test_table(self):
        self.run_table(CASES, CODE_CASES)

    def test_snippets_that_never_end(self):
        self.run_table(NEVER_ENDING, environment={"INSNBENCH_CYCLES_SNIPPET_SECONDS": TIME_LIMIT})


if __name__ == "__main__":
    mode, program, width = sys.argv[1:4]
    pinning.pin()
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(HostileSnippets)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
