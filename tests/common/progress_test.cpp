/*
 * Checks a progress interface whose open calls all answer "unsupported" and leave null handles,
 * while its other calls accept null and do nothing. Output handles are filled with a non-null
 * value before each checked call, so the tests can see that they are really cleared.
 */
#include "common/progress.h"

#include <gtest/gtest.h>

namespace {

// A made-up address with no object behind it; progress_close may clear the handle but must not
// follow it.
progress_handle some_handle() { return reinterpret_cast<progress_handle>(0x1234); }

TEST(Progress, OpenAnswersUnsupportedAndLeavesNoHandle) {
    struct {
        int32_t kind;
        const char *label;
        const char *target;
    } cases[] = {{1, "", "/tmp/x.img"}, {0, "nightly", nullptr}, {-5, nullptr, "\\\\.\\D:"}};
    for (const auto &c : cases) {
        progress_handle h = some_handle();
        EXPECT_EQ(progress_open(&h, c.kind, c.label, nullptr, 0, c.target), status_unsupported);
        EXPECT_EQ(h, nullptr);
    }
}

TEST(Progress, CloseClearsTheHandleAndAcceptsNone) {
    progress_handle h = some_handle();
    progress_close(&h);
    EXPECT_EQ(h, nullptr);
    progress_close(nullptr);
    // The other operations accept the none handle and do nothing.
    progress_snapshot s{};
    progress_stage(nullptr, progress_state_done, nullptr);
    progress_set_backup(nullptr, "name", 0, 10);
    progress_update(nullptr, &s);
}

TEST(Progress, ReservedOperations) {
    EXPECT_EQ(stub_return_ok(), 0);
    EXPECT_EQ(stub_unsupported(), status_unsupported);
    stub_noop_a();
    stub_noop_b();
    stub_noop_c();
    stub_noop_variadic(1, "x", 2, 3.0);

    // Each pointer holds its own address, simply to be non-null before the call.
    void *a = &a, *b = &b;
    EXPECT_EQ(stub_open_unsupported("arg", &a), status_unsupported);
    EXPECT_EQ(a, nullptr);
    // Set again because the call before has cleared it.
    a = &a;
    EXPECT_EQ(stub_open_pair_unsupported(&a, &b), status_unsupported);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    a = &a;
    stub_close_out(&a);
    EXPECT_EQ(a, nullptr);
    stub_close_out(nullptr);
}

} // namespace
