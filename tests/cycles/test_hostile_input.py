"""insnbench-cycles against hostile input, as a probe table: snippets and
assemblers that hang, leave processes behind or eat memory; --compare files
without line ends, directories and figures that are none; snippets that would
be measured as other code; snippets that end the process themselves; runs
interrupted while a snippet is assembled; and the least address space the
programs start in. Each case runs in both widths where both are given, and
after the table no temporary directory and no process started by it is left.

    test_hostile_input.py INSNBENCH-CYCLES [INSNBENCH-CYCLES-64] INSNBENCH
    test_hostile_input.py wine PROGRAMS-DIR [PROGRAMS64-DIR]

The second form runs the Windows builds' cases under Wine (WINE and Wine's
settings from the environment)."""

import collections
import concurrent.futures
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import pinning  # noqa: E402
import support  # noqa: E402  the marker of this test's processes

pinning.pin()

FIXTURES = os.path.join(HERE, "fixtures")
# Only stops a hung run; the assembler's own limit is 10 s.
RUN_TIMEOUT = 120
PROGRAM = "insnbench-cycles: "
NOT_TSV = "not an insnbench-cycles --tsv file: "

widths = {}  # "32" and "64": the path of that width's insnbench-cycles
insnbench = None
wine_programs = {}  # under Wine: "32" and "64": that build's insnbench-cycles.exe
probe_root = None  # TMPDIR of every case, each in a directory of its own


def fresh_tmpdir():
    return tempfile.mkdtemp(dir=probe_root)


def environment(tmpdir):
    # A locale of the user's own, which the assembler must not be given.
    return dict(os.environ, TMPDIR=tmpdir, LC_ALL="C.UTF-8", **support.RUN_MARKER_ENVIRONMENT)


def run(command, tmpdir=None, limit_kib=None, cwd=None, file_limit=None):
    """Exit status, standard output and standard error of one run; FILE_LIMIT
    is the largest file it may write, with SIGXFSZ ignored where it is negative."""
    def before_exec():
        if limit_kib:
            resource.setrlimit(resource.RLIMIT_AS, (limit_kib * 1024, limit_kib * 1024))
        if file_limit:
            resource.setrlimit(resource.RLIMIT_FSIZE, (abs(file_limit), abs(file_limit)))
            if file_limit < 0:
                signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, cwd=cwd,
                            env=environment(tmpdir or fresh_tmpdir()), timeout=RUN_TIMEOUT,
                            preexec_fn=before_exec)
    return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode()


def script(name, text):
    path = os.path.join(probe_root, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + text)
    os.chmod(path, 0o755)
    return path


def left_in(root):
    """Every path under the probe's directory."""
    return sorted(os.path.relpath(os.path.join(top, name), root)
                  for top, directories, files in os.walk(root) for name in directories + files)


# One case: its name, the widths it runs in ("32", "64" or both), the
# arguments, and the expected exit status and standard error; standard error
# is a pattern matched in full, @W@ standing for the width's bits. A case
# with a limit runs in that much address space (KiB); one with a TMPDIR, in
# that one rather than a fresh directory.
Case = collections.namedtuple("Case", "name widths arguments status errors limit_kib tmpdir",
                              defaults=(None, None))

NOT_RESULTS = "is no insnbench-cycles --json results file: "


def results_text(value="1.5", form='"add r32, r32"', top=""):
    """A results file as --compare reads it, with one row; TOP replaces all
    but the schema where given."""
    rest = top or ('"method": 5, "version": "1", "width": 32, "processor": {"family": 6, '
                   '"model": 1, "stepping": 1}, "forms": [{"form": %s, "rows": [{"kind": '
                   '"latency", "from": "1", "to": "1", "variant": "", "value": %s, "bound": "=", '
                   '"status": "measured"}]}]' % (form, value))
    return '{"schema": "insnbench-cycles-forms", %s}' % rest


def results_rows(rows):
    """A results file of ROWS forms of one row each."""
    forms = ", ".join('{"form": "f%d", "rows": [{"kind": "latency", "from": "1", "to": "1", '
                      '"variant": "", "value": 1.5, "bound": "=", "status": "measured"}]}' % n
                      for n in range(rows))
    return results_text(top='"method": 5, "version": "1", "width": 32, "processor": {"family": 6, '
                            '"model": 1, "stepping": 1}, "forms": [%s]' % forms)


def form_statuses(output):
    """Each form's statuses in the rows of a --tsv run."""
    statuses = collections.defaultdict(set)
    for line in output.splitlines():
        fields = line.split("\t")
        if len(fields) == 13 and not line.startswith("#") and fields[0] != "form":
            statuses[fields[0]].add(fields[11])
    return statuses


def refused(*messages):
    return "".join(re.escape(PROGRAM + message) + r"\n" for message in messages)


