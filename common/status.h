// Status codes: the closed table of results that every fallible operation
// returns, and the text of the last operating-system error.
#pragma once

#include <cstdint>

typedef int32_t status_code;

enum : status_code {
    status_ok = 0,
    status_io_error = -1,
    status_no_memory = -2,
    status_invalid = -3,
    status_not_found = -4,
    status_exists = -5,
    status_unsupported = -6,
    status_corrupt = -7,
    status_protocol = -8,
    status_unavailable = -9,
    status_decrypt_failed = -10,
};

// The fixed English text of a status ("ok", "I/O error", ...); any value
// outside the table reads "unknown error". Static text, never freed.
const char *status_name(status_code s);

// Writes the text of the calling thread's last operating-system error (errno)
// into buf, trailing LF, CR, space and full stop removed, or "error %lu" when
// the system has no text. Returns buf; with no buffer or size 0 returns a
// constant empty text and touches nothing. Safe on any thread.
const char *status_os_error_text(char *buf, uint64_t size);

// The trailing trim of status_os_error_text, on its own so it can be tested:
// walks back from buf[n-1] clearing LF, CR, space and '.' bytes.
void status_trim_os_text(char *buf, uint64_t n);
