// A broker desk as an installed program runs it: `probe TERMINAL_DIR ACCOUNT CODE...` connects to the
// terminal and prints the stock name of each code on a line of its own (an empty line when none is found).
// Installed-tree tests copy it into <prefix>/bin, so the kit modules come from the installed tree.
#include <iostream>

#include "trade/broker_desk/broker_desk.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: probe TERMINAL_DIR ACCOUNT CODE...\n";
        return 2;
    }
    norvane::trade::BrokerDesk desk(argv[1], argv[2]);
    if (!desk.is_connected) {
        std::cerr << "not connected: " << desk.error_message() << "\n";
        return 3;
    }
    for (int i = 3; i < argc; ++i) std::cout << desk._get_stock_name(argv[i]) << std::endl;
    desk.stop();
    return 0;
}
