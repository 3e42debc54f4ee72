// Reads on several threads at once share the process-wide buffer pool and the frames they are given.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "columnar/ipc.hpp"
#include "columnar/test_support.hpp"

using namespace norvane::columnar;
using namespace norvane::columnar::testkit;

TEST(Threads, ConcurrentReadsAndReleasesOfLargeBuffers) {
    Frame big;
    std::vector<int64_t> v(300000);  // 2.4 MB buffers: the pooled size class
    for (size_t i = 0; i < v.size(); ++i) v[i] = int64_t(i);
    big.set_column("v", Column::of<int64_t>(DataType::Int64, v));
    auto plain = make_bytes(write_file_bytes(big));
    auto packed = make_bytes(write_file_bytes(big, {Compression::Zstd, 100000}));
    Frame shared = read_file(plain);
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                Frame f = read_file(t % 2 ? plain : packed);
                if (f.column(0).values<int64_t>()[299999] != 299999) ++bad;
                if (shared.column(0).values<int64_t>()[12345] != 12345) ++bad;  // readers of one frame
                if (i == 10 && t == 0) set_buffer_pool_limit(size_t(4) << 20);
            }
        });
    for (auto& th : threads) th.join();
    set_buffer_pool_limit(size_t(256) << 20);
    EXPECT_EQ(bad.load(), 0);
}