def no_directory(tmpdir, reason):
    return (re.escape(PROGRAM + "--form 1: no directory for the assembler's files: " + tmpdir +
                      "/insnbench-") + r"\d+" + re.escape("-XXXXXX: " + reason) + r"\n")


def mode_refusal(directive, line=1):
    return refused("--code 1, line %d: %s changes the mode of the code: this @W@-bit "
                   "insnbench-cycles runs @W@-bit code only" % (line, directive))


def section_refusal(directive, line=1):
    return refused("--code 1, line %d: %s changes the section: only the code in .text, in the "
                   "order written, is run" % (line, directive))


# Forms that trap, enter the system or fault, each with the widths it runs in
# and the statuses its rows may read. A trap reports the address after it,
# which had read as a broken stack; a system call is measured with its call
# number held; a byte, high-byte or memory divisor is kept legal as a
# register's is.
MEASURED = {"measured", "unstable", "check failed"}
TRAP_FORMS = [("into", ("32",), {"fault (overflow trap)"}),
              ("int 4", ("32", "64"), {"fault (overflow trap)"}),
              ("int1", ("32", "64"), {"fault (breakpoint)"}),
              ("int3", ("32", "64"), {"fault (breakpoint)"}),
              ("popf", ("32", "64"), {"stack broken"}),
              ("int 0x80", ("32", "64"), MEASURED),
              ("syscall", ("64",), MEASURED),
              ("div r8", ("32", "64"), MEASURED),
              ("idiv r8", ("32", "64"), MEASURED),
              ("div r8h", ("32", "64"), MEASURED),
              ("div m8", ("32", "64"), MEASURED),
              ("div m16", ("64",), MEASURED),
              ("div m32", ("32",), MEASURED),
              ("div m64", ("64",), MEASURED),
              ("idiv m64", ("64",), MEASURED),
              ("add r32, r32", ("32", "64"), MEASURED)]
# On Windows a form that pops the flags is not run: a trap or nested-task
# flag from a pattern had ended the 32-bit run inside Wine's own IRET.
NOT_RUN_POPF = ("stack broken (not run: it loads the flags from the stack, and a trap or "
                "nested-task flag taken from a pattern ends the process here; --code tries a "
                "snippet in a test process)")


