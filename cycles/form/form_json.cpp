// Writing and comparing form mode's results files.
#include "cycles/form/form_json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unordered_map>
#include <vector>

#include "cycles/compare.h"
#include "cycles/form/form_mode.h"
#include "cycles/run_record.h"
#include "cycles/whole_file.h"
#include "platform/platform.h"

namespace {

// Turns the run's global form entries, chain costs and clock range into one JSON text, and reads
// such texts back to compare two runs or resume one. Writing starts with open_form_results, which
// leaves the output in shared state that write_form_results takes; a write that is not the last
// opens the same path again for the next. Reading goes through read_results, where Reader parses
// strictly and content_problem checks the members used later. Comparison then matches rows by a
// text key, while resuming takes each form's raw text, which form_json writes back unparsed.
constexpr int WIDTH = sizeof(void*) == 8 ? 64 : 32;

// ---------------------------------------------------------------------------
// Writing

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string number(double value) {
    // Negative figures stand for "none" in the callers, and JSON has no NaN or infinity, so all of
    // these become null. A value of 3 is written as 3.0000.
    if (!std::isfinite(value) || value < 0) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}

std::string boolean(bool value) { return value ? "true" : "false"; }

// When the results were written, in UTC, so that files from several machines
// read alike: 2027-01-03T16:55:38Z.
std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    // gmtime may return null for a time it cannot convert; the date is then an empty string rather
    // than a failed write.
    const std::tm* utc = std::gmtime(&now);
    char text[32] = "";
    if (utc) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", utc);
    return text;
}

// The switch has no default, so a compiler can warn when an enumerator is added without a name
// here. The empty string after it serves only a value outside the enumeration.
const char* location_name(Location location) {
    switch (location) {
        case Location::gpr: return "gpr";
        case Location::flags: return "flags";
        case Location::vector: return "vector";
        case Location::mask: return "mask";
        case Location::mmx: return "mmx";
        case Location::memory: return "memory";
    }
    return "";
}

}  // namespace

// The quoting and number rules live in the unnamed namespace; these wrappers let other sources
// write JSON by the same rules, so that Reader accepts their strings and figures too.
std::string json_text(const std::string& text) { return quoted(text); }
std::string json_figure(double value) { return number(value); }

// An experiment whose cycles_per_copy is negative or not finite still gets its full record, with
// null as its figure. The byte vectors are written as hexadecimal text, not as arrays of numbers.
std::string experiment_json(const Experiment& e) {
    return "{\"what\": " + quoted(e.what) + ", \"code\": " + quoted(e.code) +
           ", \"init\": " + quoted(e.init) + ", \"bytes\": " + quoted(hex_text(e.bytes)) +
           ", \"init_bytes\": " + quoted(hex_text(e.init_bytes)) +
           ", \"cycles_per_copy\": " + number(cycles_per_copy(e)) + "}";
}

