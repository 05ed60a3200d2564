// The self-test and version handler, the first thing main runs.
#pragma once

#include <cstdint>

#include "backup/codec.h"

// Answers --version (wins) and --selftest. Returns -1 when neither is given,
// else the exit code (0 or 1); with either, nothing else runs.
int selftest_handle_options(int argc, char **argv, const char *program);

// Runs every check. 0 when all pass, 1 at the first failure, whose text goes
// into fail_buf (may be null) cut to fail_size characters.
int selftest_run(char *fail_buf, uint64_t fail_size);

// One compress/decompress round trip of data (262,144 bytes) with codec.
// 0 pass, 1 fail with what into fail_buf.
int selftest_codec_roundtrip(codec_id codec, const char *what, const uint8_t *data, char *fail_buf,
    uint64_t fail_size);

// Fills data (262,144 bytes) with the round trip's test pattern: byte i is
// ((i >> 5) XOR 7i) AND 0xFF, so both codecs shrink it.
void selftest_fill_data(uint8_t *data);
