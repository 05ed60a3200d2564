// Stands in for the backup listing until it lands: answers "not supported".
#include "net/listing.h"

status_code restore_print_backup_list(const restore_options *opts)
{
    (void)opts;
    return status_unsupported;
}