namespace {

// Joins one object per role with commas and line ends and returns the list without its brackets,
// which form_json adds. With no role to tell of it returns an empty string, and the array stays
// valid.
std::string operands_json(const FormEntry& entry) {
    std::string text;
    for (const FoundRole& role : entry.roles.roles) {
        // A role the form neither reads nor writes is left out, so the list can be shorter than
        // the form's roles.
        if (!role.read && !role.written) continue;
        std::string outputs;
        for (const Place& place : role.outputs_depending)
            outputs += (outputs.empty() ? "" : ", ") + quoted(register_name(place));
        // The conversion to std::string is needed: the conditional yields a plain character
        // pointer, and two of those cannot be joined with +. The separator goes before each item
        // but the first, so no comma trails, which Reader would refuse.
        text += std::string(text.empty() ? "" : ",\n") +
                "        {\"place\": " + quoted(register_name(role.place)) + ", \"location\": \"" +
                location_name(role.place.location) +
                "\", \"index\": " + std::to_string(role.place.index) +
                ", \"bits\": " + std::to_string(role.place.bits) +
                ", \"read\": " + boolean(role.read) + ", \"written\": " + boolean(role.written) +
                ", \"varies\": " + boolean(role.varies) +
                ", \"explicit\": " + boolean(role.explicit_operand) + ", \"operand\": " +
                (role.operand_index >= 0 ? std::to_string(role.operand_index + 1) : "null") +
                ", \"outputs\": [" + outputs + "]}";
    }
    return text;
}

// Yields the rows a comparison matches by key: the latency rows first, in the order of the entry's
// figures, then at most one throughput row. Like operands_json it leaves the enclosing brackets to
// form_json.
std::string rows_json(const FormEntry& entry) {
    std::string text;
    const auto add = [&](const std::string& row) {
        text += std::string(text.empty() ? "" : ",\n") + "        " + row;
    };
    for (const LatencyFigure& f : entry.latencies) {
        if (f.hidden) continue;
        // Only these three statuses carry a figure worth showing. For the others null is written
        // whatever f.value holds, so a reader cannot take a leftover number for a result; unstable
        // and check_failed keep theirs, and row_figure marks it with a question mark.
        const bool value = f.status == FigureStatus::measured ||
                           f.status == FigureStatus::unstable ||
                           f.status == FigureStatus::check_failed;
        add("{\"kind\": \"latency\", \"from\": " + quoted(f.plan.from.name) +
            ", \"to\": " + quoted(f.plan.to.name) + ", \"path\": " + quoted(f.plan.chain) +
            ", \"variant\": " + quoted(f.plan.variant) +
            ", \"value\": " + (value ? number(f.value) : "null") +
            ", \"bound\": " + quoted(f.bound) + ", \"breakers\": " + boolean(f.broken) +
            ", \"no_dependency\": " + boolean(f.independent) +
            ", \"value_classes\": " + quoted(f.plan.value_classes) +
            ", \"slow_class\": " + (f.large >= 0 ? number(f.large) : "null") +
            ", \"brackets\": " + std::to_string(f.brackets) + ", \"status\": \"" +
            outcome_name(f.status) + "\", \"doubt\": " + quoted(f.doubt) + "}");
    }
    const ThroughputFigure& tp = entry.throughput;
    // This tests the form's own status, not the throughput's: a form that was measured gets its
    // throughput row even if tp.status tells of trouble, and a form that was not gets none.
    if (entry.status == FigureStatus::measured)
        add("{\"kind\": \"throughput\", \"value\": " + number(tp.value) +
            ", \"n\": " + std::to_string(tp.n) + ", \"bound\": " + quoted(tp.bound) +
            ", \"reason\": " + quoted(tp.reason) +
            ", \"breakers\": " + boolean(tp.broken || entry.plan.register_breakers) +
            ", \"brackets\": " + std::to_string(tp.brackets) + ", \"status\": \"" +
            outcome_name(tp.status) + "\", \"doubt\": " + quoted(tp.doubt) + "}");
    return text;
}

// Builds one item of the "forms" array, indented by four spaces and without a separator, which
// write_form_results adds. The sweep and the experiments are gathered into strings first, then
// everything is joined in one expression.
std::string form_json(const FormEntry& entry) {
    // A form taken over from an earlier file is written as it stood there. Its raw text starts at
    // the brace, so the four spaces give it the same indentation as a fresh form's.
    if (!entry.resumed_json.empty()) return "    " + entry.resumed_json;
    std::string sweep, experiments;
    for (const SweepPoint& point : entry.throughput.sweep)
        sweep += std::string(sweep.empty() ? "" : ", ") + "{\"n\": " + std::to_string(point.n) +
                 ", \"per_instance\": " + number(point.per_instance) + "}";
    const auto add = [&](const Experiment& e) {
        // An experiment without code was never built, so it is dropped rather than written as an
        // empty record; this is how a sweep point without an unbroken variant adds just one
        // experiment.
        if (e.code.empty()) return;
        experiments +=
            std::string(experiments.empty() ? "" : ",\n") + "        " + experiment_json(e);
    };
    for (const LatencyFigure& f : entry.latencies)
        for (const Experiment* e : f.experiments()) add(*e);
    // Each sweep point's two experiments follow one another, the unbroken one second, after those
    // of the latencies.
    for (const SweepPoint& point : entry.throughput.sweep) {
        add(point.experiment);
        add(point.unbroken);
    }
    // The detail is the assembler's problem for a form that was not assembled, and the entry's own
    // detail for the other statuses. Outcome names go in unescaped, so they must hold no quote or
    // backslash.
    return "    {\"form\": " + quoted(form_label(entry)) +
           ", \"instance\": " + quoted(entry.instance.text) +
           ", \"bytes\": " + quoted(hex_text(entry.bytes)) +
           ", \"extension\": " + quoted(entry.extension) + ", \"source\": \"" +
           (entry.enumerated ? "enumerated" : "given") + "\", \"status\": \"" +
           outcome_name(entry.status) + "\", \"detail\": " +
           quoted(entry.status == FigureStatus::not_assembled ? entry.problem : entry.detail) +
           ",\n      \"operands\": [\n" + operands_json(entry) + "],\n      \"rows\": [\n" +
           rows_json(entry) + "],\n      \"sweep\": [" + sweep + "],\n      \"experiments\": [\n" +
           experiments + "]}";
}

std::string processor_json(const ProcessorIdentity& identity) {
    // CPUID answers for the core that executes it, so on a processor with several core types this
    // names the one the thread runs on while the file is being written.
    const CoreType core = identify_core_type(processor_cpuid);
    const VectorExtensions f = detect_vector_extensions();
    char signature[16];
    // The signature always has eight hexadecimal digits, so 0xA20F10 is written as 0x00A20F10;
    // with the prefix and the final zero that takes 11 of the 16 characters.
    std::snprintf(signature, sizeof signature, "0x%08X", static_cast<unsigned>(identity.signature));
    return std::string("{\"vendor\": ") + quoted(identity.vendor) +
           ", \"brand\": " + quoted(identity.has_brand ? identity.brand : "") +
           ", \"family\": " + std::to_string(identity.family) +
           ", \"model\": " + std::to_string(identity.model) +
           ", \"stepping\": " + std::to_string(identity.stepping) +
           ", \"cpuid_1_eax\": " + quoted(identity.has_signature ? signature : "") +
           ", \"hypervisor\": " +
           quoted(identity.hypervisor ? identity.hypervisor_vendor : std::string()) +
           ", \"core_type\": " + quoted(core.reported && core.name ? core.name : "") +
           ", \"vector_state\": {\"sse\": " + boolean(f.sse) + ", \"sse2\": " + boolean(f.sse2) +
           ", \"avx\": " + boolean(f.avx) + ", \"avx2\": " + boolean(f.avx2) +
           ", \"avx512f\": " + boolean(f.avx512f) + ", \"avx512bw\": " + boolean(f.avx512bw) +
           ", \"avx512dq\": " + boolean(f.avx512dq) + ", \"avx512vl\": " + boolean(f.avx512vl) +
           "}}";
}

// ---------------------------------------------------------------------------
// Reading: the little JSON these files hold.

// Bounds of what the reader holds, so that a file within the size limit
// cannot take the memory a value's record costs times its bytes: a results
// file of the most forms a run takes holds some hundred thousand values that
// a comparison reads, nested five deep, its longest string a form's text.
constexpr int MOST_DEPTH = 16;
// Counts held values only: whatever lies below an unread member is parsed with a null target and
// does not count.
constexpr std::size_t MOST_VALUES = 1000000;
// Resuming gets a higher cap than comparing, since its file's size follows the forms already done
// and a refusal would lose them all for the resumed run.
constexpr std::size_t MOST_RESUMED_VALUES = 4000000;
// Applies to strings that are held. One in an unread member may be longer, as its characters are
// checked and dropped one at a time.
constexpr std::size_t MOST_STRING_BYTES = 64 * 1024;

// Members neither a comparison nor a page reads: checked as JSON, but not held.
bool unread_member(const std::string& key) {
    // A name listed here cannot be looked up after parsing, so a member that content_problem, the
    // comparison or the port models read must stay off the list. Resumed forms keep these members
    // all the same, because their raw text is copied from the file.
    static const char* const unread[] = {"experiments", "operands", "sweep", "chain_costs",
                                         "store_reload"};
    for (const char* name : unread)
        if (key == name) return true;
    return false;
}

// Strict JSON: the grammar's numbers only (no NaN, infinity, hexadecimal or
// leading +), none beyond a double's range, the grammar's escapes only, and
// no NUL in a string. The first problem, with where it was met, stays in
// `problem`.
struct Reader {
    // Held by reference: the text must outlive the reader, and must not change while it parses.
    const std::string& text;
    // The position of the next byte to read. It never passes text.size(), which literal depends
    // on, since std::string::compare throws for a start beyond the end.
    std::size_t at;
    std::size_t values;
    std::string problem;
    std::size_t most_values = MOST_VALUES;

