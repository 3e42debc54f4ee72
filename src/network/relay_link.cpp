/*
 * Keeps a WebSocket session alive and feeds what it receives to the signal mill. run() loops over
 * connect(), a separately spawned receive task and a heartbeat, joined through a shared TaskJoin,
 * and waits before each new attempt. The operations share one Impl: `connected` tells whether the
 * stored connection is usable, while the connection and the token sit behind a mutex. RelayLink
 * forwards to static coroutines that hold Impl by shared_ptr. A token takes part only if
 * authenticate() ran before connect(), because run() goes straight to connecting.
 */
#include "network/relay_link.hpp"

#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/file_text.hpp"
#include "common/log.hpp"
#include "common/type_names.hpp"
#include "common/utf8.hpp"
#include "common/yaml.hpp"
#include "network/client_frame.hpp"
#include "network/relay_config.hpp"
#include "network/relay_transport.hpp"

namespace norvane::network {

namespace fs = std::filesystem;
using asio::use_awaitable;
using boost::system::system_error;
using transport::ConnectError;
using transport::is_cancellation;
using transport::WsConnection;

namespace {

// "<type>: <what>" of an exception.
std::string current_trace(const std::exception& e) { return exception_type_name(e) + ": " + e.what(); }

// Formats seconds for log lines: 3.0 gives "3" and 4.5 gives "4.5". The 1e15 bound keeps the cast
// to long long in range; larger values, infinities and NaN go through fmt instead.
std::string whole_or_repr(double seconds) {
    if (std::floor(seconds) == seconds && std::fabs(seconds) < 1e15)
        return std::to_string(static_cast<long long>(seconds));
    return fmt::format("{}", seconds);
}

// A string is used as it stands, without quotes; any other kind goes through to_text. The second
// case can occur because authenticate() stores the answer's token before it checks the kind.
std::string token_text(const Value& token) {
    return token.is_string() ? token.get<std::string>() : to_text(token);
}

// Beast also reports "operation aborted" for work on a stream that failed; only a cancellation of the
// running coroutine itself counts as cancellation.
// Read with `co_await asio::this_coro::cancellation_state`, which never throws (unlike awaiting an awaitable
// of a cancelled coroutine).
bool is_cancelled(const asio::cancellation_state& cs) {
    return cs.cancelled() != asio::cancellation_type::none;
}

// Join of a running receive task: done when it ended, whatever way. Its end also ends the heartbeat's
// current wait, so that a dropped connection is acted on at once.
struct TaskJoin {
    // The expiry at the end of the clock's range means that this timer does not run out: a wait on
    // it ends by cancel(), either from the task's completion handler or from a cancellation of the
    // waiter.
    explicit TaskJoin(const asio::any_io_executor& ex)
        : timer(ex, std::chrono::steady_clock::time_point::max()), heartbeat_wait(ex) {}
    asio::steady_timer timer;
    asio::steady_timer heartbeat_wait;
    // Set before the timers are cancelled, so a woken waiter can tell the task's end from its own
    // cancellation; both arrive as the same "operation aborted" code.
    bool done = false;
};

}  // namespace

// The shared state behind RelayLink. The coroutines that use it across a suspension take a Self by
// value, so their frames keep it alive even when the RelayLink is destroyed meanwhile.
struct RelayLink::Impl : std::enable_shared_from_this<RelayLink::Impl> {
    using Self = std::shared_ptr<Impl>;

    std::shared_ptr<spdlog::logger> log = log::app();
    RelayOptions options;
    Value config;
    std::optional<std::string> ws_url;
    std::string auth_url;
    Value username;
    Value password;
    std::string storage_dir;
    // Null when building failed; handle_message() then logs an error for each frame while the
    // session itself goes on.
    std::shared_ptr<signal_mill::SignalMill> mill;

    // Says whether the stored connection is usable. The reference below stays set after a drop, so
    // senders test both.
    std::atomic<bool> connected{false};
    // Set by note_user_interrupt() and consumed by run(), which looks at it only when a
    // cancellation arrives; setting it alone stops nothing.
    std::atomic<bool> user_interrupt{false};
    mutable std::mutex mu;                    // guards websocket and token
    std::shared_ptr<WsConnection> websocket;  // never cleared once set
    Value token;                              // null when absent

