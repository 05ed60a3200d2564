// Test chain writer; see chain_tool.h.
#include "tests/support/chain_tool.h"

#include <cstring>
#include <memory>

#include "backup/sha256.h"
#include "common/uuid.h"
#include "platform/plat_file.h"

namespace {

// Writes a chain of backup versions as pairs of data and index files, where a later version holds
// only the blocks that differ from its parent image. chain_tool_write validates the versions,
// picks each parent and calls write_member, which walks the image block by block and hands blocks
// with content to store_block. Headers stay in memory for the whole run because a child header is
// built from its parent's. The index file is written last, once the data file is closed and the
// entries are final.
bool all_zero(const uint8_t *p, uint64_t n) {
    for (uint64_t i = 0; i < n; i++)
        if (p[i])
            return false;
    return true;
}

// Buffers reused for every block of one chain.
struct block_buffers {
    std::vector<uint8_t> raw, base, packed, sealed;
};

// Encodes one block (compress, maybe seal) and appends it to the data file.
status_code store_block(const chain_tool_options &o, uint64_t block, uint64_t raw_len,
    block_buffers &b, plat_handle data, uint64_t *data_off, bidx_entry *e) {
    codec_id c = o.codec_for_block ? o.codec_for_block(block) : o.codec;
    const uint8_t *payload = b.raw.data();
    uint64_t n = raw_len;
    b.packed.resize(codec_bound(c, raw_len) + 1);
    uint64_t packed = codec_compress(c, o.level, b.raw.data(), raw_len, b.packed.data(),
        b.packed.size());
    // A zero result means the block is stored uncompressed, so the entry must say codec_none.
    if (packed) {
        payload = b.packed.data();
        n = packed;
    } else {
        c = codec_none;
    }
    if (o.encryption != encryption_none) {
        b.sealed.resize(aead_sealed_size(o.encryption, n));
        // Sealing comes after compression, so stored_len counts the sealed bytes.
        n = aead_encrypt(o.encryption, o.key, payload, n, b.sealed.data(), b.sealed.size());
        payload = b.sealed.data();
    }
    uint64_t put = 0;
    status_code s = plat_file_write_at(data, payload, n, *data_off, &put);
    if (s != status_ok)
        return s;
    if (put != n)
        return status_io_error;
    // Takes the offset before it advances: blocks storing 100 and 60 bytes get offsets 0 and 100,
    // leaving data_off at 160.
    e->offset = *data_off;
    e->stored_len = static_cast<uint32_t>(n);
    e->codec = c;
    *data_off += n;
    return status_ok;
}

// Writes the data file and the metadata file of member i.
status_code write_member(const std::string &dir, const chain_tool_options &o, uint32_t i,
    const chain_tool_version &v, const chain_tool_image *base, const meta_header *parent,
    meta_header *h, chain_tool_member *m) {
    const uint64_t size = v.image.size;
    const uint64_t bs = o.block_size;
    if (parent)
        meta_header_init_child(h, o.name.c_str(), parent, v.type);
    else
        meta_header_init_full(h, o.name.c_str(), size, o.block_size);
    h->encryption_type = o.encryption;
    std::string stem = dir + "/" + o.name + "-" + std::to_string(i);
    m->meta_path = stem + meta_index_ext(v.type);
    m->data_path = stem + meta_data_ext(v.type);

    plat_handle data = -1;
    status_code s = plat_file_create(m->data_path.c_str(), 0644, &data);
    if (s != status_ok)
        return s;
    block_buffers b;
    b.raw.resize(bs);
    b.base.resize(bs);
    uint64_t data_off = 0;
    for (uint64_t block = 0; s == status_ok && block * bs < size; block++) {
        // With size 10000 and 4096-byte blocks the lengths are 4096, 4096 and 1808. An empty image
        // skips the loop and gets an index without entries.
        uint64_t len = size - block * bs < bs ? size - block * bs : bs;
        if (!v.image.read(block * bs, b.raw.data(), len)) {
            s = status_io_error;
            break;
        }
        if (base) {
            if (!base->read(block * bs, b.base.data(), len)) {
                s = status_io_error;
                break;
            }
            // Compares only the len bytes just read, since both buffers may hold older data beyond
            // them.
            if (memcmp(b.raw.data(), b.base.data(), len) == 0)
                continue;
        }
        uint64_t raw_len = len;
        if (o.pad_last_block && len < bs) {
            // The buffer is reused, so its tail still holds the previous block's bytes and must be
            // cleared before hashing.
            memset(b.raw.data() + len, 0, bs - len);
            raw_len = bs;
        }
        bool zero = !o.store_zero_blocks && all_zero(b.raw.data(), raw_len);
        // Only a full version may omit a zero block. In a child, a missing entry means the block
        // is unchanged, so one that became zero still needs an entry.
        if (zero && !base && o.full_zero_absent)
            continue;
        bidx_entry e{};
        e.block_id = block;
        e.raw_len = static_cast<uint32_t>(raw_len);
        // The digest covers the raw bytes, padding included, before compression and sealing.
        sha256_digest(b.raw.data(), raw_len, e.sha256);
        // A zero block adds nothing to the data file; its offset and stored_len stay 0.
        if (zero)
            e.flags = bidx_flag_zero;
        else
            s = store_block(o, block, raw_len, b, data, &data_off, &e);
        m->entries.push_back(e);
    }
    // Closes even after a failed block; that earlier error is the one returned.
    status_code closed = plat_file_close(data);
    if (s != status_ok)
        return s;
    if (closed != status_ok)
        return closed;
    // Runs after the data is written, so it alters index entries only.
    if (o.tamper)
        for (bidx_entry &e : m->entries)
            o.tamper(i, e);
    return meta_write_index_file(m->meta_path.c_str(), 0644, h, m->entries.data(),
        m->entries.size());
}

} // namespace

