"""insnbench-cycles as a process: its options, the provenance it prints, its
report against insnbench's, the tab-separated cells, the processor it binds
to, a kernel timed out, two saved runs compared, and the calibrated figures
of this machine.

Arguments: the path of insnbench-cycles, the path of insnbench, and what to
test: "native" (options, provenance, report and cells on this machine),
"figures" (this machine's calibrated ADD and IMUL latencies), "widths" followed
by the path of the other width's insnbench-cycles (the two builds' layout and
calibrated ADD and IMUL latencies side by side), or a QEMU processor model
(the programs then run emulated, under qemu-i386 or qemu-x86_64 as their
width asks)."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import pinning  # noqa: E402
import support  # noqa: E402  the expected reports of insnbench
from figures import ALL_UNSTABLE  # noqa: E402

pinning.pin()

cycles_program = None
insnbench_program = None
processor = None
other_width_program = None

# Only stops a hung run; nothing here asserts how long a run takes. A run may
# share its processor with another test's.
RUN_TIMEOUT = 900

TSV_HEADER = ("section\trow\tcolumn\tticks\tcycles\treference_before\treference_after"
              "\treference\tsharing_probe\tstatus\trounds\tpasses\trefused_trials\tdoubt")
SECTIONS = ["xmm_i128_latency", "xmm_i128_throughput", "xmm_spfp_latency",
            "xmm_spfp_throughput", "sse2_latency", "sse2_throughput", "sse3_latency",
            "sse3_throughput", "sse4_latency", "sse4_throughput", "integer_latency",
            "integer_throughput", "integer_sse_throughput", "branch"]
STATUSES = {"measured", "unstable", "fault", "not available", "gated"}
TRACE_COLUMNS = ["section", "row", "column", "round", "kind", "ticks", "passes", "units_per_pass",
                 "check_before", "check_after", "counter_before", "counter_after", "verdict"]
DOUBTS = {"rounds disagree", "anchor off", "no round counted", "timed out"}
ROUND_VERDICTS = {"counted", "probe off", "chain off", "no check", "no figure", "fault"}
TRACE_VERDICTS = {"reference", "accepted", "clock moved", "neighbour lost", "lost processor",
                  "fault", "no reference after"}
PROVENANCE_LABELS = ["Processor:", "Vendor:", "Family/model/stepping:", "Hypervisor:",
                     "Measured on:", "Vector extensions:", "Time-stamp counter:", "Start-up:",
                     "Core clock:", "Figures:", "Trial check:", "Passes per trial:"]
EARLY_LABELS = PROVENANCE_LABELS[:7]
# Lines that appear only where they apply: the vector state where AVX is on,
# the move probe where there is SSE.
OPTIONAL_EARLY_LABELS = ("Vector state:", "Register moves:")
MAX_ROUNDS = 6
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fixtures")

# What CPUID says on the emulated processors, as QEMU defines these models.
EMULATED_IDENTITY = {
    "core2duo": ("Intel(R) Core(TM)2 Duo CPU     T7700  @ 2.40GHz", "6/15/11"),
    "pentium3": (None, "6/7/3"),
    "pentium2": (None, "6/5/2"),
}


def command(program, *arguments):
    if processor in ("native", "figures", "widths", "layouts"):
        return [program, *arguments]
    with open(program, "rb") as f:
        wide = f.read(5)[4] == 2  # ELFCLASS64
    emulator = "qemu-x86_64" if wide else "qemu-i386"
    qemu = shutil.which(emulator)
    if qemu is None:
        raise RuntimeError(emulator + " is missing (apt-get install qemu-user)")
    return [qemu, "-cpu", processor, program, *arguments]


def run(program, *arguments):
    return subprocess.run(command(program, *arguments), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=RUN_TIMEOUT)


def provenance(text):
    """The provenance lines before the report (or the TSV header), as a dict
    label -> value, in print order."""
    fields = {}
    for line in text.split("\n"):
        line = line[2:] if line.startswith("# ") else line
        match = re.match(r"([A-Z][\w/ -]*:) +(.*)$", line)
        if not match:
            break
        fields[match.group(1)] = match.group(2)
    return fields


def tsv_cells(text):
    """The column header and the cells of a --tsv run, each as a list of fields."""
    lines = text.split("\n")
    assert lines[-1] == "", "output does not end with a line break"
    lines = [line for line in lines[:-1] if not line.startswith("# ")]
    return lines[0], [line.split("\t") for line in lines[1:]]


def check_identity(test, fields):
    brand, signature = EMULATED_IDENTITY[processor]
    test.assertEqual(fields["Processor:"], brand if brand else
                     "no brand string (CPUID has no leaf 0x80000004)")
    test.assertEqual(fields["Vendor:"], "GenuineIntel")
    test.assertRegex(fields["Family/model/stepping:"], "^" + signature + r" \(0x")
    test.assertEqual(fields["Hypervisor:"], 'QEMU TCG (CPUID 0x40000000 "TCGTCGTCGTCG")')
    test.assertRegex(fields["Time-stamp counter:"], r"^\d+\.\d MHz ")


class Options(unittest.TestCase):
    def test_help_prints_usage_and_exits_zero(self):
        result = run(cycles_program, "--help")
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(
            b"Usage: insnbench-cycles [--tsv] [--cpu N] [--trace FILE]\n"))
        for option in (b"--tsv", b"--cpu N", b"--trace FILE", b"--compare A B"):
            self.assertIn(option, result.stdout)
        self.assertEqual(result.stderr, b"")

    def test_wrong_arguments_print_usage_to_standard_error_and_exit_two(self):
        wrong = [["--bogus"], ["-s"], ["/w"], ["report"], ["--tsv=1"], ["--TSV"], ["--cpu"],
                 ["--cpu", "x"], ["--cpu", "-1"], ["--cpu="], ["--cpu", "1.5"],
                 ["--compare", "a.tsv"], ["--compare", "a.tsv", "b.tsv", "--tsv"],
                 ["--cpu", "0", "--cpu", "0"], ["--cpu=0", "--cpu", "1"], ["--trace"],
                 ["--trace", "a.tsv", "--trace", "b.tsv"],
                 ["--compare", "a.tsv", "b.tsv", "--trace", "t.tsv"], ["--wait"],
                 ["--wait", "-1"], ["--wait", "1.5"], ["--wait", ""], ["--wait", "3601"],
                 ["--wait", "0", "--wait", "0"], ["--compare", "a.tsv", "b.tsv", "--wait", "0"]]
        for arguments in wrong:
            with self.subTest(arguments=arguments):
                result = run(cycles_program, "--tsv", *arguments)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertIn(b"Usage: insnbench-cycles", result.stderr)


class TraceFile(unittest.TestCase):
    def test_a_trace_file_that_cannot_be_created_refuses_the_run(self):
        missing = os.path.join(tempfile.gettempdir(), "insnbench-no-such-directory-%d" % os.getpid(),
                               "trace.tsv")
        result = run(cycles_program, "--tsv", "--trace", missing)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stdout, b"")
        self.assertIn(b"insnbench-cycles: cannot create the trace file '%s'" % missing.encode(),
                      result.stderr)


def start(*arguments, affinity=None, environment=None):
    """The program running, bound by its parent to `affinity` if given, with
    `environment` added to this one's."""
    return subprocess.Popen(command(cycles_program, *arguments), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            env=dict(os.environ, **(environment or {})),
                            preexec_fn=(lambda: os.sched_setaffinity(0, affinity)) if affinity else None)


