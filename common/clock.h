// The wall clock in whole seconds since 1970-01-01 UTC.
#pragma once

#include <cstdint>

// Current time in whole Unix seconds. A clock before 1970 wraps to a large
// positive value (unsigned arithmetic), as the tick conversion below shows.
int64_t plat_time_now(void);

// Turns a count of 100-ns intervals since 1601-01-01 UTC into Unix seconds:
// (ticks - 116444736000000000) / 10000000, unsigned with wrap-around.
int64_t plat_time_from_ticks(uint64_t ticks);
