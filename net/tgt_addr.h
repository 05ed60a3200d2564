// Splitting a "host:port" text for the server connection.
#pragma once

#include <cstdint>

// 1 when text is a host, a colon and a port in 1..65535, else 0. The last
// colon separates (so "fe80::1:8443" gives host "fe80::1"); the host must be
// non-empty and shorter than host_cap; the port is read as strtoul reads a
// decimal number (leading blanks and a sign accepted) and must use up the
// rest of the text. On success host holds the NUL-terminated host and *port
// the port; on failure neither is written. Any thread.
int tgt_parse_host_port(const char *text, char *host, uint64_t host_cap, uint16_t *port);
