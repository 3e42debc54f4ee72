// A client joined to a SimDataService in this process, without a socket.
#include <atomic>
#include <mutex>

#include "platform/datacenter/client_base.hpp"
#include "platform/datacenter_sim/sim_service.hpp"

namespace datacenter {

namespace {

// What the service's session holds of the client: it may outlive the client.
struct Mailbox {
    // Held while a callback runs as well as while it is replaced, so detach returns only when no
    // delivery is in progress.
    std::mutex mutex;
    std::function<void(Value)> deliver;
    std::function<void()> lost;
};

// Calls run on the caller's thread straight into the service, and pushes come back through the
// sink given to open_session. The service is held weakly: a client does not keep it alive, and a
// call made after it has gone throws ConnectionLost.
class InProcessClient final : public detail::ClientBase {
  public:
    explicit InProcessClient(std::shared_ptr<SimDataService> svc)
        : _service(std::move(svc)), _mailbox(std::make_shared<Mailbox>()) {
        // Both lambdas capture a raw `this`, which is why detach must clear them before the client
        // goes.
        _mailbox->deliver = [this](Value frame) { deliver(std::move(frame)); };
        _mailbox->lost = [this] {
            _connected = false;
            status_changed(false);
        };
    }

    ~InProcessClient() override {
        // Detaching comes first so that closing the session cannot call back into an object being
        // destroyed.
        detach();
        close();
        stop_callbacks();
    }

    ConnectResult connect() override {
        if (is_connected()) return {0, ""};
        auto svc = _service.lock();
        if (!svc) return {-1, "data service is gone"};
        // The session's callbacks hold the mailbox weakly, so once the client has gone they do
        // nothing.
        std::weak_ptr<Mailbox> box = _mailbox;
        auto sink = [box](Value frame) {
            if (auto b = box.lock()) {
                std::lock_guard lock(b->mutex);
                if (b->deliver) b->deliver(std::move(frame));
            }
        };
        auto on_close = [box] {
            if (auto b = box.lock()) {
                std::lock_guard lock(b->mutex);
                if (b->lost) b->lost();
            }
        };
        ConnectResult refusal;
        auto session = svc->open_session(config_addr(), sink, on_close, refusal);
        if (!session) return refusal;
        {
            std::lock_guard lock(_mutex);
            _session = session;
        }
        _connected = true;
        status_changed(true);
        return {0, ""};
    }

    bool is_connected() override { return _connected; }

    void shutdown() override { close(); }

  protected:
    Value invoke(const std::string& interface, const std::string& name, Value args) override {
        std::shared_ptr<SimSession> session;
        {
            // Copied under the lock and used outside it, so a slow call does not block connect or
            // close on another thread, and the session object stays alive meanwhile.
            std::lock_guard lock(_mutex);
            session = _session;
        }
        auto svc = _service.lock();
        if (!session || !svc || !session->open()) throw ConnectionLost("not connected to the data service");
        return svc->call(session, interface, name, args);
    }

  private:
    void close() {
        std::shared_ptr<SimSession> session;
        {
            std::lock_guard lock(_mutex);
            // Swapping the session out under the lock lets it be recorded and closed once, even
            // when shutdown is followed by the destructor.
            session.swap(_session);
        }
        _connected = false;
        if (auto svc = _service.lock(); svc && session) {
            svc->record("RPCClient", "shutdown", Value::object());
            svc->close_session(session);
        }
    }
    void detach() {
        std::lock_guard lock(_mailbox->mutex);
        _mailbox->deliver = nullptr;
        _mailbox->lost = nullptr;
    }

    std::weak_ptr<SimDataService> _service;
    std::shared_ptr<Mailbox> _mailbox;
    std::mutex _mutex;
    std::shared_ptr<SimSession> _session;
    std::atomic<bool> _connected{false};
};

}  // namespace

std::shared_ptr<RPCClient> SimDataService::make_client() {
    return std::make_shared<InProcessClient>(shared_from_this());
}

}  // namespace datacenter
