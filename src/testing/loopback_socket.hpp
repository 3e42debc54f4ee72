// Plain loopback sockets for tests and fuzzers that play a peer by hand: a listener, a dial, framed
// bytes, and reading until the other side ends the connection. Header-only: the fuzz tree has no
// test library.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>

namespace norvane::testkit {

// Reads on `fd` give up after `seconds`.
inline void bound_receive(int fd, int seconds) {
    timeval tv{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// A listening socket on an ephemeral port of 127.0.0.1 (its port in `port`), or -1.
inline int listen_loopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    port = ntohs(sa.sin_port);
    return fd;
}

// A connection to 127.0.0.1:`port`, or -1.
inline int dial_loopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// Sends as much of `bytes` as the peer takes; false when it ended the connection first.
inline bool send_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}
inline bool send_all(int fd, const std::string& bytes) {
    return send_all(fd, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
}

// Reads (and drops) until the peer ends the connection: false when a read times out first.
inline bool reads_to_end(int fd) {
    char buf[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) continue;
        if (n == 0 || errno == ECONNRESET) return true;
        if (errno != EINTR) return false;
    }
}

// A frame of the stand-ins' wire by hand: the 4-byte big-endian length, then `body` as it is.
inline std::string length_prefixed(std::span<const std::uint8_t> body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
    out.append(reinterpret_cast<const char*>(body.data()), body.size());
    return out;
}

}  // namespace norvane::testkit
