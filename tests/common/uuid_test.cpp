/*
 * Checks uuid formatting, parsing, generation and comparison, and the zero test on raw memory.
 * Several tests go through text_of, which formats a uuid and checks the returned length, and
 * several compare with the shared constant sample. Parsing and formatting are held against the
 * same text and bytes, so a wrong byte order in either shows.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

static std::string text_of(const uuid_bytes &u) {
    char buf[uuid_text_size];
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(uuid_format(&u, buf), 36);
    return buf;
}

static const uuid_bytes sample = {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba,
    0x98, 0x76, 0x54, 0x32, 0x10}};

TEST(UuidFormat, NilIsGroupedZerosAndNil) {
    uuid_bytes z = {};
    EXPECT_EQ(text_of(z), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(uuid_is_nil(&z), 1);
    EXPECT_EQ(uuid_is_nil(&sample), 0);
}

TEST(UuidFormat, ShowsBytesInStoredOrder) {
    EXPECT_EQ(text_of(sample), "01234567-89ab-cdef-fedc-ba9876543210");
}

TEST(UuidParse, AcceptedForms) {
    const char *texts[] = {
        "01234567-89ab-cdef-fedc-ba9876543210",
        "0123456789abcdeffedcba9876543210",
        "01234567-89AB-CDEF-FEDC-BA9876543210",
        "0-1-2345-67-89ab-cdef-fedc-ba9876543210", // hyphens anywhere, also inside a byte
        "0123456789abcdeffedcba9876543210 trailing junk!",
        "0123456789abcdeffedcba9876543210zz",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        uuid_bytes u = {};
        ASSERT_EQ(uuid_parse(t, &u), 0);
        EXPECT_EQ(uuid_equal(&u, &sample), 1);
        EXPECT_EQ(text_of(u), "01234567-89ab-cdef-fedc-ba9876543210");
    }
}

TEST(UuidParse, RejectedFormsLeaveOutputUntouched) {
    const char *texts[] = {
        "",
        "------------------------------------",
        "0123456789abcdeffedcba987654321",   // 31 digits
        "0123456789abcdeffedcba987654321 0", // space before the 32nd digit
        "0123456789abcdeffedcba98765432g0",
        "0123456789abcdeffedcba98765432\xc3\xa9",
    };
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        uuid_bytes u;
        // With every byte preset, a parser that stored fifteen bytes before finding the 32nd digit
        // missing would be caught.
        memset(u.b, 0x5a, sizeof u.b);
        EXPECT_EQ(uuid_parse(t, &u), -1);
        for (uint8_t b : u.b)
            EXPECT_EQ(b, 0x5a);
    }
}

TEST(UuidGenerate, Version4LayoutAndDistinct) {
    uuid_bytes prev = {};
    for (int i = 0; i < 64; ++i) {
        uuid_bytes u;
        uuid_generate_v4(&u);
        EXPECT_EQ(u.b[6] >> 4, 4);
        EXPECT_EQ(u.b[8] >> 6, 2);
        std::string t = text_of(u);
        // Bytes 0 to 5 and the hyphens at 8 and 13 fill the text before index 14, where byte 6
        // starts. Byte 8 starts at 19, and its top bits 10 leave only 8, 9, a or b there.
        EXPECT_EQ(t[14], '4');
        EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos);
        EXPECT_EQ(uuid_equal(&u, &prev), 0);
        prev = u;
    }
}

TEST(UuidEqual, EveryByteCounts) {
    for (int i = 0; i < 16; ++i) {
        uuid_bytes other = sample;
        other.b[i] ^= 0x80;
        EXPECT_EQ(uuid_equal(&sample, &other), 0) << "byte " << i;
    }
    uuid_bytes same = sample;
    EXPECT_EQ(uuid_equal(&sample, &same), 1);
}

TEST(UuidMemIsZero, FindsOneNonZeroByteAnywhere) {
    EXPECT_EQ(uuid_mem_is_zero(nullptr, 0), 1);
    // Odd size and an odd start, so both the 8-byte and the tail loop run
    // over misaligned memory.
    uint8_t buf[1 + 27] = {};
    uint8_t *p = buf + 1;
    EXPECT_EQ(uuid_mem_is_zero(p, 27), 1);
    for (int i = 0; i < 27; ++i) {
        p[i] = 1;
        EXPECT_EQ(uuid_mem_is_zero(p, 27), 0) << "at " << i;
        // Length i stops just short of the 1 at p[i], so reading one byte too many would fail.
        EXPECT_EQ(uuid_mem_is_zero(p, (uint64_t)i), 1) << "before " << i;
        p[i] = 0;
    }
}