def early_provenance(child):
    """Reads the provenance lines up to the counter's rate, which come after
    the binding; then the processors the program may run on, as the system
    says from outside; then stops the program."""
    fields = {}
    try:
        for line in child.stdout:
            fields.update(provenance(line.decode()))
            if line.startswith(b"Time-stamp counter:"):
                break
        with open("/proc/%d/status" % child.pid) as status:
            allowed = re.search(r"(?m)^Cpus_allowed_list:\s*(\S+)$", status.read()).group(1)
    finally:
        child.kill()
        child.wait()
    return fields, allowed


class Processor(unittest.TestCase):
    """The processor the program measures on, checked from outside."""

    # This test's own processor (the suite gives each test one).
    chosen = max(os.sched_getaffinity(0))

    def test_cpu_binds_to_the_processor_asked_for(self):
        # Started with every processor allowed, the program would take the
        # first; --cpu takes this test's own.
        everywhere = set(range(os.cpu_count()))
        fields, allowed = early_provenance(start("--cpu", str(self.chosen), affinity=everywhere))
        chosen = self.chosen
        self.assertEqual(allowed, str(chosen))
        self.assertEqual(list(fields), EARLY_LABELS)
        self.assertRegex(fields["Measured on:"], r"^processor %d \(as --cpu asks\)" % chosen)

    def test_without_cpu_the_first_processor_the_parent_allows(self):
        chosen = self.chosen
        fields, allowed = early_provenance(start(affinity={chosen}))
        self.assertEqual(allowed, str(chosen))
        self.assertRegex(fields["Measured on:"],
                         r"^processor %d \(the first this process may run on\)" % chosen)

    def test_an_unavailable_processor_is_a_message_and_status_two(self):
        # One past the last processor the system has, one far beyond, and one
        # the system has but the parent's affinity leaves out (as taskset -c
        # does), which binding alone would take.
        others = sorted(set(range(os.cpu_count())) - {self.chosen})
        cases = [(os.cpu_count(), None), (4096, None)] + [(p, {self.chosen}) for p in others[:1]]
        for processor, affinity in cases:
            with self.subTest(processor=processor, affinity=affinity):
                child = start("--tsv", "--cpu", str(processor), affinity=affinity)
                stdout, stderr = child.communicate(timeout=RUN_TIMEOUT)
                self.assertEqual(child.returncode, 2)
                self.assertEqual(stdout, b"")
                self.assertEqual(stderr.decode(),
                                 "insnbench-cycles: processor %d is not available to this process\n"
                                 % processor)


