#pragma once
// The control channel of a loopback terminal: prices, fills and terminal switches, one command
// at a time, each answered before the next is sent.

#include <mutex>
#include <string>

#include "common/value.hpp"

namespace norvane::simterm {

class SimTermControl {
  public:
    // Connects to 127.0.0.1:`port`; throws std::runtime_error when it cannot.
    explicit SimTermControl(int port);
    ~SimTermControl();
    SimTermControl(const SimTermControl&) = delete;
    SimTermControl& operator=(const SimTermControl&) = delete;

    // The command's value; std::runtime_error with the terminal's text when it failed.
    Value call(const std::string& cmd, const Value& args = Value::object());

    void add_account(const std::string& id, int type, double cash);
    void set_position(const std::string& id, const std::string& code, std::int64_t volume, double cost_price);
    void set_last_price(const std::string& code, double price);
    void set_fill_mode(const std::string& mode, double ratio = 0.5);  // "full", "partial", "none"
    bool fill(std::int64_t order_id, std::int64_t volume);
    Value orders(const std::string& id);

  private:
    std::mutex _mutex;
    int _fd = -1;
    std::int64_t _next_id = 1;
};

}  // namespace norvane::simterm
