// The progress-reporter interface of a build without a reporter, and the
// reserved operations.
#include "common/progress.h"

// Opening never succeeds: the handle is nulled before the failure status returns, so testing
// either one shows that no reporter is open. out is written without a null check.
status_code progress_open(progress_handle *out, int32_t, const char *, const void *, uint64_t,
    const char *) {
    *out = nullptr;
    return status_unsupported;
}

void progress_stage(progress_handle, progress_state, const char *) {}

void progress_set_backup(progress_handle, const char *, uint8_t, uint64_t) {}

void progress_update(progress_handle, const progress_snapshot *) {}

// Only the caller's variable is cleared; nothing is freed, because progress_open hands out no
// reporter. A second close is therefore harmless.
void progress_close(progress_handle *h) {
    if (h != nullptr) {
        *h = nullptr;
    }
}

status_code stub_return_ok(void) { return status_ok; }

void stub_noop_a(void) {}

void stub_noop_b(void) {}

void stub_noop_c(void) {}

void stub_noop_variadic(int, const char *, ...) {}

// arg is ignored, and a null out still gets the same status.
status_code stub_open_unsupported(const void *, void **out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    return status_unsupported;
}

void stub_close_out(void **h) {
    if (h != nullptr) {
        *h = nullptr;
    }
}

status_code stub_unsupported(void) { return status_unsupported; }

// Each pointer is tested separately, so a null a still leaves *b cleared.
status_code stub_open_pair_unsupported(void **a, void **b) {
    if (a != nullptr) {
        *a = nullptr;
    }
    if (b != nullptr) {
        *b = nullptr;
    }
    return status_unsupported;
}
