#include "cycles/compare.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cycles/calibration.h"
#include "cycles/cycles_report.h"
#include "cycles/whole_file.h"
#include "platform/platform.h"

namespace {

constexpr std::size_t LINE_LIMIT = TEXT_LINE_LIMIT;
constexpr long FILE_LIMIT = static_cast<long>(TEXT_FILE_LIMIT);

// The columns a comparison needs; a file may have more, in any order, as long
// as its header names these.
const char* const needed_columns[] = {"section", "row", "column", "cycles", "status"};
constexpr int SECTION = TsvCell::SECTION, ROW = TsvCell::ROW, COLUMN = TsvCell::COLUMN,
              CYCLES = TsvCell::CYCLES, STATUS = TsvCell::STATUS,
              NEEDED_COLUMNS = TsvCell::NEEDED_FIELDS;

using Cell = TsvCell;
using Run = TsvRun;

}  // namespace

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

namespace {

// A figure as --tsv writes it: decimal digits with an optional fraction. No
// sign, blank, exponent, hexadecimal form, infinity or NaN.
bool parse_number(const std::string& text, double* value) {
    std::size_t digits = 0, point = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] >= '0' && text[i] <= '9')
            ++digits;
        else if (text[i] == '.' && point == std::string::npos && i > 0)
            point = i;
        else
            return false;
    }
    if (digits == 0 || point == text.size() - 1) return false;
    *value = std::strtod(text.c_str(), nullptr);
    return true;
}

bool known_status(const std::string& status, bool* figure_expected) {
    *figure_expected = status == "measured" || status == "unstable";
    return *figure_expected || status == "fault" || status == "not available" ||
           status == "gated" || status == "timed out";
}

int fail(const char* path, int line, const std::string& what) {
    if (line > 0)
        std::fprintf(stderr, "insnbench-cycles: %s:%d: %s\n", path, line, what.c_str());
    else
        std::fprintf(stderr, "insnbench-cycles: %s: %s\n", path, what.c_str());
    return 2;
}

const char NOT_OURS[] = "not an insnbench-cycles --tsv file: ";

}  // namespace

int read_tsv_run(TsvRun& run) {
    std::FILE* file = platform_open_file(run.path, "rb");
    if (!file) return fail(run.path, 0, std::string("cannot read: ") + std::strerror(errno));
    int position[NEEDED_COLUMNS];
    int doubt_position = -1;
    std::size_t column_count = 0;
    bool header_seen = false;
    std::string line;
    int number = 0;
    int status = 0;
    long size = 0;
    for (int c; status == 0;) {
        line.clear();
        while ((c = std::fgetc(file)) != EOF && c != '\n' && line.size() <= LINE_LIMIT)
            line.push_back(static_cast<char>(c));
        size += static_cast<long>(line.size()) + (c == '\n');
        if (c == EOF && std::ferror(file)) {
            // A directory opens on Linux, and then fails to read.
            status = fail(run.path, 0, std::string("cannot read: ") + std::strerror(errno));
            break;
        }
        if (c == EOF && line.empty()) break;
        ++number;
        if (line.size() > LINE_LIMIT) {
            status = fail(run.path, number,
                          std::string(NOT_OURS) + "a line longer than " +
                              std::to_string(LINE_LIMIT) + " bytes");
            break;
        }
        if (size > FILE_LIMIT) {
            status =
                fail(run.path, number,
                     std::string(NOT_OURS) + "more than " + std::to_string(FILE_LIMIT) + " bytes");
            break;
        }
        // Saved on Windows, the lines end in CR LF.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find('\0') != std::string::npos) {
            status = fail(run.path, number, std::string(NOT_OURS) + "binary data");
        } else if (!header_seen) {
            if (line.compare(0, 2, "# ") == 0) {
                run.provenance.push_back(line.substr(2));
                continue;
            }
            const std::vector<std::string> names = split_tabs(line);
            for (int n = 0; n < NEEDED_COLUMNS && status == 0; ++n) {
                position[n] = -1;
                for (std::size_t i = 0; i < names.size(); ++i)
                    if (names[i] == needed_columns[n]) position[n] = static_cast<int>(i);
                if (position[n] < 0)
                    status = fail(
                        run.path, number,
                        std::string(NOT_OURS) + "the column header names no " + needed_columns[n]);
            }
            for (std::size_t i = 0; i < names.size(); ++i)
                if (names[i] == "doubt") doubt_position = static_cast<int>(i);
            column_count = names.size();
            header_seen = true;
        } else {
            const std::vector<std::string> fields = split_tabs(line);
            if (fields.size() != column_count) {
                status = fail(run.path, number,
                              std::string(NOT_OURS) + std::to_string(fields.size()) +
                                  " fields where the header has " + std::to_string(column_count));
                break;
            }
            Cell cell = {};
            cell.line = number;
            for (int n = 0; n < NEEDED_COLUMNS; ++n) cell.field[n] = fields[position[n]];
            if (doubt_position >= 0) cell.doubt = fields[doubt_position];
            bool figure_expected = false;
            if (!known_status(cell.field[STATUS], &figure_expected)) {
                status =
                    fail(run.path, number,
                         std::string(NOT_OURS) + "unknown status '" + cell.field[STATUS] + "'");
            } else if (cell.field[SECTION].empty() || cell.field[COLUMN].empty()) {
                status = fail(run.path, number,
                              std::string(NOT_OURS) + "a cell without section or column");
            } else if (figure_expected && !cell.field[CYCLES].empty()) {
                cell.has_figure = parse_number(cell.field[CYCLES], &cell.cycles);
                if (!cell.has_figure)
                    status = fail(
                        run.path, number,
                        std::string(NOT_OURS) + "cycles '" + cell.field[CYCLES] + "' is no number");
            } else if (cell.field[STATUS] == "measured") {
                status = fail(run.path, number,
                              std::string(NOT_OURS) + "a measured cell without cycles");
            }
            run.cells.push_back(cell);
        }
    }
    std::fclose(file);
    run.lines = number;
    if (status) return status;
    if (!header_seen) return fail(run.path, number + 1, std::string(NOT_OURS) + "no column header");
    if (run.cells.empty()) return fail(run.path, number + 1, std::string(NOT_OURS) + "no cells");
    return 0;
}