    // Returns a copy of the pointer, so the caller's connection stays alive across a co_await even
    // when a reconnect replaces the stored one. The lock is released before the caller suspends.
    std::shared_ptr<WsConnection> current() const {
        std::lock_guard lock(mu);
        return websocket;
    }
    Value current_token() const {
        std::lock_guard lock(mu);
        return token;
    }
    transport::Settings transport_settings() const { return {options.timings, options.ca_file}; }

    // Does not throw for an unreadable or malformed file: the defaults take its place. An empty
    // document loads as null and becomes an empty object. A document of another kind is returned
    // as it is, for resolve_settings() to judge.
    Value load_config(const std::string& config_path) {
        try {
            Value doc = yaml::load(read_utf8_file(config_path));
            if (doc.is_null()) doc = Value::object();
            log->info("成功加载配置文件: " + config_path);
            return doc;
        } catch (const std::exception& e) {
            log->error(std::string("加载配置文件失败: ") + e.what());
            return default_relay_config();
        }
    }

    // A failure here is only logged and construction continues; build_mill() is still tried
    // afterwards and reports its own failure.
    void prepare_storage() {
        try {
            fs::create_directories(storage_dir);
            log->info("存储目录已创建: " + storage_dir);
            log->info(std::string("存储目录是否存在: ") + (fs::exists(storage_dir) ? "True" : "False"));
            log->info(std::string("存储目录是否可写: ") +
                      (::access(storage_dir.c_str(), W_OK) == 0 ? "True" : "False"));
        } catch (const std::exception& e) {
            log->error(std::string("创建存储目录失败: ") + e.what());
        }
    }

    void build_mill() {
        try {
            mill = options.signal_mill_factory ? options.signal_mill_factory(storage_dir)
                                               : std::make_shared<signal_mill::SignalMill>(storage_dir);
            // A factory that returns null takes the same path as one that throws, so both end with
            // one error line and an empty `mill`.
            if (!mill) throw std::runtime_error("信号磨坊构建结果为空");
            log->info("信号磨坊初始化成功，数据库路径: " + (fs::path(storage_dir) / "data.db").string());
        } catch (const std::exception& e) {
            mill.reset();
            log->error(std::string("初始化信号磨坊失败: ") + e.what());
        }
    }

    // Converts a nominal wait into the real one: 30 s with a wait_scale of 0.01 becomes 300 ms.
    // Log lines show the nominal value, not the scaled one.
    std::chrono::steady_clock::duration scaled(double nominal_seconds) const {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(nominal_seconds * options.timings.wait_scale));
    }

    // The frame holds only a plain `this`, so the awaiting coroutine must own a Self for the whole
    // wait. A cancellation leaves as a system_error from the timer.
    asio::awaitable<void> sleep_for(double nominal_seconds) const {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(scaled(nominal_seconds));
        co_await timer.async_wait(use_awaitable);
    }

