// Form mode's options, its preparation and its measurement.
#include "cycles/form/form_mode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "cycles/form/figure_rules.h"
#include "cycles/form/form_enumeration.h"
#include "cycles/form/form_extensions.h"
#include "cycles/form/form_groups.h"
#include "cycles/form/form_json.h"
#include "cycles/form/standard_forms.h"
#include "cycles/form/state_probe.h"
#include "cycles/run_record.h"
#include "cycles/snippet/options.h"
#include "cycles/whole_file.h"
#include "platform/platform.h"

std::vector<FormEntry> form_entries;
std::vector<ChainCostFigure> chain_cost_figures;
Experiment store_reload_experiment;

namespace {

constexpr bool WIDE = sizeof(void*) == 8;

// False, after the message, once the run holds the most forms it takes.
bool add_form(const std::string& text, const std::string& origin) {
    if (form_entries.size() >= MOST_FORMS) {
        std::fprintf(stderr, "insnbench-cycles: more than %zu forms: one run takes %zu at most\n",
                     MOST_FORMS, MOST_FORMS);
        return false;
    }
    FormEntry entry = {};
    entry.text = text;
    entry.origin = origin;
    form_entries.push_back(entry);
    return true;
}

// --forms all, or extensions' names joined by commas: the extensions, none
// for all; false for any other word (a file's name).
bool read_selection(const std::string& text, std::vector<std::string>* extensions) {
    extensions->clear();
    if (text == "all") return true;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string name = text.substr(start, end - start);
        const std::vector<std::string>& names = extension_names();
        if (std::find(names.begin(), names.end(), name) == names.end()) return false;
        extensions->push_back(name);
        start = end + 1;
    }
    return !extensions->empty();
}

// The forms found of the selected extensions (every form and the rows of
// those left out, for all), each once however many selections name it.
bool add_found_forms(const std::vector<std::string>& extensions, const std::string& assembler,
                     std::vector<EnumeratedForm>* found) {
    if (found->empty()) {
        std::string problem;
        if (!enumerate_forms(table_mnemonics(), assembler, found, &problem)) {
            print_program_lines(problem);
            return false;
        }
    }
    int number = 0;
    for (const EnumeratedForm& form : *found) {
        ++number;
        const bool selected = extensions.empty() || std::find(extensions.begin(), extensions.end(),
                                                              form.extension) != extensions.end();
        if (!selected) continue;
        const std::string origin = "all " + std::to_string(number);
        if (std::any_of(form_entries.begin(), form_entries.end(),
                        [&](const FormEntry& entry) { return entry.origin == origin; }))
            continue;
        FormEntry entry = {};
        entry.text = form.text;
        entry.origin = origin;
        entry.enumerated = true;
        entry.extension = form.extension;
        entry.bytes = form.bytes;
        if (!form.left_out.empty()) {
            entry.parsed = true;
            entry.status = FigureStatus::not_measured;
            entry.detail = form.left_out;
        }
        form_entries.push_back(entry);
    }
    return true;
}

bool refuse_forms_file(const std::string& name, int line, const std::string& what) {
    if (line > 0)
        std::fprintf(stderr, "insnbench-cycles: --forms %s line %d: %s\n", name.c_str(), line,
                     what.c_str());
    else
        std::fprintf(stderr, "insnbench-cycles: --forms %s: %s\n", name.c_str(), what.c_str());
    return false;
}

// A --forms file: one form a line, # to the end of a line a comment; text
// within the bounds of TEXT_LINE_LIMIT and TEXT_FILE_LIMIT, without a NUL.
bool read_forms_file(const std::string& name) {
    std::string contents;
    const WholeFile reading = read_whole_file(name, &contents, TEXT_FILE_LIMIT);
    if (reading == WholeFile::cannot_open || reading == WholeFile::failed)
        return refuse_forms_file(
            name, 0,
            std::string(reading == WholeFile::failed ? "reading it failed (" : "cannot be read (") +
                std::strerror(errno) + ")");
    int line = 0;
    std::size_t start = 0;
    const std::size_t before = form_entries.size();
    while (start <= contents.size()) {
        std::size_t end = contents.find('\n', start);
        if (end == std::string::npos) end = contents.size();
        ++line;
        if (end - start > TEXT_LINE_LIMIT)
            return refuse_forms_file(
                name, line, "a line longer than " + std::to_string(TEXT_LINE_LIMIT) + " bytes");
        std::string text = contents.substr(start, end - start);
        start = end + 1;
        if (text.find('\0') != std::string::npos)
            return refuse_forms_file(name, line, "a NUL byte: a list of forms is text");
        // The last line of a file cut at the limit is not known whole.
        if (reading == WholeFile::too_large && start > contents.size()) break;
        const std::size_t comment = text.find('#');
        if (comment != std::string::npos) text.erase(comment);
        if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
        if (!add_form(text, name + " line " + std::to_string(line))) return false;
    }
    if (reading == WholeFile::too_large)
        return refuse_forms_file(name, 0,
                                 "more than " + std::to_string(TEXT_FILE_LIMIT) + " bytes");
    if (form_entries.size() == before) return refuse_forms_file(name, 0, "holds no form");
    return true;
}