class CellTimeLimit(unittest.TestCase):
    """A kernel whose rounds take longer than its limit, because the run was
    stopped while it was measured: the limit shortened to 1 s, the run stopped
    for 2.5 s once the pass has begun."""

    STOPPED_SECONDS = 2.5
    INTO_THE_PASS_SECONDS = 0.1

    def test_the_cell_measured_while_the_run_was_stopped_times_out(self):
        # The program raises its priority where it may, and shares this
        # test's processor: at a lower one the test would not run again until
        # the pass had ended. A test that may not raise its own runs at the
        # program's anyway.
        own_priority = os.getpriority(os.PRIO_PROCESS, 0)
        try:
            os.setpriority(os.PRIO_PROCESS, 0, -20)
        except PermissionError:
            pass
        # Without waiting for a shared core to be left alone: a stop that
        # lands in such a wait is charged to no cell.
        child = start("--tsv", "--wait", "0",
                      environment={"INSNBENCH_CYCLES_CELL_SECONDS": "1"})
        try:
            # The provenance lines up to the settling run's come in one write,
            # right before the pass; a pass takes a second or more, and a
            # tenth of one after that write its first kernel is under way.
            first = child.stdout.readline()
            time.sleep(self.INTO_THE_PASS_SECONDS)
            child.send_signal(signal.SIGSTOP)
            time.sleep(self.STOPPED_SECONDS)
            child.send_signal(signal.SIGCONT)
            rest, stderr = child.communicate(timeout=RUN_TIMEOUT)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
            os.setpriority(os.PRIO_PROCESS, 0, own_priority)
        self.assertEqual(child.returncode, 1)
        self.assertEqual(stderr, b"")
        text = (first + rest).decode()
        header, cells = tsv_cells(text)
        self.assertEqual(header, TSV_HEADER)
        self.assertEqual(len(cells), support.CATALOGUE_CELLS)
        timed_out = [cell for cell in cells if cell[9] == "timed out"]
        self.assertGreaterEqual(len(timed_out), 1)
        for cell in timed_out:
            # No number but its counts: rounds taken and trials refused.
            self.assertEqual(cell[3:9] + [cell[11]], [""] * 7)
            self.assertGreaterEqual(int(cell[10]), 1)
            self.assertEqual(cell[13], "timed out")
        # Every other cell as in any run.
        for cell in cells:
            if cell[9] != "timed out":
                self.assertIn(cell[9], STATUSES, cell[:3])
                if cell[9] == "measured":
                    self.assertGreater(float(cell[4]), 0)

        # A saved run with such a cell compares: a cell without a figure.
        directory = tempfile.mkdtemp(prefix="insnbench-cycles-timeout-")
        try:
            saved = os.path.join(directory, "run.tsv")
            with open(saved, "w") as f:
                f.write(text)
            result = run(cycles_program, "--compare", saved, saved)
        finally:
            shutil.rmtree(directory)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        cell = timed_out[0]
        self.assertIn("\n%s\t%s\t%s\tTimeout\tTimeout\t-\n" % tuple(cell[:3]),
                      result.stdout.decode())