    static asio::awaitable<bool> authenticate(Self self) {
        auto& log = self->log;
        // With the address or either credential missing, no request is sent, the stored token
        // stays as it was, and the result is true so that a caller can go on to connect.
        if (self->auth_url.empty() || !is_truthy(self->username) || !is_truthy(self->password)) {
            log->warn("未配置认证信息，将尝试无认证连接");
            co_return true;
        }
        // C++ forbids co_await inside a catch handler, yet telling a real cancellation from a
        // failed stream needs one. The handler therefore only records the code, and the decision
        // is made after the try block. The other coroutines here use the same pattern.
        std::optional<boost::system::error_code> aborted;
        try {
            Value body = Value::object();
            body["username"] = self->username;
            body["password"] = self->password;
            auto answer =
                co_await transport::post_json(self->auth_url, frame_json(body), self->transport_settings());
            // Exactly 200 counts as success; any other status, 201 included, takes the error
            // branch below.
            if (answer.status == 200) {
                Value doc = parse_json(answer.body);
                if (!doc.is_object()) throw std::runtime_error("认证响应不是JSON对象");
                const Value* member = find_key(doc, "token");
                Value token = member ? *member : Value();
                {
                    // The block ends the lock before anything else happens. The member is stored
                    // before its kind is checked, so a missing token replaces an earlier one with
                    // null, and the result is false.
                    std::lock_guard lock(self->mu);
                    self->token = token;
                }
                if (!token.is_string())
                    throw std::runtime_error(member ? "认证响应中的token不是文本" : "认证响应中没有token");
                log->info("认证成功，获取到token: ...");
                co_return true;
            }
            log->error("认证失败: " + std::to_string(answer.status));
            bool logged = false;
            // A cut body is not tried as JSON; its raw text is logged instead. The same fallback
            // serves a complete body that does not parse.
            if (!answer.truncated) {
                try {
                    Value detail = parse_json(answer.body);
                    log->error("错误详情: " + to_text(detail));
                    logged = true;
                } catch (const std::exception&) {
                }
            }
            // A cut or non-UTF-8 body is still the answer's text: undecodable bytes are replaced.
            if (!logged) log->error("错误文本: " + utf8::encode(utf8::decode(answer.body)));
            co_return false;
        } catch (const system_error& e) {
            if (is_cancellation(e.code()))
                aborted = e.code();
            else
                log->error("认证出错: " + e.code().message());
        } catch (const std::exception& e) {
            log->error(std::string("认证出错: ") + e.what());
        }
        if (aborted) {
            // Only a cancellation of this coroutine is passed on to the caller; an abort from the
            // stream itself is logged and ends in false like other errors.
            if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw system_error(*aborted);
            log->error("认证出错: " + aborted->message());
        }
        co_return false;
    }

    static asio::awaitable<bool> connect(Self self) {
        auto& log = self->log;
        // The address without the token. Log lines use this text, so the token added to `address`
        // below does not appear in them.
        const std::string shown = self->ws_url ? *self->ws_url : to_text(Value());
        std::optional<boost::system::error_code> aborted;
        try {
            if (!self->ws_url) {
                log->info("尝试连接到WebSocket服务: " + shown);
                // Thrown so that a missing address takes the same path as a failed attempt:
                // `connected` is cleared, the error is logged and the result is false, which makes
                // run() back off.
                throw ConnectError(ConnectError::Kind::other, "未配置WebSocket服务地址");
            }
            std::string address = *self->ws_url;
            Value token = self->current_token();
            // With the token "a&b", an address ending in "/client" becomes "/client?token=a%26b",
            // and one ending in "/client?x=1" becomes "/client?x=1&token=a%26b".
            if (is_truthy(token)) {
                // Encoded so that no character of the token can change the address around it.
                address += address.find('?') != std::string::npos ? "&token=" : "?token=";
                address += boost::urls::encode(token_text(token), boost::urls::unreserved_chars);
            }
            log->info("尝试连接到WebSocket服务: " + shown);
            auto conn = co_await transport::open_websocket(std::move(address), self->transport_settings());
            {
                std::lock_guard lock(self->mu);
                // Stored before `connected` turns true, so a reader on another thread that sees
                // true also finds a connection.
                self->websocket = conn;
            }
            self->connected = true;
            log->info("成功连接到WebSocket服务: " + shown);
            co_return true;
        } catch (const ConnectError& e) {
            self->connected = false;
            switch (e.kind()) {
                case ConnectError::Kind::closed:
                    log->error(std::string("连接被关闭: ") + e.what());
                    break;
                case ConnectError::Kind::invalid_uri:
                    log->error(std::string("无效的WebSocket URI: ") + e.what());
                    break;
                case ConnectError::Kind::other:
                    log->error(std::string("连接尝试失败: ") + e.what());
                    break;
            }
        } catch (const system_error& e) {
            // Opening fails with ConnectError; a system_error is its cancellation.
            aborted = e.code();
        } catch (const std::exception& e) {
            self->connected = false;
            log->error(std::string("连接尝试失败: ") + e.what());
        }
        if (aborted) {
            if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw system_error(*aborted);
            self->connected = false;
            log->error("连接尝试失败: " + aborted->message());
        }
        co_return false;
    }

