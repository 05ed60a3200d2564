// meta_read_header on arbitrary file bytes (the file in tmpfs), with the
// accepted header held against the checks its contract lists; no
// descriptor may stay open.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backup/meta.h"
#include "tests/fuzz/fuzz_util.h"

namespace {

std::string path;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_quiet_log();
    path = fuzz_scratch() + "/h-1.infb";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_put_file(path, data, size);
    static meta_header h;
    int fds = fuzz_open_fds();
    status_code rc = meta_read_header(path.c_str(), &h);
    if (fuzz_open_fds() != fds)
        abort();
    if (rc != status_ok) {
        if (rc != status_corrupt && rc != status_unsupported)
            abort();
        return 0;
    }
    if (size < meta_min_file_size || h.magic != meta_magic || h.block_size == 0 ||
        h.format_version > meta_format_version || h.header_size < meta_header_size_min ||
        h.header_size > meta_header_size_max || h.header_size > size)
        abort();
    // The image is the file's first bytes, zero beyond them.
    size_t n = size < sizeof h ? size : sizeof h;
    if (memcmp(&h, data, n) != 0)
        abort();
    for (size_t i = n; i < sizeof h; ++i)
        if (((const uint8_t *)&h)[i] != 0)
            abort();
    return 0;
}
