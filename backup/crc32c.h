// CRC-32C (Castagnoli), the payload checksum of the wire frames.
#pragma once

#include <cstdint>

// Carries a finished CRC from call to call; start with 0. Uses the CRC32
// instruction when the processor has SSE4.2, else a table. The processor test
// and the table are set up once, on first use; every function here may be
// called from many threads at once, the first call included. A null data
// pointer is accepted with length 0.
uint32_t crc32c_update(uint32_t crc, const void *data, uint64_t len);