Experiment experiment(const std::string& what, const std::string& code, const std::string& init) {
    Experiment e = {};
    e.what = what;
    e.code = code;
    e.init = init;
    return e;
}

// The machine state the roles are found from: the experiments' register
// values, the address registers in the probe's areas, every mask all ones.
FormInstance form_instance(const FormEntry& entry) {
    FormInstance instance = {};
    instance.bytes = entry.code_bytes;
    instance.operand_places = operand_places(entry.form, entry.instance);
    const ProbeMemory memory = probe_memory();
    MachineState& state = instance.base_state;
    for (int i = 0; i < 16; ++i) state.gpr[i] = base_register_value(i);
    const auto middle = [&](int area) {
        return static_cast<std::uint64_t>(
            reinterpret_cast<std::uintptr_t>(memory.area[area] + memory.size / 2));
    };
    state.gpr[SCRATCH_POINTER] = middle(0);
    for (std::uint64_t& mask : state.mask) mask = ~std::uint64_t{0};
    const bool memory_form = entry.form.memory;
    for (const InstanceRegister& reg : entry.instance.registers) {
        if (reg.use == RegisterUse::base) {
            state.gpr[gpr_number(reg.place)] = middle(0);
            instance.address_registers.push_back(reg.place);
        } else if (reg.use == RegisterUse::index) {
            state.gpr[gpr_number(reg.place)] = 0;
            instance.address_registers.push_back(reg.place);
        }
    }
    if (memory_form)
        instance.address_registers.push_back(Place{Location::gpr, SCRATCH_POINTER, 64});
    if (entry.form.mnemonic == "div" || entry.form.mnemonic == "idiv") {
        // The high half of the dividend below every divisor: the data
        // register's, or a byte division's AH (the accumulator at 16).
        instance.bounded_registers.push_back(Place{Location::gpr, 2, 64});
        bool byte_division = entry.instance.memory_bits == 8;
        for (const InstanceRegister& reg : entry.instance.registers) {
            if (reg.use != RegisterUse::operand) continue;
            instance.bounded_registers.push_back(reg.place);
            byte_division = byte_division || reg.place.bits == 8;
            // A high byte divisor at 16 and up too.
            if (reg.high8) state.gpr[gpr_number(reg.place)] |= 16 << 8;
        }
        if (byte_division) instance.bounded_registers.push_back(Place{Location::gpr, 0, 64});
        if (memory_form) instance.divisor_bits = entry.instance.memory_bits;
    }
    return instance;
}

// What the role probe runs of a system call: its instance after the hold.
bool assemble_system_call_code(FormEntry& entry, const std::string& assembler) {
    if (entry.instance.code == entry.instance.text) return true;
    Experiment run = experiment(entry.origin, entry.instance.code, "");
    entry.assembled = assemble_experiment(&run, assembler);
    entry.code_bytes = run.bytes;
    if (!entry.assembled) {
        entry.problem = run.problem;
        print_program_lines(entry.problem);
    }
    return true;
}

