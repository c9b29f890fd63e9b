// The catalogue, snippet and form runs as main takes them.
#include "cycles/run_mode.h"

#include <cstdio>

#include "core/processor.h"
#include "cycles/cycles_report.h"
#include "cycles/form/form_json.h"
#include "cycles/ports/port_mode.h"
#include "cycles/run_record.h"
#include "cycles/snippet/report.h"
#include "cycles/snippet/screening.h"

namespace {

class CatalogueRun : public RunMode {
public:
    void measure(const ProcessorIdentity&, double) override { measure_report(); }
    bool own_code() const override { return false; }
    int print_figures(bool tsv) override {
        if (tsv)
            std::fputs("# ", stdout);
        else
            std::putchar('\n');
        print_feature_line();
        if (tsv)
            print_cycles_tsv();
        else
            print_cycles_report();
        return any_timed_out() ? 1 : 0;
    }
};

class SnippetRun : public RunMode {
public:
    explicit SnippetRun(CommandLine& line) : line_(line) {}
    bool prepare() override { return prepare_snippets(line_.snippets, line_.assembler); }
    void screen() override { screen_snippets(line_.snippets); }
    void measure(const ProcessorIdentity&, double) override { measure_snippets(line_.snippets); }
    int print_figures(bool tsv) override {
        if (!tsv) std::putchar('\n');
        print_snippets(line_.snippets, tsv);
        return snippet_exit_status(line_.snippets);
    }

private:
    CommandLine& line_;
};

class FormRun : public RunMode {
public:
    explicit FormRun(const CommandLine& line) : line_(line) {}
    bool prepare() override { return prepare_forms(line_.forms, line_.assembler); }
    double default_wait() const override { return default_wait_seconds(forms_given()); }
    void measure(const ProcessorIdentity& identity, double tsc_rate) override {
        // Each group of forms measured is in the results file at once, so
        // that a run stopped on the way keeps what it measured.
        const auto save = [&] {
            if (!line_.forms.results_path.empty()) write_form_results(identity, tsc_rate, false);
        };
        measure_forms(line_.assembler, save);
        if (line_.forms.ports) measure_ports(line_.assembler);
    }
    void print_provenance() override { print_chain_costs(); }
    int print_figures(bool tsv) override {
        if (!tsv) std::putchar('\n');
        print_forms(tsv, line_.forms.explain);
        if (line_.forms.ports) print_ports(tsv, line_.forms.explain);
        return form_exit_status();
    }
    bool open_results() override {
        return line_.forms.results_path.empty() || open_form_results(line_.forms.results_path);
    }
    bool write_results(const ProcessorIdentity& identity, double tsc_rate) override {
        return line_.forms.results_path.empty() ||
               write_form_results(identity, tsc_rate, true, line_.forms.ports ? ports_json() : "");
    }

private:
    const CommandLine& line_;
};

}  // namespace

std::unique_ptr<RunMode> run_mode(CommandLine& line) {
    // Options of a mode that name nothing to measure (--explain alone, an
    // --init that no snippet follows) choose it all the same: its preparation
    // refuses them. An empty --init alone measures the catalogue.
    if (form_options_given(line.forms)) return std::make_unique<FormRun>(line);
    if (!line.snippets.entries.empty() || !line.snippets.inits.empty())
        return std::make_unique<SnippetRun>(line);
    return std::make_unique<CatalogueRun>();
}
