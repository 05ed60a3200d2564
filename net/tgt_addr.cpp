// Splitting "host:port".
#include "net/tgt_addr.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

int tgt_parse_host_port(const char *text, char *host, uint64_t host_cap, uint16_t *port) {
    if (text == nullptr || host == nullptr || port == nullptr)
        return 0;
    // The last colon, so that an IPv6 literal keeps its own colons.
    const char *sep = strrchr(text, ':');
    if (sep == nullptr || sep == text || sep[1] == '\0')
        return 0;
    size_t host_len = static_cast<size_t>(sep - text);
    if (host_len >= host_cap)
        return 0;
    const char *digits = sep + 1;
    char *end = nullptr;
    // strtoul leaves errno alone on success, so a stale ERANGE would make a good port fail.
    errno = 0;
    unsigned long value = strtoul(digits, &end, 10);
    // "8443x" stops at the x and fails on *end; "-1" wraps to the largest unsigned long and fails
    // the upper bound.
    if (end == digits || *end != '\0' || errno == ERANGE || value < 1 || value > 65535)
        return 0;
    // Both outputs are written only after the last check has passed.
    memcpy(host, text, host_len);
    host[host_len] = '\0';
    *port = static_cast<uint16_t>(value);
    return 1;
}
