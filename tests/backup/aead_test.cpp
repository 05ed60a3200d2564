/*
 * Exercises sealing and opening of encrypted blocks and the loading of a hex key file. Most tests
 * build plaintext with pattern, encrypt it with seal, then open it through aead_decrypt or a keyed
 * aead_dctx and compare both the status and the output buffer. A sealed block is a 12-byte nonce,
 * the ciphertext, then a 16-byte tag, and the offsets used below rely on that layout. Buffers and
 * lengths are filled with marker values before a call, so the tests can tell an untouched result
 * from a cleared or written one.
 */
#include "backup/aead.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// Reads two digits at a time and stops at the terminator; an odd last digit is dropped, so callers
// check the resulting size.
std::vector<uint8_t> unhex(const char *s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; s[i] != 0 && s[i + 1] != 0; i += 2) {
        unsigned v = 0;
        sscanf(s + i, "%2x", &v);
        out.push_back(static_cast<uint8_t>(v));
    }
    return out;
}

const uint8_t kKey[32] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b,
    0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x1b,
    0x1c, 0x1d, 0x1e, 0x1f};

// Gives repeatable bytes that wrap modulo 256: 3, 10, 17 and so on, with index 36 giving 255 and
// index 37 giving 6.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// The buffer is sized exactly, as encryption must return the full sealed length. EXPECT is used
// because a fatal ASSERT cannot return from a non-void function.
std::vector<uint8_t> seal(uint32_t type, const uint8_t *key, const std::vector<uint8_t> &plain) {
    std::vector<uint8_t> sealed(plain.size() + aead_overhead);
    EXPECT_EQ(aead_encrypt(type, key, plain.data(), plain.size(), sealed.data(), sealed.size()),
        sealed.size());
    return sealed;
}

// McGrew and Viega, "The Galois/Counter Mode of Operation", test case 15:
// 256-bit key, 96-bit IV, no associated data, 64-byte plaintext.
TEST(Aead, DecryptsPublishedAes256GcmVector) {
    std::vector<uint8_t> key = unhex("feffe9928665731c6d6a8f9467308308"
                                     "feffe9928665731c6d6a8f9467308308");
    std::vector<uint8_t> sealed = unhex("cafebabefacedbaddecaf888"
                                        "522dc1f099567d07f47f37a32a84427d"
                                        "643a8cdcbfe5c0c97598a2bd2555d1aa"
                                        "8cb08e48590dbb3da7b08b1056828838"
                                        "c5f61e6393ba7a0abcc9f662898015ad"
                                        "b094dac5d93471bdec1a502270e3cc6c");
    std::vector<uint8_t> want = unhex("d9313225f88406e5a55909c5aff5269a"
                                      "86a7a9531534f7da2e4c303d8a318a72"
                                      "1c3c0c95956809532fcf0e2449a6b525"
                                      "b16aedf5aa0de657ba637b391aafd255");
    ASSERT_EQ(key.size(), 32u);
    // Decryption gets raw pointers, so wrong sizes must stop the test before it reads them.
    ASSERT_EQ(sealed.size(), 12u + 64u + 16u);
    std::vector<uint8_t> out(64);
    uint64_t n = 0;
    ASSERT_EQ(aead_decrypt(encryption_aes_256_gcm, key.data(), sealed.data(), sealed.size(),
                  out.data(), out.size(), &n),
        status_ok);
    EXPECT_EQ(n, 64u);
    EXPECT_EQ(out, want);
}

TEST(Aead, RoundTripsBothCiphers) {
    for (uint32_t type : {encryption_aes_256_gcm, encryption_chacha20_poly1305}) {
        // Lengths 1 and 17 leave a partial 16-byte piece, while 4096 and 1 MiB are whole
        // multiples.
        for (size_t len : {size_t{1}, size_t{17}, size_t{4096}, size_t{1} << 20}) {
            std::vector<uint8_t> plain = pattern(len);
            // Sealing the same plaintext twice under one key must give different nonces. A
            // repeated nonce would repeat the keystream and expose the XOR of two plaintexts.
            std::vector<uint8_t> a = seal(type, kKey, plain), b = seal(type, kKey, plain);
            EXPECT_NE(memcmp(a.data(), b.data(), aead_nonce_size), 0) << "nonce reused";
            EXPECT_NE(a, b);
            // Capacity exactly the plaintext length is enough.
            std::vector<uint8_t> out(len);
            uint64_t n = 0;
            ASSERT_EQ(aead_decrypt(type, kKey, a.data(), a.size(), out.data(), out.size(), &n),
                status_ok)
                << "type " << type << " len " << len;
            EXPECT_EQ(n, len);
            EXPECT_EQ(out, plain);
        }
    }
}