// Parses and instantiates the form and assembles its first instance; false
// where there is no assembler at all, which the caller says once.
bool prepare_form(FormEntry& entry, const std::string& assembler) {
    std::string problem;
    entry.parsed = parse_form(entry.text, &entry.form, &problem);
    if (!entry.parsed) {
        entry.problem = entry.origin + ": " + problem;
        print_program_lines(entry.problem);
        return true;
    }
    RegisterPool pool = width_register_pool(false);
    if (!instantiate(entry.form, &pool, {}, 0, &entry.instance)) {
        entry.parsed = false;
        entry.problem = entry.origin + ": '" + entry.form.text + "' needs more registers than " +
                        (WIDE ? "64-bit" : "32-bit") + " code has";
        print_program_lines(entry.problem);
        return true;
    }
    if (entry.enumerated) {
        // Its instance's bytes are the ones it was found by.
        entry.assembled = true;
        entry.code_bytes = entry.bytes;
        return assemble_system_call_code(entry, assembler);
    }
    Experiment code = experiment(entry.origin, entry.instance.text, "");
    entry.assembled = assemble_experiment(&code, assembler);
    if (code.no_assembler) {
        entry.problem = code.problem;
        return false;
    }
    if (!entry.assembled) {
        // A form is one line: the assembler's line number says nothing.
        entry.problem = code.problem;
        const std::string numbered = entry.origin + ", line 1: ";
        for (std::size_t at; (at = entry.problem.find(numbered)) != std::string::npos;)
            entry.problem.replace(at, numbered.size(), entry.origin + ": ");
        print_program_lines(entry.problem);
        return true;
    }
    entry.bytes = code.bytes;
    entry.code_bytes = code.bytes;
    entry.extension = encoding_extension(entry.bytes);
    return assemble_system_call_code(entry, assembler);
}

FigureStatus probe_status(const ProbeRun& run) {
    switch (run.outcome) {
        case ProbeOutcome::ran: return FigureStatus::measured;
        case ProbeOutcome::fault: return FigureStatus::fault;
        case ProbeOutcome::not_available: return FigureStatus::not_available;
        case ProbeOutcome::stack_broken: return FigureStatus::stack_broken;
        case ProbeOutcome::timed_out: return FigureStatus::timed_out;
    }
    return FigureStatus::fault;
}

// Why a form is not run, where a fault can end the process instead of
// reaching the handler: one that loads the stack pointer from a pattern's
// register would end the run and every other form's row, and so would one
// that pops a trap or nested-task flag from a pattern, on which the system's
// own fault handling faults in turn (32-bit Wine ends the process in its
// IRET). Null where the form runs.
const char* not_run_here(const Form& form) {
    if (!platform_guarded_faults_can_end_process()) return nullptr;
    if (form.loads_stack_pointer)
        return "it loads the stack pointer, and a fault with an unusable one ends the process "
               "here";
    if (form.pops_flags)
        return "it loads the flags from the stack, and a trap or nested-task flag taken from a "
               "pattern ends the process here";
    return nullptr;
}

// The roles, the plan and every experiment's code.
void plan_entry(FormEntry& entry, const VectorExtensions& features, const std::string& assembler) {
    if (const char* reason = not_run_here(entry.form)) {
        entry.status = FigureStatus::stack_broken;
        entry.detail =
            std::string("not run: ") + reason + "; --code tries a snippet in a test process";
        return;
    }
    entry.roles = discover_roles(form_instance(entry));
    if (!entry.roles.ran) {
        entry.status = probe_status(entry.roles.run);
        entry.detail = entry.roles.run.fault_name ? entry.roles.run.fault_name : "";
        return;
    }
    entry.plan = plan_form(entry.form, entry.instance, entry.roles, features);
    for (const LatencyPlan& pair : entry.plan.latencies) {
        LatencyFigure figure = {};
        figure.plan = pair;
        figure.large = -1.0;
        const std::string name = "latency " + pair.from.name + " -> " + pair.to.name +
                                 (pair.variant.empty() ? "" : " (" + pair.variant + ")");
        const std::string init =
            entry.plan.init + (pair.extra_init.empty() ? "" : "; " + pair.extra_init);
        figure.single = experiment(name, pair.code, init);
        if (!pair.doubled.empty()) {
            figure.doubled = experiment(name + ", chain doubled", pair.doubled, init);
        }
        if (!pair.broken.empty()) {
            figure.with_breakers = experiment(name + ", with breakers", pair.broken, init);
        }
        if (!pair.doubled_broken.empty()) {
            figure.doubled_broken =
                experiment(name + ", chain doubled, with breakers", pair.doubled_broken, init);
        }
        if (!pair.large_values.empty()) {
            figure.large_values = experiment(
                name + ", " + pair.value_classes.substr(pair.value_classes.find("..") + 2),
                pair.large_values, init + (pair.large_init.empty() ? "" : "; " + pair.large_init));
        }
        if (!pair.input_broken.empty()) {
            figure.input_broken = experiment(name + ", input broken", pair.input_broken, init);
        }
        entry.latencies.push_back(figure);
    }
    for (const ThroughputPlan& step : entry.plan.sweep) {
        SweepPoint point = {step.n, -1.0, {}, {}, false, false};
        const std::string name = "throughput n=" + std::to_string(step.n);
        point.experiment = experiment(name, step.code, entry.plan.init);
        if (!step.unbroken.empty())
            point.unbroken =
                experiment(name + ", without breakers", step.unbroken, entry.plan.init);
        entry.throughput.sweep.push_back(point);
    }
    const std::string label = form_label(entry);
    std::vector<Experiment*> list;
    for (LatencyFigure& figure : entry.latencies)
        for (Experiment* e : figure.experiments()) {
            e->form = label;
            list.push_back(e);
        }
    for (SweepPoint& point : entry.throughput.sweep)
        for (Experiment* e : {&point.experiment, &point.unbroken})
            if (!e->code.empty()) {
                e->form = label;
                list.push_back(e);
            }
    assemble_experiments(list, assembler, entry.instance.text, entry.bytes);
}