    // Keeps the first problem and ignores later ones, so an inner, more exact message survives
    // when a caller fails in turn. It returns false so that a parser can end with "return
    // fail(...)". The line is one more than the line feeds before `at`, so `at` must still stand
    // near the fault.
    bool fail(const std::string& what) {
        if (problem.empty()) {
            const long line = 1 + std::count(text.begin(), text.begin() + at, '\n');
            problem = "line " + std::to_string(line) + ": " + what;
        }
        return false;
    }
    void blanks() {
        while (at < text.size() && std::strchr(" \t\r\n", text[at]) && text[at] != '\0') ++at;
    }
    // Moves on only when the whole word matches; otherwise `at` stays, and the caller can try
    // another word. It does not look at what follows: "truex" matches here, and the caller then
    // refuses the x where it wants a comma or a closing bracket.
    bool literal(const char* word) {
        const std::size_t length = std::strlen(word);
        if (text.compare(at, length, word) != 0) return false;
        at += length;
        return true;
    }
    // Reads four digits, highest first, and leaves `at` behind them: 00e9 gives 0xE9. The end of
    // the text reads as a zero byte, which is no digit, so a cut-off escape fails without reading
    // past the end.
    bool hex4(unsigned* code) {
        *code = 0;
        for (int i = 0; i < 4; ++i, ++at) {
            const char c = at < text.size() ? text[at] : '\0';
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return fail("\\u needs four hexadecimal digits");
            *code = *code * 16 + static_cast<unsigned>(digit);
        }
        return true;
    }
    // Writes a code point as one to four bytes, six bits to each continuation byte. 0xE9 takes
    // two: 0xC0 | 3 gives C3 and 0x80 | 0x29 gives A9. Surrogates must not arrive here; escape has
    // paired or refused them.
    static void put_utf8(unsigned code, std::string* out) {
        if (code < 0x80) {
            *out += static_cast<char>(code);
        } else if (code < 0x800) {
            *out += static_cast<char>(0xC0 | (code >> 6));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            *out += static_cast<char>(0xE0 | (code >> 12));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            *out += static_cast<char>(0xF0 | (code >> 18));
            *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            *out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    // The escape after a backslash, at `at`, into *out.
    bool escape(std::string* out) {
        // The two strings run in parallel: a letter's place in the first is its meaning's place in
        // the second. The n at index 5 gives the line feed at index 5, so an added letter needs
        // its partner at the same index.
        static const char plain[] = "\"\\/bfnrt";
        static const char meant[] = "\"\\/\b\f\n\r\t";
        const char c = at < text.size() ? text[at] : '\0';
        // strchr also finds a string's terminating zero, so a zero byte, or the end of the text,
        // is kept from it and falls through to the unknown escape.
        if (const char* found = c ? std::strchr(plain, c) : nullptr) {
            *out += meant[found - plain];
            ++at;
            return true;
        }
        if (c != 'u') return fail("an unknown escape in a string");
        ++at;
        unsigned code = 0;
        if (!hex4(&code)) return false;
        // A high surrogate must be followed at once by an escaped low one, and the two give ten
        // bits each. D83D with DE00 is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (code >= 0xD800 && code < 0xDC00) {
            unsigned low = 0;
            // The tests run left to right, so `low` is compared only after hex4 has filled it. If
            // hex4 failed, its own message stays and the one below is ignored.
            if (!literal("\\u") || !hex4(&low) || low < 0xDC00 || low >= 0xE000)
                return fail("a lone surrogate in a string");
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code < 0xE000) {
            return fail("a lone surrogate in a string");
        }
        if (code == 0) return fail("a NUL in a string");
        put_utf8(code, out);
        return true;
    }
    // With a null `out` the string is checked by the same grammar but not stored. On success `at`
    // stands behind the closing quote; on failure *out may hold the part read so far.
    bool string(std::string* out) {
        if (at >= text.size() || text[at] != '"') return fail("a string expected");
        for (++at; at < text.size() && text[at] != '"';) {
            const unsigned char c = static_cast<unsigned char>(text[at]);
            if (c < 0x20) return fail("a control character in a string");
            // Tested before each character is added, so a long string is refused while it grows
            // and not after it has been held whole.
            if (out && out->size() > MOST_STRING_BYTES)
                return fail("a string longer than " + std::to_string(MOST_STRING_BYTES) + " bytes");
            // Gives escape a place to write when the string is only checked, as it needs a target
            // either way.
            std::string ignored;
            if (c == '\\') {
                ++at;
                if (!escape(out ? out : &ignored)) return false;
            } else {
                if (out) *out += static_cast<char>(c);
                ++at;
            }
        }
        if (at >= text.size()) return fail("a string without its end");
        ++at;
        return true;
    }
    // A number as the grammar has it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
    bool number(double* value) {
        // The start is kept because the grammar is checked by moving `at` alone; strtod then
        // converts just the checked slice and never sees a form, such as hexadecimal, that it
        // would accept but JSON does not.
        const std::size_t begin = at;
        const auto digits = [&] {
            const std::size_t first = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
            return at > first;
        };
        if (at < text.size() && text[at] == '-') ++at;
        const bool leading_zero = at < text.size() && text[at] == '0';
        const std::size_t integer = at;
        // At least one digit is needed, and a zero may only stand alone: "0" moves one place and
        // passes, "01" moves two and fails, as does a bare minus.
        if (!digits() || (leading_zero && at - integer > 1)) return fail("no value");
        // The comma operator steps over the point first, then asks for at least one digit behind
        // it, so "1." is refused.
        if (at < text.size() && text[at] == '.' && (++at, !digits())) return fail("no value");
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
            if (!digits()) return fail("no value");
        }
        *value = std::strtod(text.substr(begin, at - begin).c_str(), nullptr);
        // strtod gives infinity for a number such as 1e999. `at` goes back to the number's start
        // so that the problem is placed there.
        if (!std::isfinite(*value)) {
            at = begin;
            return fail("a number out of range");
        }
        return true;
    }
    // The value at `at` into *out; with a null `out` it is checked, not held.
    bool value(Json* out, int depth) {
        // The outermost value has depth 0, and the limit also bounds this function's recursion,
        // for checked values as well as held ones, so deep nesting cannot exhaust the stack.
        if (depth > MOST_DEPTH) return fail("nested deeper than " + std::to_string(MOST_DEPTH));
        if (out && ++values > most_values)
            return fail("more than " + std::to_string(most_values) + " values");
        blanks();
        if (at >= text.size()) return fail("no value");
        const char c = text[at];
        const std::size_t begin = at;
        // A form of the results, as a run that resumes them writes it again.
        const auto close_item = [&] {
            // Depth 2 is where the forms lie: the results object is 0, its "forms" array 1, each
            // form 2. `at` is still on the closing brace here, so the slice needs the + 1 to
            // include it.
            if (out && depth == 2 && c == '{') out->raw = text.substr(begin, at + 1 - begin);
            ++at;
            return true;
        };
        if (c == '{' || c == '[') {
            const bool object = c == '{';
            const char close = object ? '}' : ']';
            if (out) out->type = object ? Json::object : Json::array;
            ++at;
            blanks();
            // An empty container must be caught before the loop, which demands a value each time
            // round. For the same reason a trailing comma is refused: after it the loop meets the
            // closing bracket where a key or value should be.
            if (at < text.size() && text[at] == close) return close_item();
            for (;;) {
                std::string key;
                bool keep = out != nullptr;
                if (object) {
                    blanks();
                    if (!string(&key)) return false;
                    blanks();
                    if (at >= text.size() || text[at] != ':') return fail("':' expected");
                    ++at;
                    // Once `keep` is false the item is parsed with a null target, and so is
                    // everything nested in it, because a null `out` makes `keep` start as false
                    // one level down.
                    keep = keep && !unread_member(key);
                }
                Json item;
                if (!value(keep ? &item : nullptr, depth + 1)) return false;
                if (keep && object) out->members.emplace_back(std::move(key), std::move(item));
                if (keep && !object) out->items.push_back(std::move(item));
                blanks();
                if (at < text.size() && text[at] == ',') {
                    ++at;
                    continue;
                }
                if (at < text.size() && text[at] == close) return close_item();
                return fail(object ? "',' or '}' expected" : "',' or ']' expected");
            }
        }
        if (c == '"') {
            if (out) out->type = Json::string;
            return string(out ? &out->text : nullptr);
        }
        if (literal("true")) {
            if (out) out->type = Json::boolean, out->truth = true;
            return true;
        }
        if (literal("false")) {
            if (out) out->type = Json::boolean;
            return true;
        }
        // Nothing is set for null: the item stays as it was constructed, and content_problem tests
        // it as Json::null.
        if (literal("null")) return true;
        // Whatever is left must be a number, so an unknown word or stray sign ends in number's "no
        // value" message.
        double number_value = 0;
        if (!number(&number_value)) return false;
        if (out) out->type = Json::number, out->value = number_value;
        return true;
    }
};

// The largest results file read: a run of every form this processor runs
// writes some 100 MiB (95 MB for 8,095 forms on Zen 5), whose experiments a
// comparison or a page checks without holding them; a file that never ends
// (a device) is refused, not read into memory.
constexpr std::size_t RESULTS_FILE_LIMIT = 256u << 20;
// A run resumes its own results file, every form of it held as written.
constexpr std::size_t RESUMED_FILE_LIMIT = 256u << 20;

// A whole number from 0 to `most`.
bool whole(const Json& value, double most) {
    // The type is tested first, so a string or a missing figure is refused before its value
    // counts. Both ends of the range are allowed.
    return value.type == Json::number && value.value >= 0 && value.value <= most &&
           value.value == std::floor(value.value);
}

// What a comparison reads, checked: null, or what is missing or wrong.
const char* content_problem(const Json& results) {
    // The limit of 1e9 fits an int, which print_header relies on when it casts these fields. Each
    // level's type is checked before its items are walked, so later code can go through forms and
    // rows without testing them again.
    if (!whole(results["method"], 1e9)) return "its method is no whole number";
    if (!whole(results["width"], 64)) return "its width is no whole number up to 64";
    const Json& processor = results["processor"];
    if (processor.type != Json::object) return "no processor";
    for (const char* field : {"family", "model", "stepping"})
        if (!whole(processor[field], 1e9)) return "the processor's numbers are no whole numbers";
    if (results["forms"].type != Json::array) return "no list of forms";
    for (const Json& form : results["forms"].items) {
        if (form["form"].type != Json::string || form["rows"].type != Json::array)
            return "a form without its name or rows";
        for (const Json& row : form["rows"].items)
            if (row["kind"].type != Json::string || row["status"].type != Json::string ||
                (row["value"].type != Json::number && row["value"].type != Json::null))
                return "a row without its kind, status or value";
    }
    return nullptr;
}

// Reads, parses and judges one file, and prints the reason to stderr on failure, so callers only
// pass the false on. *results may be partly filled after a failure and must not be used then.
bool read_results(const char* path, Json* results, std::size_t limit, std::size_t most_values) {
    std::string contents;
    const WholeFile reading = read_whole_file(path, &contents, limit);
    if (reading != WholeFile::read) {
        if (reading == WholeFile::too_large)
            std::fprintf(stderr,
                         "insnbench-cycles: %s: is no insnbench-cycles --json results file: "
                         "more than %zu bytes\n",
                         path, limit);
        else
            std::fprintf(stderr, "insnbench-cycles: %s: cannot be read (%s)\n", path,
                         std::strerror(errno));
        return false;
    }
    // The initializers follow the order of Reader's fields: text, position, count of values,
    // problem, limit. `contents` is local, so held values and raw texts must be copies, as the
    // reader makes them.
    Reader reader{contents, 0, 0, std::string(), most_values};
    if (reader.value(results, 0)) {
        reader.blanks();
        // The parser stops behind the outermost value, so text after it has to be looked for here;
        // only blanks may follow.
        if (reader.at < contents.size()) reader.fail("more after the end of the results");
    }
    // A file of another schema is simply not one; what is wrong with one of
    // ours, or with its JSON, is said.
    const bool ours =
        results->type == Json::object && (*results)["schema"].text == FORM_RESULTS_SCHEMA;
    // A parsing problem comes before the content check, which would otherwise judge a half-filled
    // tree. The pointer into reader.problem is valid as long as the reader is, which covers the
    // messages below.
    const char* problem = !reader.problem.empty() ? reader.problem.c_str()
                          : ours                  ? content_problem(*results)
                                                  : nullptr;
    if (ours && !problem) return true;
    if (problem)
        std::fprintf(stderr,
                     "insnbench-cycles: %s: is no insnbench-cycles --json results file: %s\n", path,
                     problem);
    else
        std::fprintf(stderr, "insnbench-cycles: %s: is no insnbench-cycles --json results file\n",
                     path);
    return false;
}

}  // namespace