TEST(Aead, SizesAndInvalidArguments) {
    // Type 0 adds nothing, while types 1 and 3 add 28 bytes. Type 3 has no cipher, so a size from
    // this function does not show that a type is valid.
    EXPECT_EQ(aead_sealed_size(0, 100), 100u);
    EXPECT_EQ(aead_sealed_size(1, 100), 128u);
    EXPECT_EQ(aead_sealed_size(3, 100), 128u);
    EXPECT_EQ(aead_cipher_for_type(0), nullptr);
    EXPECT_EQ(aead_cipher_for_type(3), nullptr);

    // Sealing nothing yields 28 bytes of nonce and tag, but decryption refuses that block: it
    // needs at least one ciphertext byte.
    std::vector<uint8_t> empty_sealed = seal(encryption_aes_256_gcm, kKey, {});
    EXPECT_EQ(empty_sealed.size(), 28u);
    std::vector<uint8_t> out(64, 0xee);
    uint64_t n = 99;
    EXPECT_EQ(aead_decrypt(1, kKey, empty_sealed.data(), 28, out.data(), out.size(), &n),
        status_invalid);

    std::vector<uint8_t> one = seal(encryption_aes_256_gcm, kKey, {0x5a});
    EXPECT_EQ(aead_decrypt(1, kKey, one.data(), one.size(), out.data(), 1, &n), status_ok);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(out[0], 0x5a);

    // Forty bytes seal to 68. A capacity of 39 is one short, and types 0 and 3 have no cipher; all
    // three calls must leave n at 99.
    std::vector<uint8_t> s = seal(encryption_aes_256_gcm, kKey, pattern(40));
    n = 99;
    EXPECT_EQ(aead_decrypt(1, kKey, s.data(), s.size(), out.data(), 39, &n), status_invalid);
    EXPECT_EQ(aead_decrypt(0, kKey, s.data(), s.size(), out.data(), out.size(), &n),
        status_invalid);
    EXPECT_EQ(aead_decrypt(3, kKey, s.data(), s.size(), out.data(), out.size(), &n),
        status_invalid);
    EXPECT_EQ(n, 99u);
}

// A wrong key, the other cipher, or any flipped bit of nonce, ciphertext or
// tag is refused with -10, and the destination keeps no plaintext.
TEST(Aead, TamperingGivesDecryptFailedAndNoPlaintext) {
    const size_t len = 64;
    // With 64 plaintext bytes the sealed block has 92. Offsets 0, 5 and 11 hit the nonce, 12, 44
    // and 75 the ciphertext, and 76 and 91 the tag, covering both edges of each part.
    const size_t flips[] = {0, 5, 11, 12, 12 + len / 2, 12 + len - 1, 12 + len, 12 + len + 15};
    std::vector<uint8_t> plain = pattern(len);
    for (uint32_t type : {encryption_aes_256_gcm, encryption_chacha20_poly1305}) {
        std::vector<uint8_t> sealed = seal(type, kKey, plain);
        auto expect_refused = [&](uint32_t t, const uint8_t *key, const std::vector<uint8_t> &in,
                                  const std::string &what) {
            // Prefilling with 0xee makes the later comparison with zeros meaningful: the output
            // must be actively cleared on failure, while the length stays as the caller set it.
            std::vector<uint8_t> out(len, 0xee);
            uint64_t n = 12345;
            EXPECT_EQ(aead_decrypt(t, key, in.data(), in.size(), out.data(), out.size(), &n),
                status_decrypt_failed)
                << what;
            EXPECT_EQ(n, 12345u) << what;
            EXPECT_EQ(out, std::vector<uint8_t>(len, 0)) << what;
        };
        for (size_t pos : flips) {
            for (uint8_t bit : {uint8_t{0x01}, uint8_t{0x80}}) {
                std::vector<uint8_t> bad = sealed;
                bad[pos] ^= bit;
                expect_refused(type, kKey, bad,
                    "type " + std::to_string(type) + " byte " + std::to_string(pos));
            }
        }
        uint8_t other_key[32];
        memcpy(other_key, kKey, 32);
        other_key[31] ^= 1;
        expect_refused(type, other_key, sealed, "wrong key");
        // The cipher types are 1 and 2, so subtracting from 3 selects the other one.
        expect_refused(3 - type, kKey, sealed, "other cipher");
    }
}