    static asio::awaitable<void> disconnect(Self self) {
        auto conn = self->current();
        // A client that never connected leaves without a log line. After a drop the reference is
        // still set, so close() is also called on a connection that has already ended.
        if (!conn) co_return;
        std::optional<boost::system::error_code> aborted;
        try {
            co_await conn->close();
            self->connected = false;
            self->log->info("已断开与WebSocket服务的连接");
        } catch (const system_error& e) {
            if (is_cancellation(e.code()))
                aborted = e.code();
            else
                self->log->error("断开连接失败: " + e.code().message());
        } catch (const std::exception& e) {
            self->log->error(std::string("断开连接失败: ") + e.what());
        }
        if (aborted) {
            if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw system_error(*aborted);
            self->log->error("断开连接失败: " + aborted->message());
        }
    }

    // Returns false when not connected or when the send fails, and throws only when the coroutine
    // is cancelled. A failed send leaves `connected` alone; the receive loop is what notices that
    // the connection has ended.
    static asio::awaitable<bool> send_message(Self self, std::string message_type, Value data) {
        auto conn = self->current();
        if (!self->connected || !conn) {
            self->log->error("WebSocket未连接，无法发送消息");
            co_return false;
        }
        std::optional<boost::system::error_code> aborted;
        try {
            // Built inside the try block, so a clock or an encoding that throws is logged as a
            // failed send instead of reaching the heartbeat loop.
            std::string text = client_frame(message_type, data, self->options.clock());
            co_await conn->write_text(std::move(text));
            co_return true;
        } catch (const system_error& e) {
            if (is_cancellation(e.code()))
                aborted = e.code();
            else
                self->log->error("发送消息失败: " + e.code().message());
        } catch (const std::exception& e) {
            self->log->error(std::string("发送消息失败: ") + e.what());
        }
        if (aborted) {
            if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw system_error(*aborted);
            self->log->error("发送消息失败: " + aborted->message());
        }
        co_return false;
    }

    // Reads the clock twice, here for the data and again in send_message() for the frame. An
    // exception from this first reading is outside send_message()'s try block and ends the
    // heartbeat loop; one from the second only costs this ping.
    static asio::awaitable<bool> send_ping(Self self) {
        Value data = Value::object();
        data["timestamp"] = timeutil::iso_local(self->options.clock());
        co_return co_await send_message(self, "ping", std::move(data));
    }

    // Handles frames one at a time and in order: the next read starts only after handle_message()
    // has finished. A system_error from a read ends the loop, while other exceptions are followed
    // by a pause and another read.
    static asio::awaitable<void> receive_messages(Self self) {
        while (self->connected) {
            auto conn = self->current();
            if (!conn) break;
            std::optional<signal_mill::MessageData> message;
            bool gone = false;
            bool failed = false;
            std::optional<boost::system::error_code> aborted;
            try {
                message = co_await conn->read();
            } catch (const system_error& e) {
                // After any read error the stream is unusable: it counts as closed.
                if (is_cancellation(e.code()))
                    aborted = e.code();
                else
                    gone = true;
            } catch (const std::exception& e) {
                self->log->error(std::string("接收消息失败: ") + e.what());
                failed = true;
            }
            if (aborted) {
                if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw system_error(*aborted);
                // The read was aborted although nobody cancelled this coroutine, so the stream
                // itself has failed and is treated as closed.
                gone = true;
            }
            if (gone) {
                // Cleared before the task ends, so the heartbeat loop and senders see the loss at
                // once. run() starts the next attempt after this task has completed.
                self->connected = false;
                self->log->info("WebSocket连接已关闭");
                co_return;
            }
            if (failed) {
                co_await self->sleep_for(self->options.timings.receive_error_wait.count());
                continue;
            }
            co_await handle_message(self, std::move(*message));
        }
    }

