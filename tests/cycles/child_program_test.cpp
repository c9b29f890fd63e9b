// The bounds of a child program: its time, memory, file size and output, the
// processes it leaves running, and a signal held while it runs.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <signal.h>

#include "platform/platform.h"

namespace {

// Whether the process of that number is gone (or a zombie, ended and waiting
// for its new parent to reap it), within a few seconds of the call.
bool gone(const std::string& number) {
    const std::string stat_path = "/proc/" + number + "/stat";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::FILE* stat = std::fopen(stat_path.c_str(), "r");
        if (!stat) return true;
        char state = '?';
        const int read = std::fscanf(stat, "%*d %*s %c", &state);
        std::fclose(stat);
        if (read == 1 && state == 'Z') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string first_line(const std::string& output) { return output.substr(0, output.find('\n')); }

TEST(ChildProgramLimits, TheTimeLimitEndsTheChildAndWhatItStarted) {
    const ProgramLimits limits = {1, 0, 0, 0};
    const ProgramRun run =
        platform_run_program({"sh", "-c", "sleep 1000 & echo $!; exec sleep 1000"}, &limits);
    EXPECT_EQ(run.outcome, ProgramOutcome::timed_out);
    ASSERT_NE(run.output, "");
    EXPECT_TRUE(gone(first_line(run.output))) << run.output;
}

TEST(ChildProgramLimits, WhatTheChildLeftHoldingTheOutputDoesNotKeepTheCallerWaiting) {
    const ProgramRun run = platform_run_program({"sh", "-c", "sleep 1000 & echo $!"});
    ASSERT_EQ(run.outcome, ProgramOutcome::exited) << run.reason;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_TRUE(gone(first_line(run.output))) << run.output;
}

TEST(ChildProgramLimits, MemoryFileSizeAndOutputAreBounded) {
    // The address space as the child's shell sees it, in KiB.
    ProgramLimits limits = {0, 64 << 20, 0, 0};
    ProgramRun run = platform_run_program({"sh", "-c", "ulimit -v"}, &limits);
    ASSERT_EQ(run.outcome, ProgramOutcome::exited) << run.reason;
    EXPECT_EQ(run.output, "65536\n");

    // A file beyond the limit ends the writer with SIGXFSZ.
    std::string reason;
    const std::string directory = platform_create_private_directory(&reason);
    ASSERT_NE(directory, "") << reason;
    const std::string file = platform_path_in(directory, "big");
    limits = {0, 0, 1 << 20, 0};
    run = platform_run_program({"sh", "-c", "exec head -c 2000000 /dev/zero > \"$0\"", file},
                               &limits);
    EXPECT_EQ(run.outcome, ProgramOutcome::signalled);
    EXPECT_NE(run.reason.find("signal " + std::to_string(SIGXFSZ)), std::string::npos)
        << run.reason;
    platform_remove_file(file);
    platform_remove_directory(directory);

    // Output past the limit is read and dropped: the child ends as usual.
    limits = {0, 0, 0, 1000};
    run = platform_run_program({"sh", "-c", "yes | head -c 100000"}, &limits);
    ASSERT_EQ(run.outcome, ProgramOutcome::exited) << run.reason;
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.output.size(), 1000u);
}

TEST(ChildProgramLimits, AHeldSignalEndsTheChildAndWaitsForTheRelease) {
    platform_hold_interrupts();
    // The child's shell sends this process SIGTERM, then would wait for ever.
    const ProgramRun run =
        platform_run_program({"sh", "-c", "sleep 1000 & echo $!; kill -TERM $PPID; wait"});
    // Taken here, so that the release does not end the test.
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    const timespec no_wait = {0, 0};
    const int taken = sigtimedwait(&terminate, nullptr, &no_wait);
    platform_release_interrupts();
    EXPECT_EQ(run.outcome, ProgramOutcome::interrupted);
    EXPECT_EQ(taken, SIGTERM);
    ASSERT_NE(run.output, "");
    EXPECT_TRUE(gone(first_line(run.output))) << run.output;
}

}  // namespace
