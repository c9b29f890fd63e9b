"""insnbench.exe and the Windows layer of the engine, run under Wine: what
only Windows has or only Wine does. The checks of snippets and forms that hold
natively too run from their own test files with the runner "wine"
(cycles/snippet/test_snippets.py, cycles/snippet/test_hostile_snippets.py,
cycles/form/test_forms.py).

    test_wine.py PROGRAMS-DIR [TestCase ...]

PROGRAMS-DIR is the cross build of tests/windows/programs; Wine's settings
come from the environment (wine.py)."""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import pinning  # noqa: E402
import support  # noqa: E402  the expected reports and the masking
from figures import ALL_UNSTABLE, middle  # noqa: E402
from wine import (RUN_TIMEOUT, UTF8_LOCALE, WINE, WINESERVER, Runner, run_windows,  # noqa: E402
                  text_mode_lines, windows_path)

pinning.pin()

programs_dir = None
# The programs directory holds the 64-bit build (INSNBENCH_WINDOWS_WIDTH=x86_64).
WIDE = os.environ.get("INSNBENCH_WINDOWS_WIDTH") == "x86_64"


def program(name):
    return os.path.join(programs_dir, name)


def this_processors_report(test, output):
    feature_line = output.split("\n", 1)[0] + "\n"
    test.assertRegex(feature_line, support.FEATURE_LINE)
    processor = support.processor_with_feature_line(feature_line)
    test.assertIsNotNone(processor, "no expected report for " + feature_line)
    return support.expected_report(processor)


