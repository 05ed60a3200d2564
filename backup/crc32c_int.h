// Internal to CRC-32C: only backup/crc32c.cpp, its tests and the benchmarks include this.
//
// The two paths crc32c_update chooses between, each on its own, so both can
// be checked and timed on any processor. Same threading rules as
// crc32c_update.
#pragma once

#include <cstdint>

#include "backup/crc32c.h"

// The instruction path alone; call only when crc32c_hw_available().
uint32_t crc32c_update_hw(uint32_t crc, const void *data, uint64_t len);
// The table path alone.
uint32_t crc32c_update_sw(uint32_t crc, const void *data, uint64_t len);
// 1 when the processor has SSE4.2 (the instruction path runs), else 0.
int crc32c_hw_available(void);