class ProbeTable(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.hang = script("hang", "exec sleep 1000\n")
        # Starts a process that holds the output pipe, then is the assembler.
        cls.leaver = script("leaver", 'sleep 1000 &\nexec as "$@"\n')
        cls.directory = tempfile.mkdtemp(dir=probe_root)
        # An object that opens and never closes, past what a results file may
        # hold (sparse: the zeros take no disk).
        cls.endless_json = os.path.join(probe_root, "endless.json")
        with open(cls.endless_json, "w") as f:
            f.write("{")
            f.truncate(257 * 1024 * 1024)
        cls.big = os.path.join(probe_root, "big.tsv")
        with open(cls.big, "w") as f:
            f.write("# provenance\n" * (5 * 1024 * 1024 // 13))
        cls.fifo = os.path.join(probe_root, "no-writer")
        os.mkfifo(cls.fifo)
        cls.forms_files = {}
        for name, text in [("nul", "add r32, r32\nnop\0nop\n"),
                           ("many", "nop\n" * 1001)]:
            cls.forms_files[name] = os.path.join(probe_root, "forms-%s.txt" % name)
            with open(cls.forms_files[name], "w") as f:
                f.write(text)
        # Results files that a strict reader refuses: numbers JSON has not,
        # escapes it has not, what a comparison needs missing, and more
        # values or depth than a results file holds.
        cls.results_files = {}
        for name, text, reason in [
                ("NaN", results_text("NaN"), "line 1: no value"),
                ("Infinity", results_text("Infinity"), "line 1: no value"),
                ("1e999", results_text("1e999"), "line 1: a number out of range"),
                ("0x10", results_text("0x10"), "line 1: ',' or '}' expected"),
                ("nan(123)", results_text("nan(123)"), "line 1: no value"),
                ("\\uZZZZ", results_text(form='"add\\uZZZZ"'),
                 "line 1: \\u needs four hexadecimal digits"),
                ("\\u0000", results_text(form='"add\\u0000 r32"'), "line 1: a NUL in a string"),
                ("only the schema", results_text(top='"version": "1"'),
                 "its method is no whole number"),
                ("method 1e20", results_text(top='"method": 1e20, "width": 32, "forms": []'),
                 "its method is no whole number"),
                ("depth 40", results_text(top='"method": 5, "x": ' + "[" * 40 + "]" * 40),
                 "line 1: nested deeper than 16"),
                ("16.8 M zeros", results_text(top='"method": 5, "forms": [' +
                                              ",".join(["0"] * (1 << 24)) + "]"),
                 "line 1: more than 1000000 values")]:
            path = os.path.join(probe_root, "results-%d.json" % len(cls.results_files))
            with open(path, "w") as f:
                f.write(text)
            cls.results_files[name] = (path, reason)
        cls.one_file = os.path.relpath(os.path.join(probe_root, "one-file"))
        cls.good_results = os.path.join(probe_root, "good.json")
        with open(cls.good_results, "w") as f:
            f.write(results_text())
        cls.locale_teller = script("locale-teller", 'echo "locale: ${LC_ALL:-unset}" >&2\nexit 1\n')
        cls.figure_files = {}
        with open(os.path.join(FIXTURES, "first.tsv")) as f:
            first = f.read()
        # MOVDQA's cycles on line 5, its ticks before them.
        for figure in ["nan", "-3", "0x10", " 3"]:
            path = os.path.join(probe_root, "figure-%d.tsv" % len(cls.figure_files))
            with open(path, "w") as f:
                f.write(first.replace("\t0.1713\t", "\t%s\t" % figure, 1))
            cls.figure_files[figure] = path

    def cases(self, available=None):
        """The table's rows for each width it runs in: the native programs',
        or those `available` names."""
        first = os.path.join(FIXTURES, "first.tsv")
        both = ("32", "64")
        cases = [
            # The assembler: its time, the processes it leaves, its memory
            # and files.
            Case("hanging assembler", both, ["--assembler", self.hang, "--code", "nop"], 2,
                 refused("--code 1: the assembler '%s' did not finish within 10 s: it was ended, "
                         "with every process it started" % self.hang)),
            # In form mode too: refused once, not a wait and a message for
            # every form; so is an environment where no form can assemble.
            Case("hanging assembler, forms", both,
                 ["--assembler", self.hang, "--form", "nop", "--form", "cmc"], 2,
                 refused("--form 1: the assembler '%s' did not finish within 10 s: it was ended, "
                         "with every process it started" % self.hang)),
            Case("an assembler that fails and says nothing, forms", both,
                 ["--assembler", "/bin/false", "--form", "nop", "--form", "cmc"], 2,
                 refused("--form 1: the assembler '/bin/false' failed (exit status 1) and said "
                         "nothing")),
            Case("TMPDIR missing, forms", both, ["--form", "nop", "--form", "cmc"], 2,
                 no_directory(os.path.join(probe_root, "missing"), "No such file or directory"),
                 tmpdir=os.path.join(probe_root, "missing")),
            Case("TMPDIR a file, forms", both, ["--form", "nop", "--form", "cmc"], 2,
                 no_directory(self.big, "Not a directory"), tmpdir=self.big),
            Case("a process left holding the output", both,
                 ["--assembler", self.leaver, "--code", "nop", "--bytes", "zz"], 2,
                 refused("--bytes 1: 'zz' is not hexadecimal bytes: 'z' at character 1 is not a "
                         "hexadecimal digit")),
            Case("a repeat beyond the memory limit", both, ["--code", ".rept 100000000; nop; .endr"], 2,
                 re.escape(PROGRAM + "--code 1: as: out of memory allocating ") + r"\d+ bytes.*\n"),
            Case("a file beyond the size limit", both, ["--code", ".fill 300000000, 1, 0x90"], 2,
                 refused("--code 1: the assembler 'as' ended by signal 25 (File size limit "
                         "exceeded): it may take at most 10 s, 1024 MiB of memory and 256 MiB a "
                         "file")),
            # --compare.
            Case("no line end, as A", both, ["--compare", "/dev/zero", first], 2,
                 refused("/dev/zero:1: " + NOT_TSV + "a line longer than 65536 bytes")),
            Case("no line end, as B", both, ["--compare", first, "/dev/zero"], 2,
                 refused("/dev/zero:1: " + NOT_TSV + "a line longer than 65536 bytes")),
            Case("more than the file limit", both, ["--compare", self.big, first], 2,
                 refused("%s:322639: %smore than 4194304 bytes" % (self.big, NOT_TSV))),
            Case("a results file past its limit", both,
                 ["--compare", self.endless_json, self.endless_json], 2,
                 refused("%s: is no insnbench-cycles --json results file: more than 268435456 "
                         "bytes" % self.endless_json)),
            Case("a directory", both, ["--compare", first, self.directory], 2,
                 refused("%s: cannot read: Is a directory" % self.directory)),
            Case("--compare on a pipe without a writer", both, ["--compare", self.fifo, first], 2,
                 refused("%s:1: %sno column header" % (self.fifo, NOT_TSV))),
            # --forms: the bounds of --compare's text, and of a run.
            # In 1 GiB: these had been read until memory ran out.
            Case("--forms without line ends", both, ["--forms", "/dev/zero"], 2,
                 refused("--forms /dev/zero line 1: a line longer than 65536 bytes"),
                 limit_kib=1024 * 1024),
            Case("--forms of random bytes", both, ["--forms", "/dev/urandom"], 2,
                 re.escape(PROGRAM + "--forms /dev/urandom line ") + r"\d+: (a NUL byte: a list "
                 r"of forms is text|a line longer than 65536 bytes)\n", limit_kib=1024 * 1024),
            Case("--forms with a NUL", both, ["--forms", self.forms_files["nul"]], 2,
                 refused("--forms %s line 2: a NUL byte: a list of forms is text"
                         % self.forms_files["nul"])),
            Case("1001 forms", both, ["--forms", self.forms_files["many"]], 2,
                 refused("more than 1000 forms: one run takes 1000 at most")),
            Case("--forms on a pipe without a writer", both, ["--forms", self.fifo], 2,
                 refused("--forms %s: holds no form" % self.fifo)),
            Case("--forms standard twice", both, ["--forms", "standard", "--forms", "standard"], 2,
                 refused("--forms standard is given twice: a run measures each form once")),
            # The files a run writes: checked before anything is measured.
            Case("--json and --trace on one file", both,
                 ["--form", "nop", "--json", self.one_file, "--trace", "./" + self.one_file], 2,
                 refused("--trace and --json name the same file: each needs one of its own "
                         "'./%s'" % self.one_file) + r"\n[\s\S]*"),
            Case("--json empty", both, ["--form", "nop", "--json", ""], 2,
                 refused("--json needs a file, not an empty name")),
            Case("--json twice", both, ["--form", "nop", "--json", "a", "--json", "b"], 2,
                 refused("--json is given twice: a run writes one results file")),
            Case("--json in no directory", both, ["--form", "nop", "--json", "/nonexistent/r.json"],
                 2, refused("--json /nonexistent/r.json: cannot be created (No such file or "
                            "directory)")),
            Case("a trace on a full disk", both, ["--bytes", "90", "--trace", "/dev/full"], 3,
                 refused("cannot write the trace file '/dev/full' (No space left on device)")),
            Case("the assembler's locale", both, ["--assembler", self.locale_teller, "--code", "nop"],
                 2, refused("--code 1: locale: C")),
        ] + [
            # In 1 GiB: each value had cost some 190 bytes held.
            Case("results file with %s" % name, both, ["--compare", self.good_results, path], 2,
                 refused(path + ": " + NOT_RESULTS + reason), limit_kib=1024 * 1024)
            for name, (path, reason) in self.results_files.items()
        ] + [
            Case("figure %r" % figure, both, ["--compare", path, first], 2,
                 refused("%s:5: %scycles '%s' is no number" % (path, NOT_TSV, figure)))
            for figure, path in self.figure_files.items()
        ] + [
            # Mode and section directives, however written.
            Case(".code64 in 32-bit code", ("32",), ["--code", "add eax, eax; .code64; add eax, eax"],
                 2, mode_refusal(".code64")),
            Case(".code32 in 64-bit code", ("64",), ["--code", "nop\n.code32\nnop"], 2,
                 mode_refusal(".code32", line=2)),
            Case(".code16", both, ["--code", ".code16; nop"], 2, mode_refusal(".code16")),
            Case("upper case", both, ["--code", "nop\n\n.CODE16GCC"], 2, mode_refusal(".code16gcc", 3)),
            Case("from a macro", ("32",), ["--code", ".macro m\nnop\n.endm\nm\n.irp d,code64\n.\\d\n.endr"],
                 2, mode_refusal(".code64", line=7)),
            Case(".subsection", both, ["--code", "nop\n.subsection 1\nnop"], 2,
                 section_refusal(".subsection", line=2)),
            Case(".text 1", both, ["--code", ".text 1; nop"], 2, section_refusal(".text")),
            Case(".section", both, ["--code", '.section .text.other, "ax"; nop'], 2,
                 section_refusal(".section")),
            Case(".pushsection", both, ["--code", ".pushsection .text; nop; .popsection"], 2,
                 section_refusal(".pushsection")),
            Case(".data", both, ["--code", ".data; .byte 1"], 2, section_refusal(".data")),
            Case(".bss", both, ["--code", "l: .bss"], 2, section_refusal(".bss")),
            # A bare .text is where the snippet is already, and the
            # program's own mode the mode it runs in.
            Case(".text alone", both, ["--code", ".text; ud2"], 1, ""),
            Case("its own mode", ("32",), ["--code", ".code32; ud2"], 1, ""),
            Case("its own mode", ("64",), ["--code", ".code64; ud2"], 1, ""),
            # What a snippet can do: exit(42) ends the run with its status.
            Case("exit 42", ("32",), ["--code", "mov eax, 1; mov ebx, 42; int 0x80"], 42, ""),
            Case("exit 42", ("64",), ["--code", "mov eax, 60; mov edi, 42; syscall"], 42, ""),
            Case("129 snippets", both, ["--bytes", "90"] * 129, 2,
                 refused("129 snippets: one run takes 128 at most")),
        ]
        return [(case, width) for case in cases for width in case.widths
                if width in (available or widths)]

    def test_table(self):
        def one(entry):
            case, width = entry
            return run([widths[width]] + case.arguments, case.tmpdir, limit_kib=case.limit_kib)

        entries = self.cases()
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(one, entries))
        for (case, width), (code, output, errors) in zip(entries, results):
            with self.subTest(case=case.name, width=width):
                self.assertEqual(code, case.status, errors)
                self.assertRegex(errors, r"\A" + case.errors.replace("@W@", width) + r"\Z")
                if case.status == 42:
                    # The provenance came before the snippet ran; no table.
                    self.assertIn("Time-stamp counter:", output)
                    self.assertNotIn("Cycles/copy", output)
                elif case.status == 2:
                    self.assertEqual(output, "")

    def test_forms_table(self):
        # Forms that trap, enter the system or fault, in one run a width:
        # each form's rows read one status, and the run goes on past them.
        def one(width):
            arguments = [widths[width], "--tsv"]
            for form, form_widths, _ in TRAP_FORMS:
                if width in form_widths:
                    arguments += ["--form", form]
            return run(arguments)

        with concurrent.futures.ThreadPoolExecutor() as pool:
            results = dict(zip(widths, pool.map(one, widths)))
        for width, (code, output, errors) in results.items():
            statuses = form_statuses(output)
            for form, form_widths, expected in TRAP_FORMS:
                if width in form_widths:
                    with self.subTest(width=width, form=form):
                        self.assertLessEqual(statuses[form], expected)
                        self.assertTrue(statuses[form])
            with self.subTest(width=width):
                self.assertEqual((code, errors), (1, ""))

    def test_mask_forms_without_avx512(self):
        # The mask instructions are VEX-encoded but belong to AVX-512: on a
        # processor with AVX2 and without it (QEMU's Haswell), as on one
        # without AVX (core2duo), they are not available as a zmm form is,
        # in form mode and in a snippet; they had read as an invalid opcode.
        masks = ["kmovw k, k", "kandw k, k, k", "kortestw k, k", "kshiftlw k, k, imm8"]
        for width, program in widths.items():
            emulator = shutil.which("qemu-x86_64" if width == "64" else "qemu-i386")
            if not emulator:
                continue
            for processor in ["Haswell", "core2duo"]:
                with self.subTest(width=width, processor=processor):
                    forms = [program, "--tsv"]
                    for form in masks + ["vpaddd zmm, zmm, zmm"]:
                        forms += ["--form", form]
                    code, output, _ = run([emulator, "-cpu", processor] + forms)
                    statuses = form_statuses(output)
                    self.assertEqual(code, 0)
                    for form in masks + ["vpaddd zmm, zmm, zmm"]:
                        self.assertEqual(statuses[form], {"not available (invalid opcode)"}, form)
                    code, output, _ = run([emulator, "-cpu", processor, program, "--tsv",
                                           "--code", "kmovw k1, k2"])
                    self.assertEqual((code, output.splitlines()[-1].split("\t")[10]),
                                     (0, "not available"))

    @unittest.skipUnless(shutil.which("strace"), "no strace")
    def test_system_call_forms_make_only_refused_calls(self):
        # The role probe's patterns and the experiments' registers had named
        # ioctl and lchown with arguments of their own, 10,000 times a run.
        # Held at 0xfff, every call the form makes is that number, refused;
        # every other call is one that a run of NOP makes too.
        def calls(width, form):
            trace = os.path.join(probe_root, "calls-%s-%s" % (width, form.replace(" ", "")))
            # The program's own clock and signal calls are not traced:
            # they are most of its calls.
            code, _, errors = run(["strace", "-f", "--seccomp-bpf", "-o", trace, "-e",
                                   "trace=!getrusage,rt_sigprocmask,timer_settime,timer_settime64,"
                                   "rt_sigreturn",
                                   widths[width], "--form", form])
            with open(trace) as f:
                lines = f.read().splitlines()
            os.remove(trace)
            made = collections.Counter()
            for line in lines:
                found = re.match(r"\d+ +(\w+)\(.*\) += (.*)$", line)
                if found:
                    made[found.group(1), found.group(2) if found.group(1) == "syscall_0xfff"
                         else ""] += 1
            return code, errors, made

        entries = [(width, form) for width in widths for form in ("nop", "int 0x80", "syscall")
                   if not (width == "32" and form == "syscall")]
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            found = dict(zip(entries, pool.map(lambda entry: calls(*entry), entries)))
        for (width, form), (code, errors, made) in found.items():
            if form == "nop":
                continue
            with self.subTest(width=width, form=form):
                self.assertEqual((code, errors), (0, ""))
                held = [key for key in made if key[0] == "syscall_0xfff"]
                self.assertEqual(held, [("syscall_0xfff", "-1 ENOSYS (Function not implemented)")])
                self.assertGreater(made[held[0]], 100)
                # Every other call is the program's own, about as often as a
                # run of NOP makes it (its form takes other rounds): a call
                # the form made would come once a copy, thousands of times
                # where NOP's run has none. A loaded machine adds a few of
                # the program's own (a sleep a signal cut short resumed, an
                # assembler child set up anew), in either run.
                nop = collections.Counter()
                for (name, _), count in found[width, "nop"][2].items():
                    nop[name] += count
                for (name, _), count in made.items():
                    if name != "syscall_0xfff":
                        self.assertLessEqual(count, 2 * nop[name] + 50, name)

    def test_a_file_written_whole_or_not_at_all(self):
        # A trace that the file size limit cuts short ends the run by SIGXFSZ,
        # or with status 3 where the signal is ignored: either way the older
        # file at the path stays as it was, and nothing lies beside it.
        for width in widths:
            for file_limit, status, errors in [
                    (64 * 1024, -signal.SIGXFSZ, ""),
                    (-64 * 1024, 3, "cannot write the trace file '%s' (File too large)")]:
                with self.subTest(width=width, status=status):
                    directory = fresh_tmpdir()
                    path = os.path.join(directory, "trace.tsv")
                    with open(path, "w") as f:
                        f.write("older\n")
                    code, _, written = run([widths[width], "--bytes", "90", "--trace", path],
                                           file_limit=file_limit)
                    with open(path) as f:
                        kept = f.read()
                    left = os.listdir(directory)
                    shutil.rmtree(directory)
                    self.assertEqual((code, written, kept, left),
                                     (status, errors and PROGRAM + errors % path + "\n",
                                      "older\n", ["trace.tsv"]))

    def test_results_rows_matched_in_linear_time(self):
        # Ten times the rows take about ten times as long, not a hundred; the
        # bound is wide, as the machine is shared.
        def fastest(path):
            times = []
            for _ in range(3):
                start = time.monotonic()
                code, output, errors = run([widths[width], "--compare", path, path])
                times.append(time.monotonic() - start)
                self.assertEqual(code, 0, errors)
            return min(times), output

        for width in widths:
            with self.subTest(width=width):
                paths = []
                for rows in (2000, 20000):
                    paths.append(os.path.join(probe_root, "rows-%d.json" % rows))
                    with open(paths[-1], "w") as f:
                        f.write(results_rows(rows))
                few, _ = fastest(paths[0])
                many, output = fastest(paths[1])
                self.assertIn("0 of the 20000 rows measured in both files", output)
                self.assertLess(many, 40 * few)

    def test_interrupted_during_assembly(self):
        # The signal comes at a moment drawn at random: before, while or
        # after the directory and its files are made, or while the assembler
        # runs. Whenever it comes, the run ends by it and leaves nothing.
        def interrupted_runs(width):
            failures = []
            generator = random.Random(width)
            for signal_number in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT) * 8:
                tmpdir = fresh_tmpdir()
                process = subprocess.Popen(
                    [widths[width], "--assembler", self.hang, "--code", "nop"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, env=environment(tmpdir))
                time.sleep(generator.uniform(0.0, 0.08))
                process.send_signal(signal_number)
                code = process.wait(timeout=RUN_TIMEOUT)
                left = os.listdir(tmpdir)
                if code != -signal_number or left:
                    failures.append((signal_number.name, code, left))
            return failures

        with concurrent.futures.ThreadPoolExecutor() as pool:
            failures = dict(zip(widths, pool.map(interrupted_runs, widths)))
        self.assertEqual(failures, {width: [] for width in widths})

    def test_killed_during_assembly(self):
        # A run killed outright leaves its directory; the assembler dies with
        # it, and the next run that assembles removes the directory once it
        # is a minute old.
        for width in widths:
            with self.subTest(width=width):
                tmpdir = fresh_tmpdir()
                process = subprocess.Popen(
                    [widths[width], "--assembler", self.hang, "--code", "nop"],
                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL, env=environment(tmpdir))
                deadline = time.monotonic() + 30
                while not any(name.startswith("insnbench-%d-" % process.pid)
                              for name in os.listdir(tmpdir)):
                    self.assertLess(time.monotonic(), deadline, "no directory came")
                    time.sleep(0.01)
                time.sleep(0.2)  # the assembler is running by now
                process.kill()
                self.assertEqual(process.wait(timeout=RUN_TIMEOUT), -signal.SIGKILL)
                left = os.listdir(tmpdir)
                self.assertEqual(len(left), 1, left)
                # Not yet a minute old: the next run keeps it.
                self.assertEqual(run([widths[width], "--code", "nop", "--bytes", "zz"], tmpdir)[0], 2)
                self.assertEqual(os.listdir(tmpdir), left)
                old = time.time() - 120
                os.utime(os.path.join(tmpdir, left[0]), (old, old))
                self.assertEqual(run([widths[width], "--code", "nop", "--bytes", "zz"], tmpdir)[0], 2)
                self.assertEqual(os.listdir(tmpdir), [])

    def test_least_address_space(self):
        # What the manual pages say each program needs to start: about 3.2 MiB
        # (insnbench 1.3 MiB). With less the C library's start-up faults.
        for width in widths:
            with self.subTest(width=width):
                self.assertEqual(run([widths[width], "--help"], limit_kib=3392)[0], 0)
                self.assertEqual(run([widths[width], "--help"], limit_kib=1024)[0], -signal.SIGSEGV)
        with self.subTest("insnbench"):
            code, output, _ = run([insnbench], limit_kib=1800)
            self.assertEqual(code, 1)
            self.assertTrue(output.endswith("sorry can''t allocate 1 MByte Memory"), output)
            self.assertEqual(run([insnbench], limit_kib=1024)[0], -signal.SIGSEGV)


# The native table's rows about what is given and read that hold under Wine
# too, by their names: forms lists, results files, output names, figures.
WINE_ROWS = {"more than the file limit", "--forms with a NUL", "1001 forms",
             "--forms standard twice", "--json and --trace on one file", "--json empty",
             "--json twice"}
WINE_ROW_PREFIXES = ("results file with ", "figure ")


class WineProbeTable(unittest.TestCase):
    """The Windows builds: the native table's rows about input and output
    names, --compare opening a file whose name is not ASCII, a trace on a
    full disk naming its reason, assemblers that cannot assemble, and forms
    that trap, enter the system or divide."""

    @classmethod
    def setUpClass(cls):
        ProbeTable.setUpClass.__func__(cls)

    def test_rows_of_the_native_table(self):
        wine = os.environ.get("WINE", "wine")
        # 16.8 M zeros take more than Wine's start-up under the native limit.
        entries = [(case, width) for case, width in ProbeTable.cases(self, wine_programs)
                   if case.limit_kib is None and case.tmpdir is None and
                   (case.name in WINE_ROWS or case.name.startswith(WINE_ROW_PREFIXES))]
        self.assertGreater(len(entries), 20)

        def one(entry):
            case, width = entry
            return run([wine, wine_programs[width]] + case.arguments)

        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(one, entries))
        for (case, width), (code, output, errors) in zip(entries, results):
            with self.subTest(case=case.name, width=width):
                self.assertEqual(code, case.status, errors)
                self.assertRegex(errors.replace("\r\n", "\n"),
                                 r"\A" + case.errors.replace("@W@", width) + r"\Z")
                self.assertEqual(output, "")

    def test_trace_on_a_full_disk(self):
        wine = os.environ.get("WINE", "wine")
        for width, program in wine_programs.items():
            with self.subTest(width=width):
                result = subprocess.run([wine, program, "--bytes", "90", "--trace", "/dev/full"],
                                        stdin=subprocess.DEVNULL, capture_output=True,
                                        timeout=600)
                self.assertEqual((result.returncode, result.stderr.decode()),
                                 (3, PROGRAM + "cannot write the trace file '/dev/full' (No space "
                                  "left on device)\r\n"))

    @unittest.skipUnless(os.environ.get("INSNBENCH_UNIX_AS"), "no assembler behind the stand-in")
    def test_forms_that_load_the_stack_pointer(self):
        # A fault with the stack pointer loaded from a register had ended the
        # whole run (SIGSEGV after the provenance): such a form is not run
        # here, and the forms around it measure.
        sys.path.insert(0, os.path.join(HERE, ".."))
        import runners
        both = ["add r32, r32", "mov esp, r32", "xchg esp, r32", "pop esp", "leave", "cmp esp, r32"]
        not_run = ("stack broken (not run: it loads the stack pointer, and a fault with an "
                   "unusable one ends the process here; --code tries a snippet in a test process)")
        for width, program in wine_programs.items():
            forms = [form.replace("esp", "rsp").replace("r32", "r64") if width == "64" else form
                     for form in both]
            with self.subTest(width=width):
                arguments = ["--tsv"]
                for form in forms:
                    arguments += ["--form", form]
                code, output, errors = runners.runner("wine", program, 600).run_assembling(arguments)
                statuses = form_statuses(output)
                self.assertEqual((code, errors), (1, ""))
                for form in forms[1:5]:
                    self.assertEqual(statuses[form], {not_run}, form)
                for form in (forms[0], forms[5]):
                    self.assertLessEqual(statuses[form], {"measured", "unstable", "check failed"})
                    self.assertTrue(statuses[form], form)

    def test_assemblers_that_cannot_assemble(self):
        # Form mode refuses once, with status 2, where no form can assemble:
        # an assembler that hangs (ended at its 10 s, not started again for
        # every form), one that fails saying nothing, one that is not there
        # (no machine code offered: form mode takes none).
        sys.path.insert(0, os.path.join(HERE, "..", "windows"))
        import wine
        entries = []
        for width, program in wine_programs.items():
            directory = os.path.dirname(os.path.dirname(program))
            for name, message in [
                    ("hanging_assembler.exe", "--form 1: the assembler '%s' did not finish within "
                     "10 s: it was ended, with every process it started"),
                    ("silent_assembler.exe", "--form 1: the assembler '%s' failed (exit status 1) "
                     "and said nothing"),
                    ("missing.exe", "no assembler: '%s' was not found (File not found.). Install "
                     "GNU as (binutils) or name one with --assembler PATH")]:
                assembler = wine.windows_path(os.path.join(directory, name))
                entries.append((width, name, program, assembler, PROGRAM + message % assembler))

        def one(entry):
            _, _, program, assembler, _ = entry
            return wine.run_windows([program, "--assembler", assembler, "--form", "nop",
                                     "--form", "cmc"])

        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            results = list(pool.map(one, entries))
        for (width, name, _, _, message), (code, output, errors) in zip(entries, results):
            with self.subTest(width=width, assembler=name):
                self.assertEqual((code, output, errors), (2, "", message + "\r\n"))

    @unittest.skipUnless(os.environ.get("INSNBENCH_UNIX_AS"), "no assembler behind the stand-in")
    def test_forms_table(self):
        # The native table's forms read what they read natively, but POPF,
        # which is not run here; every copy of a system call runs right after
        # the hold of its call number, in every experiment --explain shows.
        sys.path.insert(0, os.path.join(HERE, ".."))
        import runners
        for width, program in wine_programs.items():
            runner = runners.runner("wine", program, 600)
            arguments = ["--tsv", "--explain"]
            for form, form_widths, _ in TRAP_FORMS:
                if width in form_widths:
                    arguments += ["--form", form]
            code, output, errors = runner.run_assembling(arguments)
            statuses = form_statuses(output)
            with self.subTest(width=width):
                self.assertEqual((code, errors), (1, ""))
            for form, form_widths, expected in TRAP_FORMS:
                if width in form_widths:
                    with self.subTest(width=width, form=form):
                        self.assertLessEqual(statuses[form],
                                             {NOT_RUN_POPF} if form == "popf" else expected)
                        self.assertTrue(statuses[form])
            calls = ["int 0x80"] + (["syscall"] if width == "64" else [])
            code_lines = [line for line in output.splitlines() if line.startswith("    code:")]
            for call in calls:
                with self.subTest(width=width, explained=call):
                    copies = sum(line.count(call) for line in code_lines)
                    held = sum(line.count("mov eax, 0xfff; " + call) for line in code_lines)
                    self.assertEqual(held, copies, call)
                    self.assertGreater(copies, 3, call)

    def test_table(self):
        wine = os.environ.get("WINE", "wine")
        name = "mesures-\u00e9t\u00e9-\u6e2c\u5b9a.tsv"
        directory = tempfile.mkdtemp(dir=probe_root)
        shutil.copy(os.path.join(FIXTURES, "first.tsv"), os.path.join(directory, name))
        shutil.copy(os.path.join(FIXTURES, "second.tsv"), os.path.join(directory, "second.tsv"))
        for width, program in wine_programs.items():
            with self.subTest(width=width):
                result = subprocess.run([wine, program, "--compare", name, "second.tsv"],
                                        stdin=subprocess.DEVNULL, capture_output=True, cwd=directory,
                                        env=dict(os.environ, LC_ALL="C.UTF-8"),
                                        timeout=600)
                self.assertEqual((result.returncode, result.stderr.decode()), (0, ""))
                self.assertTrue(result.stdout.decode("utf-8").startswith("A: " + name + "\r\n"),
                                result.stdout[:200])
        shutil.rmtree(directory)


class Leftovers(unittest.TestCase):
    """Runs last: nothing that the table started is still running, and no
    directory of any run is left."""

    def test_nothing_left(self):
        deadline = time.monotonic() + 10
        while support.marked_processes() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(support.marked_processes(), [])
        # Every run's TMPDIR is a directory of the probe's own: what lies
        # inside one is what a run left.
        self.assertEqual([path for path in left_in(probe_root) if os.sep in path], [])


def main():
    global insnbench, probe_root
    if sys.argv[1] == "wine":
        for width, directory in zip(("32", "64"), sys.argv[2:]):
            wine_programs[width] = os.path.join(directory, "insnbench", "insnbench-cycles.exe")
        # --compare makes no temporary directory, and Wine's own server
        # outlives the program for a while by design.
        groups = [WineProbeTable]
    else:
        programs = sys.argv[1:]
        insnbench = programs.pop()
        for width, program in zip(("32", "64"), programs):
            widths[width] = program
        groups = [ProbeTable, Leftovers]
    probe_root = tempfile.mkdtemp(prefix="insnbench-probe-")
    try:
        suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(group)
                                   for group in groups)
        return unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    finally:
        shutil.rmtree(probe_root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(0 if main() else 1)
