// wire_recv over a socketpair: the input after its first byte is the byte
// stream a peer sends before it closes. Frames are received until the peer
// has closed, and every result is held against a decoding of the same
// stream done here from the frame rules of net/wire.h (fuzz_decode_frames).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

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

void write_all(int fd, const uint8_t *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w <= 0)
            abort();
        p += w;
        n -= (size_t)w;
    }
    shutdown(fd, SHUT_WR);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_log();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    uint32_t capacity = capacities[data[0] % (sizeof capacities / sizeof capacities[0])];
    const uint8_t *stream = data + 1;
    size_t n = size - 1;
    std::vector<fuzz_frame> want = fuzz_decode_frames(stream, n, capacity);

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
    for (const fuzz_frame &f : want) {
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
