// Form mode's --ports: after every form's own figures, mixes of the forms
// timed as snippets are, and the port model that the study fits to them;
// the resources table, each form's use of them and the model's error on
// mixes it did not learn from, in rows, in --tsv lines and in the results
// file's "ports" member.
#pragma once

#include <string>

// The forms with a throughput (no system call) mixed and the model fitted,
// with `assembler` for the mixes' code. After measure_forms.
void measure_ports(const std::string& assembler);

// The resources, the forms' use and the errors; with `explain` every mix's
// code, bytes and figure.
void print_ports(bool tsv, bool explain);

// The results file's "ports" member with its leading comma, or empty where
// no study ran.
std::string ports_json();
