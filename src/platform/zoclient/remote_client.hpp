#pragma once
// The stand-in library's client for a terminal running as its own process on 127.0.0.1 (the
// port is read from the user-data folder). A socket reader thread plays the library's delivery
// thread: it calls the bound handlers in arrival order, and when the terminal goes away it
// delivers the Disconnected event once.

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/zoclient/zoclient.hpp"

namespace zoclient::remote {

class RemoteClient : public BrovikAsyncClient {
  public:
    RemoteClient(int port, std::int64_t session);
    ~RemoteClient() override;

    void init() override {}
    // Opens the connection and starts the reader thread; a terminal that cannot be reached leaves
    // a client whose connect gives -1 and whose requests go nowhere.
    void start() override;
    void stop() override;
    // After a lost link (and before a stop) it first opens a new one to the same port.
    int connect() override;
    void setTimeout(double timeout) override { _timeout = timeout; }
    Seq nextSeq() override { return ++_seq; }
    void send(Sender sender, Seq seq, const Request& request) override;
    void bind(Slot slot, Handler handler) override;

  private:
    bool open_link();
    bool reopen_link();
    void read_loop();
    void dispatch(const Value& frame);
    std::optional<Handler> handler(Slot slot);
    bool write(const Value& frame);

    const int _port;
    const std::int64_t _session;
    std::atomic<Seq> _seq{0};
    std::atomic<double> _timeout{0};

    std::mutex _slots_mutex;
    std::array<std::optional<Handler>, kSlotCount> _slots{};

    std::mutex _write_mutex;
    std::atomic<int> _fd{-1};
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _started{false};
    std::thread _reader;

    std::mutex _connect_mutex;
    std::condition_variable _connect_cv;
    std::map<std::int64_t, int> _connect_codes;
    std::int64_t _next_connect_id = 1;
    bool _gone = false;
};

// A client for the loopback terminal of this folder (UTF-8 path), or null when none is announced.
std::unique_ptr<BrovikAsyncClient> make_remote_client(const std::string& user_data_dir, std::int64_t session);

}  // namespace zoclient::remote
