/*
 * Checks SHA-256 digests, the helpers that work on raw digest bytes, and the rules that turn
 * processor registers into feature bits and an implementation name. Digests made in one call and
 * in pieces are converted to hex and compared with one shared table of known answers. The
 * processor rules run on made-up register sets, so their results do not depend on the machine. One
 * further test reads the real processor and changes an environment variable, which it puts back at
 * the end.
 */
#include "backup/sha256.h"
#include "backup/sha256_int.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string hex_of(const uint8_t d[32]) {
    char out[65];
    sha256_to_hex(d, out);
    return out;
}

std::string digest_hex(const std::string &msg) {
    uint8_t d[32];
    sha256_digest(msg.data(), msg.size(), d);
    return hex_of(d);
}

struct known_answer {
    std::string msg;
    const char *hex;
};

// FIPS 180-2 examples, the empty message and the million-'a' long message.
const known_answer fips_answers[] = {
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
        "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, OneShotKnownAnswers) {
    for (const auto &ka : fips_answers)
        EXPECT_EQ(digest_hex(ka.msg), ka.hex) << "length " << ka.msg.size();
    // A null pointer is allowed when the length is 0 and must give the digest of the empty
    // message, entry 1 of the table.
    uint8_t d[32];
    sha256_digest(nullptr, 0, d);
    EXPECT_EQ(hex_of(d), fips_answers[1].hex);
}

TEST(Sha256, StreamingMatchesInAnySplit) {
    const std::string abc = "abc";
    // Tries every pair of cut points a <= b. With a = 1 and b = 2 the pieces are "a", an empty
    // one, "b" and "c"; with a = b = 0 only the last piece holds data.
    for (size_t a = 0; a <= 3; a++) {
        for (size_t b = a; b <= 3; b++) {
            sha256_ctx h;
            sha256_init(&h);
            sha256_update(&h, abc.data(), a);
            sha256_update(&h, abc.data() + a, 0); // an empty piece changes nothing
            sha256_update(&h, abc.data() + a, b - a);
            sha256_update(&h, abc.data() + b, 3 - b);
            uint8_t d[32];
            sha256_final(&h, d);
            // sha256_final must leave the context without its digest object.
            EXPECT_EQ(h.md, nullptr);
            EXPECT_EQ(hex_of(d), fips_answers[0].hex) << a << "/" << b;
        }
    }
    // Pieces that cross the 64-byte block boundary unevenly.
    const std::string &million = fips_answers[3].msg;
    sha256_ctx h;
    sha256_init(&h);
    // The step goes 1, 8, 57, 400, 807 and so on. The remainder plus 1 keeps it between 1 and 997,
    // so the loop always advances, and std::min trims the last piece to the end of the message.
    for (size_t off = 0, step = 1; off < million.size(); off += step, step = step * 7 % 997 + 1)
        sha256_update(&h, million.data() + off, std::min(step, million.size() - off));
    uint8_t d[32];
    sha256_final(&h, d);
    EXPECT_EQ(hex_of(d), fips_answers[3].hex);
}

TEST(Sha256, EmptyUpdateMakesNoLibraryCall) {
    // A library call on a null context would fail and end the process.
    sha256_ctx h{nullptr};
    sha256_update(&h, nullptr, 0);
    EXPECT_EQ(h.md, nullptr);
}

TEST(Sha256, HexIsLowercaseHighNibbleFirst) {
    uint8_t d[32];
    // Bytes start 0f, 17, 1f, 27 and end ef, f7, ff, 07: for i = 31 the sum is 263, which the cast
    // reduces to 7. Unequal nibbles would expose a swapped order.
    for (int i = 0; i < 32; i++)
        d[i] = static_cast<uint8_t>(i * 8 + 0x0F);
    // One byte more than the 65 needed; the last must keep its 'X', which shows that nothing is
    // written past the terminator.
    char out[66];
    std::memset(out, 'X', sizeof out);
    sha256_to_hex(d, out);
    EXPECT_EQ(out[64], '\0');
    EXPECT_EQ(out[65], 'X');
    EXPECT_EQ(std::string(out, 8), "0f171f27");
    EXPECT_EQ(std::string(out + 56, 8), "eff7ff07");
}

TEST(Sha256, EqualComparesEveryByte) {
    uint8_t a[32], b[32];
    std::memset(a, 0x5A, sizeof a);
    std::memcpy(b, a, sizeof a);
    EXPECT_EQ(sha256_equal(a, b, 32), 1);
    // A difference in one bit of the last byte, and later of the first, must be found, so a
    // comparison that skips either end fails here.
    b[31] ^= 1;
    EXPECT_EQ(sha256_equal(a, b, 32), 0);
    b[31] ^= 1;
    b[0] ^= 0x80;
    EXPECT_EQ(sha256_equal(a, b, 32), 0);
    // Zero bytes compare as equal, even through null pointers.
    EXPECT_EQ(sha256_equal(a, b, 0), 1);
    EXPECT_EQ(sha256_equal(nullptr, nullptr, 0), 1);
}