    // Catches what processing throws, so one bad frame is logged and dropped without ending the
    // receive loop.
    static asio::awaitable<void> handle_message(Self self, signal_mill::MessageData message) {
        try {
            auto mill = self->mill;
            if (!mill) throw std::runtime_error("信号磨坊不可用");
            // A plain call, not an awaited one: the event loop does nothing else, heartbeats
            // included, until it returns.
            Value result = mill->process_message(message);
            // The level is tested first to avoid building the text of each result when debug
            // output is off.
            if (self->log->should_log(spdlog::level::debug))
                self->log->debug("消息处理结果: " + to_text(result));
        } catch (const std::exception& e) {
            self->log->error(std::string("处理消息失败: ") + e.what());
            self->log->error("错误堆栈: " + current_trace(e));
        }
        // Nothing here suspends, so this statement is what makes the function a coroutine.
        co_return;
    }

    // The handler has no cancellation slot, so cancelling run() does not reach the receive task;
    // it ends through its connection or when it finds `connected` false. The handler shares
    // ownership of the join, which keeps the timers valid after run() has moved on.
    static std::shared_ptr<TaskJoin> start_receive_task(const Self& self, const asio::any_io_executor& ex) {
        auto join = std::make_shared<TaskJoin>(ex);
        asio::co_spawn(ex, receive_messages(self), [join](const std::exception_ptr&) {
            join->done = true;
            join->timer.cancel();
            join->heartbeat_wait.cancel();
        });
        return join;
    }

    static asio::awaitable<void> await_task(std::shared_ptr<TaskJoin> join) {
        // The flag is tested before waiting because a cancel() that came earlier wakes nobody, and
        // a wait begun after it would not end. After a wake-up, an abort with the flag still unset
        // is the waiter's own cancellation.
        while (!join->done) {
            auto [ec] = co_await join->timer.async_wait(asio::as_tuple(use_awaitable));
            if (!join->done && is_cancellation(ec)) throw system_error(ec);
        }
    }

    // Heartbeats while connected; the wait after each one ends early when the receive task ends.
    static asio::awaitable<void> heartbeat(Self self, std::shared_ptr<TaskJoin> join) {
        std::optional<boost::system::error_code> aborted;
        try {
            while (self->connected && !join->done) {
                // The first ping goes out as soon as the connection is open. The result is
                // ignored: after a failed send the loop still waits its full interval and tries
                // again.
                co_await send_ping(self);
                // The task may have ended during the send, when no wait was pending to be
                // cancelled. Without this test the loop would sit out a whole interval on a dead
                // connection.
                if (join->done) break;
                join->heartbeat_wait.expires_after(
                    self->scaled(self->options.timings.heartbeat_interval.count()));
                auto [ec] = co_await join->heartbeat_wait.async_wait(asio::as_tuple(use_awaitable));
                // Tested before `ec`, because the task's end also shows up as an aborted wait and
                // must not be taken for a cancellation.
                if (join->done) break;
                if (ec) throw system_error(ec);
            }
        } catch (const system_error& e) {
            if (is_cancellation(e.code()))
                aborted = e.code();
            else
                self->log->error("发送心跳失败: " + e.code().message());
        } catch (const std::exception& e) {
            self->log->error(std::string("发送心跳失败: ") + e.what());
        }
        if (aborted) {
            if (is_cancelled(co_await asio::this_coro::cancellation_state)) throw system_error(*aborted);
            self->log->error("发送心跳失败: " + aborted->message());
        }
    }