class Compare(unittest.TestCase):
    """Two saved runs side by side, from small fixture files: one of this
    version and one of the version before (fewer columns, CR LF line ends)."""

    def compare(self, first, second):
        return run(cycles_program, "--compare", os.path.join(FIXTURES, first),
                   os.path.join(FIXTURES, second))

    def test_a_matching_pair_side_by_side(self):
        result = subprocess.run([cycles_program, "--compare", "first.tsv", "second.tsv"], cwd=FIXTURES,
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        with open(os.path.join(FIXTURES, "first_second.expected"), "rb") as expected:
            self.assertEqual(result.stdout.decode(), expected.read().decode())

    def test_cells_are_marked_where_figures_differ_by_more_than_five_percent(self):
        rows = [line.split("\t") for line in self.compare("first.tsv", "second.tsv").stdout.decode()
                .split("\n") if line.count("\t") >= 5]
        cells = {row[2]: row[3:] for row in rows[1:]}
        self.assertEqual(cells["DIVPS"], ["10.58", "18.70", "1.767", "*"])
        self.assertEqual(cells["PMULLW"], ["3.00", "3.02", "1.006"])
        # Flagged, fault, not-available and gated cells are shown, never divided.
        self.assertEqual(cells["haddps"], ["6.40?", "6.41", "-"])
        self.assertEqual(cells["IMUL+mulps"], ["Except", "1.00", "-"])
        self.assertEqual(cells["PUNPCKLQDQ"], ["na", "1.01", "-"])
        self.assertEqual(cells["phaddd"], ["gated", "2.24", "-"])
        # Swapped, the same cells are marked.
        swapped = self.compare("second.tsv", "first.tsv").stdout.decode()
        self.assertIn("DIVPS\t18.70\t10.58\t0.566\t*\n", swapped)
        self.assertTrue(swapped.endswith("(marked *): 1 of the 3 cells measured in both runs\n"))

    def test_files_that_do_not_fit_name_the_file_and_line(self):
        cases = [
            ("first.tsv", "other_layout.tsv",
             "other_layout.tsv:9: cell sse3_throughput Reg<-Reg haddps where first.tsv:9 has "
             "sse3_latency Reg<-Reg haddps"),
            ("first.tsv", "shorter.tsv", "shorter.tsv:11: no more cells where first.tsv:11 has "
             "integer_sse_throughput Reg<-Reg IMUL+mulps"),
            ("shorter.tsv", "first.tsv", "first.tsv:11: cell integer_sse_throughput Reg<-Reg IMUL+mulps "
             "beyond the last of shorter.tsv"),
            ("first.tsv", "malformed.tsv",
             "malformed.tsv:6: not an insnbench-cycles --tsv file: 11 fields where the header has 13"),
            ("report.txt", "first.tsv",
             "report.txt:1: not an insnbench-cycles --tsv file: the column header names no section"),
            ("first.tsv", "missing.tsv", "missing.tsv: cannot read: No such file or directory"),
        ]
        for first, second, message in cases:
            with self.subTest(files=(first, second)):
                result = subprocess.run([cycles_program, "--compare", first, second], cwd=FIXTURES,
                                        stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_TIMEOUT)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr.decode(), "insnbench-cycles: " + message + "\n")


