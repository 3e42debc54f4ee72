// The whole exchange of a wire fuzzer with the side under test: send the input, half-close, read to
// the end, bounded in time, so a side that holds a connection fails the run.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "testing/loopback_socket.hpp"

namespace norvane::fuzzing {

inline constexpr int kHeldSeconds = 20;  // far beyond any bound of either side

inline int listen_loopback(int& port) {
    int fd = testkit::listen_loopback(port);
    if (fd < 0) std::abort();
    return fd;
}

// Sends `data` (as much as the peer takes: ending early is what it must do for much input),
// half-closes, and reads until the peer ends the connection; aborts when it keeps it past kHeldSeconds.
inline void exchange(int fd, const std::uint8_t* data, std::size_t size) {
    testkit::send_all(fd, {data, size});
    ::shutdown(fd, SHUT_WR);
    testkit::bound_receive(fd, kHeldSeconds);
    if (!testkit::reads_to_end(fd)) {
        std::fprintf(stderr, "the peer held the connection for %d s\n", kHeldSeconds);
        std::abort();
    }
}

inline int thread_count() {
    int n = 0;
    if (std::FILE* f = std::fopen("/proc/self/stat", "r")) {
        // Field 20; the command name in field 2 is in parentheses and holds no ')' here.
        if (std::fscanf(f,
                        "%*d (%*[^)]) %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %d",
                        &n) != 1)
            n = 0;
        std::fclose(f);
    }
    return n;
}

// One connection to the server on `port` that sends `data`: the body of a server-side fuzzer. The
// server's thread for it ends after the connection does: it is given a moment to, so that the leak
// check after the input does not find that thread's buffers half way through being freed.
inline void connection_to(int port, const std::uint8_t* data, std::size_t size) {
    const int threads = thread_count();
    int fd = testkit::dial_loopback(port);
    if (fd < 0) std::abort();
    exchange(fd, data, size);
    ::close(fd);
    for (int i = 0; i < 2000 && thread_count() > threads; ++i) ::usleep(1000);
}

}  // namespace norvane::fuzzing