// One context keyed once opens block after block, each under its own nonce,
// as aead_decrypt opens each; a block that fails (a flipped bit, a block of
// another key) leaves it able to open the next, and a type without a cipher
// keys nothing.
TEST(Aead, OneKeyedContextOpensBlockAfterBlock) {
    uint8_t other_key[32];
    memcpy(other_key, kKey, 32);
    other_key[0] ^= 1;
    for (uint32_t type : {encryption_aes_256_gcm, encryption_chacha20_poly1305}) {
        SCOPED_TRACE(type);
        aead_dctx c{};
        ASSERT_EQ(aead_dctx_init(&c, type, kKey), status_ok);
        // Order matters here: the flipped block and the block under another key are each followed
        // by a good one, which shows that a failure does not spoil the context. Lengths also
        // shrink and grow between calls.
        struct row {
            size_t len;
            const uint8_t *key;
            bool flip;
        } rows[] = {{4096, kKey, false}, {17, kKey, false}, {4096, kKey, true}, {1, kKey, false},
            {300, other_key, false}, {65536, kKey, false}};
        for (const row &r : rows) {
            SCOPED_TRACE(r.len);
            std::vector<uint8_t> plain = pattern(r.len);
            // Mixes in the low byte of the length, so the 17-byte plaintext starts with 0x12 and
            // the 1-byte one with 0x02. For 4096 and 65536 that byte is zero and the start stays
            // 3.
            plain[0] ^= static_cast<uint8_t>(r.len);
            std::vector<uint8_t> sealed = seal(type, r.key, plain);
            // For 4096 bytes this changes offset 2060, inside the ciphertext, leaving nonce and
            // tag intact.
            if (r.flip)
                sealed[aead_nonce_size + r.len / 2] ^= 0x10;
            std::vector<uint8_t> out(r.len, 0xee);
            uint64_t n = 0;
            // Compares pointers, not key bytes, which works because the rows store the address of
            // kKey itself.
            bool good = r.key == kKey && !r.flip;
            ASSERT_EQ(
                aead_dctx_decrypt(&c, sealed.data(), sealed.size(), out.data(), out.size(), &n),
                good ? status_ok : status_decrypt_failed);
            EXPECT_EQ(out, good ? plain : std::vector<uint8_t>(r.len, 0));
            if (good) {
                EXPECT_EQ(n, r.len);
            }
        }
        // A 28-byte input holds no ciphertext and a capacity of 39 cannot take 40 bytes. Both
        // count as invalid arguments, not as failed authentication.
        std::vector<uint8_t> s = seal(type, kKey, pattern(40));
        std::vector<uint8_t> out(40);
        EXPECT_EQ(aead_dctx_decrypt(&c, s.data(), 28, out.data(), out.size(), nullptr),
            status_invalid);
        EXPECT_EQ(aead_dctx_decrypt(&c, s.data(), s.size(), out.data(), 39, nullptr),
            status_invalid);
        aead_dctx_destroy(&c);
        // Destroying clears the pointer, which is what lets the second call find nothing to
        // release.
        EXPECT_EQ(c.ctx, nullptr);
        aead_dctx_destroy(&c); // harmless when unkeyed
    }
    aead_dctx none{};
    EXPECT_EQ(aead_dctx_init(&none, 3, kKey), status_invalid);
    EXPECT_EQ(none.ctx, nullptr);
}

