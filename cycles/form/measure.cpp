// Form mode's experiments through the snippet engine.
#include "cycles/form/measure.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "cycles/run_record.h"
#include "cycles/snippet/assembler.h"
#include "cycles/trace.h"

// Turns the assembler text of experiments into machine code, has that code timed and gives back
// cycles per copy. Assembling comes first: assemble_experiments tries one run for the whole list
// and falls back to assemble_experiment for each entry, and both leave bytes and an assembled
// flag. measure_experiments then takes the flagged entries in groups and stores a result in each,
// which cycles_per_copy reads. The group being timed is shared with the trace callbacks through a
// file-level pointer, and the measuring buffers are static, so two measurements must not overlap.
bool assemble_experiment(Experiment* experiment, const std::string& assembler) {
    experiment->assembled = false;
    const AssembledSnippet code =
        assemble_snippet(experiment->code, assembler, experiment->what, PROGRAM_CODE_WIDTH);
    if (code.outcome != AssembledSnippet::assembled) {
        experiment->problem = code.message;
        // Stays false where the assembler ran but refused this text, so a caller can tell a bad
        // instruction from an unusable assembler.
        experiment->no_assembler = code.outcome == AssembledSnippet::no_assembler ||
                                   code.outcome == AssembledSnippet::unusable;
        // Form mode takes no machine code in the assembler's place.
        const std::size_t advice = experiment->problem.find(SNIPPET_ASSEMBLER_ADVICE);
        // The npos test matters because replace throws on a position past the end. The length is
        // sizeof less one, which leaves out the terminating zero.
        if (code.outcome == AssembledSnippet::no_assembler && advice != std::string::npos)
            experiment->problem.replace(advice, sizeof SNIPPET_ASSEMBLER_ADVICE - 1,
                                        FORM_ASSEMBLER_ADVICE);
        return false;
    }
    experiment->bytes = code.bytes;
    // Bytes of an earlier init must not survive, since measure_experiments takes non-empty
    // init_bytes as an init to run.
    experiment->init_bytes.clear();
    if (!experiment->init.empty()) {
        const AssembledSnippet init = assemble_snippet(
            experiment->init, assembler, experiment->what + " init", PROGRAM_CODE_WIDTH);
        // The copy's bytes are already stored here, but assembled is still false, which keeps the
        // experiment out of the measurement.
        if (init.outcome != AssembledSnippet::assembled) {
            experiment->problem = init.message;
            return false;
        }
        experiment->init_bytes = init.bytes;
    }
    experiment->assembled = true;
    return true;
}

namespace {

// One instruction line: no second statement, comment or label, and no
// directive, whose bytes may depend on where it stands (.org, .balign).
bool single_instruction(const std::string& text) {
    // The cast is needed because isalpha is undefined for negative char values.
    return !text.empty() && std::isalpha(static_cast<unsigned char>(text[0])) &&
           text.find_first_of(";\n#:/") == std::string::npos;
}

std::string batch_label(std::size_t index, const char* end) {
    return "insnbench_form_text_" + std::to_string(index) + end;
}

// The texts in one source: a table of their lengths, each a 32-bit word the
// assembler computes from two labels of the text's own, then the texts one
// after the other between those labels. False where the assembler refused
// the batch or a text assembled to nothing.
bool assemble_batch(const std::vector<std::string>& texts, const std::string& assembler,
                    std::vector<std::vector<unsigned char>>* bytes) {
    std::string source;
    for (std::size_t k = 0; k < texts.size(); ++k)
        source += ".long " + batch_label(k, "_end") + " - " + batch_label(k, "_begin") + "\n";
    for (std::size_t k = 0; k < texts.size(); ++k)
        source +=
            batch_label(k, "_begin") + ":\n" + texts[k] + "\n" + batch_label(k, "_end") + ":\n";
    const AssembledSnippet code =
        assemble_snippet(source, assembler, "experiments", PROGRAM_CODE_WIDTH);
    if (code.outcome != AssembledSnippet::assembled) return false;
    // Texts of 3 and 5 bytes give a table of 8 bytes holding 3 and 5; the first text then starts
    // at 8, the second at 11, and the output must end at 16.
    std::size_t at = 4 * texts.size();
    if (code.bytes.size() < at) return false;
    bytes->clear();
    for (std::size_t k = 0; k < texts.size(); ++k) {
        const unsigned char* word = code.bytes.data() + 4 * k;
        // The words are little-endian. The top byte is widened before its shift so that it cannot
        // reach the sign bit of an int.
        const std::size_t length =
            word[0] | word[1] << 8 | word[2] << 16 | static_cast<std::size_t>(word[3]) << 24;
        // at never exceeds the size, so the subtraction cannot wrap round; comparing this way also
        // avoids an overflow in at + length.
        if (length == 0 || length > code.bytes.size() - at) return false;
        bytes->emplace_back(code.bytes.begin() + at, code.bytes.begin() + at + length);
        at += length;
    }
    // Bytes left over would mean that the lengths do not account for the whole output, so the
    // split is not used.
    return at == code.bytes.size();
}

// The batch being measured, for the trace's names.
Experiment* const* traced_batch;

// The pointer may lead into the experiment's own string, so it holds only while form is unchanged.
const char* trace_row(const Experiment& experiment) {
    return experiment.form.empty() ? "run" : experiment.form.c_str();
}

// index counts from the start of the current group, not of the whole list.
void trace_experiment(int index, int round, const RoundTally& tally) {
    const Experiment& experiment = *traced_batch[index];
    trace_round("form", trace_row(experiment), experiment.what.c_str(), round, tally);
}

void trace_experiment_verdict(int index, const CellRounds& rounds) {
    const Experiment& experiment = *traced_batch[index];
    trace_verdict("form", trace_row(experiment), experiment.what.c_str(), rounds);
}

}  // namespace

