/*
 * Binds and listens on a loopback port in the constructor and closes it in the destructor.
 */
#include "testing/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace norvane::testkit {

HeldPort::HeldPort(int want) {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_fd < 0) return;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<std::uint16_t>(want));
    if (::bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(_fd, 8) != 0) {
        ::close(_fd);
        // Marks the failure for ok() and keeps the destructor from closing the descriptor twice.
        _fd = -1;
        return;
    }
    socklen_t len = sizeof sa;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // Read back from the socket because with want = 0 the system chose the number.
    _port = ntohs(sa.sin_port);
}

HeldPort::~HeldPort() {
    if (_fd >= 0) ::close(_fd);
}

}  // namespace norvane::testkit