TEST(Aead, CipherFetchedOnceUnderRace) {
    // Sized before the threads start, so each writes its own element without a lock or a
    // reallocation.
    std::vector<const evp_cipher_st *> seen(8);
    std::vector<std::thread> t;
    for (size_t i = 0; i < seen.size(); i++) {
        // The index is captured by value because the loop changes it while threads run. Even
        // indexes ask for type 2 and odd ones for type 1, so four threads compete for each cipher.
        t.emplace_back([&, i] { seen[i] = aead_cipher_for_type(2 - i % 2); });
    }
    for (auto &th : t)
        th.join();
    for (size_t i = 0; i < seen.size(); i++) {
        ASSERT_NE(seen[i], nullptr);
        EXPECT_EQ(seen[i], aead_cipher_for_type(2 - i % 2));
    }
    EXPECT_NE(aead_cipher_for_type(1), aead_cipher_for_type(2));
}

// Unlike decryption, which returns a status, encryption ends the process on bad arguments.
// EXPECT_DEATH runs the call in a child process and matches its error output.
TEST(AeadDeathTest, EncryptRefusesBadArgumentsFatally) {
    uint8_t in[4] = {1, 2, 3, 4}, out[64];
    EXPECT_DEATH(aead_encrypt(3, kKey, in, 4, out, sizeof out),
        "^fatal: OpenSSL encrypt: invalid arguments failed\n$");
    // Four bytes need 32 bytes sealed, so 31 is one too few.
    EXPECT_DEATH(aead_encrypt(1, kKey, in, 4, out, 31),
        "^fatal: OpenSSL encrypt: invalid arguments failed\n$");
}

// The path includes the running test's name, so the fixture's tests do not overwrite each other's
// file. TearDown removes it even after a failed assertion.
struct KeyFile : ::testing::Test {
    std::string path = std::string(TOLVAR_BUILD_DIR) + "/aead_test_key_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name();
    void write(const std::string &content) {
        // Binary mode keeps carriage returns and newlines exactly as given, and opening for
        // writing truncates the previous case.
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    void TearDown() override { remove(path.c_str()); }
};

// The text form of kKey, so a loaded key can be compared with it directly.
const std::string kHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST_F(KeyFile, LoadsAndCutsTrailingWhitespace) {
    std::string upper = "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
    // In the last case 64 digits and 63 spaces fill the first 127 bytes, so the text after them
    // must not affect the result.
    const std::string ok[] = {kHex, kHex + "\r\n", kHex + " \t\n \r\n\n", upper + "\n",
        kHex + std::string(63, ' ') + "trailing bytes past 127"};
    for (const std::string &c : ok) {
        write(c);
        uint8_t key[32] = {};
        ASSERT_EQ(aead_load_key_file(path.c_str(), key), status_ok) << c;
        EXPECT_EQ(memcmp(key, kKey, 32), 0) << c;
    }
}

TEST_F(KeyFile, RefusesMalformedFilesAndLeavesKeyUntouched) {
    std::string mid_bad = kHex;
    mid_bad[30] = 'g';
    // Only trailing space, tab, carriage return and newline are cut. Leading space, a 0x prefix,
    // vertical tab, form feed, inner gaps and 63 or 65 digits are all refused.
    const std::string bad[] = {"", " \t\r\n  ", " " + kHex, "0x" + kHex, kHex.substr(0, 63),
        kHex + "0", kHex + "\v", kHex + "\f\n", kHex + "\nsecond line\n", mid_bad,
        kHex.substr(0, 32) + " " + kHex.substr(32)};
    for (const std::string &c : bad) {
        write(c);
        uint8_t key[32];
        // The marker exposes partial decoding: mid_bad has 30 valid digits, or 15 bytes, before
        // its bad character, and none of them may reach the caller's key.
        memset(key, 0xa5, sizeof key);
        EXPECT_EQ(aead_load_key_file(path.c_str(), key), status_invalid) << "[" << c << "]";
        for (uint8_t b : key)
            ASSERT_EQ(b, 0xa5);
    }
    uint8_t key[32] = {};
    EXPECT_EQ(aead_load_key_file((path + ".missing").c_str(), key), status_not_found);
    // A directory opens on Linux but cannot be read: as unreadable as a missing file.
    EXPECT_EQ(aead_load_key_file(TOLVAR_BUILD_DIR, key), status_not_found);
}

} // namespace