// How much measuring a form takes, counted in experiments: its latency
// pairs' and the points of its sweep.
double form_work(FormEntry& entry) {
    double experiments = static_cast<double>(entry.throughput.sweep.size());
    for (LatencyFigure& figure : entry.latencies)
        for (Experiment* e : figure.experiments())
            if (e->assembled) ++experiments;
    return experiments;
}

// "1 h 05 min", "12 min", "40 s".
std::string duration_text(double seconds) {
    char text[32];
    const long whole = static_cast<long>(seconds + 0.5);
    if (whole >= 3600)
        std::snprintf(text, sizeof text, "%ld h %02ld min", whole / 3600, whole % 3600 / 60);
    else if (whole >= 60)
        std::snprintf(text, sizeof text, "%ld min", (whole + 30) / 60);
    else
        std::snprintf(text, sizeof text, "%ld s", whole);
    return text;
}

double seconds_now() { return platform_monotonic_nanoseconds() * 1e-9; }

// The progress line on a console: the forms prepared, then the forms
// measured, of how many, and the time left at the rate of the experiments
// measured so far. Redrawn in place, at most a few times a second, and
// erased at the end; nothing where standard error is no console.
class Progress {
public:
    explicit Progress(std::size_t forms)
        : console_(platform_error_is_console()), forms_(forms), start_(seconds_now()) {}
    void planned() {
        ++planned_;
        show("insnbench-cycles: " + std::to_string(planned_) + " of " + std::to_string(forms_) +
             " forms prepared");
    }
    void add_work(double work) {
        ++to_measure_;
        work_ += work;
        start_ = seconds_now();
    }
    void measured(double work) {
        ++measured_;
        done_ += work;
        const double elapsed = seconds_now() - start_;
        std::string line = "insnbench-cycles: " + std::to_string(measured_) + " of " +
                           std::to_string(to_measure_) + " forms measured";
        if (done_ > 0)
            line += ", about " + duration_text(elapsed * (work_ - done_) / done_) + " left";
        show(line);
    }
    void finish() {
        if (!console_ || shown_.empty()) return;
        std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_.size()), "");
        std::fflush(stderr);
    }

private:
    void show(const std::string& line) {
        if (!console_) return;
        const double now = seconds_now();
        if (now - last_ < 0.25) return;
        last_ = now;
        const std::size_t width = std::max(line.size(), shown_.size());
        std::fprintf(stderr, "\r%-*s", static_cast<int>(width), line.c_str());
        std::fflush(stderr);
        shown_ = line;
    }
    bool console_;
    std::size_t forms_, planned_ = 0, to_measure_ = 0, measured_ = 0;
    double work_ = 0, done_ = 0, start_, last_ = -1;
    std::string shown_;
};

// When the results file is written again: once the time since the last
// write is ten times what that write took, so that writing a file that
// grows with the run keeps to a tenth of it.
class SaveRhythm {
public:
    bool due() const { return seconds_now() - last_end_ >= 10 * last_cost_; }
    void save(const std::function<void()>& save) {
        const double start = seconds_now();
        save();
        last_end_ = seconds_now();
        last_cost_ = last_end_ - start;
    }

private:
    double last_end_ = 0, last_cost_ = 0;
};

