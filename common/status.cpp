// Status texts and the text of the last operating-system error.
#include "common/status.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

const char *status_name(status_code s) {
    switch (s) {
    case status_ok:
        return "ok";
    case status_io_error:
        return "I/O error";
    case status_no_memory:
        return "out of memory";
    case status_invalid:
        return "invalid argument or request";
    case status_not_found:
        return "not found";
    case status_exists:
        return "already exists";
    case status_unsupported:
        return "not supported";
    case status_corrupt:
        return "corrupt or inconsistent data";
    case status_protocol:
        return "protocol error";
    case status_unavailable:
        return "temporarily unavailable";
    case status_decrypt_failed:
        return "decryption failed (wrong key or corrupted data)";
    default:
        return "unknown error";
    }
}

// n is the text length without the NUL: "Failed. \n" with n = 9 loses bytes 8, 7 and 6 and leaves
// "Failed". A text made only of such characters becomes empty.
void status_trim_os_text(char *buf, uint64_t n) {
    while (n > 0) {
        unsigned char c = static_cast<unsigned char>(buf[n - 1]);
        if (c != '\n' && c != '\r' && c != ' ' && c != '.')
            break;
        buf[--n] = '\0';
    }
}

const char *status_os_error_text(char *buf, uint64_t size) {
    if (buf == nullptr || size == 0)
        return "";
    // Saved first, because the library calls below may change errno.
    int err = errno;
    // The GNU strerror_r may return a static text instead of filling buf.
    char tmp[256];
    const char *text = strerror_r(err, tmp, sizeof tmp);
    if (text == nullptr || text[0] == '\0') {
        // Through uint32_t a negative errno keeps its 32-bit pattern: -1 prints as 4294967295.
        snprintf(buf, size, "error %lu", static_cast<unsigned long>(static_cast<uint32_t>(err)));
        return buf;
    }
    // The text is copied before trimming, since it may be static storage. snprintf cuts it to size
    // - 1 characters and terminates it, which keeps the strlen below inside buf.
    snprintf(buf, size, "%s", text);
    status_trim_os_text(buf, strlen(buf));
    return buf;
}
