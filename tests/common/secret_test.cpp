// Parsing and resolving secret references.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "common/secret.h"

namespace {

TEST(SecretParse, KindsAndReasons) {
    const std::string literal_reason =
        "a literal value is not accepted here (visible via /proc/ps) -- use file:<path> or kms:<url>";
    // The prefixes are matched in lower case only, so "FILE:/x" is a literal. The prefix ends at
    // its first colon, which makes ":" the path in "file::". Literals pass only if refuse_literal
    // is 0.
    struct {
        const char *text;
        int refuse_literal;
        int rc;
        secret_kind kind;
        const char *value;  // on success
        std::string reason; // on failure
    } cases[] = {
        {nullptr, 0, -1, secret_kind_literal, nullptr, "empty secret value"},
        {"", 0, -1, secret_kind_literal, nullptr, "empty secret value"},
        {"file:", 1, -1, secret_kind_literal, nullptr, "file: needs a path"},
        {"kms:", 1, -1, secret_kind_literal, nullptr, "kms: needs a url"},
        {"file:/etc/key", 1, 0, secret_kind_file, "/etc/key", ""},
        {"file::", 1, 0, secret_kind_file, ":", ""},
        {"kms:https://kms/x", 1, 0, secret_kind_kms, "https://kms/x", ""},
        {"FILE:/x", 1, -1, secret_kind_literal, nullptr, literal_reason},
        {"FILE:/x", 0, 0, secret_kind_literal, "FILE:/x", ""},
        {"hunter2", 1, -1, secret_kind_literal, nullptr, literal_reason},
        {"hunter2", 0, 0, secret_kind_literal, "hunter2", ""},
    };
    for (const auto &c : cases) {
        // Starts with a kind and value that no failing case expects, so a failure must overwrite
        // both: the kind becomes literal and the value null.
        secret_ref ref{secret_kind_kms, "stale"};
        char err[128] = "unset";
        EXPECT_EQ(secret_ref_parse(c.text, c.refuse_literal, &ref, err, sizeof err), c.rc)
            << (c.text ? c.text : "(null)");
        EXPECT_EQ(ref.kind, c.kind);
        if (c.rc == 0) {
            EXPECT_STREQ(ref.value, c.value);
            // Success leaves the reason buffer as it was.
            EXPECT_STREQ(err, "unset");
        } else {
            EXPECT_EQ(ref.value, nullptr);
            EXPECT_EQ(err, c.reason);
        }
    }
}

TEST(SecretParse, ReasonCutToBufferOrDropped) {
    secret_ref ref;
    // Room for 10 characters and the terminator, so the reason is cut after "a literal " with its
    // trailing space.
    char err[11];
    memset(err, 'x', sizeof err);
    EXPECT_EQ(secret_ref_parse("literal", 1, &ref, err, sizeof err), -1);
    EXPECT_STREQ(err, "a literal ");
    // A null reason buffer is accepted even with a non-zero size.
    EXPECT_EQ(secret_ref_parse("literal", 1, &ref, nullptr, 128), -1);
}

// Gives each test its own temporary file and a "file:" reference to it. Tests set the content with
// write() and read it back through resolve(), which fills the buffer with 'Q' first so that
// untouched() can tell whether a failed call wrote anything.
class SecretFile : public testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkstemp replaces the X characters in place.
        char tmpl[] = "/tmp/secret_test_XXXXXX";
        int fd = mkstemp(tmpl);
        ASSERT_GE(fd, 0);
        close(fd);
        path = tmpl;
        ref_text = "file:" + path;
    }
    // The result is not checked, since a test may already have removed the path.
    void TearDown() override { unlink(path.c_str()); }

    void write(const std::string &content) {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }

    // Resolves the file into a 65-byte buffer pre-filled with 'Q'.
    status_code resolve(std::string *secret, uint64_t size = 65) {
        secret_ref ref;
        EXPECT_EQ(secret_ref_parse(ref_text.c_str(), 1, &ref, nullptr, 0), 0);
        memset(out, 'Q', sizeof out);
        status_code rc = secret_ref_resolve(&ref, out, size);
        // On success the rest of the 65 bytes must be zero as well: for "key" that is out[3] to
        // out[64].
        if (rc == 0) {
            *secret = std::string(out, strnlen(out, 65));
            for (size_t i = secret->size(); i <= 64; ++i)
                EXPECT_EQ(out[i], '\0') << i;
        }
        return rc;
    }

    bool untouched() const {
        for (char c : out)
            if (c != 'Q')
                return false;
        return true;
    }

    std::string path, ref_text;
    // Longer than the 65 bytes offered, so untouched() also sees writes past the given size.
    char out[80];
};

