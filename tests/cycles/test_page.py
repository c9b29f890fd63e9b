"""insnbench-cycles --page: results files side by side in one HTML page.

    test_page.py text PROGRAM               the page's data from two results
        files, a catalogue run and a trace, figures masked, against the
        expected text; its bytes the same run after run; files that cannot be
        read, are none of ours or are cut short refused with their line and
        nothing written; a page that cannot be written: status 3, nothing
        half-written
    test_page.py browser PROGRAM OUTDIR     headless Chromium opens that page
        and holds what a reader uses: headings, rows, marks, sorting, the
        filter, the differ-only switch, the reasons on hover, the plot; no
        request leaves the page and the console stays clean; a screenshot
        goes to OUTDIR
    test_page.py wine EXE PROGRAM           the Windows program writes the
        page the Linux one writes for the same files
    test_page.py benchmark PROGRAM FILE...  how long Chromium takes to open a
        page of those files and sort it, and the page's size (no test)

Chromium, its driver and Selenium come from the environment: CHROMIUM and
CHROMEDRIVER name the programs."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import pinning  # noqa: E402

pinning.pin()

FIXTURES = os.path.join(HERE, "fixtures")
FIRST, SECOND, CATALOGUE, TRACE = "page-a.json", "page-b.json", "first.tsv", "trace-two-snippets.tsv"
PAGE_FILES = [FIRST, SECOND, CATALOGUE, "--trace-of", FIRST, TRACE]
RUN_TIMEOUT = 120

program = None


def run(arguments, cwd=FIXTURES, runner=None):
    result = subprocess.run((runner or [program]) + arguments, cwd=cwd, stdin=subprocess.DEVNULL,
                            capture_output=True, timeout=RUN_TIMEOUT)
    return result.returncode, result.stdout.decode(), result.stderr.decode()


def make_page(directory, files=PAGE_FILES, runner=None, name="page.html"):
    """The page's path; the run must succeed."""
    path = os.path.join(directory, name)
    code, output, errors = run(["--page", path] + files, runner=runner)
    if code != 0 or output or errors:
        raise AssertionError("--page: status %d, %r, %r" % (code, output, errors))
    return path


def page_data(html):
    match = re.search(r'<script type="application/json" id="data">\n(.*?)\n</script>', html, re.S)
    return json.loads(match.group(1))


def masked(text):
    return re.sub(r"\d+\.\d+", "#", text)


def data_as_text(data):
    """The page's data a line per file and per row: every literal exact, each
    figure and ratio masked."""
    lines = []
    for f in data["files"]:
        lines.append("file %s (%s): %s" % (f["name"], f["kind"], " | ".join(f["heading"])))
        t = f["trace"]
        if t:
            lines.append("  trace %s: %d trials, %d stretches, %d waits, %d with trials refused"
                         % (t["name"], t["trials"], len(t["points"]), len(t["waits"]),
                            len(t["refused"])))
    for group, figure, cells in data["rows"]:
        shown = []
        for cell in cells:
            if not cell:
                shown.append("-")
                continue
            text, value, reason, ratio, apart = cell
            shown.append("%s {%s}%s%s" % (masked(text), reason.replace("\n", "; "),
                                          "" if ratio is None else " x#", " *" if apart else ""))
        lines.append("%s | %s | %s" % (group, figure, " | ".join(shown)))
    return "\n".join(lines) + "\n"


