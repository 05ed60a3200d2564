// Shared pieces of the fuzz targets: a scratch directory in tmpfs, writing an
// input to a file, a quiet log, and the small chain that the restore target
// mutates (also used by the seed writer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/status.h"
#include "net/wire.h"
#include "tests/support/chain_tool.h"

// Sets the log's minimum level above every level, so the code under test
// writes no records. Call once from LLVMFuzzerInitialize or main.
void fuzz_quiet_log(void);

// This process's scratch directory (in /dev/shm when it exists, else /tmp),
// made on first use and removed with its contents at exit. Aborts when it
// cannot be made: a fuzz run without it would test nothing.
const std::string &fuzz_scratch(void);

// Writes exactly n bytes of data to path (created or truncated). Aborts on a
// failed write for the same reason. (Reading a file back:
// meta_fixture_get_file of tests/support/meta_fixture.h.)
void fuzz_put_file(const std::string &path, const void *data, size_t n);

// The number of open file descriptors of this process. A target compares
// the counts before and after a call, since LeakSanitizer sees memory only.
int fuzz_open_fds(void);

// The value of a hexadecimal digit (either case), or -1.
int fuzz_hex_value(unsigned char c);

// The fixed key of the sealed seed chain.
extern const uint8_t fuzz_chain_key[32];

// Writes the small chain of the restore target into dir: a FULL and an INC
// member of a 10-block image with 4,096-byte blocks, blocks stored raw, with
// zstd and with lz4, zero blocks and a short last block; sealed with
// AES-256-GCM when sealed is set. Returns the members (oldest first), or an
// empty vector when the writer failed; *image (when given) receives the
// image the INC member describes, the one a restore must give back.
std::vector<chain_tool_member> fuzz_write_chain(const std::string &dir, bool sealed,
    std::vector<uint8_t> *image = nullptr);

// Recomputes entries_sha256 of a metadata file image in place from its
// header's header_size and entry_count, when those describe bytes that lie
// inside the image; otherwise leaves it alone. Lets a mutation of the index
// reach the code behind the hash check.
void fuzz_fix_index_hash(std::vector<uint8_t> &meta);

// One frame of a byte stream as wire_recv must receive it: its status, and on 0
// (or status_corrupt) its header and where its payload starts in the stream.
struct fuzz_frame {
    status_code rc;
    tgt_frame_header h;
    size_t payload_at;
};

// Decodes a peer's byte stream from the frame rules of net/wire.h, done from
// scratch: the results wire_recv must give for n bytes at s with receive room
// capacity, in order, ending with the first status_io_error (the peer closed,
// with or without a partial frame). After status_invalid and status_protocol
// the stream goes on right after the 16 header bytes, as the transport leaves
// it.
std::vector<fuzz_frame> fuzz_decode_frames(const uint8_t *s, size_t n, uint32_t capacity);
