#include "backup/codec.h"

#include <gtest/gtest.h>

#include "tests/support/test_bytes.h"

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr codec_id codec_unknown = 3;
constexpr uint8_t canary = 0xA5;

std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(((i >> 5) ^ (7 * i)) & 0xFF);
    return v;
}

std::vector<uint8_t> compress(codec_id c, const std::vector<uint8_t> &src, int level = 3) {
    std::vector<uint8_t> dst(codec_bound(c, src.size()));
    uint64_t n = codec_compress(c, level, src.data(), src.size(), dst.data(), dst.size());
    dst.resize(n);
    return dst;
}

// Decompresses from a heap copy of exactly src_len bytes into cap bytes that
// are followed by canaries: an over-read trips AddressSanitizer, an overrun
// shows in the canaries.
status_code guarded_decompress(codec_id c, const uint8_t *src, size_t src_len, size_t cap,
    uint64_t *out_len) {
    std::unique_ptr<uint8_t[]> in(new uint8_t[src_len ? src_len : 1]);
    if (src_len)
        std::memcpy(in.get(), src, src_len);
    std::vector<uint8_t> out(cap + 64, canary);
    status_code rc = codec_decompress(c, in.get(), src_len, out.data(), cap, out_len);
    for (size_t i = cap; i < out.size(); i++)
        if (out[i] != canary) {
            ADD_FAILURE() << "write past capacity " << cap << " at " << i;
            break;
        }
    return rc;
}

TEST(Codec, BoundPerCodec) {
    EXPECT_EQ(codec_bound(codec_none, 4096), 4096u);
    EXPECT_EQ(codec_bound(codec_unknown, 4096), 4096u);
    EXPECT_GT(codec_bound(codec_zstd, 4096), 4096u);
    EXPECT_GT(codec_bound(codec_lz4, 4096), 4096u);
    // Past what lz4 accepts the bound is 0, and a length above 32 bits does
    // not wrap around into a small one.
    EXPECT_EQ(codec_bound(codec_lz4, 0x7F000000ull), 0u);
    EXPECT_EQ(codec_bound(codec_lz4, (1ull << 32) + 10), 0u);
}

TEST(Codec, CompressGivesZeroWhenTheBlockIsStoredRaw) {
    const auto comp = pattern(65536), noise = test_random_bytes(65536, 7);
    std::vector<uint8_t> dst(codec_bound(codec_zstd, 65536) + codec_bound(codec_lz4, 65536));
    for (codec_id c : {codec_id(codec_none), codec_unknown})
        EXPECT_EQ(codec_compress(c, 3, comp.data(), comp.size(), dst.data(), dst.size()), 0u);
    for (codec_id c : {codec_zstd, codec_lz4}) {
        EXPECT_EQ(codec_compress(c, 3, noise.data(), noise.size(), dst.data(), dst.size()), 0u)
            << "codec " << int(c);
        EXPECT_EQ(codec_compress(c, 3, comp.data(), 0, dst.data(), dst.size()), 0u);
        // A destination the output cannot fit in is a library failure: raw.
        EXPECT_EQ(codec_compress(c, 3, comp.data(), comp.size(), dst.data(), 8), 0u);
    }
    // Lengths lz4 cannot take are stored raw, without reading the source.
    EXPECT_EQ(codec_compress(codec_lz4, 3, comp.data(), 1ull << 32, dst.data(), dst.size()), 0u);
}

TEST(Codec, RoundTripsAndLz4IgnoresTheLevel) {
    const auto raw = pattern(262144);
    for (codec_id c : {codec_zstd, codec_lz4}) {
        for (int level : {1, 3, 19}) {
            const auto z = compress(c, raw, level);
            ASSERT_GT(z.size(), 0u);
            ASSERT_LT(z.size(), raw.size());
            std::vector<uint8_t> out(raw.size());
            uint64_t got = 0;
            ASSERT_EQ(codec_decompress(c, z.data(), z.size(), out.data(), out.size(), &got), 0);
            EXPECT_EQ(got, raw.size());
            EXPECT_EQ(out, raw) << "codec " << int(c) << " level " << level;
            EXPECT_EQ(codec_decompress(c, z.data(), z.size(), out.data(), out.size(), nullptr), 0);
        }
    }
    const auto lz = compress(codec_lz4, raw, 3);
    for (int level : {-5, 0, 1, 12, 99})
        EXPECT_EQ(compress(codec_lz4, raw, level), lz) << "level " << level;
}

TEST(Codec, StoredBlockNeedsRoomForItsLength) {
    const auto raw = test_random_bytes(1000, 9);
    uint64_t got = 77;
    EXPECT_EQ(guarded_decompress(codec_none, raw.data(), raw.size(), raw.size() - 1, &got),
        status_invalid);
    EXPECT_EQ(got, 77u); // untouched on failure
    EXPECT_EQ(guarded_decompress(codec_none, raw.data(), raw.size(), raw.size(), &got), 0);
    EXPECT_EQ(got, raw.size());
    EXPECT_EQ(guarded_decompress(codec_none, raw.data(), 0, 0, &got), 0);
    EXPECT_EQ(got, 0u);
}

TEST(Codec, UnknownCodecIsAnInvalidRequest) {
    const auto raw = pattern(100);
    std::vector<uint8_t> out(100);
    uint64_t got = 5;
    EXPECT_EQ(codec_decompress(codec_unknown, raw.data(), raw.size(), out.data(), out.size(), &got),
        status_invalid);
    EXPECT_EQ(codec_decompress(255, raw.data(), raw.size(), out.data(), out.size(), &got),
        status_invalid);
    EXPECT_EQ(got, 5u);
}

