// The --list report.
#include "restore/listing.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "common/log.h"
#include "common/uuid.h"
#include "net/tgt.h"
#include "net/tgt_restore.h"

namespace {

// Fetches the backups of one server directory and prints them as a fixed-width table on standard
// output. Control runs connect, list, close, print, free, so the records outlive the connection,
// and a failure on the way is returned without printing a table. The formatting helpers fill
// buffers on the row printer's stack, sized by the constants here, and shorten or replace text
// that would not fit.
constexpr size_t time_text_size = 20;
constexpr size_t size_text_size = 24;

const char *const size_units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
constexpr int size_unit_count = sizeof size_units / sizeof size_units[0];

const char *type_text(meta_backup_type t) {
    switch (t) {
    case meta_type_full:
        return "FULL";
    case meta_type_diff:
        return "DIFF";
    case meta_type_inc:
        return "INC";
    // A type outside the three known ones still gets its row instead of failing the whole listing.
    default:
        return "?";
    }
}

// The unit is chosen before rounding, so 1,048,575 bytes read 1024.0 KiB.
void format_size(uint64_t value, char out[size_text_size]) {
    double v = static_cast<double>(value);
    if (v < 1024.0) {
        snprintf(out, size_text_size, "%llu B", static_cast<unsigned long long>(value));
        return;
    }
    v /= 1024.0;
    int unit = 0;
    // 1,536 bytes leave the division above as 1.5 and skip this loop, giving "1.5 KiB". The bound
    // on unit keeps the index inside size_units, so the largest 64-bit value stops at "16384.0
    // PiB".
    while (v >= 1024.0 && unit < size_unit_count - 1) {
        v /= 1024.0;
        unit++;
    }
    snprintf(out, size_text_size, "%.1f %s", v, size_units[unit]);
}

// Converts in UTC to match the column header. A four-digit year takes 16 characters and the
// terminator; 20 bytes leave room for seven digits.
void format_created(int64_t created, char out[time_text_size]) {
    time_t t = static_cast<time_t>(created);
    struct tm tm;
    // A year too wide for the buffer makes strftime answer 0: shown as "?"
    // as well, like a time that gmtime_r cannot convert.
    if (gmtime_r(&t, &tm) == nullptr || strftime(out, time_text_size, "%Y-%m-%d %H:%M", &tm) == 0)
        snprintf(out, time_text_size, "?");
}

bool has_name(const char *name) { return name != nullptr && name[0] != '\0'; }

void print_row(const tgt_list_record &r) {
    char uuid[uuid_text_size], parent[uuid_text_size] = "-";
    char created[time_text_size], source[size_text_size], stored[size_text_size];
    uuid_format(&r.uuid, uuid);
    // A nil parent keeps the "-" set above.
    if (!uuid_is_nil(&r.parent_uuid))
        uuid_format(&r.parent_uuid, parent);
    format_created(r.created, created);
    format_size(r.source_size, source);
    format_size(r.stored_size, stored);
    // The widths must match those of the header row in print_table. They are minimums, so a name
    // over 24 characters shifts its parent to the right; the parent is cut to its first 8
    // characters.
    printf("%-36s  %-4s  %-16s  %10s  %10s  %-24s  %.8s\n", uuid, type_text(r.type), created,
        source, stored, r.name, parent);
}

void print_table(const restore_options *opts, const tgt_list_record *recs, uint64_t count,
    int more) {
    if (count == 0) {
        // Any --name counts, also an empty one.
        bool named = opts->backup_name != nullptr;
        printf("no backups in '%s'%s%s\n", opts->server_dir, named ? " named " : "",
            named ? opts->backup_name : "");
        return;
    }
    printf("%-36s  %-4s  %-16s  %10s  %10s  %-24s  %s\n", "UUID", "TYPE", "CREATED (UTC)", "SOURCE",
        "STORED", "NAME", "PARENT");
    for (uint64_t i = 0; i < count; i++)
        print_row(recs[i]);
    if (more)
        printf(
            "(more backups exist; only the newest %zu are shown -- narrow it down with --name)\n",
            static_cast<size_t>(count));
}

} // namespace

status_code restore_print_backup_list(const restore_options *opts) {
    if (!opts || !opts->server_host || !opts->server_dir || !opts->tls_ca_path ||
        !opts->api_key_ref)
        return status_invalid;
    tgt_conn conn;
    status_code rc = tgt_connect(opts->server_host, opts->server_port, opts->tls_ca_path,
        opts->api_key_ref, &conn);
    if (rc != 0) {
        log_write(log_error, "failed to connect to %s:%u (%s, status=%d)", opts->server_host,
            static_cast<unsigned>(opts->server_port), status_name(rc), rc);
        return rc;
    }
    tgt_list_record *recs = nullptr;
    uint64_t count = 0;
    int more = 0;
    // An empty name is passed as null, just as when --name is absent.
    rc = tgt_list_backups(&conn, opts->server_dir,
        has_name(opts->backup_name) ? opts->backup_name : nullptr, &recs, &count, &more);
    // The server is done with once the list is in; nothing waits on it
    // while the table prints.
    tls_conn_close(&conn);
    if (rc != 0)
        return rc;
    print_table(opts, recs, count, more);
    free(recs);
    return status_ok;
}
