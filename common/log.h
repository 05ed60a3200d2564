// The process-wide log (one record per line on standard error) and the
// system-log interface, whose writer does nothing.
#pragma once

#include <cstdint>

typedef uint32_t log_level;

enum : log_level {
    log_debug = 0,
    log_info = 1,
    log_warn = 2,
    log_error = 3,
};

// Sets the program name (at most 63 characters kept) and the minimum level.
// The first call creates the log lock; later calls change name and level only.
// Call on the main thread before other threads start.
void log_init(const char *program, log_level min_level);

// Writes "<UTC time> [<program>] <LEVEL padded to 5> <message>\n" to standard
// error unless level < minimum (unsigned compare). Records of different
// threads never interleave. Any thread.
void log_write(log_level level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Does nothing.
void log_noop(void);

// Opens the system-log interface: sets the open flag; the arguments are
// ignored. Main thread, right after log_init.
void log_syslog_open(int argc, char **argv, const char *ident);

// 1 once log_syslog_open ran, else 0.
int log_syslog_is_open(void);

// Writes nothing.
void log_syslog_write(unsigned cls, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