TEST(Sha256DeathTest, FatalWritesItsTextAndAborts) {
    // The anchors make the pattern cover the whole stderr output of the child process, so extra
    // text would fail the test.
    EXPECT_DEATH(sha256_fatal(), "^fatal: OpenSSL SHA-256 failed\n$");
}

// Bit positions in ECX of CPUID leaf 1; the next line holds those in EBX of leaf 7.
constexpr uint32_t ssse3 = 1u << 9, osxsave = 1u << 27, avx = 1u << 28;
constexpr uint32_t bmi1 = 1u << 3, avx2 = 1u << 5, bmi2 = 1u << 8, sha = 1u << 29;
constexpr uint32_t leaf1_avx = osxsave | avx | ssse3;
constexpr uint32_t leaf7_avx2 = avx2 | bmi1 | bmi2;

struct cpu_case {
    const char *what;
    // In order: highest CPUID leaf, the leaf 1 word, the leaf 7 word and the mask of register
    // state the OS saves. In that mask 0x7 includes the AVX state and 0x3 lacks it.
    sha256_cpu_regs regs;
    // Bit 0 stands for usable AVX2 and bit 1 for SHA, so 3 means both.
    uint32_t features;
    const char *name;
};

// Features and name follow different rules. AVX2 without BMI2 still sets feature bit 0 but is
// named SSSE3, and SHA without SSSE3 sets bit 1 yet is not named SHA-NI. When the highest leaf is
// below 7, the leaf 7 word must be ignored.
const cpu_case cpu_cases[] = {
    {"modern", {7, leaf1_avx, leaf7_avx2 | sha, 0x7}, 3, "SHA-NI"},
    {"no cpuid leaves", {0, leaf1_avx, leaf7_avx2 | sha, 0x7}, 0, "scalar"},
    {"highest leaf 6 with SSSE3", {6, leaf1_avx, leaf7_avx2 | sha, 0x7}, 0, "SSSE3"},
    {"highest leaf 6 without SSSE3", {6, osxsave | avx, leaf7_avx2, 0x7}, 0, "scalar"},
    {"AVX2 machine", {7, leaf1_avx, leaf7_avx2, 0x7}, 1, "AVX2"},
    {"AVX2 without BMI2", {7, leaf1_avx, avx2 | bmi1, 0x7}, 1, "SSSE3"},
    {"OS keeps AVX state off", {7, leaf1_avx, leaf7_avx2, 0x3}, 0, "SSSE3"},
    {"no OSXSAVE", {7, avx | ssse3, leaf7_avx2, 0x7}, 0, "SSSE3"},
    {"SHA without SSSE3, AVX2 usable", {7, osxsave | avx, leaf7_avx2 | sha, 0x7}, 3, "AVX2"},
    {"SHA without SSSE3 or AVX", {7, 0, sha, 0}, 2, "scalar"},
};

TEST(Sha256, ProcessorReportRules) {
    for (const auto &c : cpu_cases) {
        EXPECT_EQ(sha256_cpu_features_from(&c.regs), c.features) << c.what;
        EXPECT_STREQ(sha256_impl_name_from(&c.regs, 0), c.name) << c.what;
        EXPECT_EQ(std::string(sha256_impl_name_from(&c.regs, 1)), std::string(c.name) + "*")
            << c.what;
    }
}

TEST(Sha256, ReportsOfThisProcessorAndTheOverrideStar) {
    sha256_cpu_regs r;
    sha256_cpu_probe(&r);
    EXPECT_EQ(sha256_cpu_features(), sha256_cpu_features_from(&r));
    const char *saved = getenv("OPENSSL_ia32cap");
    // Copied because the pointer from getenv may no longer be valid once the environment changes;
    // afterwards saved is only tested for null.
    std::string keep = saved ? saved : "";
    unsetenv("OPENSSL_ia32cap");
    EXPECT_STREQ(sha256_impl_name(), sha256_impl_name_from(&r, 0));
    setenv("OPENSSL_ia32cap", "", 1); // set but empty still counts
    EXPECT_STREQ(sha256_impl_name(), sha256_impl_name_from(&r, 1));
    if (saved)
        setenv("OPENSSL_ia32cap", keep.c_str(), 1);
    else
        unsetenv("OPENSSL_ia32cap");
}

} // namespace