TEST(Codec, OutputOneByteTooLargeIsCorrupt) {
    const auto raw = pattern(65536);
    for (codec_id c : {codec_zstd, codec_lz4}) {
        const auto z = compress(c, raw);
        uint64_t got = 5;
        EXPECT_EQ(guarded_decompress(c, z.data(), z.size(), raw.size() - 1, &got), status_corrupt)
            << "codec " << int(c);
        EXPECT_EQ(got, 5u);
        EXPECT_EQ(guarded_decompress(c, z.data(), z.size(), raw.size(), &got), 0);
        EXPECT_EQ(got, raw.size());
    }
}

TEST(Codec, TruncatedInputIsCorrupt) {
    const auto raw = pattern(65536);
    for (codec_id c : {codec_zstd, codec_lz4}) {
        const auto z = compress(c, raw);
        for (size_t cut : {size_t(1), size_t(5), z.size() / 2, z.size() - 1}) {
            uint64_t got = 0;
            EXPECT_EQ(guarded_decompress(c, z.data(), cut, raw.size(), &got), status_corrupt)
                << "codec " << int(c) << " cut to " << cut;
        }
    }
    // zstd reads an empty source as no frames at all: accepted, no output;
    // the caller's length check is what refuses it. lz4 has no empty block.
    uint64_t got = 9;
    EXPECT_EQ(guarded_decompress(codec_zstd, nullptr, 0, 4096, &got), 0);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(guarded_decompress(codec_lz4, nullptr, 0, 4096, &got), status_corrupt);
    const uint8_t bad_lz4[] = {0xF0, 0xFF, 0xFF, 0xFF}; // literal run longer than the input
    EXPECT_EQ(guarded_decompress(codec_lz4, bad_lz4, sizeof bad_lz4, 4096, nullptr),
        status_corrupt);
}

TEST(Codec, DamagedInputNeverEscapesItsBuffers) {
    // Stored blocks come from files and the network; whatever the bytes, the
    // decoder answers 0 or -7 and stays inside both buffers.
    const auto raw = pattern(16384);
    std::mt19937 rng(11);
    for (codec_id c : {codec_zstd, codec_lz4}) {
        const auto z = compress(c, raw);
        for (int round = 0; round < 300; round++) {
            auto bad = z;
            for (int k = 0; k < 1 + round % 4; k++)
                bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
            const size_t cap = (round % 3 == 0) ? raw.size() / 2 : raw.size();
            uint64_t got = 0;
            status_code rc = guarded_decompress(c, bad.data(), bad.size(), cap, &got);
            ASSERT_TRUE(rc == status_ok || rc == status_corrupt) << rc;
            if (rc == status_ok) {
                ASSERT_LE(got, cap);
            }
        }
    }
}

TEST(Codec, Lz4SourceBeyondIntIsRefused) {
    // lz4 counts in int; such a source cannot be handed over whole. The
    // pointer is never read.
    uint8_t out[16];
    static const uint8_t one = 0;
    EXPECT_EQ(codec_decompress(codec_lz4, &one, (1ull << 31), out, sizeof out, nullptr),
        status_invalid);
}

} // namespace

// A worker keeps one state for every block it decodes, failures included: a
// state that has just refused a frame must answer the next one exactly as a
// fresh call does.
TEST(Codec, OneStateReusedAnswersAsTheCallWithout) {
    const auto raw = pattern(65536);
    const auto z = compress(codec_zstd, raw);
    auto damaged = z;
    damaged[damaged.size() / 2] ^= 0x5A;
    struct row {
        const char *name;
        codec_id codec;
        std::vector<uint8_t> src;
        size_t cap;
    };
    const row rows[] = {
        {"a whole frame", codec_zstd, z, raw.size()},
        {"a frame cut short", codec_zstd, {z.begin(), z.begin() + z.size() / 2}, raw.size()},
        {"a whole frame after a cut one", codec_zstd, z, raw.size()},
        {"no room for the output", codec_zstd, z, raw.size() - 1},
        {"a damaged frame", codec_zstd, damaged, raw.size()},
        {"lz4 between zstd frames", codec_lz4, compress(codec_lz4, raw), raw.size()},
        {"a stored block", codec_none, raw, raw.size()},
        {"an unknown codec", codec_unknown, z, raw.size()},
        {"a whole frame at the end", codec_zstd, z, raw.size()},
    };
    codec_dctx dctx{};
    ASSERT_EQ(codec_dctx_init(&dctx), 0);
    for (const row &r : rows) {
        std::vector<uint8_t> want(r.cap), got(r.cap);
        uint64_t want_len = 7, got_len = 7;
        status_code want_rc = codec_decompress(r.codec, r.src.data(), r.src.size(), want.data(),
            r.cap, &want_len);
        status_code got_rc = codec_decompress_with(&dctx, r.codec, r.src.data(), r.src.size(),
            got.data(), r.cap, &got_len);
        EXPECT_EQ(got_rc, want_rc) << r.name;
        EXPECT_EQ(got_len, want_len) << r.name;
        if (want_rc == status_ok) {
            EXPECT_EQ(got, want) << r.name;
        }
    }
    codec_dctx_destroy(&dctx);
    codec_dctx_destroy(&dctx); // a destroyed state may be destroyed again
}
