// tolvar_mkchain: writes a backup chain from raw image files with the test
// chain writer, for the sample script and the benchmark.
//
//   tolvar_mkchain --dir <dir> [--name <name>] [--block-size <bytes>]
//                  [--codec none|zstd|lz4|mixed] [--level <n>]
//                  [--cipher none|aes|chacha --key-file <path>]
//                  FULL=<image> [DIFF=<image>|INC=<image> ...]
//
// Prints the metadata path of each member, oldest first; exit 0, or 1 with a
// message on standard error, 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/chain_tool.h"

namespace {

// Returns the exit code 2 as well as printing, so main can end with "return usage(...)" on a bad
// command line. Failures of files or of the writer return 1 instead.
int usage(const char *why) {
    fprintf(stderr, "tolvar_mkchain: %s\n", why);
    fprintf(stderr,
        "usage: tolvar_mkchain --dir <dir> [--name <name>] [--block-size <bytes>]\n"
        "       [--codec none|zstd|lz4|mixed] [--level <n>]\n"
        "       [--cipher none|aes|chacha --key-file <path>] FULL=<image> [DIFF=|INC=<image> ...]\n");
    return 2;
}

// Sets the codec fields of o and returns false for an unknown word, leaving o untouched so that
// main can report it.
bool parse_codec(const char *v, chain_tool_options *o) {
    if (!strcmp(v, "none"))
        o->codec = codec_none;
    else if (!strcmp(v, "zstd"))
        o->codec = codec_zstd;
    else if (!strcmp(v, "lz4"))
        o->codec = codec_lz4;
    else if (!strcmp(v, "mixed"))
        o->codec_for_block = [](uint64_t b) { return codec_id(b % 3); };
    else
        return false;
    return true;
}

// Only records the choice. The key is loaded in main after all arguments are read, so --cipher and
// --key-file may come in either order.
bool parse_cipher(const char *v, chain_tool_options *o) {
    if (!strcmp(v, "none"))
        o->encryption = encryption_none;
    else if (!strcmp(v, "aes"))
        o->encryption = encryption_aes_256_gcm;
    else if (!strcmp(v, "chacha"))
        o->encryption = encryption_chacha20_poly1305;
    else
        return false;
    return true;
}

// Splits at the first '=', so the path may itself contain one: "INC=/a/b=c.img" gives type "INC"
// and path "/a/b=c.img". False means the argument is malformed; an unreadable image still returns
// true and shows as an empty v->image.read, which the caller must test.
bool parse_version(const char *arg, chain_tool_version *v) {
    const char *eq = strchr(arg, '=');
    if (!eq)
        return false;
    std::string type(arg, eq - arg);
    if (type == "FULL")
        v->type = meta_type_full;
    else if (type == "DIFF")
        v->type = meta_type_diff;
    else if (type == "INC")
        v->type = meta_type_inc;
    else
        return false;
    v->image = chain_tool_image_of_file(eq + 1);
    return true;
}

} // namespace

int main(int argc, char **argv) {
    chain_tool_options o;
    std::string dir;
    const char *key_file = nullptr;
    std::vector<chain_tool_version> versions;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        // Null for the last argument. An option lacking its value then matches no branch below,
        // reaches parse_version, and is refused there because it has no '='.
        const char *val = i + 1 < argc ? argv[i + 1] : nullptr;
        // True while the argument is an option that uses up the next one as its value; image
        // arguments clear it.
        bool takes = true;
        if (!strcmp(a, "--dir") && val)
            dir = val;
        else if (!strcmp(a, "--name") && val)
            o.name = val;
        else if (!strcmp(a, "--block-size") && val)
            o.block_size = strtoul(val, nullptr, 10);
        else if (!strcmp(a, "--level") && val)
            o.level = atoi(val);
        else if (!strcmp(a, "--codec") && val) {
            if (!parse_codec(val, &o))
                return usage("unknown codec");
        } else if (!strcmp(a, "--cipher") && val) {
            if (!parse_cipher(val, &o))
                return usage("unknown cipher");
        } else if (!strcmp(a, "--key-file") && val)
            key_file = val;
        else {
            takes = false;
            chain_tool_version v;
            if (!parse_version(a, &v))
                return usage("unexpected argument");
            if (!v.image.read) {
                // strchr cannot return null here, since parse_version has already found the '='.
                fprintf(stderr, "tolvar_mkchain: cannot read image %s\n", strchr(a, '=') + 1);
                return 1;
            }
            // Command-line order is kept, and it is the order the writer receives the versions in.
            versions.push_back(std::move(v));
        }
        if (takes)
            i++;
    }
    if (dir.empty() || versions.empty())
        return usage("--dir and a FULL image are required");
    // Without a cipher, a given --key-file is never opened.
    if (o.encryption != encryption_none) {
        if (!key_file)
            return usage("--cipher needs --key-file");
        status_code s = aead_load_key_file(key_file, o.key);
        if (s != status_ok) {
            fprintf(stderr, "tolvar_mkchain: cannot load key file %s (%s)\n", key_file,
                status_name(s));
            return 1;
        }
    }
    std::vector<chain_tool_member> members;
    status_code s = chain_tool_write(dir, o, versions, &members);
    if (s != status_ok) {
        fprintf(stderr, "tolvar_mkchain: writing the chain failed (%s, status=%d)\n",
            status_name(s), s);
        return 1;
    }
    // Paths are printed only once the whole write has succeeded, so a script reading standard
    // output gets no paths from a failed run.
    for (const chain_tool_member &m : members)
        printf("%s\n", m.meta_path.c_str());
    return 0;
}