namespace {

std::string cell_name(const Cell& cell) {
    return cell.field[SECTION] + " " + cell.field[ROW] + " " + cell.field[COLUMN];
}

bool same_cell(const Cell& a, const Cell& b) {
    return a.field[SECTION] == b.field[SECTION] && a.field[ROW] == b.field[ROW] &&
           a.field[COLUMN] == b.field[COLUMN];
}

// 0 when both runs list the same cells in the same order.
int match_layouts(const Run& a, const Run& b) {
    const std::size_t common = a.cells.size() < b.cells.size() ? a.cells.size() : b.cells.size();
    for (std::size_t i = 0; i < common; ++i)
        if (!same_cell(a.cells[i], b.cells[i]))
            return fail(b.path, b.cells[i].line,
                        "cell " + cell_name(b.cells[i]) + " where " + a.path + ":" +
                            std::to_string(a.cells[i].line) + " has " + cell_name(a.cells[i]));
    if (a.cells.size() > common)
        return fail(b.path, b.lines + 1,
                    std::string("no more cells where ") + a.path + ":" +
                        std::to_string(a.cells[common].line) + " has " +
                        cell_name(a.cells[common]));
    if (b.cells.size() > common)
        return fail(b.path, b.cells[common].line,
                    "cell " + cell_name(b.cells[common]) + " beyond the last of " + a.path);
    return 0;
}

}  // namespace

std::string tsv_cell_text(const TsvCell& cell) {
    const std::string& status = cell.field[STATUS];
    if (status == "fault") return "Except";
    if (status == "not available") return "na";
    if (status == "gated") return "gated";
    if (status == "timed out") return TIMED_OUT_CELL;
    std::string text;
    if (cell.has_figure) {
        char figure[32];
        std::snprintf(figure, sizeof figure, "%.2f", cell.cycles);
        text = figure;
    }
    if (status == "unstable") text += "?";
    return text;
}

namespace {

void print_provenance(const char* which, const Run& run) {
    std::printf("%s: %s\n", which, run.path);
    for (const std::string& line : run.provenance) std::printf("  %s\n", line.c_str());
}

}  // namespace

bool figures_apart(double a, double b) {
    return std::fmin(a, b) <= 0.0 || relative_difference(a, b) > COMPARE_LIMIT;
}

int compare_tsv_files(const char* first_path, const char* second_path) {
    Run a = {first_path, {}, {}, 0};
    Run b = {second_path, {}, {}, 0};
    if (int status = read_tsv_run(a)) return status;
    if (int status = read_tsv_run(b)) return status;
    if (int status = match_layouts(a, b)) return status;

    print_provenance("A", a);
    print_provenance("B", b);
    std::printf("\nsection\trow\tcolumn\tA\tB\tB/A\n");
    int compared = 0, marked = 0;
    for (std::size_t i = 0; i < a.cells.size(); ++i) {
        const Cell& x = a.cells[i];
        const Cell& y = b.cells[i];
        std::printf("%s\t%s\t%s\t%s\t%s\t", x.field[SECTION].c_str(), x.field[ROW].c_str(),
                    x.field[COLUMN].c_str(), tsv_cell_text(x).c_str(), tsv_cell_text(y).c_str());
        // Only two measured figures are divided: an unstable one may owe
        // itself to anything, and a fault or a missing cell has none.
        const bool comparable = x.field[STATUS] == "measured" && y.field[STATUS] == "measured" &&
                                x.cycles > 0.0 && y.cycles > 0.0;
        if (!comparable) {
            std::printf("-\n");
            continue;
        }
        ++compared;
        const bool differs = figures_apart(x.cycles, y.cycles);
        if (differs) ++marked;
        std::printf("%.3f%s\n", y.cycles / x.cycles, differs ? "\t*" : "");
    }
    std::printf("\nMore than %.0f%% apart (marked *): %d of the %d cells measured in both runs\n",
                COMPARE_LIMIT * 100, marked, compared);
    return 0;
}
