/*
 * Drives a running terminal over one loopback socket, opened by the constructor and closed by the
 * destructor. Each named command packs its arguments into a Value and goes through call(), which
 * sends a numbered frame and blocks until the answer with that number is read. Failures of the
 * connection and of the command both surface as std::runtime_error.
 */
#include "platform/simterm/simterm_control.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "platform/zoclient/wire.hpp"

namespace norvane::simterm {

namespace wire = zoclient::wire;

SimTermControl::SimTermControl(int port) {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The order matters: connect needs a valid descriptor, and the hello giving the control role
    // must be the first frame sent.
    if (_fd < 0 || ::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        !wire::write_frame(_fd, Value{{"op", "hello"}, {"role", "control"}})) {
        // Closed by hand, since the destructor does not run for an object whose constructor
        // throws.
        if (_fd >= 0) ::close(_fd);
        throw std::runtime_error("cannot reach the loopback terminal on port " + std::to_string(port));
    }
}

SimTermControl::~SimTermControl() {
    if (_fd >= 0) ::close(_fd);
}

Value SimTermControl::call(const std::string& cmd, const Value& args) {
    // Held from the write until the answer is read, so threads sharing this object take turns and
    // none reads a frame meant for another.
    std::lock_guard lock(_mutex);
    std::int64_t id = _next_id++;
    if (!wire::write_frame(_fd, Value{{"op", "ctl"}, {"id", id}, {"cmd", cmd}, {"args", args}}))
        throw std::runtime_error("the loopback terminal is gone");
    for (;;) {
        auto answer = wire::read_frame(_fd);
        if (!answer) throw std::runtime_error("the loopback terminal is gone");
        // Frames of another kind or with another id are dropped, and reading goes on.
        if (answer->value("op", "") != "ctl_result" || answer->value("id", std::int64_t{0}) != id) continue;
        // An answer without "ok" counts as failed.
        if (!answer->value("ok", false))
            throw std::runtime_error(answer->value("error", std::string("command failed")));
        return answer->value("value", Value());
    }
}

void SimTermControl::add_account(const std::string& id, int type, double cash) {
    call("add_account", Value{{"account_id", id}, {"account_type", type}, {"cash", cash}});
}
void SimTermControl::set_position(const std::string& id, const std::string& code, std::int64_t volume,
                                  double cost_price) {
    call("set_position",
         Value{{"account_id", id}, {"stock_code", code}, {"volume", volume}, {"cost_price", cost_price}});
}
void SimTermControl::set_last_price(const std::string& code, double price) {
    call("set_last_price", Value{{"stock_code", code}, {"price", price}});
}
void SimTermControl::set_fill_mode(const std::string& mode, double ratio) {
    call("set_fill_mode", Value{{"mode", mode}, {"ratio", ratio}});
}
bool SimTermControl::fill(std::int64_t order_id, std::int64_t volume) {
    return call("fill", Value{{"order_id", order_id}, {"volume", volume}}).get<bool>();
}
Value SimTermControl::orders(const std::string& id) { return call("orders", Value{{"account_id", id}}); }

}  // namespace norvane::simterm