std::string json_quoted(const std::string& text) { return quoted(text); }

bool read_form_results(const char* path, Json* results) {
    return read_results(path, results, RESULTS_FILE_LIMIT, MOST_VALUES);
}

namespace {

// A field of a row as the comparison prints it: no tab or line end that
// would split the row.
std::string field(const std::string& text) {
    // Each tab or line end becomes one blank, so the text keeps its length. Keys are built from
    // the cleaned text, so both files' rows still match.
    std::string out = text;
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

// The key is also the first five columns of the printed row, in the order of the header that
// compare_form_results prints; changing one means changing the other. The tabs keep neighbouring
// fields apart, since field has removed those inside them.
std::string row_key(const Json& form, const Json& row) {
    return field(form["form"].text) + "\t" + field(row["kind"].text) + "\t" +
           field(row["from"].text) + "\t" + field(row["to"].text) + "\t" +
           field(row["variant"].text);
}

// A row without a number shows its status instead. A value of 1.5 with the bound "=" prints as
// 1.50, with another bound's sign in front of it, and with a question mark behind it when its
// status is not "measured".
std::string row_figure(const Json& row) {
    if (row["value"].type != Json::number) return field(row["status"].text);
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%s", row["value"].value,
                  row["status"].text == "measured" ? "" : "?");
    return field(row["bound"].text == "=" ? "" : row["bound"].text) + text;
}

void print_header(const char* name, const char* path, const Json& results) {
    const Json& p = results["processor"];
    std::printf("%s: %s\n  method %d, version %s, %d-bit\n  %s, %s %d/%d/%d (CPUID 1 EAX %s)%s%s\n",
                name, path, static_cast<int>(results["method"].value),
                results["version"].text.c_str(), static_cast<int>(results["width"].value),
                p["brand"].text.c_str(), p["vendor"].text.c_str(),
                static_cast<int>(p["family"].value), static_cast<int>(p["model"].value),
                static_cast<int>(p["stepping"].value), p["cpuid_1_eax"].text.c_str(),
                p["hypervisor"].text.empty() ? "" : ", hypervisor ", p["hypervisor"].text.c_str());
}

// A form's use of the resources as the comparison prints it: each micro-op's
// capacity and weight, widest first ("6x0.18 + 1x0.40"); the resources'
// names are each file's own.
struct PortUse {
    std::vector<std::pair<double, double>> ops;  // capacity, weight
    std::string text;
};
// The micro-ops are put in one fixed order, by capacity and then weight, both falling, so that
// uses_apart can compare two lists place by place whatever order the files hold.
PortUse port_use(const Json& use) {
    PortUse out;
    for (const Json& op : use["micro_ops"].items)
        out.ops.push_back({op["capacity"].value, op["weight"].value});
    std::sort(out.ops.begin(), out.ops.end(), [](const auto& a, const auto& b) {
        return a.first > b.first || (a.first == b.first && a.second > b.second);
    });
    for (const auto& [capacity, weight] : out.ops) {
        char text[48];
        std::snprintf(text, sizeof text, "%s%.0fx%.2f", out.text.empty() ? "" : " + ", capacity,
                      weight);
        out.text += text;
    }
    return out;
}

// Needs both lists sorted as port_use leaves them. Capacities must be equal exactly, while
// weights, being measured, may differ by what figures_apart allows.
bool uses_apart(const PortUse& a, const PortUse& b) {
    if (a.ops.size() != b.ops.size()) return true;
    for (std::size_t k = 0; k < a.ops.size(); ++k)
        if (a.ops[k].first != b.ops[k].first || figures_apart(a.ops[k].second, b.ops[k].second))
            return true;
    return false;
}

// The two files' port models side by side, form by form, where both hold one.
void compare_ports(const Json& a, const Json& b) {
    const Json& pa = a["ports"];
    const Json& pb = b["ports"];
    // Without a model in either file nothing is printed; with one in a single file, a line says
    // which, and there is nothing to compare.
    if (pa.type != Json::object && pb.type != Json::object) return;
    if (pa.type != Json::object || pb.type != Json::object) {
        std::printf("\nPorts: only %s holds a port model\n", pa.type == Json::object ? "A" : "B");
        return;
    }
    std::printf("\nform\tA resources\tB resources\n");
    // The map points into `b`, which must stay unchanged while it is used. emplace keeps the first
    // entry of a form that occurs twice.
    std::unordered_map<std::string, const Json*> b_uses;
    for (const Json& use : pb["use"].items) b_uses.emplace(use["form"].text, &use);
    int apart = 0, compared = 0;
    for (const Json& use : pa["use"].items) {
        const auto found = b_uses.find(use["form"].text);
        const PortUse mine = port_use(use);
        // A form that only A's model holds is shown with a dash and left out of both counts. One
        // that only B's holds is not printed, as the loop walks A's.
        if (found == b_uses.end()) {
            std::printf("%s\t%s\t-\n", field(use["form"].text).c_str(), mine.text.c_str());
            continue;
        }
        const PortUse theirs = port_use(*found->second);
        const bool marked = uses_apart(mine, theirs);
        ++compared;
        if (marked) ++apart;
        std::printf("%s\t%s\t%s%s\n", field(use["form"].text).c_str(), mine.text.c_str(),
                    theirs.text.c_str(), marked ? "\t*" : "");
    }
    // The mean is a fraction: 0.034 over 50 mixes prints as "3.4% over 50 mixes". A model without
    // that number gives "none".
    const auto error = [](const Json& model) {
        const Json& held = model["held_out_error"];
        char text[64];
        if (held["mean"].type != Json::number) return std::string("none");
        std::snprintf(text, sizeof text, "%.1f%% over %.0f mixes", held["mean"].value * 100,
                      held["mixes"].value);
        return std::string(text);
    };
    std::printf(
        "Forms whose resources differ (marked *): %d of the %d in both models; held-out "
        "error A %s, B %s\n",
        apart, compared, error(pa).c_str(), error(pb).c_str());
}

}  // namespace

