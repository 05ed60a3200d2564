// The --list report: the backups of one server directory on standard output.
#pragma once

#include "common/status.h"
#include "restore/restore.h"

// Connects with opts' server fields and prints the backups of
// opts->server_dir (only those named opts->backup_name when it is set).
// Returns 0 or the status of the failure. Main thread.
status_code restore_print_backup_list(const restore_options *opts);
