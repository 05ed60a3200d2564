// Throughput of CRC-32C (both paths), SHA-256 and zstd/lz4 block
// decompression on one core, over a 256 MiB buffer.
//
//   bench_integrity [--data-file PATH]
//
// Prints one "name GiB/s" line per measurement (ratios and the SHA-256 code
// path aside). With --data-file the
// compressible buffer is also written to PATH, so that reference tools can be
// run on the same bytes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "backup/codec.h"
#include "backup/crc32c.h"
#include "backup/crc32c_int.h"
#include "backup/sha256.h"

namespace {

// The size of the buffer every measurement runs over.
constexpr uint64_t buffer_size = 256ull << 20;
// Stored blocks are compressed one by one; 1 MiB is a typical block size.
constexpr uint64_t codec_block = 1u << 20;
// Each measurement keeps its fastest of this many passes.
constexpr int passes = 3;
// The "_hot" lines rerun one cached 1 MiB piece over the same total, the way
// "openssl speed -bytes 1048576" measures, so the ratio compares like with like.
constexpr uint64_t hot_piece = 1u << 20;

volatile uint32_t sink; // keeps results alive against the optimiser

template <typename F>
double best_gib_per_s(uint64_t bytes, int n, F &&body) {
    double best = 0;
    for (int i = 0; i < n; i++) {
        auto t0 = std::chrono::steady_clock::now();
        body();
        std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
        double v = static_cast<double>(bytes) / dt.count() / (1024.0 * 1024.0 * 1024.0);
        if (v > best)
            best = v;
    }
    return best;
}

// Text-like data that compresses about 3:1 at zstd level 3: words drawn from
// a small skewed vocabulary, with some random bytes mixed in.
void fill_compressible(uint8_t *p, uint64_t n) {
    std::mt19937_64 rng(42);
    std::vector<std::string> words;
    for (int w = 0; w < 4096; w++) {
        std::string s;
        int len = 2 + static_cast<int>(rng() % 9);
        for (int k = 0; k < len; k++)
            s.push_back(static_cast<char>('a' + rng() % 26));
        words.push_back(s);
    }
    uint64_t i = 0;
    while (i < n) {
        uint64_t r = rng();
        if (r % 16 == 0) {
            for (int k = 0; k < 8 && i < n; k++)
                p[i++] = static_cast<uint8_t>(rng());
            continue;
        }
        // Squaring the draw favours the first words, as in real text.
        double u = static_cast<double>(r >> 11) / 9007199254740992.0;
        const std::string &w = words[static_cast<size_t>(u * u * words.size())];
        for (char c : w) {
            if (i >= n)
                break;
            p[i++] = static_cast<uint8_t>(c);
        }
        if (i < n)
            p[i++] = ' ';
    }
}

struct compressed_blocks {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> off, len;
};

bool compress_all(codec_id c, const uint8_t *src, compressed_blocks *out) {
    uint64_t bound = codec_bound(c, codec_block);
    out->bytes.resize(bound * (buffer_size / codec_block));
    uint64_t at = 0;
    for (uint64_t b = 0; b < buffer_size; b += codec_block) {
        uint64_t n = codec_compress(c, 3, src + b, codec_block, out->bytes.data() + at, bound);
        if (n == 0)
            return false;
        out->off.push_back(at);
        out->len.push_back(n);
        at += n;
    }
    out->bytes.resize(at);
    return true;
}

double decompress_rate(codec_id c, const compressed_blocks &z, uint8_t *dst) {
    return best_gib_per_s(buffer_size, passes, [&] {
        for (size_t k = 0; k < z.off.size(); k++) {
            uint64_t got = 0;
            if (codec_decompress(c, z.bytes.data() + z.off[k], z.len[k], dst + k * codec_block,
                    codec_block, &got) != 0 ||
                got != codec_block) {
                std::fprintf(stderr, "decompression failed\n");
                std::exit(1);
            }
        }
    });
}

} // namespace

int main(int argc, char **argv) {
    const char *data_file = nullptr;
    if (argc == 3 && std::strcmp(argv[1], "--data-file") == 0)
        data_file = argv[2];
    else if (argc != 1) {
        std::fprintf(stderr, "usage: bench_integrity [--data-file PATH]\n");
        return 2;
    }
    std::vector<uint8_t> random(buffer_size), text(buffer_size), out(buffer_size);
    std::mt19937_64 rng(7);
    for (uint64_t i = 0; i < buffer_size; i += 8) {
        uint64_t v = rng();
        std::memcpy(random.data() + i, &v, 8);
    }
    fill_compressible(text.data(), buffer_size);
    if (data_file != nullptr) {
        FILE *f = std::fopen(data_file, "wb");
        if (f == nullptr || std::fwrite(text.data(), 1, buffer_size, f) != buffer_size ||
            std::fclose(f) != 0) {
            std::perror(data_file);
            return 1;
        }
    }

    std::printf("buffer_mib %llu\n", static_cast<unsigned long long>(buffer_size >> 20));
    if (crc32c_hw_available())
        std::printf("crc32c_hw %.2f\n", best_gib_per_s(buffer_size, passes, [&] {
            sink = crc32c_update_hw(0, random.data(), buffer_size);
        }));
    std::printf("crc32c_sw %.2f\n", best_gib_per_s(buffer_size, 1, [&] {
        sink = crc32c_update_sw(0, random.data(), buffer_size);
    }));
    std::printf("sha256 %.2f\n", best_gib_per_s(buffer_size, passes, [&] {
        uint8_t d[32];
        sha256_digest(random.data(), buffer_size, d);
        sink = d[0];
    }));
    std::printf("sha256_hot %.2f\n", best_gib_per_s(buffer_size, passes, [&] {
        uint8_t d[32];
        for (uint64_t k = 0; k < buffer_size / hot_piece; k++)
            sha256_digest(random.data(), hot_piece, d);
        sink = d[0];
    }));
    if (crc32c_hw_available())
        std::printf("crc32c_hw_hot %.2f\n", best_gib_per_s(buffer_size, passes, [&] {
            uint32_t c = 0;
            for (uint64_t k = 0; k < buffer_size / hot_piece; k++)
                c = crc32c_update_hw(c, random.data(), hot_piece);
            sink = c;
        }));
    std::printf("sha256_impl %s\n", sha256_impl_name());
    for (codec_id c : {codec_id(codec_zstd), codec_id(codec_lz4)}) {
        const char *name = c == codec_zstd ? "zstd" : "lz4";
        compressed_blocks z;
        if (!compress_all(c, text.data(), &z)) {
            std::fprintf(stderr, "%s: a block did not compress\n", name);
            return 1;
        }
        std::printf("%s_ratio %.2f\n", name,
            static_cast<double>(buffer_size) / static_cast<double>(z.bytes.size()));
        std::printf("%s_decompress %.2f\n", name, decompress_rate(c, z, out.data()));
        if (std::memcmp(out.data(), text.data(), buffer_size) != 0) {
            std::fprintf(stderr, "%s: round trip differs\n", name);
            return 1;
        }
    }
    return 0;
}
