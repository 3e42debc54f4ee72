/*
 * Runs the relay client as a command-line program. The arguments are parsed into optional
 * settings, the link is built from them, and its run() coroutine is then driven on an event loop
 * in the calling thread. SIGINT does not stop the loop directly: it cancels the coroutine, and the
 * coroutine's completion stops the loop, which gives the client the chance to close its connection
 * first.
 */
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "network/relay_link.hpp"

namespace norvane::network {

namespace {

// The description and the option texts are the relay client's own (Chinese); the rest of the help is
// in the language of the other commands.
const char* kHelp =
    "usage: relay_link [--config FILE] [--ws-url URL] [--storage-dir DIR]\n"
    "                  [--auth-url URL] [--username NAME] [--password TEXT]\n"
    "\n"
    "中继链路，用于连接WebSocket服务并接收选股和监控结果\n"
    "The relay client on its own: connects to the relay's WebSocket service, stores the selection\n"
    "results and chat-robot messages it receives in DIR/data.db, and reconnects without end.\n"
    "\n"
    "  --config FILE      配置文件路径: the configuration file (default: config.yaml)\n"
    "  --ws-url URL       WebSocket服务地址: the WebSocket address, over the configuration's\n"
    "  --storage-dir DIR  数据存储目录: the storage folder, over the configuration's\n"
    "  --auth-url URL     认证服务地址: kept in the client's settings only\n"
    "  --username NAME    认证用户名: kept in the client's settings only\n"
    "  --password TEXT    认证密码: kept in the client's settings only, never logged\n"
    "  -h, --help         print this help and exit\n"
    "\n"
    "This program does not authenticate: it connects without a token, whatever --auth-url,\n"
    "--username and --password say.\n"
    "\n"
    "Runs until SIGINT (Ctrl+C), then closes the connection. Exit status: 0 after Ctrl+C, 1 when\n"
    "the client cannot be built (a configuration section of the wrong kind), 2 for a command line\n"
    "it does not take.\n";

// Returns the exit status for a bad command line, so the parser can report and leave in one
// statement.
int refuse(const std::string& why) {
    std::cerr << "relay_link: " << why << " (relay_link --help lists the options)\n";
    return 2;
}

}  // namespace

int relay_main(int argc, char** argv) {
    std::string config_path = "config.yaml";
    std::optional<std::string> ws_url, auth_url, username, password, storage_dir;
    // An option that is not given stays empty as an optional, while "--ws-url=" stores an empty
    // string, so the link can tell the two apart. --config is handled separately because it has a
    // default.
    const std::pair<std::string_view, std::optional<std::string>*> options[] = {
        {"--ws-url", &ws_url},     {"--auth-url", &auth_url},       {"--username", &username},
        {"--password", &password}, {"--storage-dir", &storage_dir},
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Arguments are handled from left to right: help wins over mistakes after it, but not over
        // one before it.
        if (arg == "-h" || arg == "--help") {
            std::cout << kHelp;
            return 0;
        }
        if (!arg.starts_with("-")) return refuse("unexpected argument " + std::string(arg));
        if (!arg.starts_with("--")) return refuse("unknown option " + std::string(arg));
        const auto eq = arg.find('=');
        const std::string_view name = arg.substr(0, eq);
        std::optional<std::string>* target = nullptr;
        for (const auto& [option, value] : options)
            if (name == option) target = value;
        if (!target && name != "--config") return refuse("unknown option " + std::string(name));
        std::string value;
        if (eq != std::string_view::npos) {
            value = arg.substr(eq + 1);
        } else {
            if (i + 1 >= argc) return refuse("missing value after " + std::string(name));
            // The next argument is taken as it is, even if it starts with a dash, and the
            // increment keeps the loop from reading it again. A repeated option overwrites the
            // earlier value.
            value = argv[++i];
        }
        if (target)
            *target = std::move(value);
        else
            config_path = std::move(value);
    }

    // Declared first so it is destroyed last: the loop's pending operations may still refer to it.
    asio::cancellation_signal cancel_run;
    asio::io_context loop;
    std::unique_ptr<RelayLink> link;
    // Built before any work is given to the loop, so a failure here can return without anything to
    // cancel.
    try {
        link = std::make_unique<RelayLink>(config_path, ws_url, auth_url, username, password, storage_dir);
    } catch (const std::exception& e) {
        std::cerr << "错误: " << e.what() << std::endl;
        return 1;
    }

    // Ctrl+C reaches the run loop as a cancellation that the client counts as the user's interrupt.
    asio::signal_set interrupts(loop, SIGINT);
    interrupts.async_wait([&](const boost::system::error_code& ec, int) {
        // An error code arrives when the completion handler below cancels the wait; no interrupt
        // happened then.
        if (ec) return;
        // Has to come before emit, which can run cancellation handlers at once, so the client
        // already knows the reason when it sees the cancellation.
        link->note_user_interrupt();
        cancel_run.emit(asio::cancellation_type::terminal);
    });
    asio::co_spawn(loop, link->run(),
                   asio::bind_cancellation_slot(cancel_run.slot(), [&](std::exception_ptr) {
                       // Ends the signal wait, which would otherwise stay pending after run() has
                       // finished.
                       interrupts.cancel();
                       // Whatever is still pending (a receive loop) ends with the loop.
                       loop.stop();
                   }));
    // Blocks until the completion handler stops the loop. The handlers run inside this call, so
    // the locals they capture by reference are still alive.
    loop.run();
    return 0;
}

}  // namespace norvane::network
