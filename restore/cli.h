// The command line of tolvar_restore: its option table, the help text and the
// validation that turns the arguments into one restore_options record.
#pragma once

#include <cstdint>

#include "common/opt.h"
#include "restore/restore.h"

// The program's own options (the common and logging options are not rows).
// Serves the unknown-option scan; values are read by name.
extern const opt_entry cli_option_table[];

// The 33 lines that follow the banner and its empty line.
extern const char cli_usage_text[];

// Prints "tolvar_restore <version> (build <build>)", an empty line and the
// usage text on standard output.
void cli_print_help(void);

// Reads a decimal number the way a 32-bit strtoul does: leading white space,
// one optional sign, digits up to the first non-digit; no digits give 0, an
// overflow gives 4294967295, a leading '-' negates modulo 2^32.
uint32_t cli_parse_u32(const char *text);

// The search directory of a local restore without --search-dir: meta_path
// (cut to cap - 1 characters) up to its last '/', "." when it has none.
// Writes buf (cap >= 2) and returns it.
const char *cli_search_dir_from_meta(const char *meta_path, char *buf, uint64_t cap);

// Storage that the built options point into; it must outlive them.
struct cli_buffers {
    char server_host[256];
    char search_dir[1024];
};

enum cli_mode : int32_t {
    cli_mode_restore = 0,
    cli_mode_list = 1,
};

// Reads and checks the options in their fixed order and fills *opts (cleared
// first) and *mode. 0 on success; 2 after the failing check's "error:" line
// has been written to standard error (opts and mode are then unspecified).
// Text fields of *opts point into argv or into *bufs. Main thread.
int cli_build_options(int argc, char **argv, restore_options *opts, cli_buffers *bufs,
    cli_mode *mode);
