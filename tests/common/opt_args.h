// Argument vectors and captured scan warnings for the option tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/opt.h"

// A mutable argv ("prog" first) over copies of the given texts.
struct test_argv {
    explicit test_argv(std::vector<std::string> args) : texts(std::move(args)) {
        texts.insert(texts.begin(), "prog");
        for (std::string &s : texts)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    // ptrs point into texts, so the record stays where it was made.
    test_argv(const test_argv &) = delete;
    test_argv &operator=(const test_argv &) = delete;
    int argc() const { return static_cast<int>(texts.size()); }
    char **argv() { return ptrs.data(); }
    std::vector<std::string> texts;
    std::vector<char *> ptrs;
};

// Runs the scan with the given table and returns the messages of its WARN
// records, in order; *count receives its result.
inline std::vector<std::string> scan_warnings(const std::vector<std::string> &args,
    const opt_entry *table, int max_positional, int *count) {
    test_argv a(args);
    testing::internal::CaptureStderr();
    *count = opt_warn_unknown(a.argc(), a.argv(), table, max_positional);
    std::string err = testing::internal::GetCapturedStderr();
    std::vector<std::string> msgs;
    size_t pos = 0;
    while (pos < err.size()) {
        size_t nl = err.find('\n', pos);
        std::string line = err.substr(pos, nl - pos);
        size_t at = line.find("] WARN  ");
        msgs.push_back(
            at == std::string::npos ? "<not a WARN record: " + line + ">" : line.substr(at + 8));
        pos = nl == std::string::npos ? err.size() : nl + 1;
    }
    return msgs;
}