class Generator(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.mkdtemp(prefix="insnbench-page-")
        self.addCleanup(shutil.rmtree, self.directory)

    def test_the_data_of_the_page(self):
        with open(make_page(self.directory), encoding="utf-8") as f:
            html = f.read()
        with open(os.path.join(FIXTURES, "page.expected"), encoding="utf-8") as f:
            self.assertEqual(data_as_text(page_data(html)), f.read())
        # The inputs' markup stays data: the page has its two script elements,
        # and no input's text closes one or opens a tag.
        self.assertEqual(html.count("<script"), 2)
        self.assertEqual(html.count("</script>"), 2)
        self.assertNotIn("<img", html)
        # Nothing is fetched: no address but the SVG namespace's.
        self.assertEqual(re.findall(r"\w+://[^\s\"']*", html), ["http://www.w3.org/2000/svg"])

    def test_the_same_files_give_the_same_bytes(self):
        first = make_page(self.directory, name="one.html")
        # Named from another directory: the page names the files alone.
        copies = os.path.join(self.directory, "copies")
        os.mkdir(copies)
        for name in (FIRST, SECOND, CATALOGUE, TRACE):
            shutil.copy(os.path.join(FIXTURES, name), copies)
        second = make_page(self.directory, [os.path.join(copies, name) if name != "--trace-of"
                                            else name for name in PAGE_FILES], name="two.html")
        with open(first, "rb") as a, open(second, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def test_bad_input_is_named_and_nothing_is_written(self):
        def cut(name, fraction):
            with open(os.path.join(FIXTURES, name), "rb") as f:
                text = f.read()
            text = text[:int(len(text) * fraction)]
            # Cut inside a line, which then has no end.
            text = text[:text.rstrip(b"\n").rfind(b"\n") + 5]
            path = os.path.join(self.directory, "cut-" + name)
            with open(path, "wb") as f:
                f.write(text)
            return path, text.count(b"\n") + 1

        def write(name, text):
            path = os.path.join(self.directory, name)
            with open(path, "w") as f:
                f.write(text)
            return path

        cut_results, results_line = cut(FIRST, 0.5)
        cut_run, run_line = cut(CATALOGUE, 0.6)
        cut_trace, trace_line = cut(TRACE, 0.5)
        missing = os.path.join(self.directory, "missing.json")
        foreign = write("notes.txt", "a line\nanother\n")
        other = write("other.json", '{"schema": "another program", "forms": []}\n')
        cases = [
            ("missing", [missing], re.escape(missing) + r": cannot read: No such file"),
            ("a directory", [self.directory], re.escape(self.directory) + r": cannot read: "),
            ("foreign text", [foreign],
             re.escape(foreign) + r":1: not an insnbench-cycles --tsv file: the column header"),
            ("another schema", [other], re.escape(other) + r": is no insnbench-cycles --json results file\n"),
            ("results cut short", [FIRST, cut_results],
             re.escape(cut_results) + r": is no insnbench-cycles --json results file: line %d: "
             % results_line),
            ("catalogue cut short", [FIRST, cut_run],
             re.escape(cut_run) + r":%d: not an insnbench-cycles --tsv file: \d+ fields" % run_line),
            ("trace cut short", [FIRST, "--trace-of", FIRST, cut_trace],
             re.escape(cut_trace) + r":%d: not an insnbench-cycles --trace file: a trial line"
             % trace_line),
            ("a trace without line ends", [FIRST, "--trace-of", FIRST, "/dev/zero"],
             r"/dev/zero:1: not an insnbench-cycles --trace file: a line longer than 65536 bytes"),
            ("a results file as trace", [FIRST, "--trace-of", FIRST, SECOND],
             SECOND + r":1: not an insnbench-cycles --trace file: no trace column header"),
            ("a trace of no page file", [FIRST, "--trace-of", SECOND, TRACE],
             r"--trace-of names a run that is none of the page's files 'page-b.json'"),
            ("no file", [], r"--page needs the page to write and at least one file"),
            ("a measuring option", [FIRST, "--cpu", "1"], r"--page measures nothing"),
        ]
        target = os.path.join(self.directory, "page.html")
        for name, files, message in cases:
            for existing in (None, "an older page\n"):
                with self.subTest(name, existing=existing is not None):
                    if existing:
                        write("page.html", existing)
                    code, output, errors = run(["--page", target] + files)
                    self.assertEqual(code, 2, errors)
                    self.assertEqual(output, "")
                    self.assertRegex(errors, r"\Ainsnbench-cycles: " + message)
                    if existing:
                        with open(target) as f:
                            self.assertEqual(f.read(), existing)
                        os.remove(target)
                    self.assertFalse(os.path.exists(target))
        with self.subTest("the page among its files"):
            code, _, errors = run(["--page", os.path.join(FIXTURES, FIRST), FIRST, SECOND])
            self.assertEqual(code, 2)
            self.assertIn("is one of the page's own inputs", errors)

    def test_a_page_that_cannot_be_written(self):
        before = sorted(os.listdir(self.directory))
        for name, target in (("no such directory", os.path.join(self.directory, "none", "p.html")),
                             ("a directory", self.directory), ("a full disk", "/dev/full")):
            with self.subTest(name):
                code, output, errors = run(["--page", target, FIRST, SECOND])
                self.assertEqual(code, 3, errors)
                self.assertRegex(errors, r"\Ainsnbench-cycles: --page %s: cannot be written \(.+\)\n\Z"
                                 % re.escape(target))
                self.assertEqual(sorted(os.listdir(self.directory)), before)


def chromium_session(output_directory):
    """A headless Chromium under its driver, with the console's and the
    network's events kept."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("CHROMIUM", "chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1000",
                     "--disable-background-networking", "--disable-component-update",
                     "--user-data-dir=" + os.path.join(output_directory, "chromium-profile")):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    service = Service(executable_path=os.environ.get("CHROMEDRIVER", "chromedriver"))
    return webdriver.Chrome(service=service, options=options)


def requests_made(driver):
    """Every request since the last call, as (the document that made it, its
    address)."""
    requests = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message["method"] == "Network.requestWillBeSent":
            params = message["params"]
            requests.append((params.get("documentURL", ""), params["request"]["url"]))
    return requests


class Browser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(output_directory, exist_ok=True)
        cls.page = make_page(output_directory)
        cls.driver = chromium_session(output_directory)
        cls.driver.get("file://" + cls.page)

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()

    def script(self, text, *arguments):
        return self.driver.execute_script(text, *arguments)

    def visible_rows(self):
        return self.script(
            "return Array.from(document.querySelectorAll('#results tbody tr'))"
            ".filter(function (r) { return !r.hidden; })"
            ".map(function (r) { return Array.from(r.cells).map(function (c) { return c.textContent; }); });")

    def column_name(self, index):
        """The name of column INDEX, which sorts by it: the form, the figure,
        then the first file's figures, and each other file's figures and
        their ratio to the first's."""
        return self.driver.find_elements("css selector", "#results thead tr:nth-child(2) th")[index]

    def test_1_headings_rows_and_marks(self):
        headings = self.script(
            "return Array.from(document.querySelectorAll('#results th.file'))"
            ".map(function (th) { return [th.colSpan, th.innerText]; });")
        self.assertEqual([span for span, _ in headings], [1, 2, 2])
        self.assertEqual(headings[0][1].split("\n"),
                         ["page-a.json", "AMD EPYC 9R14", "AuthenticAMD 26/2/1", "hypervisor KVMKVMKVM",
                          "32-bit, forms", "2027-01-03T16:58:10Z, version 1.0.0, method 5"])
        # An input's markup reads as text, and ran nowhere.
        self.assertIn("Test CPU </script><script>document.title='hostile'</script>", headings[1][1])
        self.assertEqual(headings[2][1].split("\n"), ["first.tsv", "AMD EPYC", "catalogue"])
        self.assertEqual(self.driver.title, "insnbench-cycles results")
        self.assertEqual(self.script("return document.querySelectorAll('#results colgroup.file').length"), 3)

        rows = self.visible_rows()
        self.assertEqual(len(rows), 16)
        self.assertEqual(rows[3], ["imul r32, r32", "latency 1->1", "3.00", "4.00", "1.333", "-", ""])
        self.assertEqual(rows[5][:4], ["mov r32, m32", "latency memory->1", "<=4.00", "<=4.10"])
        self.assertEqual(rows[9][:2] + rows[9][-2:], ["xmm_i128_latency", "Reg<-Reg MOVDQA", "0.17", ""])
        # The one figure more than 5% off, marked and counted; 4% is not.
        apart = self.script("return Array.from(document.querySelectorAll('td.figure.apart'))"
                            ".map(function (c) { return c.parentNode.cells[0].textContent + ' ' + c.textContent; });")
        self.assertEqual(apart, ["imul r32, r32 4.00"])
        summary = self.driver.find_element("id", "summary").text
        self.assertEqual(summary, "Figures more than 5% from the first file's: 1 of the 6 set against it, "
                                  "in 1 of 16 rows (3 files)")

    def test_2_reasons_on_hover(self):
        titles = self.script(
            "var t = {}; document.querySelectorAll('td.figure.marked').forEach(function (c) {"
            " t[c.parentNode.cells[0].textContent + ' ' + c.textContent] = c.title; }); return t;")
        self.assertEqual(titles["mov r32, m32 0.50? n=2"], "status: unstable\nmarked: rounds disagree")
        self.assertEqual(titles["popcnt r32, r32 1.00?"].split("\n")[:2],
                         ["status: check failed", "marked: doubled chain off"])
        self.assertEqual(titles["sse3_latency 6.40?"], "status: unstable")
        # The pointer over a marked cell: the browser's tooltip is its title.
        from selenium.webdriver.common.action_chains import ActionChains
        cell = self.driver.find_element("xpath", "//td[contains(@class,'marked') and text()='0.50? n=2']")
        ActionChains(self.driver).move_to_element(cell).perform()
        self.assertEqual(cell.get_attribute("title"), "status: unstable\nmarked: rounds disagree")

    def test_3_sorting_by_a_column(self):
        def second_file_figures():
            return [row[3] for row in self.visible_rows()]
        header = self.column_name(3)  # the second file's figures
        header.click()
        figures = second_file_figures()
        numbers = [float(re.sub(r"[^\d.].*", "", f.lstrip("<=>"))) for f in figures if f != "-"]
        self.assertEqual(numbers, sorted(numbers))
        self.assertEqual(figures[-8:], ["-"] * 8)  # rows without a figure last
        self.assertEqual(header.get_attribute("data-order"), "1")
        header.click()
        numbers = [float(re.sub(r"[^\d.].*", "", f.lstrip("<=>"))) for f in second_file_figures() if f != "-"]
        self.assertEqual(numbers, sorted(numbers, reverse=True))
        self.assertEqual(header.get_attribute("data-order"), "-1")
        self.column_name(0).click()
        groups = [row[0] for row in self.visible_rows()]
        self.assertEqual(groups, sorted(groups))

    def test_4_filter_and_differ_only(self):
        box = self.driver.find_element("id", "filter")
        box.send_keys("IMUL")
        self.assertEqual({row[0] for row in self.visible_rows()}, {"imul r32, r32", "integer_sse_throughput"})
        box.clear()
        box.send_keys("sse3")
        self.assertEqual([row[0] for row in self.visible_rows()], ["sse3_latency"])
        box.clear()
        self.script("var f = document.getElementById('filter'); f.value = '';"
                    "f.dispatchEvent(new Event('input'));")
        self.assertEqual(len(self.visible_rows()), 16)
        switch = self.driver.find_element("id", "differ")
        switch.click()
        self.assertEqual([row[:2] for row in self.visible_rows()], [["imul r32, r32", "latency 1->1"]])
        self.assertEqual(self.driver.find_element("id", "shown").text, "1 of 16 rows shown")
        switch.click()
        self.assertEqual(len(self.visible_rows()), 16)

    def test_5_the_trace_is_drawn(self):
        plot = self.script(
            "var p = document.querySelector('.plot');"
            "return [p.firstChild.textContent, p.querySelectorAll('polygon.clock').length,"
            " p.querySelectorAll('line.refused').length];")
        self.assertEqual(plot[0], "page-a.json: core clock over the run (trace-two-snippets.tsv, 1337 trials)")
        self.assertEqual(plot[1], 1)
        self.assertGreater(plot[2], 0)
        self.driver.save_screenshot(os.path.join(output_directory, "page.png"))

    def test_6_no_network_and_a_clean_console(self):
        requests_made(self.driver)
        self.driver.get("file://" + self.page)
        self.script("document.querySelector('#results thead tr:nth-child(2) th').click();")
        self.script("document.getElementById('differ').click();")
        # The browser's own pages ask for their parts; the page asks for
        # nothing but itself.
        page = "file://" + self.page
        self.assertEqual([url for document, url in requests_made(self.driver) if document == page],
                         [page])
        self.assertEqual([entry for entry in self.driver.get_log("browser")], [])


def benchmark(files):
    """Chromium opens a page of FILES and sorts it by the first file's figures
    five times over: the load and the slowest sort, in milliseconds, and the
    page's size."""
    directory = tempfile.mkdtemp(prefix="insnbench-page-benchmark-")
    try:
        path = os.path.join(directory, "page.html")
        code, _, errors = run(["--page", path] + files, cwd=os.getcwd())
        if code:
            sys.exit(errors)
        driver = chromium_session(directory)
        try:
            loads, sorts, opens = [], [], []
            for _ in range(5):
                start = time.monotonic()
                driver.get("file://" + path)
                opens.append((time.monotonic() - start) * 1000)
                loads.append(driver.execute_script(
                    "var t = performance.getEntriesByType('navigation')[0];"
                    "return t.loadEventEnd - t.startTime;"))
                sorts.append(driver.execute_script(
                    "var th = document.querySelectorAll('#results thead tr:nth-child(2) th')[2];"
                    "var t = performance.now(); th.click(); document.body.offsetHeight;"
                    "return performance.now() - t;"))
            rows = driver.execute_script("return document.querySelectorAll('#results tbody tr').length")
        finally:
            driver.quit()
        given = files.index("--trace-of") if "--trace-of" in files else len(files)
        print("%d files, %d rows, %d bytes; loaded in %.0f to %.0f ms (%.0f to %.0f ms until the driver"
              " had it), sorted in %.0f to %.0f ms"
              % (given, rows, os.path.getsize(path), min(loads), max(loads), min(opens), max(opens),
                 min(sorts), max(sorts)))
    finally:
        shutil.rmtree(directory)


class Wine(unittest.TestCase):
    def test_the_windows_program_writes_the_same_page(self):
        directory = tempfile.mkdtemp(prefix="insnbench-page-wine-")
        self.addCleanup(shutil.rmtree, directory)
        for name in (FIRST, SECOND, CATALOGUE, TRACE):
            shutil.copy(os.path.join(FIXTURES, name), directory)
        linux = make_page(directory, name="linux.html")
        code, output, errors = run(["--page", "windows.html"] + PAGE_FILES, cwd=directory,
                                   runner=[os.environ.get("WINE", "wine"), windows_program])
        self.assertEqual((code, output, errors), (0, "", ""))
        with open(linux, "rb") as a, open(os.path.join(directory, "windows.html"), "rb") as b:
            self.assertEqual(b.read(), a.read())


output_directory = None
windows_program = None


def main():
    global program, output_directory, windows_program
    mode = sys.argv[1]
    if mode == "benchmark":
        program = os.path.abspath(sys.argv[2])
        benchmark(sys.argv[3:])
        return
    if mode == "text":
        program = sys.argv[2]
        suite = Generator
    elif mode == "browser":
        program, output_directory = sys.argv[2], sys.argv[3]
        suite = Browser
    elif mode == "wine":
        windows_program, program = sys.argv[2], sys.argv[3]
        suite = Wine
    else:
        sys.exit(__doc__)
    del sys.argv[1:]
    unittest.main(defaultTest=suite.__name__, verbosity=2)


if __name__ == "__main__":
    main()
