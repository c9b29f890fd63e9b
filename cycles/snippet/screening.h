// Snippet mode's screening, where a fault can end the process without
// reaching the handler (Windows, with the stack pointer outside writable
// memory): before the measurement, a test process runs each snippet's init
// and copies once, and a snippet that ends it is not run again but reported.
#pragma once

#include "cycles/snippet/options.h"

// Whether this process is a screening child.
bool screening_child();

// The screening child's whole run: tries every snippet from the one its
// parent names on, telling the parent which one runs. Returns the exit status.
int try_snippets_in_child(const SnippetOptions& snippets);

// In the run the user started, before the measurement: screens the snippets
// in test processes where the system needs it, and nothing elsewhere. A test
// process that cannot start, or that ends outside any snippet, gets a
// one-line warning, and the run goes on without screening.
void screen_snippets(const SnippetOptions& snippets);

// Why snippet `index` is not run in this process (it ended a test process),
// or null.
const char* screened_out(int index);