namespace {

// The output opened but not yet written, or null. open_form_results sets it, and
// write_form_results takes it and clears it.
PlatformOutput* results_output;
// Kept for the error message and for opening the file again after an interim write.
std::string results_path;

}  // namespace

// Creates the output ahead of the results, so a path that cannot be written is reported before
// there is anything to lose. The path is stored only on success.
bool open_form_results(const std::string& path) {
    std::string reason;
    results_output = platform_create_output(path, &reason);
    if (!results_output) {
        std::fprintf(stderr, "insnbench-cycles: --json %s: cannot be created (%s)\n", path.c_str(),
                     reason.c_str());
        return false;
    }
    results_path = path;
    return true;
}

// Expects an output that open_form_results created. An interim call, with `last` false, holds only
// the forms already done; the last one holds them all. `more` goes between the end of the forms
// array and the closing brace, so it must be empty or begin with a comma.
bool write_form_results(const ProcessorIdentity& identity, double tsc_rate, bool last,
                        const std::string& more) {
    double lowest = 0, highest = 0;
    // Without a known clock range both bounds are written as null, not as the zeros they start
    // with.
    const bool clock = core_clock_range(tsc_rate, &lowest, &highest);
    std::string chains;
    for (const ChainCostFigure& cost : chain_cost_figures)
        chains += std::string(chains.empty() ? "" : ",\n") +
                  "    {\"key\": " + quoted(cost.code.key) +
                  ", \"cycles\": " + number(cost.cycles) +
                  ", \"timed\": " + boolean(!cost.code.code.empty()) +
                  ", \"experiment\": " + experiment_json(cost.experiment) + "}";
    std::string forms;
    for (const FormEntry& entry : form_entries)
        if (last || entry.done) forms += std::string(forms.empty() ? "" : ",\n") + form_json(entry);
    // A negative figure means the reload was not timed; memory_renamed is then null, as comparing
    // it with the limit would wrongly give true.
    const double reload = cycles_per_copy(store_reload_experiment);
    const std::string text =
        std::string("{\"schema\": \"") + FORM_RESULTS_SCHEMA +
        "\", \"method\": " + std::to_string(FORM_RESULTS_METHOD) + ", \"version\": \"" +
        INSNBENCH_VERSION + "\", \"date\": " + quoted(utc_now()) +
        ", \"width\": " + std::to_string(WIDTH) +
        ",\n  \"processor\": " + processor_json(identity) +
        ",\n  \"clock\": {\"time_stamp_counter_mhz\": " + number(tsc_rate / 1e6) +
        ", \"core_clock_low_ghz\": " + (clock ? number(lowest / 1e9) : "null") +
        ", \"core_clock_high_ghz\": " + (clock ? number(highest / 1e9) : "null") +
        ", \"figures\": \"core clock cycles: ticks divided by the ticks per ADD of a dependent "
        "ADD r32, r32 chain timed right before, between and after each experiment's trials\"}" +
        ",\n  \"chain_costs\": [\n" + chains +
        "],\n  \"store_reload\": {\"cycles\": " + number(reload) +
        ", \"memory_renamed\": " + (reload < 0 ? "null" : boolean(reload < RENAMED_MEMORY_CYCLES)) +
        ", \"experiment\": " + experiment_json(store_reload_experiment) + "},\n  \"forms\": [\n" +
        forms + "]" + more + "}\n";
    std::string reason;
    PlatformOutput* output = results_output;
    // Cleared before the write, so the same handle cannot be used by a second call, whatever the
    // write's outcome.
    results_output = nullptr;
    const bool written = write_whole_output(output, text, &reason);
    if (!written)
        std::fprintf(stderr, "insnbench-cycles: --json %s: cannot be written (%s)\n",
                     results_path.c_str(), reason.c_str());
    // The open stands first in the condition, so the next interim or last write gets an output
    // even when this one failed; the failure is still returned.
    if (!last) return open_form_results(results_path) && written;
    return written;
}

