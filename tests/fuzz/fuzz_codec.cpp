// codec_decompress on arbitrary input for every codec. The decoders are
// system libraries without sanitizer instrumentation, so a guard area after
// the output buffer catches a write past dst_cap that ASan would not see.
// The input also goes through a compress / decompress round trip.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "backup/codec.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

constexpr size_t guard_size = 64;
constexpr uint8_t guard_byte = 0xC3;

void decompress_checked(codec_id codec, const uint8_t *src, size_t src_len, uint64_t dst_cap) {
    std::vector<uint8_t> dst(dst_cap + guard_size, guard_byte);
    uint64_t out_len = UINT64_MAX;
    status_code rc = codec_decompress(codec, src, src_len, dst.data(), dst_cap, &out_len);
    for (size_t i = 0; i < guard_size; ++i)
        if (dst[dst_cap + i] != guard_byte)
            abort();
    if (rc == status_ok) {
        if (out_len > dst_cap)
            abort();
        if (codec == codec_none && (out_len != src_len || memcmp(dst.data(), src, src_len) != 0))
            abort();
    } else {
        if (rc != status_invalid && rc != status_corrupt)
            abort();
        if (out_len != UINT64_MAX)
            abort();
        if (codec > codec_lz4 && rc != status_invalid)
            abort();
    }
}

void round_trip(codec_id codec, const uint8_t *src, size_t src_len) {
    uint64_t bound = codec_bound(codec, src_len);
    std::vector<uint8_t> packed(bound + 1);
    uint64_t n = codec_compress(codec, 1, src, src_len, packed.data(), bound);
    if (n == 0)
        return; // stored raw
    if (n >= src_len || n > bound)
        abort();
    std::vector<uint8_t> back(src_len + guard_size, guard_byte);
    uint64_t out_len = 0;
    if (codec_decompress(codec, packed.data(), n, back.data(), src_len, &out_len) != status_ok)
        abort();
    if (out_len != src_len || memcmp(back.data(), src, src_len) != 0)
        abort();
    // One byte less room than the block needs is refused, never cut short.
    if (src_len > 0 &&
        codec_decompress(codec, packed.data(), n, back.data(), src_len - 1, &out_len) == status_ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    // Byte 0: the codec (3 stands for every unknown one); bytes 1-2: the
    // output room, up to a little more than the largest block seeds use.
    codec_id codec = (codec_id)(data[0] & 3);
    if (data[0] & 0x80)
        codec = (codec_id)data[0];
    uint64_t dst_cap = (uint64_t)data[1] | ((uint64_t)data[2] << 8);
    if (data[0] & 0x40)
        dst_cap *= 16;
    const uint8_t *src = data + 3;
    size_t src_len = size - 3;
    decompress_checked(codec, src, src_len, dst_cap);
    if (codec <= codec_lz4)
        round_trip(codec, src, src_len);
    return 0;
}
