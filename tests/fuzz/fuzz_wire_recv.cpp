// wire_recv over a socketpair: the input after its first byte is the byte
// stream a peer sends before it closes. Frames are received until the peer
// has closed, and every result is held against a decoding of the same
// stream done here from the frame rules of net/wire.h.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "backup/crc32c.h"
#include "net/tgt.h"
#include "net/wire.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

// Receive buffer sizes the callers use, and the edges around them.
const uint32_t capacities[] = {0, 1, 16, 166, tgt_hello_reply_capacity, 4096, 65536,
                               wire_max_payload};

// Streams up to this size fit the socket buffer, so no writer thread is
// needed.
constexpr size_t direct_write_max = 100000;

struct expected_frame {
    status_code rc;
    tgt_frame_header h;
    size_t payload_at;
};

// The results wire_recv must give for stream, in order, ending with the
// first -1 (the peer closed, with or without a partial frame).
std::vector<expected_frame> decode(const uint8_t *s, size_t n, uint32_t capacity)
{
    std::vector<expected_frame> out;
    size_t pos = 0;
    for (;;) {
        expected_frame f{};
        if (n - pos < wire_header_size) {
            f.rc = status_io_error;
            out.push_back(f);
            return out;
        }
        wire_header_decode(s + pos, &f.h);
        pos += wire_header_size;
        if (f.h.magic != wire_magic || f.h.version != wire_version ||
            f.h.length > wire_max_payload) {
            f.rc = status_protocol;
        } else if (f.h.length > capacity) {
            f.rc = status_invalid;
        } else if (n - pos < f.h.length) {
            f.rc = status_io_error;
            out.push_back(f);
            return out;
        } else {
            f.payload_at = pos;
            pos += f.h.length;
            bool crc_ok = crc32c_update(0, s + f.payload_at, f.h.length) == f.h.crc ||
                          f.h.length == 0;
            f.rc = crc_ok ? status_ok : status_corrupt;
        }
        out.push_back(f);
    }
}

void write_all(int fd, const uint8_t *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            abort();
        p += w;
        n -= (size_t)w;
    }
    shutdown(fd, SHUT_WR);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    uint32_t capacity = capacities[data[0] % (sizeof capacities / sizeof capacities[0])];
    const uint8_t *stream = data + 1;
    size_t n = size - 1;
    std::vector<expected_frame> want = decode(stream, n, capacity);

    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        abort();
    std::thread writer;
    if (n <= direct_write_max)
        write_all(sv[1], stream, n);
    else
        writer = std::thread(write_all, sv[1], stream, n);

    tgt_conn conn;
    conn.sock = sv[0];
    // Exactly capacity bytes, so a write past it is caught.
    uint8_t *buf = (uint8_t *)malloc(capacity > 0 ? capacity : 1);
    for (const expected_frame &f : want) {
        tgt_frame_header h;
        memset(&h, 0xAB, sizeof h);
        status_code rc = wire_recv(&conn, &h, capacity > 0 ? buf : nullptr, capacity);
        if (rc != f.rc)
            abort();
        if (rc == status_ok) {
            if (memcmp(&h, &f.h, sizeof h) != 0)
                abort();
            if (memcmp(buf, stream + f.payload_at, f.h.length) != 0)
                abort();
        }
        if ((rc == status_ok || rc == status_invalid || rc == status_protocol ||
             rc == status_corrupt) != (wire_last_error()[0] == '\0'))
            abort();
    }
    free(buf);
    if (writer.joinable())
        writer.join();
    close(sv[0]);
    close(sv[1]);
    return 0;
}