bool is_form_results_file(const char* path) {
    // Its first byte that is not blank opens an object; nothing more is read.
    std::FILE* file = platform_open_file(path, "rb");
    if (!file) return false;
    // An int, so that EOF stays distinct from every byte value.
    int c;
    std::size_t blanks = 0;
    // The zero byte is excluded because strchr would find it as the end of the list of blanks. The
    // count ends the loop on an endless run of blanks; the last character is then a blank and the
    // answer is false.
    while ((c = std::fgetc(file)) != EOF && std::strchr(" \t\r\n", c) && c != '\0' &&
           ++blanks <= RESULTS_FILE_LIMIT) {
    }
    std::fclose(file);
    return c == '{';
}

// Returns 2 when a file cannot be used and 0 otherwise, however much the figures differ. The
// second file is not read if the first fails. Rows are printed in A's order, and those only B
// holds are not shown.
int compare_form_results(const char* first_path, const char* second_path) {
    Json a, b;
    if (!read_form_results(first_path, &a) || !read_form_results(second_path, &b)) return 2;
    print_header("A", first_path, a);
    print_header("B", second_path, b);
    if (a["method"].value != b["method"].value)
        std::printf(
            "The two files come from different methods: their figures may differ for "
            "that alone.\n");
    std::printf("\nform\tkind\tfrom\tto\tvariant\tA\tB\tB/A\n");
    // B's rows by their keys, the first of each: one look-up per row of A.
    std::unordered_map<std::string, const Json*> b_rows;
    // The pointers lead into `b`, which lives until the function returns.
    for (const Json& form : b["forms"].items)
        for (const Json& row : form["rows"].items) b_rows.emplace(row_key(form, row), &row);
    int compared = 0, apart = 0;
    for (const Json& form : a["forms"].items)
        for (const Json& row : form["rows"].items) {
            const std::string key = row_key(form, row);
            const auto found = b_rows.find(key);
            const Json* other = found == b_rows.end() ? nullptr : found->second;
            std::printf("%s\t%s\t%s", key.c_str(), row_figure(row).c_str(),
                        other ? row_figure(*other).c_str() : "-");
            // A ratio needs a number and the status "measured" on both sides; unstable or
            // bounded-by-doubt values are printed but neither compared nor counted.
            const bool both = other && row["value"].type == Json::number &&
                              (*other)["value"].type == Json::number &&
                              row["status"].text == "measured" &&
                              (*other)["status"].text == "measured";
            const double x = both ? row["value"].value : 0, y = both ? (*other)["value"].value : 0;
            // A zero in A would make the division meaningless, so such a row gets a dash. A of 2
            // and B of 2.5 prints 1.250.
            if (both && x > 0) {
                ++compared;
                const bool marked = figures_apart(x, y);
                if (marked) ++apart;
                std::printf("\t%.3f%s\n", y / x, marked ? "\t*" : "");
            } else {
                std::printf("\t-\n");
            }
        }
    std::printf("More than %.0f%% apart (marked *): %d of the %d rows measured in both files\n",
                COMPARE_LIMIT * 100, apart, compared);
    compare_ports(a, b);
    return 0;
}

bool read_resumed_forms(const std::string& path, std::vector<ResumedForm>* forms) {
    Json results;
    // The larger value limit is for this caller alone; the content checks are the same as for a
    // comparison.
    if (!read_results(path.c_str(), &results, RESUMED_FILE_LIMIT, MOST_RESUMED_VALUES))
        return false;
    // Figures of the other width or method cannot stand in one file with this run's, whose head
    // names one of each, so the whole file is refused rather than form by form.
    const char* other = results["width"].value != WIDTH ? "the other width's program"
                        : results["method"].value != FORM_RESULTS_METHOD ? "another method"
                                                                         : nullptr;
    if (other) {
        std::fprintf(stderr, "insnbench-cycles: --resume %s: its forms were measured by %s\n",
                     path.c_str(), other);
        return false;
    }
    // Adds to *forms without clearing it, and only after all checks have passed, so a refused file
    // leaves the list as it was.
    for (const Json& form : results["forms"].items) forms->push_back({form["form"].text, form.raw});
    return true;
}