TEST_F(SecretFile, ContentRules) {
    const std::string s64(64, 'k');
    // Whitespace is cut from the end only, and other control characters such as 0x01 count as
    // content. After the cut, 1 to 64 characters must remain; anything else gives -3.
    struct {
        std::string content;
        status_code rc;
        std::string secret;
    } cases[] = {
        {s64 + "\r\n", 0, s64},
        {"key\t \n", 0, "key"},
        {"  lead", 0, "  lead"},
        {"a\x01\n", 0, "a\x01"},
        {std::string(65, 'k'), -3, ""},
        {"", -3, ""},
        {" \n\r\t \n", -3, ""},
        // Only the first 127 bytes count: here they end in whitespace.
        {"sec" + std::string(124, ' ') + std::string(200, 'z'), 0, "sec"},
        // Here the 127th byte is not whitespace, so 127 bytes remain.
        {"sec" + std::string(123, ' ') + std::string(200, 'z'), -3, ""},
    };
    for (const auto &c : cases) {
        write(c.content);
        std::string secret;
        EXPECT_EQ(resolve(&secret), c.rc) << testing::PrintToString(c.content);
        if (c.rc == 0)
            EXPECT_EQ(secret, c.secret);
        else
            EXPECT_TRUE(untouched());
    }
}

TEST_F(SecretFile, MissingFileAndSmallBuffer) {
    write("key");
    std::string secret;
    // A buffer below 65 bytes is refused even though "key" would fit in 4: the size needed depends
    // on the longest secret allowed, not on this one.
    EXPECT_EQ(resolve(&secret, 64), -3);
    EXPECT_TRUE(untouched());
    EXPECT_EQ(resolve(&secret, 65), 0);
    unlink(path.c_str());
    EXPECT_EQ(resolve(&secret), -4);
    EXPECT_TRUE(untouched());
    // A directory opens on Linux but cannot be read: not found, as elsewhere.
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(resolve(&secret), -4);
    EXPECT_TRUE(untouched());
    // unlink does not remove a directory, and the path must be free for the FIFO.
    rmdir(path.c_str());
    // A FIFO without a writer opens at once and holds nothing.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // Treated like an empty file; a blocking open would hang the test here.
    EXPECT_EQ(resolve(&secret), -3);
    EXPECT_TRUE(untouched());
    unlink(path.c_str());
}

TEST(SecretResolve, LiteralKmsAndUnknownKinds) {
    char out[65];
    const std::string s64(64, 'L');
    secret_ref lit64{secret_kind_literal, s64.c_str()};
    EXPECT_EQ(secret_ref_resolve(&lit64, out, sizeof out), 0);
    EXPECT_EQ(std::string(out), s64);
    // The 64 characters would fit, but not their terminator.
    EXPECT_EQ(secret_ref_resolve(&lit64, out, 64), -3);

    const std::string s65(65, 'L');
    secret_ref lit65{secret_kind_literal, s65.c_str()};
    EXPECT_EQ(secret_ref_resolve(&lit65, out, sizeof out), -3);
    secret_ref empty{secret_kind_literal, ""};
    EXPECT_EQ(secret_ref_resolve(&empty, out, sizeof out), -3);

    secret_ref kms{secret_kind_kms, "https://kms"};
    // The kind is judged before the buffer size: a 1-byte buffer still gives -6, not -3.
    EXPECT_EQ(secret_ref_resolve(&kms, out, 1), -6);
    // A number outside the kinds used above must be refused as invalid, not handled as a literal.
    secret_ref odd{static_cast<secret_kind>(3), "x"};
    EXPECT_EQ(secret_ref_resolve(&odd, out, sizeof out), -3);
}

} // namespace