class WholeRun(unittest.TestCase):
    """One report and one --tsv run of the program, one report of insnbench."""

    @classmethod
    def setUpClass(cls):
        cls.report_run = run(cycles_program)
        cls.directory = tempfile.mkdtemp(prefix="insnbench-cycles-trace-")
        cls.trace_path = os.path.join(cls.directory, "trace.tsv")
        cls.tsv_run = run(cycles_program, "--tsv", "--trace", cls.trace_path)
        with open(cls.trace_path) as trace:
            cls.trace = trace.read()
        shutil.rmtree(cls.directory)
        cls.insnbench_run = run(insnbench_program)
        cls.report = cls.report_run.stdout.decode()
        cls.tsv = cls.tsv_run.stdout.decode()

    def test_runs_end_with_zero_and_nothing_on_standard_error(self):
        for result in (self.report_run, self.tsv_run):
            self.assertEqual(result.returncode, 0)
            stderr = result.stderr.decode()
            # QEMU warns about CPUID bits of its model that TCG lacks.
            stderr = re.sub(r"(?m)^qemu-i386: warning: .*\n", "", stderr)
            self.assertEqual(stderr, "")
        self.assertNotIn("nan", self.report + self.tsv)

    def test_provenance_comes_first_with_every_field(self):
        for text, prefix in ((self.report, ""), (self.tsv, "# ")):
            fields = provenance(text)
            labels = [label for label in fields if label not in OPTIONAL_EARLY_LABELS]
            self.assertEqual(labels[: len(PROVENANCE_LABELS)], PROVENANCE_LABELS)
            self.assertRegex(fields["Start-up:"], r"^(waited \d+ ms, until|the reference's speed "
                                                  r"still climbed after \d+ ms)")
            self.assertTrue(text.startswith(prefix + "Processor:"))
            low, high = re.match(r"(\d+\.\d+) to (\d+\.\d+) GHz during the run ",
                                 fields["Core clock:"]).groups()
            self.assertLessEqual(float(low), float(high))
            self.assertIn("dependent ADD r32, r32 chain (one cycle per ADD)", fields["Figures:"])
            if processor != "native":
                check_identity(self, fields)

    def test_report_is_insnbenchs_layout_behind_the_provenance(self):
        # The same feature line, sections, rows, placeholders, "na" and
        # "Except" cells; only the figures differ.
        start = support.FEATURE_LINE.search(self.report)
        self.assertIsNotNone(start)
        self.assertTrue(self.report[: start.start()].endswith("\n\n"))
        self.assertEqual(support.mask(self.report[start.start():]),
                         support.mask(self.insnbench_run.stdout.decode()))

    def test_one_well_formed_tsv_line_per_cell(self):
        header, cells = tsv_cells(self.tsv)
        self.assertEqual(header, TSV_HEADER)
        self.assertEqual(len(cells), support.CATALOGUE_CELLS)
        ids = [tuple(cell[:3]) for cell in cells]
        self.assertEqual(len(set(ids)), len(ids))
        sections = [cell[0] for cell in cells]
        self.assertEqual(sorted(set(sections), key=sections.index), SECTIONS)
        self.assertEqual(sections, sorted(sections, key=SECTIONS.index))
        for cell in cells:
            with self.subTest(cell=cell[:3]):
                self.assertEqual(len(cell), 14)
                self.assertTrue(cell[1] and cell[2] and not re.search(r"[\t\n]", cell[1]))
                status, rounds, refused = cell[9], int(cell[10]), int(cell[12])
                self.assertIn(status, STATUSES)
                # A mark names the check that failed; nothing else has one.
                if status in ("unstable", "timed out"):
                    self.assertIn(cell[13], DOUBTS)
                else:
                    self.assertEqual(cell[13], "")
                self.assertGreaterEqual(refused, 0)
                if status == "unstable" and cell[4] == "":
                    # No round had a figure: every round was taken, and no
                    # round's passes stand (an emulated processor's rounds
                    # can all be cut).
                    self.assertEqual(rounds, MAX_ROUNDS)
                    self.assertTrue(cell[11] == "" or 1 <= int(cell[11]) <= 8000)
                elif status in ("measured", "unstable"):
                    # Passes as chosen for the kernel, never more than insnbench's.
                    self.assertTrue(1 <= int(cell[11]) <= 8000)
                    # The median trial of the round that stands: its ticks
                    # over the mean of the references right beside it, which
                    # agree within 1%.
                    ticks, before, after, reference = map(float, (cell[3], *cell[5:8]))
                    self.assertAlmostEqual(reference, (before + after) / 2, delta=2e-4)
                    self.assertLessEqual((max(before, after) - min(before, after)) / min(before, after),
                                         0.0101)
                    if status == "measured":
                        # Two rounds apart in time at least, and the figure is
                        # their mean: within 1% of this round's.
                        self.assertTrue(2 <= rounds <= MAX_ROUNDS)
                        self.assertAlmostEqual(float(cell[4]), ticks / reference,
                                               delta=0.006 * float(cell[4]) + 1e-4)
                    else:
                        self.assertEqual(rounds, MAX_ROUNDS)
                elif status == "fault":
                    self.assertEqual(cell[3:5], ["", ""])
                    self.assertEqual(rounds, 1)
                else:
                    self.assertEqual(cell[3:9] + [cell[11]], [""] * 7)
                    self.assertEqual((rounds, refused), (0, 0))

    def test_the_trace_holds_every_trial_and_what_became_of_every_cell(self):
        lines = self.trace.split("\n")
        self.assertEqual(lines[-1], "")
        self.assertRegex(lines[0], r"^# check: (none|context switches|thread cycles)$")
        self.assertEqual(lines[1].split("\t"), TRACE_COLUMNS)
        outcomes = {}
        verdicts = {}
        kinds = set()
        for line in lines[2:-1]:
            fields = line.split("\t")
            if line.startswith("# cell\t"):
                self.assertEqual(len(fields), 8, line)
                outcomes[tuple(fields[1:4])] = (fields[4], fields[5], int(fields[6]))
                self.assertEqual(fields[7] != "", fields[4] in ("unstable", "timed out"), line)
                continue
            if line.startswith("# round\t"):
                # What the rules made of each round, numbered as it ran.
                self.assertEqual(len(fields), 7, line)
                self.assertIn(fields[5], ROUND_VERDICTS, line)
                verdicts.setdefault(tuple(fields[1:4]), []).append(int(fields[4]))
                continue
            with self.subTest(line=line):
                self.assertEqual(len(fields), len(TRACE_COLUMNS))
                self.assertIn(fields[4], ("reference", "probe", "chain", "kernel"))
                self.assertIn(fields[12], TRACE_VERDICTS)
                if fields[12] != "fault":
                    ticks, passes, units = int(fields[5]), int(fields[6]), int(fields[7])
                    self.assertTrue(ticks > 0 and passes > 0 and units > 0)
                    self.assertGreaterEqual(int(fields[11]) - int(fields[10]), ticks)
                kinds.add((fields[0] == "settling", fields[4]))
        self.assertIn((True, "probe"), kinds)
        self.assertIn((False, "chain"), kinds)
        self.assertIn((False, "kernel"), kinds)
        # The trace's outcome of every measured cell is the TSV's.
        _, cells = tsv_cells(self.tsv)
        measured = [cell for cell in cells if cell[9] not in ("gated", "not available")]
        self.assertEqual(len(outcomes), len(measured))
        for cell in measured:
            status, cycles, rounds = outcomes[tuple(cell[:3])]
            self.assertEqual((status, rounds), (cell[9], int(cell[10])), cell[:3])
            self.assertEqual(verdicts[tuple(cell[:3])], list(range(1, rounds + 1)), cell[:3])
            if cell[4]:
                self.assertAlmostEqual(float(cycles), float(cell[4]), delta=1e-4)

    def test_cells_the_processor_lacks_are_gated_na_or_faults(self):
        flags = dict(re.findall(r"(SSE\d?)= ([01])", support.FEATURE_LINE.search(self.report).group(0)))
        gate = {"sse2": "SSE2", "sse3": "SSE3", "sse4": "SSE4"}
        _, cells = tsv_cells(self.tsv)
        for cell in cells:
            section, column, status = cell[0], cell[2], cell[9]
            with self.subTest(cell=cell[:3]):
                if flags.get(gate.get(section[:4]), "1") == "0":
                    self.assertEqual(status, "gated")
                elif column == "PUNPCKLQDQ" and flags["SSE2"] == "0":
                    self.assertEqual(status, "not available")
                elif flags["SSE"] == "0" and (section.startswith("xmm_") or column == "IMUL+mulps"):
                    # No XMM registers: every instruction on them faults.
                    self.assertEqual(status, "fault")
                else:
                    self.assertIn(status, ("measured", "unstable"))

    def test_tsv_statuses_match_the_report_cells(self):
        # Gated sections are missing from the report, "not available" cells
        # read "na", faults "Except": the TSV follows the report cell by cell.
        _, cells = tsv_cells(self.tsv)
        shown = [cell for cell in cells if cell[9] != "gated"]
        report_cells = re.findall(r"-?\d+\.\d\d\??\t|\?\t|Except\t|na(?=\n)", self.report)
        self.assertEqual(len(report_cells), len(shown))
        for cell, text in zip(shown, report_cells):
            kind = {"fault": "Except\t", "not available": "na"}.get(cell[9], "figure")
            self.assertEqual(kind, text if not support.FIGURE.match(text) else "figure", cell[:3])

    def test_a_saved_run_compares_with_itself(self):
        # Whatever this machine measures, a saved run matches itself cell by
        # cell, and every figure against itself is 1.000.
        saved = os.path.join(os.environ.get("TMPDIR", "/tmp"), "insnbench-cycles-compare-%d.tsv" % os.getpid())
        try:
            with open(saved, "wb") as tsv:
                tsv.write(self.tsv_run.stdout)
            result = run(cycles_program, "--compare", saved, saved)
        finally:
            os.unlink(saved)
        self.assertEqual(result.returncode, 0)
        lines = result.stdout.decode().split("\n")
        # The column header and one line per cell.
        self.assertEqual(len([line for line in lines if line.count("\t") >= 5]),
                         1 + support.CATALOGUE_CELLS)
        self.assertRegex(lines[-2], r"^More than 5% apart \(marked \*\): 0 of the \d+ cells")
        for line in lines:
            fields = line.split("\t")
            if len(fields) == 6 and fields[5] != "-" and fields[5] != "B/A":
                self.assertEqual(fields[5], "1.000", line)