class Prefix(unittest.TestCase):
    """Creates the Wine prefix once, before the tests that run programs in it,
    and starts its wineserver for good. A wineserver that ends when its last
    program has ended races the next program's start ("wine client error:
    recvmsg: Connection reset by peer")."""

    def test_prefix(self):
        os.makedirs(os.environ["WINEPREFIX"], exist_ok=True)
        subprocess.run([WINESERVER, "-k"], stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-p"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
        code, _, errors = run_windows(["wineboot", "--init"])
        self.assertEqual(code, 0, errors)


class Shutdown(unittest.TestCase):
    """Ends the prefix's wineserver after the last test."""

    def test_shutdown(self):
        subprocess.run([WINESERVER, "-k"], check=True, timeout=60)


class Report(unittest.TestCase, support.ReportAssertions):
    """insnbench.exe with its output redirected: the Linux build's text."""

    def test_report_pass(self):
        code, output, errors = run_windows([program("insnbench/insnbench.exe")])
        self.assertEqual((code, errors), (0, ""))
        output = text_mode_lines(output)
        self.assertReport(output, *this_processors_report(self, output))

    def test_sleep_and_a_key_read_without_console(self):
        # Sleep(1) before every trial; under /w with no console to read, _getch
        # yields no key, which is not n: one pass and exit code 0.
        code, output, errors = run_windows([program("insnbench/insnbench.exe"), "/s", "/w"])
        self.assertEqual((code, errors), (0, ""))
        output = text_mode_lines(output)
        self.assertReport(output, *this_processors_report(self, output))


def cpus_allowed_list(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("Cpus_allowed_list:"):
                return line.split(":", 1)[1].strip()
    return None


class Binding(unittest.TestCase):
    """insnbench.exe binds its thread to the first processor of the process's
    affinity, as Linux shows it: Wine passes both on."""

    def test_binds_to_the_first_allowed_processor(self):
        processors = sorted(os.sched_getaffinity(0))[-2:]
        # /s makes the pass long enough to watch; the program stays the same
        # process from the start of wine on.
        with tempfile.TemporaryFile() as output:
            process = subprocess.Popen([WINE, program("insnbench/insnbench.exe"), "/s"],
                                       stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=subprocess.DEVNULL,
                                       preexec_fn=lambda: os.sched_setaffinity(0, processors))
            seen = []
            while process.poll() is None:
                try:
                    allowed = cpus_allowed_list(process.pid)
                except OSError:
                    break  # ended between the two looks
                if allowed and (not seen or seen[-1] != allowed):
                    seen.append(allowed)
                time.sleep(0.02)
            self.assertEqual(process.wait(timeout=RUN_TIMEOUT), 0)
        self.assertEqual(seen[-1], str(processors[0]), seen)


class Companion(unittest.TestCase):
    """insnbench-cycles.exe: the companion program's Windows build starts, and
    answers its options as on Linux."""

    def test_output_that_cannot_be_written(self):
        # Both programs into a full device and into a closed standard output:
        # exit status 3 and the reason of the first failed write, although
        # each print writes straight through and the last flush has nothing
        # to fail on. The usage text, and a run's provenance lines and table.
        # The 64-bit build has the companion alone.
        programs = [("insnbench", []), ("insnbench-cycles", ["--help"]),
                    ("insnbench-cycles", ["--tsv"])]
        if WIDE:
            programs = programs[1:]
        ways = [("full device", lambda: open("/dev/full", "wb"), lambda: None,
                 "No space left on device"),
                # Any descriptor to close in the child.
                ("closed stdout", lambda: open(os.devnull, "wb"), lambda: os.close(1),
                 "Bad file descriptor")]
        for name, arguments in programs:
            for way, target, before_exec, reason in ways:
                with self.subTest(name, arguments=arguments, way=way), target() as stdout, \
                        tempfile.TemporaryFile() as errors:
                    code = subprocess.run([WINE, program("insnbench/%s.exe" % name)] + arguments,
                                          stdin=subprocess.DEVNULL, stdout=stdout, stderr=errors,
                                          preexec_fn=before_exec,
                                          timeout=RUN_TIMEOUT).returncode
                    errors.seek(0)
                    self.assertEqual(code, 3)
                    self.assertRegex(errors.read().decode(),
                                     r"\A%s: cannot write to standard output: %s\r?\n\Z"
                                     % (name, reason))

    def test_usage(self):
        code, output, errors = run_windows([program("insnbench/insnbench-cycles.exe"), "--help"])
        self.assertEqual((code, errors), (0, ""))
        self.assertIn("Usage: insnbench-cycles", output)
        # An unknown option, and --help written with fullwidth hyphens, which
        # the ANSI code page would turn into plain ones.
        for option in ["--bogus", "\uff0d\uff0dhelp"]:
            with self.subTest(option=option):
                code, output, errors = run_windows([program("insnbench/insnbench-cycles.exe"),
                                                    option])
                self.assertEqual((code, output), (2, ""))
                self.assertIn("Usage: insnbench-cycles", errors)
        code, output, errors = run_windows([program("insnbench/insnbench-cycles.exe"), "--cpu", "4096"])
        self.assertEqual((code, output), (2, ""))
        self.assertIn("insnbench-cycles: processor 4096 is not available to this process", errors)

    def test_a_run_says_which_trial_check_is_in_force(self):
        # Wine has no thread cycle time: no check; Windows itself has one.
        code, output, errors = run_windows([program("insnbench/insnbench-cycles.exe"), "--tsv"])
        self.assertEqual((code, errors), (0, ""))
        output = text_mode_lines(output)
        self.assertRegex(output, r"(?m)^# Measured on: +processor \d+ \(the first this process may run on\)")
        self.assertRegex(output, r"(?m)^# Trial check: +(none available: |a trial counts only where the "
                                 r"thread kept its processor, by the thread's cycle time \(QueryThreadCycleTime\))")
        self.assertEqual(len(re.findall(r"(?m)^\w+\t.*\t(measured|unstable|fault|not available|gated)\t", output)),
                         support.CATALOGUE_CELLS)


class CompanionReport(unittest.TestCase, support.ReportAssertions):
    """insnbench-cycles.exe measures: behind its provenance, insnbench's
    report with the figures in cycles (a figure whose rounds did not agree
    carries a ?)."""

    def test_report_behind_the_provenance(self):
        code, output, errors = run_windows([program("insnbench/insnbench-cycles.exe")])
        self.assertEqual((code, errors), (0, ""))
        output = text_mode_lines(output)
        self.assertRegex(output, r"^Processor: ")
        start = support.FEATURE_LINE.search(output)
        self.assertIsNotNone(start)
        report = output[start.start():]
        self.assertReport(report, *this_processors_report(self, report))


class Snippets(unittest.TestCase):
    """The child-program services of insnbench-cycles.exe's snippet mode,
    through Windows' command lines and text-mode streams."""

    def test_child_programs(self):
        # The child's text went through two text-mode streams: CR CR LF.
        code, output, errors = run_windows([program("child_programs.exe")])
        self.assertEqual((code, errors), (0, ""))
        self.assertEqual(output.replace("\r", "").split("\n"), [
            "outcome 0 status 7",
            '|plain|two words|"quoted"|back\\slash|trailing\\|both \\"||&|<>^%x%|\\xc3\\xa9 \\xe2\\x82\\xac|',
            "to error",
            "missing outcome 1",
            # Timed out; and exited, although the sleeper it left held the output.
            "hung outcome 4",
            "left outcome 0 status 0",
            "left behind removed, recent kept",
            "directory made",
            "removed yes",
            ""])


class AssembledCode(unittest.TestCase):
    """--code under Wine with a Linux program named as the assembler."""

    def test_a_program_started_without_a_handle_is_not_waited_for(self):
        # A Linux program named as the assembler (a shell script that ends at
        # once and says nothing): Wine starts it, gives back no handle to it,
        # and the run says so at once, not after the time limit as a time-out.
        with tempfile.TemporaryDirectory() as directory:
            script = os.path.join(directory, "quiet")
            with open(script, "w") as file:
                file.write("#!%s\nexit 0\n" % os.environ["INSNBENCH_UNIX_SHELL"])
            os.chmod(script, 0o755)
            code, output, errors = Runner(program("insnbench/insnbench-cycles.exe")).run_assembling(
                ["--code", "nop"], assembler=windows_path(script))
        self.assertEqual((code, output), (2, ""))
        self.assertEqual(errors,
                         "insnbench-cycles: --code 1: the assembler '%s' did not run: the system gave back "
                         "no handle to wait for it by (Wine gives none for a Linux program)\n"
                         % windows_path(script))


class Faults(unittest.TestCase):
    """The paths a normal run on this processor does not take."""

    def test_allocation_failure(self):
        # VirtualAlloc refuses the buffer: the feature line, the message without
        # a line end, exit code 1 and no report.
        code, output, errors = run_windows([program("allocation_failure.exe"), "-w"])
        self.assertEqual((code, errors), (1, ""))
        feature_line, message = text_mode_lines(output).split("\n", 1)
        self.assertRegex(feature_line + "\n", support.FEATURE_LINE)
        self.assertEqual(message, support.ALLOCATION_MESSAGE)

    def test_faulting_kernels(self):
        # An invalid opcode, an access violation, a division by zero and a
        # breakpoint: each is caught, and the two kernels after it measure.
        code, output, errors = run_windows([program("guarded_faults.exe"), "inside"])
        self.assertEqual((code, errors), (0, ""))
        self.assertNotIn("nan", output.lower())
        self.assertEqual(support.mask(text_mode_lines(output)),
                         "Except\t#.##\t#.##\t" * 4 + "\n")

    def test_xmm_state_kept_across_the_system_calls_between_trials(self):
        # The cache flush after the build and, under /s, the sleep before each
        # trial write every XMM register here. The kernel still starts from
        # zeros, and xmm0 counts on from one trial to the next: 20 trials of
        # 25 copies and 8000 passes in each lane, the other registers zero.
        code, output, errors = run_windows([program("xmm_state.exe")])
        self.assertEqual((code, errors), (0, ""))
        counted = "ok xmm0 4000000 4000000 4000000 4000000, others 0"
        self.assertEqual(text_mode_lines(output),
                         "plain: %s\nsleep: %s\n" % (counted, counted))

    def test_fault_outside_a_guarded_region(self):
        # After guarded regions that caught a fault and one that did not, an
        # invalid opcode outside them reaches the unhandled-exception filter.
        code, output, errors = run_windows([program("guarded_faults.exe"), "outside"])
        self.assertEqual(support.mask(text_mode_lines(output)),
                         "Except\t#.##\t\nunhandled c000001d\n")
        self.assertEqual(code, 3)


class CallerRegisters(unittest.TestCase):
    """64-bit only: XMM6..XMM15 belong to the caller of a guarded region, and a
    body that changes them and faults, or returns, must leave them so."""

    def test_xmm6_to_xmm15_survive_a_guarded_region(self):
        code, output, errors = run_windows([program("guarded_faults.exe"), "xmm"])
        self.assertEqual((code, errors), (0, ""))
        self.assertEqual(text_mode_lines(output), "fault kept\treturn kept\t\n")


# Wine's console draws the screen on a terminal: it hides and shows the cursor
# around every write, and turns blank cells, tabs included, into cursor moves.
CURSOR_FORWARD = re.compile(r"\x1b\[(\d*)C")
CONTROL_SEQUENCE = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
PASS_END = re.compile(r"CMP \+ Jnz\(nT\)\s+\S+\s+\S+[ \t]*\r*\n")


class SnippetEngine(unittest.TestCase):
    """The snippet engine behind the Windows layer: a figure relation, the
    faults with their offsets, the time limit, and a figure after each."""

    def run_driver(self, *snippets):
        code, output, errors = run_windows([program("snippet_driver.exe")] + list(snippets))
        self.assertEqual((code, errors), (0, ""))
        return [line.split("\t") for line in text_mode_lines(output).splitlines()]

    def figure(self, row):
        self.assertIn(row[1], ("measured", "unstable"), row)
        return float(row[2])

    def measured(self, row):
        """The row's figure where it was measured; None where it is marked
        unstable: a marked figure stands for nothing."""
        return self.figure(row) if row[1] == "measured" else None

    def assert_measures_after_a_fault(self, row):
        """A snippet measured after a fault or a stop has a figure, held to a
        wide bound where it was measured; how close to the truth is the
        figure relations' matter."""
        figure = self.figure(row)
        if self.measured(row) is not None:
            self.assertAlmostEqual(figure, 1.0, delta=0.25)

    def assert_add_and_imul(self, snippets, check_run):
        """Runs `snippets` up to three times: `check_run(rows)` checks every
        run and gives its ADD and IMUL figures (None where not measured). A
        host busy for longer than a run moves a whole one, so the relation
        must hold in one of three, among runs that measured both."""
        relation = None
        for attempt in range(3):
            rows = self.run_driver(*snippets)
            add, imul = check_run(rows)
            if add is None or imul is None:
                continue
            relation = add, imul
            if abs(add - 1.0) <= 0.05 and abs(imul / add - 3.0) <= 0.15:
                break
        if relation is None:
            self.skipTest(ALL_UNSTABLE)
        # One cycle per ADD; three per IMUL on every x86 core, so whatever
        # the clock did, their ratio stands.
        add, imul = relation
        self.assertAlmostEqual(add, 1.0, delta=0.05)
        self.assertAlmostEqual(imul / add, 3.0, delta=0.15)

    def test_figures_and_faults(self):
        # add eax, eax; imul eax, eax; ud2 after two NOPs; a load from 0; div
        # ecx with ECX zero; INT3 after a NOP; an init that faults; each fault
        # followed by add eax, eax again. Each of the first two three times: a
        # shared processor can slow one trial round down, and the middle of
        # three stands for the figure.
        def check_run(rows):
            self.assertEqual(len(rows), 15, rows)
            faults = rows[4:]
            self.assertEqual(faults[2][1:], ["fault", "invalid opcode", "2"])
            self.assertEqual(faults[4][1:], ["fault", "access violation", "2"])
            self.assertEqual(faults[6][1:], ["fault", "division by zero", "1"])
            self.assertEqual(faults[8][1:], ["fault", "breakpoint", "1"])
            self.assertEqual(faults[10][1:], ["fault", "invalid opcode", "init+1"])
            for after_fault in (faults[3], faults[5], faults[7], faults[9]):
                self.assert_measures_after_a_fault(after_fault)
            return (middle(self.measured(row) for row in rows[0:6:2]),
                    middle(self.measured(row) for row in rows[1:6:2]))

        self.assert_add_and_imul(["01C0", "0FAFC0", "01C0", "0FAFC0", "01C0", "0FAFC0",
                                  "90900F0B", "01C0", "31C08B00", "01C0",
                                  "90F7F1", "01C0", "90CC", "01C0", "--init", "900F0B", "01C0"],
                                 check_run)

    @unittest.skipUnless(WIDE, "64-bit registers")
    def test_sixty_four_bit_registers(self):
        # add r8, r8; imul rax, rax; div rcx with RCX zero after a NOP; mov
        # fs, eax (the thread's block lies behind GS here); add r8, r8 again.
        def check_run(rows):
            self.assertEqual(len(rows), 5, rows)
            self.assertEqual(rows[2][1:], ["fault", "division by zero", "1"])
            self.figure(rows[3])
            self.assert_measures_after_a_fault(rows[4])
            return self.measured(rows[0]), self.measured(rows[1])

        self.assert_add_and_imul(["4D01C0", "480FAFC0", "9048F7F1", "8EE0", "4D01C0"], check_run)

    def test_a_snippet_that_never_returns_is_stopped(self):
        rows = self.run_driver("90EBFE", "50", "01C0")  # nop; jmp $ / push eax
        self.assertEqual(rows[0][1:], ["timed out", "1"])
        self.assertEqual(rows[1][1:], ["stack broken"])
        self.assert_measures_after_a_fault(rows[2])


class StateProbe(unittest.TestCase):
    """The form mode's state probe and operand roles behind the Windows layer:
    a result and the roles of a few instructions, every way a run can fail,
    and a run that works after each."""

    # The driver's registers: a linear congruential sequence from 0x5EED.
    @staticmethod
    def driver_registers():
        seed, registers = 0x5EED, []
        for _ in range(16):
            seed = (seed * 6364136223846793005 + 1) % 2**64
            registers.append(seed)
        return registers

    def test_results_roles_and_failures(self):
        with open("/proc/cpuinfo") as f:
            avx512 = " avx512f" in f.read()
        code, output, errors = run_windows([program("roles_driver.exe"),
                                            "01D8", "0F0B", "01D8", "31C9F7F1", "01D8",
                                            "EBFE", "01D8", "50", "01D8", "660FFECA",
                                            "62F16D48FECB"])
        self.assertEqual((code, errors), (0, ""))
        rows = [line.split("\t") for line in text_mode_lines(output).splitlines()]
        self.assertEqual(len(rows), 11, rows)
        g = self.driver_registers()
        # add eax, ebx, after every failure too.
        add = ["ran", "r: g0 g3", "w: g0 flags", "g0=%x" % ((g[0] + g[3]) % 2**32)]
        for row in rows[0:10:2]:
            self.assertEqual(row[1:], add)
        self.assertEqual(rows[1][1:], ["fault", "invalid opcode"])
        self.assertEqual(rows[3][1:], ["fault", "division by zero"])
        self.assertEqual(rows[5][1:], ["timed out"])
        self.assertEqual(rows[7][1:], ["stack broken"])
        # paddd xmm1, xmm2 (legacy SSE keeps the bits above 127: the whole
        # register is read); vpaddd zmm1, zmm2, zmm3 where AVX-512 runs.
        self.assertEqual(rows[9][1:3], ["ran", "r: v1 v2"])
        self.assertEqual(rows[9][3], "w: v1")
        if avx512:
            self.assertEqual(rows[10][1:4], ["ran", "r: v2 v3", "w: v1"])
        else:
            self.assertEqual(rows[10][1:], ["not available", "invalid opcode"])


def console_text(raw):
    text = CURSOR_FORWARD.sub(lambda m: " " * int(m.group(1) or 1), raw.decode("latin-1"))
    return CONTROL_SEQUENCE.sub("", text).replace("\r", "")


def words_per_line(text):
    """Tabs come out as runs of blanks on the console: compare each line's
    words, figures masked."""
    return [support.mask(line).split() for line in text.split("\n")]


class Console(unittest.TestCase):
    """insnbench.exe on a pseudo-terminal, through Wine's console."""

    def start(self, *arguments):
        self.pid, self.terminal = pty.fork()
        if self.pid == 0:
            os.environ["LC_ALL"] = UTF8_LOCALE
            os.execvp(WINE, [WINE, program("insnbench/insnbench.exe"), *arguments])
        self.addCleanup(self.stop)
        fcntl.ioctl(self.terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 120, 0, 0))
        self.raw = b""
        self.exit_code = None

    def stop(self):
        if self.exit_code is None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.terminal)

    def read_for(self, seconds):
        ready, _, _ = select.select([self.terminal], [], [], seconds)
        if ready:
            try:
                self.raw += os.read(self.terminal, 65536)
            except OSError:  # EIO: no writer is left
                time.sleep(seconds)

    def read(self, until, seconds=RUN_TIMEOUT):
        """Reads the terminal until `until(text)` holds; fails on a timeout."""
        deadline = time.monotonic() + seconds
        while not until(console_text(self.raw)):
            remaining = deadline - time.monotonic()
            self.assertGreater(remaining, 0, "waited in vain; got:\n" + console_text(self.raw))
            self.read_for(min(remaining, 0.2))

    def wait_for_exit(self, seconds=RUN_TIMEOUT):
        # Ends on the program's exit, not on the end of the terminal's output:
        # Wine's own processes may hold the terminal open after it.
        def ended(_):
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.exit_code = os.waitstatus_to_exitcode(status)
            return self.exit_code is not None
        self.read(ended, seconds)
        self.read_for(0.2)
        return self.exit_code

    def quiet_for(self, seconds):
        # Nothing is printed while the program waits for its key.
        before = console_text(self.raw)
        deadline = time.monotonic() + seconds
        while (remaining := deadline - time.monotonic()) > 0:
            self.read_for(remaining)
        self.assertEqual(console_text(self.raw), before, "output while waiting for a key")

    def passes_ended(self, count):
        return lambda text: len(PASS_END.findall(text)) >= count

    def test_n_repeats_the_pass_and_another_key_ends(self):
        self.start("-w")
        self.read(self.passes_ended(1))
        self.quiet_for(1.0)
        os.write(self.terminal, b"n")
        self.read(self.passes_ended(2))
        self.quiet_for(1.0)
        os.write(self.terminal, b"x")
        self.assertEqual(self.wait_for_exit(), 0)

        text = console_text(self.raw)
        feature_line, report_pass = this_processors_report(self, text)
        self.assertEqual(words_per_line(text.rstrip("\n")),
                         words_per_line((feature_line + report_pass * 2).rstrip("\n")))


    def test_look_alike_characters_are_not_switches(self):
        # A fullwidth letter or hyphen, or an accented letter, is no switch:
        # the program neither sleeps nor waits for a key, and ends after one
        # pass. Were any of the w look-alikes taken for /w, it would wait for a
        # key for ever.
        self.start("/\uff53", "\uff0ds", "-\u015b", "/\uff57", "\uff0dw", "-\u0175")
        self.read(self.passes_ended(1))
        # Only stops a run that waits: the program ends right after its pass.
        self.assertEqual(self.wait_for_exit(seconds=60), 0)

        text = console_text(self.raw)
        feature_line, report_pass = this_processors_report(self, text)
        self.assertEqual(words_per_line(text.rstrip("\n")),
                         words_per_line((feature_line + report_pass).rstrip("\n")))

if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit("usage: %s PROGRAMS-DIR [TestCase ...]" % sys.argv[0])
    programs_dir = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
