// Writing and comparing form mode's results files.
#include "cycles/form/form_json.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cycles/compare.h"
#include "cycles/form/form_mode.h"
#include "cycles/run_record.h"
#include "cycles/whole_file.h"
#include "platform/platform.h"

namespace {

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
    if (!std::isfinite(value) || value < 0) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", value);
    return text;
}

std::string boolean(bool value) { return value ? "true" : "false"; }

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

std::string experiment_json(const Experiment& e) {
    return "{\"what\": " + quoted(e.what) + ", \"code\": " + quoted(e.code) +
           ", \"init\": " + quoted(e.init) + ", \"bytes\": " + quoted(hex_text(e.bytes)) +
           ", \"init_bytes\": " + quoted(hex_text(e.init_bytes)) +
           ", \"cycles_per_copy\": " + number(cycles_per_copy(e)) + "}";
}

std::string operands_json(const FormEntry& entry) {
    std::string text;
    for (const FoundRole& role : entry.roles.roles) {
        if (!role.read && !role.written) continue;
        std::string outputs;
        for (const Place& place : role.outputs_depending)
            outputs += (outputs.empty() ? "" : ", ") + quoted(register_name(place));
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

std::string rows_json(const FormEntry& entry) {
    std::string text;
    const auto add = [&](const std::string& row) {
        text += std::string(text.empty() ? "" : ",\n") + "        " + row;
    };
    for (const LatencyFigure& f : entry.latencies) {
        if (f.hidden) continue;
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
            ", \"slow_class\": " + (f.large >= 0 ? number(f.large) : "null") + ", \"brackets\": " +
            std::to_string(f.brackets) + ", \"status\": \"" + outcome_name(f.status) + "\"}");
    }
    const ThroughputFigure& tp = entry.throughput;
    if (entry.status == FigureStatus::measured)
        add("{\"kind\": \"throughput\", \"value\": " + number(tp.value) +
            ", \"n\": " + std::to_string(tp.n) + ", \"bound\": " + quoted(tp.bound) +
            ", \"reason\": " + quoted(tp.reason) + ", \"breakers\": " +
            boolean(entry.plan.breakers) + ", \"brackets\": " + std::to_string(tp.brackets) +
            ", \"status\": \"" + outcome_name(tp.status) + "\"}");
    return text;
}

std::string form_json(const FormEntry& entry) {
    std::string sweep, experiments;
    for (const SweepPoint& point : entry.throughput.sweep)
        sweep += std::string(sweep.empty() ? "" : ", ") + "{\"n\": " + std::to_string(point.n) +
                 ", \"per_instance\": " + number(point.per_instance) + "}";
    const auto add = [&](const Experiment& e) {
        if (e.code.empty()) return;
        experiments +=
            std::string(experiments.empty() ? "" : ",\n") + "        " + experiment_json(e);
    };
    for (const LatencyFigure& f : entry.latencies)
        for (const Experiment* e : f.experiments()) add(*e);
    for (const SweepPoint& point : entry.throughput.sweep) add(point.experiment);
    return "    {\"form\": " + quoted(form_label(entry)) +
           ", \"instance\": " + quoted(entry.instance.text) +
           ", \"bytes\": " + quoted(hex_text(entry.bytes)) + ", \"status\": \"" +
           outcome_name(entry.status) + "\", \"detail\": " +
           quoted(entry.status == FigureStatus::not_assembled ? entry.problem : entry.detail) +
           ",\n      \"operands\": [\n" + operands_json(entry) + "],\n      \"rows\": [\n" +
           rows_json(entry) + "],\n      \"sweep\": [" + sweep + "],\n      \"experiments\": [\n" +
           experiments + "]}";
}

std::string processor_json(const ProcessorIdentity& identity) {
    const CoreType core = identify_core_type(processor_cpuid);
    const ChainFeatures f = detect_chain_features();
    char signature[16];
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

struct Json {
    enum Type { null, boolean, number, string, array, object } type = null;
    bool truth = false;
    double value = 0;
    std::string text;
    std::vector<Json> items;
    std::vector<std::pair<std::string, Json>> members;

    const Json& operator[](const char* key) const {
        static const Json none;
        for (const auto& member : members)
            if (member.first == key) return member.second;
        return none;
    }
};

struct Reader {
    const std::string& text;
    std::size_t at;

    void blanks() {
        while (at < text.size() && std::strchr(" \t\r\n", text[at])) ++at;
    }
    bool literal(const char* word) {
        const std::size_t length = std::strlen(word);
        if (text.compare(at, length, word) != 0) return false;
        at += length;
        return true;
    }
    bool string(std::string* out) {
        if (at >= text.size() || text[at] != '"') return false;
        for (++at; at < text.size() && text[at] != '"'; ++at) {
            char c = text[at];
            if (c == '\\') {
                if (++at >= text.size()) return false;
                c = text[at];
                if (c == 'n') c = '\n';
                if (c == 't') c = '\t';
                if (c == 'u') {
                    if (at + 4 >= text.size()) return false;
                    c = static_cast<char>(std::strtol(text.substr(at + 1, 4).c_str(), nullptr, 16));
                    at += 4;
                }
            }
            *out += c;
        }
        if (at >= text.size()) return false;
        ++at;
        return true;
    }
    bool value(Json* out, int depth) {
        if (depth > 16) return false;
        blanks();
        if (at >= text.size()) return false;
        const char c = text[at];
        if (c == '{') {
            out->type = Json::object;
            ++at;
            blanks();
            if (at < text.size() && text[at] == '}') return ++at, true;
            for (;;) {
                blanks();
                std::string key;
                if (!string(&key)) return false;
                blanks();
                if (at >= text.size() || text[at++] != ':') return false;
                Json member;
                if (!value(&member, depth + 1)) return false;
                out->members.emplace_back(key, member);
                blanks();
                if (at < text.size() && text[at] == ',') {
                    ++at;
                    continue;
                }
                return at < text.size() && text[at++] == '}';
            }
        }
        if (c == '[') {
            out->type = Json::array;
            ++at;
            blanks();
            if (at < text.size() && text[at] == ']') return ++at, true;
            for (;;) {
                Json item;
                if (!value(&item, depth + 1)) return false;
                out->items.push_back(item);
                blanks();
                if (at < text.size() && text[at] == ',') {
                    ++at;
                    continue;
                }
                return at < text.size() && text[at++] == ']';
            }
        }
        if (c == '"') return out->type = Json::string, string(&out->text);
        if (literal("true")) return out->type = Json::boolean, out->truth = true, true;
        if (literal("false")) return out->type = Json::boolean, true;
        if (literal("null")) return true;
        char* end = nullptr;
        out->value = std::strtod(text.c_str() + at, &end);
        if (end == text.c_str() + at) return false;
        at = static_cast<std::size_t>(end - text.c_str());
        out->type = Json::number;
        return true;
    }
};

// The largest results file read: a run of a few hundred forms writes a few
// MiB; a file that never ends (a device) is refused, not read into memory.
constexpr std::size_t RESULTS_FILE_LIMIT = 64u << 20;

bool read_results(const char* path, Json* results) {
    std::string contents;
    const WholeFile reading = read_whole_file(path, &contents, RESULTS_FILE_LIMIT);
    if (reading != WholeFile::read) {
        if (reading == WholeFile::too_large)
            std::fprintf(stderr,
                         "insnbench-cycles: %s: is no insnbench-cycles --json results file: "
                         "more than %zu bytes\n",
                         path, RESULTS_FILE_LIMIT);
        else
            std::fprintf(stderr, "insnbench-cycles: %s: cannot be read (%s)\n", path,
                         std::strerror(errno));
        return false;
    }
    Reader reader{contents, 0};
    if (!reader.value(results, 0) || results->type != Json::object ||
        (*results)["schema"].text != FORM_RESULTS_SCHEMA) {
        std::fprintf(stderr, "insnbench-cycles: %s: is no insnbench-cycles --json results file\n",
                     path);
        return false;
    }
    return true;
}

std::string row_key(const Json& form, const Json& row) {
    return form["form"].text + "\t" + row["kind"].text + "\t" + row["from"].text + "\t" +
           row["to"].text + "\t" + row["variant"].text;
}

std::string row_figure(const Json& row) {
    if (row["value"].type != Json::number) return row["status"].text;
    char text[32];
    std::snprintf(text, sizeof text, "%s%.2f%s",
                  row["bound"].text == "=" ? "" : row["bound"].text.c_str(), row["value"].value,
                  row["status"].text == "measured" ? "" : "?");
    return text;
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

}  // namespace

namespace {

PlatformOutput* results_output;
std::string results_path;

}  // namespace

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

bool write_form_results(const ProcessorIdentity& identity, double tsc_rate) {
    double lowest = 0, highest = 0;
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
        forms += std::string(forms.empty() ? "" : ",\n") + form_json(entry);
    const double reload = cycles_per_copy(store_reload_experiment);
    const std::string text =
        std::string("{\"schema\": \"") + FORM_RESULTS_SCHEMA +
        "\", \"method\": " + std::to_string(FORM_RESULTS_METHOD) + ", \"version\": \"" +
        INSNBENCH_VERSION + "\", \"width\": " + std::to_string(WIDTH) +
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
        forms + "]}\n";
    std::string reason;
    PlatformOutput* output = results_output;
    results_output = nullptr;
    bool written = platform_write_output(output, text.data(), text.size(), &reason);
    if (written)
        written = platform_finish_output(output, &reason);
    else
        platform_discard_output(output);
    if (!written)
        std::fprintf(stderr, "insnbench-cycles: --json %s: cannot be written (%s)\n",
                     results_path.c_str(), reason.c_str());
    return written;
}

bool is_form_results_file(const char* path) {
    // Its first byte that is not blank opens an object; nothing more is read.
    std::FILE* file = platform_open_file(path, "rb");
    if (!file) return false;
    int c;
    std::size_t blanks = 0;
    while ((c = std::fgetc(file)) != EOF && std::strchr(" \t\r\n", c) && c != '\0' &&
           ++blanks <= RESULTS_FILE_LIMIT) {
    }
    std::fclose(file);
    return c == '{';
}

int compare_form_results(const char* first_path, const char* second_path) {
    Json a, b;
    if (!read_results(first_path, &a) || !read_results(second_path, &b)) return 2;
    print_header("A", first_path, a);
    print_header("B", second_path, b);
    if (a["method"].value != b["method"].value)
        std::printf(
            "The two files come from different methods: their figures may differ for "
            "that alone.\n");
    std::printf("\nform\tkind\tfrom\tto\tvariant\tA\tB\tB/A\n");
    int compared = 0, apart = 0;
    for (const Json& form : a["forms"].items)
        for (const Json& row : form["rows"].items) {
            const std::string key = row_key(form, row);
            const Json* other = nullptr;
            for (const Json& other_form : b["forms"].items)
                for (const Json& other_row : other_form["rows"].items)
                    if (!other && row_key(other_form, other_row) == key) other = &other_row;
            std::printf("%s\t%s\t%s", key.c_str(), row_figure(row).c_str(),
                        other ? row_figure(*other).c_str() : "-");
            const bool both = other && row["value"].type == Json::number &&
                              (*other)["value"].type == Json::number &&
                              row["status"].text == "measured" &&
                              (*other)["status"].text == "measured";
            const double x = both ? row["value"].value : 0, y = both ? (*other)["value"].value : 0;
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
    return 0;
}