class EarlyProvenance(unittest.TestCase):
    """The provenance shows before the measurement starts; on an emulated
    processor, where a whole run takes long, it is read and the run stopped."""

    def test_identity_as_the_emulated_model_reports_it(self):
        fields = {}
        with subprocess.Popen(command(cycles_program), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) as child:
            try:
                for line in child.stdout:
                    fields.update(provenance(line.decode()))
                    if line.startswith(b"Time-stamp counter:"):
                        break
            finally:
                child.kill()
        self.assertEqual(list(fields), EARLY_LABELS)
        check_identity(self, fields)


class EmulatedReport(unittest.TestCase):
    """On an emulated processor: behind the provenance, insnbench's expected
    report for the feature line the model gives, figures masked."""

    def test_report_is_the_expected_one_for_the_feature_line(self):
        result = run(cycles_program)
        self.assertEqual(result.returncode, 0)
        text = result.stdout.decode()
        start = support.FEATURE_LINE.search(text)
        self.assertIsNotNone(start)
        report = text[start.start():]
        expected = support.processor_with_feature_line(start.group(0))
        self.assertIsNotNone(expected, "no expected report for " + start.group(0))
        feature_line, report_pass = support.expected_report(expected)
        self.assertEqual(support.mask(report), feature_line + report_pass)


