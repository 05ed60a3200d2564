// Records written from several threads at once come out whole, one per line.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.h"

namespace {

constexpr int thread_count = 8;
constexpr int records_per_thread = 300;

TEST(LogMt, RecordsNeverInterleave) {
    // A second init keeps the lock made by the first.
    log_init("first", log_info);
    log_init("mt", log_info);
    // Long payloads make a torn record likely if the lock did not hold.
    std::vector<std::string> payloads;
    for (int t = 0; t < thread_count; ++t)
        payloads.push_back(std::string(400, static_cast<char>('a' + t)));

    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([&payloads, t] {
            for (int i = 0; i < records_per_thread; ++i)
                log_write(log_warn, "%s %d", payloads[t].c_str(), i);
        });
    for (std::thread &th : threads)
        th.join();
    std::string all = testing::internal::GetCapturedStderr();

    std::istringstream lines(all);
    std::string line;
    int count = 0;
    std::vector<int> per_thread(thread_count, 0);
    while (std::getline(lines, line)) {
        ++count;
        size_t at = line.find(" [mt] WARN  ");
        ASSERT_NE(at, std::string::npos) << line;
        std::string msg = line.substr(at + 12);
        int t = msg.empty() ? -1 : msg[0] - 'a';
        ASSERT_TRUE(t >= 0 && t < thread_count) << line;
        ASSERT_EQ(msg.compare(0, 401, payloads[t] + " "), 0) << line;
        ASSERT_EQ(msg.substr(401), std::to_string(per_thread[t]))
            << "records of one thread keep their order";
        ++per_thread[t];
    }
    EXPECT_EQ(count, thread_count * records_per_thread);
}

} // namespace
