// A loopback port that something listens on, for tests of a busy port or a refused connection.
#pragma once

namespace norvane::testkit {

// A listening TCP socket on 127.0.0.1, held while the object lives. want = 0 takes a free port.
class HeldPort {
  public:
    explicit HeldPort(int want = 0);
    ~HeldPort();
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    bool ok() const { return _fd >= 0; }
    // 0 when the port could not be taken.
    int port() const { return _port; }
    // The listening socket, for a test that accepts its connections itself.
    int fd() const { return _fd; }

  private:
    int _fd = -1;
    int _port = 0;
};

}  // namespace norvane::testkit
