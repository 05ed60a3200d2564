// Runs a program as a child process and captures what it writes.
#pragma once

#include <string>
#include <vector>

struct run_result {
    int exit_code = -1;     // the child's exit status, or -1 when it did not exit normally
    int term_signal = 0;    // the signal that ended the child, or 0
    bool timed_out = false; // killed because the time limit passed
    std::string out;        // everything written to standard output
    std::string err;        // everything written to standard error
};

// Runs path with args (element 0 of the child's argv is path itself) and
// stdin from /dev/null, waiting for it to end. With time_limit_ms > 0 the
// child is killed with SIGKILL once the limit passes. Returns false only
// when the child could not be started. Extra environment entries ("K=V")
// are added to the child's environment.
bool run_program(const std::string &path, const std::vector<std::string> &args, run_result *r,
    int time_limit_ms = 0, const std::vector<std::string> &extra_env = {});

// As run_program, but the child starts with each standard descriptor named
// in closed (0, 1 or 2) closed, as a program started by some cron jobs and
// daemons does; what it writes to a closed stream is lost, so the matching
// field of r stays empty.
bool run_program_closed(const std::string &path, const std::vector<std::string> &args,
    const std::vector<int> &closed, run_result *r, int time_limit_ms = 0);
