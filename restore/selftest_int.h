// Internal to the self-test: only restore/selftest.cpp and its tests include this.
#pragma once

#include <cstdint>

#include "backup/codec.h"
#include "restore/selftest.h"

// The round trip that selftest_run calls, selftest_codec_roundtrip unless a
// test puts its own in to reach the failure paths (and restores it after).
// Main thread only, before other threads exist.
typedef int (*selftest_roundtrip_fn)(codec_id codec, const char *what, const uint8_t *data,
    char *fail_buf, uint64_t fail_size);
extern selftest_roundtrip_fn selftest_roundtrip;
