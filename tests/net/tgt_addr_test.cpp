// Splitting "host:port".
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/tgt_addr.h"

namespace {

// The split is at the last colon: "fe80::1:8443" gives host "fe80::1" and port 8443, while
// "h:443:" fails because nothing follows its last colon. A blank or plus before the digits is
// accepted, a blank after them is not.
TEST(TgtParseHostPort, Cases) {
    struct {
        std::string text;
        int ok;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"nas01:443", 1, "nas01", 443},
        {"fe80::1:8443", 1, "fe80::1", 8443},
        {"[::1]:443", 1, "[::1]", 443},
        {"h:1", 1, "h", 1},
        {"h:65535", 1, "h", 65535},
        {"h: 443", 1, "h", 443},
        {"h:+443", 1, "h", 443},
        {"h:00443", 1, "h", 443},
        {"nas01", 0, "", 0},
        {":443", 0, "", 0},
        {"nas01:", 0, "", 0},
        {"h:0", 0, "", 0},
        {"h:65536", 0, "", 0},
        {"h:44x", 0, "", 0},
        {"h:443 ", 0, "", 0},
        {"h: ", 0, "", 0},
        {"h:+", 0, "", 0},
        {"h:-443", 0, "", 0},
        {"h:-1", 0, "", 0},
        {"h:99999999999999999999999", 0, "", 0},
        {"h:443:", 0, "", 0},
        {"", 0, "", 0},
        {std::string(255, 'a') + ":1", 1, std::string(255, 'a'), 1},
        {std::string(256, 'a') + ":1", 0, "", 0},
        {"\xc3\xa9t\xff:22", 1, "\xc3\xa9t\xff", 22},
    };
    for (const auto &c : cases) {
        // Room for 255 characters and the terminating zero, so the row with 255 letters still fits
        // and the one with 256 must be refused.
        char host[256];
        // The X fill and port 7, a value no row expects, make a write by a failing call visible.
        memset(host, 'X', sizeof host);
        uint16_t port = 7;
        ASSERT_EQ(tgt_parse_host_port(c.text.c_str(), host, sizeof host, &port), c.ok)
            << testing::PrintToString(c.text);
        if (c.ok) {
            EXPECT_EQ(std::string(host), c.host);
            EXPECT_EQ(port, c.port);
        } else {
            EXPECT_EQ(host[0], 'X') << "host written on failure";
            EXPECT_EQ(port, 7) << "port written on failure";
        }
    }
    char host[8];
    uint16_t port = 0;
    // Null text is an ordinary failure with result 0.
    EXPECT_EQ(tgt_parse_host_port(nullptr, host, sizeof host, &port), 0);
}

} // namespace
