// Whether the report reached standard output.
#pragma once

// The exit status of a program whose output could not be written in full: a
// full disk, a closed standard output, a reader that went away. 1 and 2 have
// other meanings already.
constexpr int OUTPUT_FAILED_STATUS = 3;

// Writes out what standard output still holds in its buffer and tells whether
// everything printed to it so far arrived. When something did not, says so on
// standard error as "PROGRAM: cannot write to standard output: REASON".
bool standard_output_complete(const char* program);