// The chain costs the plans need, those that every run prints, and the
// store-reload test.
void measure_chain_cost_figures(const VectorExtensions& features, const std::string& assembler) {
    std::vector<std::string> needed;
    needed.push_back(WIDE ? "movsxd r64, r32" : "movsx r32, r16");
    needed.push_back(features.avx ? "vpand xmm" : features.sse2 ? "pand xmm" : "andps xmm");
    if (features.avx512f) needed.push_back(features.avx512bw ? "kmovq k, k" : "kmovw k, k");
    needed.push_back("cmovbe from flags");
    needed.push_back(ALU_RATE_KEY);
    for (const FormEntry& entry : form_entries)
        for (const LatencyPlan& pair : entry.plan.latencies)
            for (const std::string* key : {&pair.chain, &pair.doubled_chain})
                if (pair.path != PairPath::round_trip && !key->empty()) needed.push_back(*key);
    std::vector<ChainCostCode> codes = chain_cost_codes(features);
    // Each form's breakers, timed as one copy after the other: what they
    // cost an instance by themselves, below which no figure taken with them
    // may read.
    for (const FormEntry& entry : form_entries) {
        if (entry.plan.breaker_code.empty()) continue;
        const std::string key = breakers_cost_key(entry.plan);
        needed.push_back(key);
        if (std::none_of(codes.begin(), codes.end(),
                         [&](const ChainCostCode& code) { return code.key == key; }))
            codes.push_back({key, entry.plan.breaker_code, "", true});
    }
    // A derived cost needs the one it is derived from.
    for (const ChainCostCode& code : codes)
        if (!code.derived_from.empty() &&
            std::find(needed.begin(), needed.end(), code.key) != needed.end())
            needed.push_back(code.derived_from);
    chain_cost_figures.clear();
    for (const ChainCostCode& code : codes)
        if (std::find(needed.begin(), needed.end(), code.key) != needed.end())
            chain_cost_figures.push_back(
                {code, experiment("chain " + code.key, code.code, ""), -1.0});
    std::vector<Experiment*> list;
    for (ChainCostFigure& cost : chain_cost_figures) list.push_back(&cost.experiment);
    store_reload_experiment = experiment("store-reload", store_reload_code(), "");
    list.push_back(&store_reload_experiment);
    assemble_experiments(list, assembler, "", {});
    measure_experiments(list);
    take_chain_costs(chain_cost_figures, nullptr);
}

// The forms of the run resumed keep their entries as that run wrote them, and
// are not measured again; one this run does not select is kept too.
bool resume_forms(const std::string& path) {
    std::vector<ResumedForm> resumed;
    if (!read_resumed_forms(path, &resumed)) return false;
    for (const ResumedForm& form : resumed) {
        auto entry =
            std::find_if(form_entries.begin(), form_entries.end(), [&](const FormEntry& e) {
                return e.resumed_json.empty() && form_label(e) == form.label;
            });
        if (entry == form_entries.end()) {
            form_entries.push_back(FormEntry{});
            entry = form_entries.end() - 1;
            entry->text = form.label;
            entry->origin = "--resume " + path;
            entry->parsed = true;
        }
        entry->resumed_json = form.json;
        entry->status = FigureStatus::not_measured;
        entry->detail = "measured by the run resumed: its figures are in the results file";
    }
    return true;
}

}  // namespace

int read_form_option(int argc, char** argv, int index, FormOptions* options) {
    const char* option = argv[index];
    if (std::strcmp(option, "--explain") == 0) {
        options->explain = true;
        return 1;
    }
    if (std::strcmp(option, "--ports") == 0) {
        options->ports = true;
        return 1;
    }
    const bool one = std::strcmp(option, "--form") == 0;
    const bool list = std::strcmp(option, "--forms") == 0;
    const bool json = std::strcmp(option, "--json") == 0;
    const bool resume = std::strcmp(option, "--resume") == 0;
    if (!one && !list && !json && !resume) return 0;
    if (index + 1 >= argc) {
        std::fprintf(stderr, "insnbench-cycles: %s needs an argument\n", option);
        return -1;
    }
    const std::string value = argv[index + 1];
    if (resume || json) {
        // One results file a run, named.
        std::string& path = resume ? options->resume_path : options->results_path;
        const char* refusal = !path.empty()   ? resume
                                                    ? "is given twice: a run resumes one results file"
                                                    : "is given twice: a run writes one results file"
                              : value.empty() ? "needs a file, not an empty name"
                                              : nullptr;
        if (refusal) {
            std::fprintf(stderr, "insnbench-cycles: %s %s\n", option, refusal);
            return -1;
        }
        path = value;
        return 2;
    }
    if (list && value == "standard")
        for (const FormSource& source : options->sources)
            if (source.file && source.text == value) {
                std::fprintf(stderr,
                             "insnbench-cycles: --forms standard is given twice: a run "
                             "measures each form once\n");
                return -1;
            }
    options->sources.push_back({list, value});
    return 2;
}

int forms_given() { return static_cast<int>(form_entries.size()); }

