// tolvar_fuzz_seeds <dir>: writes the seed corpus of every fuzz target into
// <dir>/<target>/, made with the project's own writers (metadata writer,
// chain writer, codec, frame encoder) so the seeds stay valid as the formats
// evolve. Exit 0, or 1 with a message on standard error.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backup/codec.h"
#include "backup/crc32c.h"
#include "backup/meta.h"
#include "common/uuid.h"
#include "net/tgt.h"
#include "net/tgt_restore.h"
#include "net/wire.h"
#include "tests/fuzz/fuzz_util.h"
#include "tests/support/meta_fixture.h"
#include "tests/support/restore_fixture.h"

namespace {

// Set by main before the first seed is written, since seed() builds each path from it.
std::string out_dir;

using bytes = std::vector<uint8_t>;

// Copies the characters without a terminating NUL, so a target sees exactly the bytes given.
bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The mkdir result is ignored because the directory exists from the target's second seed on. If it
// is missing for another reason, fuzz_put_file aborts on the failed write.
void seed(const std::string &target, const std::string &name, const bytes &b) {
    std::string dir = out_dir + "/" + target;
    mkdir(dir.c_str(), 0755);
    fuzz_put_file(dir + "/" + name, b.data(), b.size());
}

// There is no bounds check: the caller must make sure that off + 4 bytes lie inside b.
void put_le32(bytes &b, size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[off + i] = (uint8_t)(v >> (8 * i));
}

// A metadata file cut down to a 4,096-byte header, the smallest accepted.
bytes compact_meta(const bytes &meta) {
    // The entries start right after the header image. The copy keeps the first meta_min_file_size
    // bytes, drops the rest of the header and moves the entries up behind them.
    uint64_t header_size = meta_header_image_size;
    bytes out(meta.begin(), meta.begin() + meta_min_file_size);
    out.insert(out.end(), meta.begin() + header_size, meta.end());
    // The header must state its new size, or a reader would look for the entries at the old
    // offset. The entry bytes themselves are unchanged, so their hash still holds.
    put_le32(out, meta_off_header_size, meta_min_file_size);
    return out;
}

// Needs the FULL member at index 0 and the INC member at index 1; main checks that there are two
// before calling.
void meta_seeds(const std::vector<chain_tool_member> &members) {
    bytes full = meta_fixture_get_file(members[0].meta_path);
    bytes inc = meta_fixture_get_file(members[1].meta_path);
    bytes small = compact_meta(inc);
    seed("fuzz_meta_header", "full", full);
    seed("fuzz_meta_header", "compact", small);
    bytes v2 = small;
    v2[meta_off_format_version] = 2;
    seed("fuzz_meta_header", "version2", v2);
    // One byte below the smallest accepted size, to hit the length check at its edge.
    seed("fuzz_meta_header", "short", bytes(small.begin(), small.begin() + meta_min_file_size - 1));

    seed("fuzz_meta_index", "full", cat({{0}, full}));
    seed("fuzz_meta_index", "inc", cat({{0}, inc}));
    // Entry bytes changed, with and without the hash fixed up afterwards.
    bytes damaged = small;
    // In the compact image the first entry starts at meta_min_file_size, so this flips the top bit
    // of one byte of its block id.
    damaged[meta_min_file_size + bidx_off_block_id] ^= 0x80;
    seed("fuzz_meta_index", "damaged-fixed", cat({{1}, damaged}));
    seed("fuzz_meta_index", "damaged", cat({{0}, damaged}));
}

// Builds one encoded frame. A false good_crc flips the lowest bit of the checksum; it has no
// effect on an empty payload, whose CRC field stays 0.
bytes frame(uint16_t type, const bytes &payload, bool good_crc = true) {
    tgt_frame_header h{wire_magic, wire_version, type, (uint32_t)payload.size(), 0};
    if (!payload.empty())
        h.crc = crc32c_update(0, payload.data(), payload.size()) ^ (good_crc ? 0 : 1);
    bytes out(wire_header_size);
    wire_header_encode(&h, out.data());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void wire_seeds() {
    bytes hello(tgt_hello_reply_min_size);
    put_le32(hello, tgt_hello_reply_off_capabilities, tgt_cap_retention);
    bytes reject(tgt_reject_size);
    // The 14 characters are copied without a NUL; the rest of the payload is already zero.
    memcpy(&reject[tgt_reject_off_text], "no such backup", 14);
    // Byte 0 picks the receive capacity (index 4 is the hello reply's 512).
    seed("fuzz_wire_recv", "hello", cat({{4}, frame(tgt_msg_hello_reply, hello)}));
    // Two frames back to back, so the receiver must find the second right behind the first one's
    // payload.
    seed("fuzz_wire_recv", "reject-then-empty",
        cat({{4}, frame(tgt_msg_reject, reject), frame(tgt_msg_chain_end, {})}));
    // The same payload twice, first with a wrong CRC: the stream must still be in step for the
    // good frame after it.
    seed("fuzz_wire_recv", "bad-crc-then-good",
        cat({{5}, frame(tgt_msg_range_reply, text("abcdefgh"), false),
            frame(tgt_msg_range_reply, text("abcdefgh"))}));
    seed("fuzz_wire_recv", "too-long", cat({{2}, frame(tgt_msg_list_reply, bytes(100, 7))}));
    bytes cut = frame(tgt_msg_find_reply, bytes(300, 1));
    // A 16-byte header and 300 payload bytes make 316; after the cut the header still announces
    // 300 but only 184 follow.
    cut.resize(200);
    seed("fuzz_wire_recv", "truncated", cat({{5}, cut}));
}

void key_seeds() {
    // 64 digits for 32 bytes, with lower case in the first half and upper case in the second.
    std::string hex = "000102030405060708090a0b0c0d0e0f101112131415161718191A1B1C1D1E1F";
    seed("fuzz_key_file", "lf", text(hex + "\n"));
    seed("fuzz_key_file", "crlf", text(hex + "\r\n"));
    // Dropping the first digit leaves 63, an odd count one short of a full key.
    seed("fuzz_key_file", "short", text(hex.substr(1) + "\n"));
    seed("fuzz_key_file", "leading-space", text(" " + hex));
    // 64 digits and 63 spaces fill exactly 127 characters, so the tail starts at index 127.
    seed("fuzz_key_file", "past-127", text(hex + std::string(63, ' ') + "tail"));
    seed("fuzz_key_file", "secret", text("s3cret \t\n"));
    seed("fuzz_key_file", "empty", {});

    // The first byte is split by the target: bit 0 refuses literals, the rest is the error room.
    // 0x40 allows literals with 32 bytes of room, 0x21 refuses them with 16.
    seed("fuzz_secret_ref", "file", cat({{0x40}, text("file:/nonexistent/key")}));
    seed("fuzz_secret_ref", "kms", cat({{0x41}, text("kms:https://kms.example/k")}));
    seed("fuzz_secret_ref", "literal", cat({{0x40}, text("hunter2")}));
    seed("fuzz_secret_ref", "literal-refused", cat({{0x21}, text("hunter2")}));
    // Nothing follows the prefix, and 0x08 leaves an error buffer of only 4 bytes.
    seed("fuzz_secret_ref", "bare-prefix", cat({{0x08}, text("file:")}));
}

void uuid_seeds() {
    uuid_bytes u;
    // Gives 16 different bytes: 0x03, 0x14 and so on up to 0xF1, then the last sum, 258, wraps to
    // 0x02.
    for (int i = 0; i < 16; ++i)
        u.b[i] = (uint8_t)(0x11 * i + 3);
    char t[uuid_text_size];
    uuid_format(&u, t);
    std::string s = t;
    seed("fuzz_uuid", "formatted", text(s));
    std::string bare, upper;
    for (char c : s) {
        if (c != '-')
            bare += c;
        // The cast matters because toupper is undefined for negative values other than EOF.
        upper += (char)toupper((unsigned char)c);
    }
    seed("fuzz_uuid", "bare", text(bare + "trailing"));
    seed("fuzz_uuid", "upper", text(upper));
    // 31 of the 32 digits, one too few for a UUID.
    seed("fuzz_uuid", "short", text(bare.substr(0, 31)));
}

// Joins the arguments with one NUL between neighbours and none at the end. The flag, rather than a
// test for empty output, keeps the separator after an empty first argument: "" and "a" give the
// bytes 0x00 0x61.
bytes args(std::initializer_list<const char *> v) {
    bytes out;
    bool first = true;
    for (const char *a : v) {
        if (!first)
            out.push_back(0);
        first = false;
        out.insert(out.end(), a, a + strlen(a));
    }
    return out;
}

void opt_seeds() {
    seed("fuzz_opt", "local",
        args({"tolvar_restore", "--meta", "b-1.infb", "--target", "out.img", "--threads", "4",
            "--verify"}));
    seed("fuzz_opt", "server",
        args({"tolvar_restore", "--server", "h:9000", "--server-dir=d", "--tls-ca", "ca.pem",
            "--api-key", "file:k", "--name", "n", "--list"}));
    seed("fuzz_opt", "unknown",
        args({"tolvar_restore", "--foo", "bar", "-m=x", "--verify=1", "-", "word", "--", "--x"}));
    // Ends on an option that takes a value, with no argument left to supply it.
    seed("fuzz_opt", "short", args({"tolvar_restore", "-m", "a", "-o", "-d", "--threads"}));
}

void codec_seeds() {
    bytes raw = fixture_image(4096, 4096, 3);
    for (codec_id c : {codec_zstd, codec_lz4}) {
        // The buffer gets the codec's worst-case size first and is cut to the length really
        // written afterwards.
        bytes packed(codec_bound(c, raw.size()));
        uint64_t n = codec_compress(c, 3, raw.data(), raw.size(), packed.data(), packed.size());
        packed.resize(n);
        // Byte 0 the codec, bytes 1-2 the output room (4,096 here).
        std::string name = c == codec_zstd ? "zstd" : "lz4";
        seed("fuzz_codec", name, cat({{c, 0x00, 0x10}, packed}));
        // 0xFF, 0x0F is 4,095 in little-endian order, one byte less room than the block needs.
        seed("fuzz_codec", name + "-tight", cat({{c, 0xFF, 0x0F}, packed}));
    }
    // Stored bytes without compression: 200 of them with room for 256 (0x00, 0x01).
    seed("fuzz_codec", "none",
        cat({{codec_none, 0x00, 0x01}, bytes(raw.begin(), raw.begin() + 200)}));
    seed("fuzz_codec", "unknown", {0x83, 0x00, 0x10, 1, 2, 3});
}

void restore_seeds() {
    // Flag bytes alone (no mutation) and a few single-byte mutations: a
    // header field, an index entry with the hash fixed up, a data byte.
    seed("fuzz_restore_local", "plain", {0});
    seed("fuzz_restore_local", "sealed", {1});
    seed("fuzz_restore_local", "verify-zeroed", {4 | 8});
    seed("fuzz_restore_local", "sealed-wrong-key", {1 | 32});
    // The offset plus one aims at the second byte of the block size field, not its first.
    seed("fuzz_restore_local", "header-block-size", {0, 2, 0, meta_off_block_size + 1, 0, 0, 0});
    seed("fuzz_restore_local", "index-fixed", {2, 2, 0, bidx_off_raw_len, 0, 0, 0x80});
    seed("fuzz_restore_local", "data-byte", {4, 1, 1, 100, 0, 0, 0});
    seed("fuzz_restore_local", "data-cut", {1, 3, 2, 0, 2, 0, 0});
}

// One message descriptor of fuzz_tgt_replies and its payload bytes.
bytes msg(uint8_t type, uint8_t flags, const bytes &payload) {
    // The length is 16 bits, low byte first: 300 becomes 0x2C, 0x01. A payload above 65,535 bytes
    // would lose its upper bits, and the target would read the excess as further descriptors.
    bytes d = {type, flags, (uint8_t)payload.size(), (uint8_t)(payload.size() >> 8)};
    return cat({d, payload});
}

// Encodes the request that a range reply repeats in front of its data; the target compares it with
// the range it asked for.
bytes range_echo(int32_t member, uint32_t length, uint64_t offset) {
    tgt_range_request r{member, length, offset};
    bytes out(tgt_range_request_size);
    tgt_range_request_encode(&r, out.data());
    return out;
}

void tgt_seeds() {
    const std::string t = "fuzz_tgt_replies";
    bytes reject(tgt_reject_size);
    memcpy(&reject[tgt_reject_off_text], "not allowed", 11);
    // Entries for the overlaid header image, whose entry_count is 2.
    bytes entries(2 * bidx_entry_size);
    // The pattern wraps at 256. Its bytes vary along the entries, so a piece appended at the wrong
    // place shows up in the comparison.
    for (size_t i = 0; i < entries.size(); ++i)
        entries[i] = (uint8_t)(i * 7);

    // Flag 1 lays the payload over a found byte and a header image, so this one byte changes only
    // the found byte; the header behind it stays the template's.
    seed(t, "find-found", cat({{0}, msg(tgt_msg_find_reply, 1, {1})}));
    seed(t, "find-missing", cat({{0}, msg(tgt_msg_find_reply, 1, {0})}));
    seed(t, "find-reject", cat({{0}, msg(tgt_msg_reject, 0, reject)}));
    // Entries arriving in two messages make the member's array grow; the
    // growth once bound a reference to the packed entry_count (misaligned
    // under clang's UBSan), which this seed reproduces.
    seed(t, "chain-two",
        cat({{1}, msg(tgt_msg_chain_header, 1, {}), msg(tgt_msg_chain_entries, 0, entries),
            msg(tgt_msg_chain_header, 1, {}),
            msg(tgt_msg_chain_entries, 0, bytes(entries.begin(), entries.begin() + 58)),
            msg(tgt_msg_chain_entries, 0, bytes(entries.begin() + 58, entries.end())),
            msg(tgt_msg_chain_end, 0, {})}));
    // An end message with no member before it is a valid answer: an empty chain.
    seed(t, "chain-empty", cat({{1}, msg(tgt_msg_chain_end, 0, {})}));
    seed(t, "chain-reject", cat({{1}, msg(tgt_msg_reject, 0, {})}));
    // Two ranges asked for: (0, 8 bytes at 4096) and (1, 0 bytes at 0),
    // each with exactly the room it needs (capacity byte 1).
    seed(t, "ranges",
        cat({{2, 1}, {0, 8, 0, 0x00, 0x10, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 1},
            msg(tgt_msg_range_reply, 0, cat({range_echo(0, 8, 4096), text("ABCDEFGH")})),
            msg(tgt_msg_range_reply, 0, range_echo(1, 0, 0))}));
    // The second byte, 0, means one request: member 0, 4 bytes at offset 0, with room for the
    // 16-byte echo and the data.
    seed(t, "range-reject",
        cat({{2, 0}, {0, 4, 0, 0, 0, 0, 0, 1}, msg(tgt_msg_reject, 0, reject)}));
    // The size must equal the head plus count times the record size, so the count written below
    // has to match the two records allocated here.
    bytes list(tgt_list_reply_head_size + 2 * tgt_list_record_size);
    put_le32(list, tgt_list_off_count, 2);
    list[tgt_list_off_more] = 1;
    for (int i = 0; i < 2; ++i) {
        size_t r = tgt_list_reply_head_size + i * tgt_list_record_size;
        // The records differ in the first UUID byte (1 and 2) and in type (0 and 1), so swapped or
        // repeated records are noticed.
        list[r + tgt_list_rec_off_uuid] = (uint8_t)(i + 1);
        list[r + tgt_list_rec_off_type] = (uint8_t)i;
        memcpy(&list[r + tgt_list_rec_off_name], "nightly", 7);
    }
    seed(t, "list", cat({{3}, msg(tgt_msg_list_reply, 0, list)}));
    // A zeroed head alone means a count of 0 and no further records.
    seed(t, "list-empty", cat({{3}, msg(tgt_msg_list_reply, 0, bytes(tgt_list_reply_head_size))}));
}

} // namespace

int main(int argc, char **argv) {
    // A wrong argument count exits with 2, a chain that cannot be written with 1.
    if (argc != 2) {
        fprintf(stderr, "usage: tolvar_fuzz_seeds <dir>\n");
        return 2;
    }
    fuzz_quiet_log();
    out_dir = argv[1];
    // Creates only the last path component, and an existing directory is fine.
    mkdir(out_dir.c_str(), 0755);
    // The chain is only an intermediate: it lives in the scratch directory, which is removed at
    // exit, after meta_seeds has read its metadata files.
    std::string chain_dir = fuzz_scratch() + "/chain";
    mkdir(chain_dir.c_str(), 0700);
    std::vector<chain_tool_member> members = fuzz_write_chain(chain_dir, false);
    if (members.size() != 2) {
        fprintf(stderr, "tolvar_fuzz_seeds: cannot write the seed chain\n");
        return 1;
    }
    meta_seeds(members);
    wire_seeds();
    key_seeds();
    uuid_seeds();
    opt_seeds();
    codec_seeds();
    restore_seeds();
    tgt_seeds();
    return 0;
}
