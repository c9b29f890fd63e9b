// The three things insnbench-cycles measures: the catalogue, the snippets of
// the command line or its forms. Each run does one of them, chosen once from
// the command line, and main asks it for the steps where they differ, in the
// order below.
#pragma once

#include <memory>

#include "cycles/command_line.h"
#include "cycles/processor_identity.h"

class RunMode {
public:
    virtual ~RunMode() = default;
    // Before anything is measured or the priority raised: every snippet or
    // form checked. False, after the messages, refuses the run.
    virtual bool prepare() { return true; }
    // Once the processor is claimed, before anything is measured.
    virtual void screen() {}
    // The wait for a shared core when --wait does not say.
    virtual double default_wait() const { return default_wait_seconds(0); }
    // Once the trace is open, before anything is measured: the files the
    // run writes besides standard output begun. False, after a message,
    // refuses the run.
    virtual bool open_results() { return true; }
    // The processor and the counter's rate are known by then: a mode that
    // writes its results as it goes needs them.
    virtual void measure(const ProcessorIdentity& identity, double tsc_rate) = 0;
    // Whether the figures are of the user's code: the run conditions then
    // say what a figure is per copy.
    virtual bool own_code() const { return true; }
    // The mode's own provenance lines, after the run conditions.
    virtual void print_provenance() {}
    // The figures after the provenance lines; the run's exit status.
    virtual int print_figures(bool tsv) = 0;
    // What the run writes besides standard output, after the figures; false
    // where it could not.
    virtual bool write_results(const ProcessorIdentity&, double /*tsc_rate*/) { return true; }
};

// The run the command line asks for. It keeps `line`, which must outlive it.
std::unique_ptr<RunMode> run_mode(CommandLine& line);