def calibrated_cells(text):
    _, cells = tsv_cells(text)
    return {tuple(cell[:3]): cell for cell in cells}


class CalibratedFigures(unittest.TestCase):
    """This machine's ADD and IMUL latencies in core cycles: 1 and 3 on every
    processor family since the Pentium Pro, whatever the time-stamp rate."""

    def test_add_reads_one_and_imul_three_cycles(self):
        # The machine is shared: a run during which another program keeps
        # taking its processor from this one may miss; one of three must not.
        # Only measured cells count: a figure marked unstable stands for
        # nothing, and where no run measured both, there is nothing to check.
        attempts = []
        for _ in range(3):
            result = run(cycles_program, "--tsv")
            self.assertEqual(result.returncode, 0)
            cells = calibrated_cells(result.stdout.decode())
            add = cells[("integer_latency", "Reg<-Reg", "add")]
            imul = cells[("integer_latency", "Reg<-Reg", "IMUL")]
            if add[9] != "measured" or imul[9] != "measured":
                continue
            attempts.append((add[4], imul[4]))
            if abs(float(add[4]) - 1.0) <= 0.03 and abs(float(imul[4]) - 3.0) <= 0.1:
                return
        if not attempts:
            self.skipTest(ALL_UNSTABLE)
        self.fail("measured ADD and IMUL latency cycles per run: %s" % attempts)


