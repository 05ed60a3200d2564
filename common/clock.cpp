// The wall clock, read as 100-ns ticks since 1601 so that the unsigned
// conversion (and its wrap-around before 1970) is one pure function.
#include "common/clock.h"

#include <ctime>

namespace {

constexpr uint64_t ticks_1601_to_1970 = 116444736000000000ULL;
constexpr uint64_t ticks_per_second = 10000000ULL;

} // namespace

int64_t plat_time_from_ticks(uint64_t ticks) {
    return static_cast<int64_t>((ticks - ticks_1601_to_1970) / ticks_per_second);
}

int64_t plat_time_now(void) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Unsigned arithmetic: a clock before 1970 (negative tv_sec) wraps the
    // same way the tick count would.
    uint64_t ticks = ticks_1601_to_1970 + static_cast<uint64_t>(ts.tv_sec) * ticks_per_second +
                     static_cast<uint64_t>(ts.tv_nsec) / 100;
    return plat_time_from_ticks(ticks);
}