chain_tool_image chain_tool_image_of(const std::vector<uint8_t> &bytes) {
    chain_tool_image img;
    img.size = bytes.size();
    // Captures the vector by reference, so it must outlive the image.
    img.read = [&bytes](uint64_t off, uint8_t *dst, uint64_t len) {
        // Subtracting instead of computing off + len avoids overflow, and the first test keeps the
        // subtraction from wrapping.
        if (off > bytes.size() || len > bytes.size() - off)
            return false;
        memcpy(dst, bytes.data() + off, len);
        return true;
    };
    return img;
}

chain_tool_image chain_tool_image_of_file(const char *path) {
    chain_tool_image img;
    plat_handle h = -1;
    uint64_t size = 0;
    // On failure the image has no reader, which chain_tool_write rejects as invalid.
    if (plat_file_open_read(path, &h) != status_ok)
        return img;
    if (plat_file_size(h, &size) != status_ok) {
        plat_file_close(h);
        return img;
    }
    img.size = size;
    img.read = [h](uint64_t off, uint8_t *dst, uint64_t len) {
        uint64_t done = 0;
        // Reads may come back short, so loop until len is filled; zero bytes means the file ended
        // early.
        while (done < len) {
            uint64_t got = 0;
            if (plat_file_read_at(h, dst + done, len - done, off + done, &got) != status_ok ||
                got == 0)
                return false;
            done += got;
        }
        return true;
    };
    return img;
}

status_code chain_tool_write(const std::string &dir, const chain_tool_options &o,
    const std::vector<chain_tool_version> &versions, std::vector<chain_tool_member> *out) {
    if (versions.empty() || versions[0].type != meta_type_full || o.block_size == 0)
        return status_invalid;
    // Equal sizes let a block be read at the same offset and length from a version and its parent.
    for (const chain_tool_version &v : versions)
        if (v.image.size != versions[0].image.size || !v.image.read)
            return status_invalid;
    // Header images are 128 KiB each: keep them off the stack.
    std::vector<std::unique_ptr<meta_header>> headers;
    // Filled locally, so out is untouched on failure, though files of earlier versions may already
    // exist.
    std::vector<chain_tool_member> members(versions.size());
    for (uint32_t i = 0; i < versions.size(); i++) {
        const chain_tool_version &v = versions[i];
        uint32_t parent = 0;
        if (i > 0) {
            // A diff builds on version 0, an inc on the version just before: for full, inc, diff,
            // inc the parents of 1, 2 and 3 are 0, 0 and 2.
            if (v.type == meta_type_diff)
                parent = 0;
            else if (v.type == meta_type_inc)
                parent = i - 1;
            else
                return status_invalid;
        }
        headers.emplace_back(new meta_header);
        status_code s = write_member(dir, o, i, v, i ? &versions[parent].image : nullptr,
            i ? headers[parent].get() : nullptr, headers[i].get(), &members[i]);
        if (s != status_ok)
            return s;
    }
    *out = std::move(members);
    return status_ok;
}

// Reads the UUID back from the written metadata file; an unreadable header yields an empty string.
std::string chain_tool_uuid_text(const chain_tool_member &m) {
    std::unique_ptr<meta_header> h(new meta_header);
    if (meta_read_header(m.meta_path.c_str(), h.get()) != status_ok)
        return "";
    char text[uuid_text_size];
    uuid_format(&h->backup_uuid, text);
    return text;
}