bool form_options_given(const FormOptions& options) {
    return !options.sources.empty() || options.explain || options.ports ||
           !options.results_path.empty() || !options.resume_path.empty();
}

bool prepare_forms(const FormOptions& options, const std::string& assembler) {
    if (!form_options_given(options)) return true;
    if (options.sources.empty()) {
        std::fprintf(stderr, "insnbench-cycles: %s needs --form or --forms\n",
                     options.explain                ? "--explain"
                     : options.ports                ? "--ports"
                     : !options.resume_path.empty() ? "--resume"
                                                    : "--json");
        return false;
    }
    int form_count = 0;
    std::vector<EnumeratedForm> found;
    for (const FormSource& source : options.sources) {
        std::vector<std::string> extensions;
        if (source.file && read_selection(source.text, &extensions)) {
            if (!add_found_forms(extensions, assembler, &found)) return false;
        } else if (!source.file) {
            if (!add_form(source.text, "--form " + std::to_string(++form_count))) return false;
        } else if (source.text == "standard") {
            int number = 0;
            for (const std::string& form : standard_forms())
                if (!add_form(form, "standard " + std::to_string(++number))) return false;
        } else if (!read_forms_file(source.text)) {
            return false;
        }
    }
    for (FormEntry& entry : form_entries)
        if (entry.status != FigureStatus::not_measured && !prepare_form(entry, assembler)) {
            // Without an assembler every form is refused for the same reason.
            print_program_lines(entry.problem);
            return false;
        }
    return options.resume_path.empty() || resume_forms(options.resume_path);
}

void measure_forms(const std::string& assembler, const std::function<void()>& save) {
    clear_run_results();
    const VectorExtensions features = detect_vector_extensions();
    Progress progress(form_entries.size());
    for (FormEntry& entry : form_entries) {
        progress.planned();
        entry.done = true;
        if (entry.status == FigureStatus::not_measured) continue;
        entry.status = entry.parsed ? FigureStatus::measured : FigureStatus::not_assembled;
        // A found form of an extension CPUID denies is not tried: its
        // instructions would raise an invalid opcode, or run as something
        // else. A given form runs, and the processor's own answer is its row.
        if (entry.enumerated && entry.assembled && !extension_available(entry.extension)) {
            entry.status = FigureStatus::not_available;
            entry.detail = "CPUID: no " + entry.extension;
            continue;
        }
        if (entry.assembled) plan_entry(entry, features, assembler);
        if (!entry.assembled) entry.status = FigureStatus::not_assembled;
    }
    measure_chain_cost_figures(features, assembler);
    std::vector<FormEntry*> planned;
    for (FormEntry& entry : form_entries)
        if (entry.assembled && entry.status == FigureStatus::measured) {
            planned.push_back(&entry);
            entry.done = false;
            progress.add_work(form_work(entry));
        }
    const int alus = alu_count(chain_cost(chain_cost_figures, ALU_RATE_KEY));
    SaveRhythm rhythm;
    rhythm.save(save);
    measure_form_groups(planned, chain_cost_figures, [&](const std::vector<FormEntry*>& group) {
        for (FormEntry* entry : group) {
            mark_not_available(*entry);
            hold_alu_floor(*entry, alus);
            entry->done = true;
            progress.measured(form_work(*entry));
        }
        if (rhythm.due()) rhythm.save(save);
    });
    progress.finish();
}

int form_exit_status() {
    const auto failed = [](FigureStatus status) {
        return status == FigureStatus::fault || status == FigureStatus::timed_out ||
               status == FigureStatus::stack_broken || status == FigureStatus::stack_misuse ||
               status == FigureStatus::tail_overwritten;
    };
    for (const FormEntry& entry : form_entries) {
        if (failed(entry.status) || entry.status == FigureStatus::not_assembled) return 1;
        for (const LatencyFigure& figure : entry.latencies)
            if (failed(figure.status)) return 1;
        if (failed(entry.throughput.status)) return 1;
    }
    return 0;
}

std::string form_label(const FormEntry& entry) {
    if (!entry.form.text.empty()) return entry.form.text;
    return entry.text.find_first_not_of(" \t\r\n") == std::string::npos ? "(" + entry.origin + ")"
                                                                        : entry.text;
}

std::string latency_text(double value) {
    char text[32];
    const double nearest = std::floor(value + 0.5);
    if (std::fabs(value - nearest) <= 0.05)
        std::snprintf(text, sizeof text, "%.0f", nearest);
    else
        std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}