    static asio::awaitable<void> run(Self self) {
        auto& log = self->log;
        const auto& t = self->options.timings;
        std::exception_ptr cancelled;
        try {
            log->info("跳过认证，直接连接");
            double current_retry_interval = t.retry_interval.count();
            for (;;) {
                if (co_await connect(self)) {
                    log->info("连接成功，开始接收消息");
                    // A successful connect resets the back-off, so a connection that ends later is
                    // followed by the base wait and not by one grown in earlier failures.
                    current_retry_interval = t.retry_interval.count();
                    std::optional<boost::system::error_code> aborted;
                    try {
                        auto ex = co_await asio::this_coro::executor;
                        auto join = start_receive_task(self, ex);
                        co_await heartbeat(self, join);
                        // The heartbeat can stop on an error while the connection still receives.
                        // Waiting here keeps a second connection from being opened beside a
                        // receive loop that is still running.
                        co_await await_task(join);
                    } catch (const system_error& e) {
                        if (is_cancellation(e.code()))
                            aborted = e.code();
                        else
                            log->error("运行过程中出错: " + e.code().message());
                    } catch (const std::exception& e) {
                        log->error(std::string("运行过程中出错: ") + e.what());
                    }
                    if (aborted) {
                        if (is_cancelled(co_await asio::this_coro::cancellation_state))
                            throw system_error(*aborted);
                        log->error("运行过程中出错: " + aborted->message());
                    }
                    log->info("连接已断开，将在 " + whole_or_repr(current_retry_interval) + " 秒后重试");
                    co_await self->sleep_for(current_retry_interval);
                } else {
                    // The interval grows before the wait. Starting from 3 s with factor 1.5 and a
                    // cap of 60 s, failures wait 4.5, 6.75, 10.125 s and so on; the eighth would
                    // be about 76.9 s and is held at 60.
                    current_retry_interval =
                        std::min(current_retry_interval * t.retry_factor, t.max_retry_interval.count());
                    log->warn(fmt::format("连接尝试失败，将在 {:.1f} 秒后重试", current_retry_interval));
                    co_await self->sleep_for(current_retry_interval);
                }
            }
        } catch (const system_error& e) {
            if (is_cancellation(e.code()))
                cancelled = std::current_exception();
            else
                log->error("程序运行出错: " + e.code().message());
        } catch (const std::exception& e) {
            log->error(std::string("程序运行出错: ") + e.what());
        }
        // An abort without a cancellation of this coroutine is an ordinary failure: it is logged
        // and run() returns normally. This must be asked before the state is reset below.
        if (cancelled && !is_cancelled(co_await asio::this_coro::cancellation_state)) {
            cancelled = nullptr;
            log->error("程序运行出错: " +
                       boost::system::error_code(asio::error::operation_aborted).message());
        } else if (cancelled && self->user_interrupt.exchange(false)) {
            // Dropping the exception makes run() return normally. The exchange has already cleared
            // the flag, so a later run() does not mistake a plain cancellation for this interrupt.
            cancelled = nullptr;
            log->info("用户中断，退出程序");
        }
        // A cancelled coroutine throws at its next co_await of an awaitable, so without this reset
        // disconnect() would not get to close the connection.
        co_await asio::this_coro::reset_cancellation_state();
        co_await disconnect(self);
        // Rethrown only after the connection has been dealt with, so the caller still learns of
        // the cancellation.
        if (cancelled) std::rethrow_exception(cancelled);
    }

    static asio::awaitable<bool> request_history_data(Self self, std::string date,
                                                      std::optional<std::string> client_id) {
        // An empty id counts as absent, so both fall back to the id derived from this client.
        std::string cid = client_id && !client_id->empty() ? *client_id : self->default_client_id();
        Value data = Value::object();
        data["date"] = date;
        data["client_id"] = cid;
        self->log->info("请求历史数据: date=" + date + ", client_id=" + cid);
        co_return co_await send_message(self, "request_history_data", std::move(data));
    }

    // The decimal address of Impl: constant while the client lives and distinct among clients
    // alive at the same time, but not an identity to keep across runs.
    std::string default_client_id() const {
        return "client_" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
    }
};

RelayLink::RelayLink(std::string config_path, std::optional<std::string> ws_url,
                     std::optional<std::string> auth_url, std::optional<std::string> username,
                     std::optional<std::string> password, std::optional<std::string> storage_dir,
                     RelayOptions options)
    : _impl(std::make_shared<Impl>()) {
    Impl& s = *_impl;
    // Options come first because the later steps use them: build_mill() calls the factory and the
    // frames need the clock.
    s.options = std::move(options);
    if (!s.options.clock) s.options.clock = [] { return timeutil::SystemClock::now(); };
    s.config = s.load_config(config_path);
    RelaySettings settings = resolve_settings(s.config, ws_url, auth_url, username, password);
    s.ws_url = std::move(settings.ws_url);
    s.auth_url = std::move(settings.auth_url);
    s.username = std::move(settings.username);
    s.password = std::move(settings.password);
    StorageChoice choice = choose_storage_dir(storage_dir, current_storage_env());
    s.storage_dir = choice.folder;
    s.log->info(choice.log_line);
    // Runs before the mill is built, so the folder that the mill receives has already been created
    // if that is possible.
    s.prepare_storage();
    s.build_mill();
}

