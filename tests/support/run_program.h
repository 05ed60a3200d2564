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

// A child left running by run_program_start: its process id, the read ends
// of its standard output and error (-1 once at end of file), and what has
// been read from them so far.
struct run_child {
    int pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out;
    std::string err;
};

// Starts path with args as run_program does, without waiting for it. Returns
// false when the child could not be started. Finish every started child
// with run_program_finish.
bool run_program_start(const std::string &path, const std::vector<std::string> &args, run_child *c);

// Reads the child's output until its standard output holds a whole line that
// begins with prefix; true with the rest of that line in *rest. False when
// the child closed its output first, or time_limit_ms passed.
bool run_program_line(run_child *c, const std::string &prefix, std::string *rest,
    int time_limit_ms);

// Waits for the child to end as run_program does (killing it once
// time_limit_ms passes, when above 0) and fills r, output read before
// included. A second call does nothing and returns false.
bool run_program_finish(run_child *c, run_result *r, int time_limit_ms = 0);
