#include <CLI/CLI.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <iostream>

#include "network/relay_link.hpp"

namespace norvane::network {

int relay_main(int argc, char** argv) {
    CLI::App app{"中继链路，用于连接WebSocket服务并接收选股和监控结果"};
    std::string config_path = "config.yaml";
    std::optional<std::string> ws_url, auth_url, username, password, storage_dir;
    app.add_option("--config", config_path, "配置文件路径")->capture_default_str();
    app.add_option("--ws-url", ws_url, "WebSocket服务地址");
    app.add_option("--auth-url", auth_url, "认证服务地址");
    app.add_option("--username", username, "认证用户名");
    app.add_option("--password", password, "认证密码");
    app.add_option("--storage-dir", storage_dir, "数据存储目录");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    // Declared first so it is destroyed last: the loop's pending operations may still refer to it.
    asio::cancellation_signal cancel_run;
    asio::io_context loop;
    std::unique_ptr<RelayLink> link;
    try {
        link = std::make_unique<RelayLink>(config_path, ws_url, auth_url, username, password, storage_dir);
    } catch (const std::exception& e) {
        std::cerr << "错误: " << e.what() << std::endl;
        return 1;
    }

    // Ctrl+C reaches the run loop as a cancellation that the client counts as the user's interrupt.
    asio::signal_set interrupts(loop, SIGINT);
    interrupts.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        link->note_user_interrupt();
        cancel_run.emit(asio::cancellation_type::terminal);
    });
    asio::co_spawn(loop, link->run(),
                   asio::bind_cancellation_slot(cancel_run.slot(), [&](std::exception_ptr) {
                       interrupts.cancel();
                       // Whatever is still pending (a receive loop) ends with the loop.
                       loop.stop();
                   }));
    loop.run();
    return 0;
}

}  // namespace norvane::network