// Releases one reference and neither cancels nor closes anything; a coroutine still in progress
// keeps Impl alive until it ends.
RelayLink::~RelayLink() = default;

// The settings and the mill are assigned only during construction, so these accessors need no
// lock. The returned references are valid as long as the client's state lives.
const Value& RelayLink::config() const { return _impl->config; }
const std::optional<std::string>& RelayLink::ws_url() const { return _impl->ws_url; }
const std::string& RelayLink::auth_url() const { return _impl->auth_url; }
const Value& RelayLink::username() const { return _impl->username; }
const Value& RelayLink::password() const { return _impl->password; }
const std::string& RelayLink::storage_dir() const { return _impl->storage_dir; }
bool RelayLink::connected() const { return _impl->connected; }
bool RelayLink::has_websocket() const { return _impl->current() != nullptr; }
// Returned by value, since authenticate() may replace the stored token at any time.
Value RelayLink::token() const { return _impl->current_token(); }
std::shared_ptr<signal_mill::SignalMill> RelayLink::signal_mill() const { return _impl->mill; }
std::string RelayLink::default_client_id() const { return _impl->default_client_id(); }

asio::awaitable<bool> RelayLink::authenticate() { return Impl::authenticate(_impl); }
asio::awaitable<bool> RelayLink::connect() { return Impl::connect(_impl); }
asio::awaitable<void> RelayLink::disconnect() { return Impl::disconnect(_impl); }
asio::awaitable<bool> RelayLink::send_message(std::string message_type, Value data) {
    return Impl::send_message(_impl, std::move(message_type), std::move(data));
}
asio::awaitable<bool> RelayLink::send_ping() { return Impl::send_ping(_impl); }
asio::awaitable<void> RelayLink::receive_messages() { return Impl::receive_messages(_impl); }
asio::awaitable<void> RelayLink::handle_message(signal_mill::MessageData message_data) {
    return Impl::handle_message(_impl, std::move(message_data));
}
asio::awaitable<void> RelayLink::run() { return Impl::run(_impl); }
void RelayLink::note_user_interrupt() { _impl->user_interrupt = true; }

asio::awaitable<bool> RelayLink::request_history_data(std::string date,
                                                      std::optional<std::string> client_id) {
    return Impl::request_history_data(_impl, std::move(date), std::move(client_id));
}

// True means only that the request was handed over. Whether it was sent shows in the log alone,
// since the task is detached and its result is discarded.
bool RelayLink::request_history_data_sync(const std::string& date, std::optional<std::string> client_id) {
    auto conn = _impl->current();
    if (!_impl->connected || !conn) {
        _impl->log->error("WebSocket未连接，无法发送历史数据请求");
        return false;
    }
    std::string cid = client_id && !client_id->empty() ? *client_id : _impl->default_client_id();
    try {
        // The connection belongs to the session's loop: the request always runs there, as a task of its
        // own that starts after the caller has returned (also when the caller is on that loop).
        auto ex = conn->executor();
        // The lambda owns copies of its data and a share of Impl, so neither the caller's
        // arguments nor the RelayLink must outlive this call. send_message() looks up the
        // connection again when the task runs, so a reconnect in between is picked up.
        asio::post(ex, [ex, impl = _impl, date, cid] {
            asio::co_spawn(ex, Impl::request_history_data(impl, date, cid), asio::detached);
        });
        return true;
    } catch (const std::exception& e) {
        _impl->log->error(std::string("同步请求历史数据失败: ") + e.what());
        return false;
    }
}

}  // namespace norvane::network
