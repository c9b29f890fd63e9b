// Whether the report reached standard output.
#pragma once

// The exit status of a program whose output could not be written in full: a
// full disk, a closed standard output, a reader that went away. 1 and 2 have
// other meanings already.
constexpr int OUTPUT_FAILED_STATUS = 3;

// Call right after printing to standard output, before anything else can
// change errno: the first time the stream's error indicator shows set, keeps
// errno, which the failed write left there, as the reason of the failure.
// Where each print writes straight through and a later flush has nothing left
// to fail on, this is the only moment the reason is known.
void note_standard_output();

// Writes out what standard output holds in its buffer, and notes a failure of
// that write as a print's.
void flush_standard_output();

// Writes out what standard output still holds in its buffer and tells whether
// everything printed to it so far arrived. When something did not, says so on
// standard error as "PROGRAM: cannot write to standard output: REASON", with
// the reason of the first write that failed, or without one where it is not
// known.
bool standard_output_complete(const char* program);
