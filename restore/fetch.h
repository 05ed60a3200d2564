// The fetch thread of a restore from tolvar_target: walks the merged block
// index, reads the stored blocks over the connection as pipelined byte
// ranges and feeds them, one queue item per block, to the restore workers.
#pragma once

#include <cstdint>

#include "net/tgt_restore.h"
#include "restore/restore_int.h"

// A range joins neighbouring stored blocks of one member up to this many
// bytes; a single block larger than that travels alone.
constexpr uint32_t restore_fetch_range_max = 4194304;
// The largest range ever requested: its reply (the request's echo included)
// must stay under the transport's 8 MiB payload limit with room to spare.
constexpr uint32_t restore_fetch_request_max = 8388544;
// Range requests outstanding on the connection at once.
constexpr uint32_t restore_fetch_in_flight_max = 8;
// Capacity of the fixed reply buffer: the largest joined range and its echo.
constexpr uint32_t restore_fetch_reply_capacity = restore_fetch_range_max + tgt_range_request_size;

// Body of the fetch thread; arg is the restore_ctx (server mode: options,
// merged, queue and conn set, workers started). Reads ctx->merged (read
// only), ctx->stop, the server's host and port in ctx->options, and uses
// ctx->conn alone while it runs (another thread's stop may shut its socket
// down: restore_ctx_fail).
//
// For every slot of the merged index, in block order, it pushes one
// restore_fetch_item: without data for a zero or absent block, as soon as the
// scan passes it (so zero items may overtake data of ranges still in flight);
// with a malloc'd copy of exactly the stored length for a stored block, once
// its range's reply arrived and its echo matched. Up to
// restore_fetch_in_flight_max ranges are outstanding; replies are taken in
// the order sent.
//
// A failure stops the restore through restore_ctx_fail: status_no_memory
// without memory, status_corrupt for a stored block of length 0 or one that
// reaches past its range's reply, status_invalid for a block over
// restore_fetch_request_max bytes (logged at ERROR as "block %llu is too large
// to fetch over the network (%u bytes)"), or the status of tgt_request_range /
// tgt_receive_range. A transport failure of those two that stops the restore
// also logs ERROR "the connection to %s:%u was lost: %s"
// (tgt_log_lost_connection); one that comes after another thread's stop
// (whose shutdown caused it) logs nothing. It ends without a status of its
// own when it finds stop set or the queue closed (an item the queue refused is
// freed). On every way out it frees its buffers and closes the queue;
// outstanding replies are left unread for the engine to drop with the
// connection. Always returns 0.
int restore_fetch_thread(void *arg);

// The fetch limit, held against every stored block of the merged index
// before the target is opened: the first block over restore_fetch_request_max
// bytes gets the fetch thread's record and status_invalid, so a restore that
// could never fetch it changes nothing. 0 when every block can be fetched.
// Logs nothing else. Any thread.
status_code restore_fetch_check_limit(const bidx_merged *m);