class WidthsAgree(unittest.TestCase):
    """The 64-bit and the 32-bit build measure the same kernels: the same
    report, and on this machine the same calibrated ADD and IMUL latencies
    within 2%. The two run one after the other, so that a clock that moves
    between runs moves both runs' references with it."""

    CELLS = [("integer_latency", "Reg<-Reg", "add"), ("integer_latency", "Reg<-Reg", "IMUL")]

    def test_reports_have_one_layout(self):
        texts = []
        for program in (cycles_program, other_width_program):
            result = run(program)
            self.assertEqual(result.returncode, 0)
            text = result.stdout.decode()
            texts.append(support.mask(text[support.FEATURE_LINE.search(text).start():]))
        self.assertEqual(texts[0], texts[1])

    def test_add_and_imul_latencies_agree_within_two_percent(self):
        # A run during which another program keeps taking the processor may
        # miss; one of three pairs must not.
        # Only measured cells count, as above.
        attempts = []
        for _ in range(3):
            figures = []
            for program in (cycles_program, other_width_program):
                result = run(program, "--tsv")
                self.assertEqual(result.returncode, 0)
                cells = calibrated_cells(result.stdout.decode())
                figures.append([float(cells[key][4]) if cells[key][9] == "measured" else None
                                for key in self.CELLS])
            if None in figures[0] + figures[1]:
                continue
            attempts.append(figures)
            if all(abs(a - b) <= 0.02 * min(a, b) for a, b in zip(*figures)):
                return
        if not attempts:
            self.skipTest(ALL_UNSTABLE)
        self.fail("measured ADD and IMUL latency cycles, [this width, other width] per run: %s"
                  % attempts)


def suite():
    loader = unittest.TestLoader()
    tests = unittest.TestSuite()
    if processor == "native":
        for case in (Options, TraceFile, Processor, CellTimeLimit, Compare, WholeRun):
            tests.addTests(loader.loadTestsFromTestCase(case))
    elif processor == "figures":
        tests.addTests(loader.loadTestsFromTestCase(CalibratedFigures))
    elif processor == "widths":
        # Figures: alone, as every figure test.
        tests.addTest(WidthsAgree("test_add_and_imul_latencies_agree_within_two_percent"))
    elif processor == "layouts":
        tests.addTest(WidthsAgree("test_reports_have_one_layout"))
    elif processor == "qemu64":
        # An x86-64 model with SSE3 and without SSSE3: the probe faults.
        tests.addTests(loader.loadTestsFromTestCase(EmulatedReport))
    elif processor == "pentium2":
        # Every XMM kernel faults at once: a whole run is quick.
        tests.addTests(loader.loadTestsFromTestCase(WholeRun))
    else:
        tests.addTests(loader.loadTestsFromTestCase(EarlyProvenance))
    return tests


if __name__ == "__main__":
    if len(sys.argv) != (5 if sys.argv[3:4] in (["widths"], ["layouts"]) else 4):
        sys.exit("usage: %s INSNBENCH-CYCLES INSNBENCH native|figures|QEMU-MODEL\n"
                 "       %s INSNBENCH-CYCLES INSNBENCH widths|layouts OTHER-INSNBENCH-CYCLES"
                 % (sys.argv[0], sys.argv[0]))
    cycles_program, insnbench_program, processor = sys.argv[1:4]
    # Some tests run the program from the fixtures' directory.
    cycles_program = os.path.abspath(cycles_program)
    other_width_program = sys.argv[4] if processor in ("widths", "layouts") else None
    result = unittest.TextTestRunner(verbosity=2).run(suite())
    sys.exit(0 if result.wasSuccessful() else 1)