void assemble_experiments(const std::vector<Experiment*>& experiments, const std::string& assembler,
                          const std::string& known, const std::vector<unsigned char>& known_bytes) {
    std::vector<Experiment*> list;
    for (Experiment* experiment : experiments)
        if (!experiment->code.empty()) list.push_back(experiment);
    if (list.empty()) return;
    std::vector<std::string> texts;
    std::map<std::string, std::size_t> index;
    const auto add = [&](const std::string& text) {
        // emplace reports false for a text already present, so duplicates share one position.
        // Empty texts stay out because a zero length makes assemble_batch refuse everything.
        if (!text.empty() && index.emplace(text, texts.size()).second) texts.push_back(text);
    };
    if (!known.empty()) add(known);
    for (const Experiment* experiment : list) {
        add(experiment->code);
        add(experiment->init);
    }
    std::vector<std::vector<unsigned char>> bytes;
    // The order of the tests matters: bytes has an entry for each text only once assemble_batch
    // has succeeded, so the comparison with known_bytes comes last.
    const bool batched = (known.empty() || single_instruction(known)) &&
                         assemble_batch(texts, assembler, &bytes) &&
                         (known.empty() || bytes[index[known]] == known_bytes);
    for (Experiment* experiment : list) {
        if (!batched) {
            assemble_experiment(experiment, assembler);
            continue;
        }
        experiment->bytes = bytes[index[experiment->code]];
        experiment->init_bytes.clear();
        // An empty init was never added to the map; looking it up would insert it at position 0
        // and hand back the first text's bytes.
        if (!experiment->init.empty()) experiment->init_bytes = bytes[index[experiment->init]];
        experiment->problem.clear();
        experiment->no_assembler = false;
        experiment->assembled = true;
    }
}

void measure_experiments(const std::vector<Experiment*>& experiments) {
    std::vector<Experiment*> assembled;
    for (Experiment* experiment : experiments)
        if (experiment->assembled) assembled.push_back(experiment);
    static SnippetCode codes[MAX_SNIPPETS_IN_ROUNDS];
    static SnippetResult results[MAX_SNIPPETS_IN_ROUNDS];
    // As many at once as the engine takes, each batch's rounds spread over
    // its whole pass.
    for (std::size_t start = 0; start < assembled.size(); start += MAX_SNIPPETS_IN_ROUNDS) {
        // The last group may be short: with a limit of 8, 20 experiments would run as 8, 8 and 4.
        const int count = static_cast<int>(
            std::min<std::size_t>(MAX_SNIPPETS_IN_ROUNDS, assembled.size() - start));
        Experiment* const* batch = assembled.data() + start;
        for (int i = 0; i < count; ++i) {
            const Experiment& e = *batch[i];
            // These entries point into the experiments' own vectors, which must not change until
            // the group has been measured.
            codes[i] = {e.bytes.data(), static_cast<std::uint32_t>(e.bytes.size()),
                        e.init_bytes.empty() ? nullptr : e.init_bytes.data(),
                        static_cast<std::uint32_t>(e.init_bytes.size())};
        }
        // Set before the measurement starts, because the trace callbacks get only an index and
        // look the experiment up here.
        traced_batch = batch;
        measure_snippets_in_rounds(codes, count, results, tracing() ? trace_experiment : nullptr,
                                   tracing() ? trace_experiment_verdict : nullptr);
        for (int i = 0; i < count; ++i) {
            Experiment& e = *batch[i];
            e.result = results[i];
            trace_outcome("form", trace_row(e), e.what.c_str(), e.result.calibration);
            // Every experiment counts in the run's clock range, passes and
            // shared rounds.
            CalibratedCell calibration = e.result.calibration;
            // Without a figure, only the round counts are kept and the status becomes a fault.
            // This alters the local copy, so the experiment's own result keeps its calibration.
            if (!has_figure(e.result)) {
                calibration = CalibratedCell{};
                calibration.status = CellStatus::fault;
                calibration.shared_rounds = e.result.calibration.shared_rounds;
                calibration.probe_rounds = e.result.calibration.probe_rounds;
                calibration.cut_rounds = e.result.calibration.cut_rounds;
            }
            record_run_result(calibration);
        }
    }
}

double cycles_per_copy(const Experiment& experiment) {
    // The assembled test comes first, as measure_experiments fills in no result for an experiment
    // that failed to assemble.
    if (!experiment.assembled || !has_figure(experiment.result)) return -1.0;
    return experiment.result.cycles_per_copy;
}
