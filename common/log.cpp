// The process-wide log on standard error and the (empty) system-log interface.
#include "common/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "common/clock.h"
#include "platform/plat_thread.h"

namespace {

log_level g_min_level = log_info;
char g_program[64] = "tolvar";
std::once_flag g_lock_once;
// Set after g_lock is built; the release store and the acquire load in log_write make a thread
// that sees true also see the finished lock.
std::atomic<bool> g_lock_created{false};
plat_mutex g_lock;
int g_syslog_open = 0;

const char *level_name(log_level level) {
    switch (level) {
    case log_debug:
        return "DEBUG";
    case log_info:
        return "INFO";
    case log_warn:
        return "WARN";
    case log_error:
        return "ERROR";
    // Levels above log_error can pass the unsigned test in log_write, so they may arrive here.
    default:
        return "?";
    }
}

void format_now(char *buf, size_t size) {
    time_t t = static_cast<time_t>(plat_time_now());
    tm utc{};
    // A stamp with a four-digit year takes 20 characters and a NUL, which fits the 32 bytes
    // log_write passes. When either call fails, the record is still written, with "?" as its time.
    if (gmtime_r(&t, &utc) == nullptr || strftime(buf, size, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0)
        snprintf(buf, size, "?");
}

} // namespace

void log_init(const char *program, log_level min_level) {
    // A null name is logged as an empty one.
    snprintf(g_program, sizeof g_program, "%s", program != nullptr ? program : "");
    g_min_level = min_level;
    std::call_once(g_lock_once, [] {
        plat_mutex_init(&g_lock);
        g_lock_created.store(true, std::memory_order_release);
    });
}

void log_write(log_level level, const char *fmt, ...) {
    if (level < g_min_level)
        return;
    // The time is made before the lock so that waiting writers hold it briefly.
    char when[32];
    format_now(when, sizeof when);

    // Decided once, so a record unlocks exactly when it locked.
    bool locked = g_lock_created.load(std::memory_order_acquire);
    if (locked)
        plat_mutex_lock(&g_lock);
    // One record takes three writes to stderr, so the lock has to span them all.
    fprintf(stderr, "%s [%s] %-5s ", when, g_program, level_name(level));
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fputc('\n', stderr);
    if (locked)
        plat_mutex_unlock(&g_lock);
}

void log_noop(void) {}

void log_syslog_open(int argc, char **argv, const char *ident) {
    (void)argc;
    (void)argv;
    (void)ident;
    // The flag takes effect in find_known, which accepts opt_log_options once it is set.
    g_syslog_open = 1;
}

int log_syslog_is_open(void) { return g_syslog_open; }

void log_syslog_write(unsigned cls, const char *fmt, ...) {
    (void)cls;
    (void)fmt;
}
