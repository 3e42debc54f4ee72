// `place_order TERMINAL_DIR ACCOUNT CODE PRICE VOLUME`: buys through a broker desk and prints the
// desk's answer and the account's pending orders, one line each.
#include <cstdlib>
#include <iostream>

#include "trade/broker_desk/broker_desk.hpp"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: place_order TERMINAL_DIR ACCOUNT CODE PRICE VOLUME\n";
        return 2;
    }
    norvane::trade::BrokerDesk desk(argv[1], argv[2]);
    if (!desk.is_connected) {
        std::cerr << "not connected: " << desk.error_message() << "\n";
        return 3;
    }
    auto [ok, message] = desk.buy(argv[3], std::atof(argv[4]), std::atoll(argv[5]));
    std::cout << (ok ? "ordered: " : "refused: ") << message << "\n";
    for (const auto& order : desk.query_pending_orders()) std::cout << "pending: " << order.dump() << "\n";
    desk.stop();
    return ok ? 0 : 1;
}
