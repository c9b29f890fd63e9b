// The results page's HTML: its styles and script inline, so that it opens
// from the disk with no network, and its data as one JSON object that the
// script turns into the table. The script sets every text of the data as
// text, never as markup.
#include "cycles/page.h"

namespace {

// Everything before the data. It ends inside an open script element of type application/json,
// which a browser keeps as text and does not run, so PAGE_TAIL has to begin by closing it. The
// content policy refuses every load but inline styles and scripts and data: images; a style sheet
// or script linked from elsewhere would be blocked. The script finds its places by the ids here,
// such as summary, filter and results. The second heading row sticks below the first by
// --heading-height, which the script sets once the table stands.
const char PAGE_HEAD[] = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src data:">
<title>insnbench-cycles results</title>
<style>
body { font: 13px/1.35 sans-serif; margin: 12px; color: #111; background: #fff; }
h1 { font-size: 16px; margin: 0 0 6px; }
#tools { margin: 6px 0 10px; display: flex; gap: 16px; align-items: center; flex-wrap: wrap; }
#summary { font-weight: bold; }
table { border-collapse: collapse; }
th, td { border: 1px solid #ccc; padding: 2px 6px; white-space: nowrap; }
thead th { background: #eef; position: sticky; top: 0; }
thead tr:nth-child(2) th { top: var(--heading-height, 0); cursor: pointer; user-select: none; }
th.file { text-align: left; vertical-align: top; font-weight: normal; white-space: normal; max-width: 22em; }
th.file b { display: block; }
th[data-order="1"]::after { content: " \25B2"; }
th[data-order="-1"]::after { content: " \25BC"; }
td.figure { text-align: right; font-family: monospace; }
td.ratio { text-align: right; color: #555; font-family: monospace; }
td.marked { background: #fff3c4; }
td.apart { background: #f6b2b2; }
td.ratio.apart { background: #fbd9d9; }
td.missing { background: #f4f4f4; }
colgroup.file { border-left: 2px solid #889; }
.plots { display: flex; gap: 12px; flex-wrap: wrap; margin: 10px 0; }
.plot { border: 1px solid #ccc; padding: 4px; }
.plot svg text { font: 10px sans-serif; }
</style>
</head>
<body>
<h1>insnbench-cycles results</h1>
<div id="tools">
<span id="summary"></span>
<label>Filter <input id="filter" type="search" placeholder="mnemonic or section"></label>
<label><input id="differ" type="checkbox"> only rows that differ</label>
<span id="shown"></span>
</div>
<div class="plots" id="plots"></div>
<table id="results"></table>
<script type="application/json" id="data">
)PAGE";

// Closes the data element and builds the page from it. Rows are built first, because filtering and
// sorting use the row element stored on each entry as r.row. Sorting moves those elements and
// creates none, so a row hidden by the filter stays hidden; a null key goes last before the
// direction is considered. The plot pads its range by a tenth, or by 0.5% of the highest clock if
// that is more, so a flat 4000 MHz run spans 3980 to 4020 and the scale never divides by zero. The
// heading is measured last, when its height is final.
const char PAGE_TAIL[] = R"PAGE(
</script>
<script>
"use strict";
(function () {
  var data = JSON.parse(document.getElementById("data").textContent);
  var files = data.files, rows = data.rows;
  var table = document.getElementById("results");
  var svgNS = "http://www.w3.org/2000/svg";

  function element(name, text, className) {
    var e = document.createElement(name);
    if (text !== undefined && text !== null) e.textContent = text;
    if (className) e.className = className;
    return e;
  }

  // Each column: what it sorts by, for a row.
  var columns = [
    { label: "Form / section", key: function (r) { return r[0]; } },
    { label: "Figure", key: function (r) { return r[1]; } }
  ];
  files.forEach(function (f, i) {
    columns.push({ label: "cycles", file: i, key: function (r) { var c = r[2][i]; return c ? c[1] : null; } });
    if (i > 0)
      columns.push({ label: "/ first", file: i, key: function (r) { var c = r[2][i]; return c ? c[3] : null; } });
  });

  files.forEach(function (f, i) {
    var group = document.createElement("colgroup");
    group.className = "file";
    group.span = i > 0 ? 2 : 1;
    if (i === 0) {
      var labels = document.createElement("colgroup");
      labels.span = 2;
      table.appendChild(labels);
    }
    table.appendChild(group);
  });

  var head = document.createElement("thead");
  var top = document.createElement("tr");
  var corner = element("th", "");
  corner.colSpan = 2;
  top.appendChild(corner);
  files.forEach(function (f, i) {
    var th = element("th", null, "file");
    th.colSpan = i > 0 ? 2 : 1;
    th.appendChild(element("b", f.name));
    f.heading.forEach(function (line) { th.appendChild(element("div", line)); });
    top.appendChild(th);
  });
  var names = document.createElement("tr");
  columns.forEach(function (c, i) {
    var th = element("th", c.label);
    th.dataset.column = i;
    names.appendChild(th);
  });
  head.appendChild(top);
  head.appendChild(names);
  table.appendChild(head);

  var body = document.createElement("tbody");
  var apart = 0, apartRows = 0, compared = 0;
  rows.forEach(function (r) {
    var tr = document.createElement("tr");
    tr.appendChild(element("td", r[0]));
    tr.appendChild(element("td", r[1]));
    var differs = false;
    r[2].forEach(function (c, i) {
      var td = element("td", c ? c[0] : "-", "figure");
      if (!c) td.classList.add("missing");
      else {
        td.title = c[2];
        if (c[2].indexOf("status: measured") !== 0) td.classList.add("marked");
        if (c[3] !== null) compared++;
        if (c[4]) { td.classList.add("apart"); apart++; differs = true; }
      }
      tr.appendChild(td);
      if (i > 0) {
        var ratio = element("td", c && c[3] !== null ? c[3].toFixed(3) : "", "ratio");
        if (c && c[4]) ratio.classList.add("apart");
        tr.appendChild(ratio);
      }
    });
    if (differs) apartRows++;
    tr.dataset.differs = differs ? "1" : "0";
    tr.dataset.text = (r[0] + " " + r[1]).toLowerCase();
    r.row = tr;
    body.appendChild(tr);
  });
  table.appendChild(body);
  document.getElementById("summary").textContent =
    "Figures more than " + Math.round(data.limit * 100) + "% from the first file's: " + apart +
    " of the " + compared + " set against it, in " + apartRows + " of " + rows.length +
    " rows (" + files.length + " files)";

  var filter = document.getElementById("filter"), differ = document.getElementById("differ");
  function show() {
    var words = filter.value.trim().toLowerCase(), count = 0;
    rows.forEach(function (r) {
      var visible = (!words || r.row.dataset.text.indexOf(words) >= 0) &&
                    (!differ.checked || r.row.dataset.differs === "1");
      r.row.hidden = !visible;
      if (visible) count++;
    });
    document.getElementById("shown").textContent = count + " of " + rows.length + " rows shown";
  }
  filter.addEventListener("input", show);
  differ.addEventListener("change", show);

  // Sorting: a click on a column's name sorts by it, a second click the other
  // way; rows without a figure go last either way, and ties keep the file's
  // order.
  rows.forEach(function (r, i) { r.order = i; });
  var sorted = null, direction = 1;
  function sortBy(index) {
    direction = sorted === index ? -direction : 1;
    sorted = index;
    var key = columns[index].key;
    var keyed = rows.map(function (r) { return [key(r), r]; });
    keyed.sort(function (a, b) {
      var x = a[0], y = b[0];
      if (x === null || y === null) {
        if (x !== y) return x === null ? 1 : -1;
      } else if (x < y) return -direction;
      else if (x > y) return direction;
      return a[1].order - b[1].order;
    });
    var fragment = document.createDocumentFragment();
    keyed.forEach(function (k) { fragment.appendChild(k[1].row); });
    body.appendChild(fragment);
    Array.prototype.forEach.call(names.children, function (th, i) {
      if (i === index) th.dataset.order = direction; else delete th.dataset.order;
    });
  }
  names.addEventListener("click", function (event) {
    var th = event.target.closest("th");
    if (th) sortBy(Number(th.dataset.column));
  });

  // A run's trace: the lowest and highest core clock its reference trials
  // read in each stretch of the run, the waits for a shared core shaded, and
  // a tick for each stretch with trials that did not count.
  function svg(name, attributes, parent) {
    var e = document.createElementNS(svgNS, name);
    Object.keys(attributes).forEach(function (a) { e.setAttribute(a, attributes[a]); });
    if (parent) parent.appendChild(e);
    return e;
  }
  files.forEach(function (f) {
    var t = f.trace;
    if (!t) return;
    var width = 520, height = 180, left = 46, right = 8, topGap = 8, bottom = 30;
    var lo = Infinity, hi = -Infinity;
    t.points.forEach(function (p) { lo = Math.min(lo, p[1]); hi = Math.max(hi, p[2]); });
    var pad = Math.max((hi - lo) * 0.1, hi * 0.005);
    lo -= pad; hi += pad;
    var x = function (ms) { return left + (width - left - right) * ms / (t.ms || 1); };
    var y = function (mhz) { return topGap + (height - topGap - bottom) * (hi - mhz) / (hi - lo); };
    var box = element("div", null, "plot");
    box.appendChild(element("div", f.name + ": core clock over the run (" + t.name + ", " +
                            t.trials + " trials)"));
    var plot = svg("svg", { width: width, height: height, viewBox: "0 0 " + width + " " + height,
                            role: "img" }, box);
    t.waits.forEach(function (w) {
      svg("rect", { x: x(w[0]), y: topGap, width: Math.max(x(w[1]) - x(w[0]), 1),
                    height: height - topGap - bottom, fill: "#d8e4ff", "class": "wait" }, plot);
    });
    var upper = t.points.map(function (p) { return x(p[0]).toFixed(1) + "," + y(p[2]).toFixed(1); });
    var lower = t.points.map(function (p) { return x(p[0]).toFixed(1) + "," + y(p[1]).toFixed(1); });
    svg("polygon", { points: upper.concat(lower.reverse()).join(" "), fill: "#9bb", stroke: "#366",
                     "stroke-width": 1, "class": "clock" }, plot);
    // Each tick as long as its stretch's count of trials that did not count,
    // against the most of any stretch.
    var most = 1;
    t.refused.forEach(function (m) { most = Math.max(most, m[1]); });
    t.refused.forEach(function (m) {
      svg("line", { x1: x(m[0]), x2: x(m[0]), y1: height - bottom,
                    y2: height - bottom + 1 + 8 * m[1] / most, stroke: "#c00", "class": "refused" }, plot);
    });
    svg("line", { x1: left, x2: width - right, y1: height - bottom, y2: height - bottom, stroke: "#000" }, plot);
    svg("line", { x1: left, x2: left, y1: topGap, y2: height - bottom, stroke: "#000" }, plot);
    [[lo + pad, "end"], [hi - pad, "end"]].forEach(function (mark) {
      svg("text", { x: left - 3, y: y(mark[0]) + 3, "text-anchor": mark[1] }, plot).textContent =
        (mark[0] / 1000).toFixed(3);
    });
    svg("text", { x: left - 3, y: (topGap + height - bottom) / 2, "text-anchor": "end" }, plot).textContent = "GHz";
    svg("text", { x: left, y: height - 6 }, plot).textContent = "0";
    svg("text", { x: width - right, y: height - 6, "text-anchor": "end" }, plot).textContent =
      (t.ms / 1000).toFixed(1) + " s";
    svg("text", { x: (left + width) / 2, y: height - 6, "text-anchor": "middle" }, plot).textContent =
      t.waits.length + " waits (shaded); trials that did not count (red, most " + most + ")";
    document.getElementById("plots").appendChild(box);
  });

  var heading = top.getBoundingClientRect().height;
  document.documentElement.style.setProperty("--heading-height", heading + "px");
  show();
})();
</script>
</body>
</html>
)PAGE";

}  // namespace

// Head, data and tail are joined as they are; the data is not escaped here, so the caller must
// have done it. Making the first part a std::string is what turns the plus signs into
// concatenation, which two character arrays do not have. The newline that opens PAGE_TAIL ends up
// inside the data element, where JSON.parse ignores it as white space.
std::string page_html(const std::string& data) { return std::string(PAGE_HEAD) + data + PAGE_TAIL; }
