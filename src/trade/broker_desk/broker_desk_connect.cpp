// The desk's connect procedure: kit and folder checks, then attempts of five named steps with retries.
// Runs on the caller's thread (the constructor's, or whoever reconnects).
#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <stdexcept>

#include "brovik/zotrader/zotrader_api.hpp"
#include "common/type_names.hpp"
#include "trade/broker_desk/broker_desk.hpp"
#include "trade/broker_desk/desk_values.hpp"
#include "trade/broker_desk/kit_loader.hpp"

namespace norvane::trade {

using desk_values::value_is_zero;

namespace {

// Called for non-zero codes, as 0 means connected. Positive codes fall to the default as well: 3
// gives "未知错误(返回码: 3)".
std::string connect_code_text(int code) {
    switch (code) {
        case -1:
            return "网络连接失败";
        case -2:
            return "认证失败";
        case -3:
            return "版本不匹配";
        case -4:
            return "会话已存在";
        case -5:
            return "参数错误";
        default:
            return fmt::format("未知错误(返回码: {})", code);
    }
}

// An asset figure for the connect line: 0 when absent; anything but a number fails the attempt,
// as formatting it with two decimals would.
double asset_figure(const Value& asset, const char* key) {
    const Value* v = find_key(asset, key);
    if (!v) return 0;
    if (auto d = as_number(*v)) return *d;
    // A figure that is present but null is an error, while an absent one reads as 0. The texts
    // thrown here end up in the desk's error message, because subscribe_and_verify puts e.what()
    // into it.
    if (v->is_null()) throw std::invalid_argument("unsupported format string passed to NoneType.__format__");
    throw std::invalid_argument("Unknown format code 'f' for object of type '" + type_name(*v) + "'");
}

// The trading client of the loaded zotrader module.
TraderFactory kit_trader_factory(KitModule zotrader) {
    // The module handle is captured by value, so the factory does not depend on the locals of
    // connect_prerequisites. The entry is looked up at each call, and a missing entry or api
    // throws, which run_connect_attempt turns into an Error outcome.
    return [zotrader](const std::string& path, std::int64_t session) -> std::unique_ptr<BrovikTrader> {
        auto entry = zotrader->entry<brovik::zotrader::EntryFn>(brovik::zotrader::kEntrySymbol);
        brovik::zotrader::ZotraderApi* api = entry ? entry() : nullptr;
        if (!api) throw std::runtime_error("zotrader 模块没有入口");
        return api->make_trader(path, session);
    };
}

}  // namespace

// One attempt's number and start, for its log lines.
struct BrokerDesk::ConnectAttempt {
    int number;
    int of;
    // Borrowed from the desk's _clock. An attempt lives for one pass of the retry loop, so it must
    // not be kept beyond that.
    DeskClock* clock;
    // A monotonic reading, so that setting the system time does not distort the elapsed seconds or
    // the time-out check.
    double start;
    double elapsed() const { return clock->monotonic_seconds() - start; }
};

void BrokerDesk::retire_previous_attempt() {
    std::shared_ptr<BrovikTrader> old;
    std::shared_ptr<TradeCallback> old_cb;
    bool old_started = false;
    {
        // The handles are copied under the lock and used after it is released, so detach() and
        // stop() run without _state_mutex held. Clearing _trader_started in the same step keeps a
        // second call from stopping the same client again.
        std::lock_guard<std::mutex> g(_state_mutex);
        old = _trader;
        old_cb = _callback;
        old_started = _trader_started;
        _trader_started = false;
    }
    // From here on the connected client is gone: the desk is not connected until an attempt succeeds.
    is_connected.store(false);
    // A replaced client must not change this desk any more: cut its handler loose, then end its workers.
    if (old_cb) old_cb->detach();
    // A client that timed out during construction was not started, so it is let go without stop().
    if (old && old_started) {
        try {
            old->stop();
        } catch (const std::exception& e) {
            // A failing stop() must not block the reconnect, so it is noted at debug level and the
            // procedure goes on.
            app()->debug(std::string("关闭交易客户端失败: ") + e.what());
        }
    }
}

// Makes up to max_retries attempts and returns at the first success. The wait after attempt n is n
// times the interval, so five attempts at interval 2 wait 2, 4, 6 and 8 seconds, with no wait
// after the last. If the prerequisites fail, it returns before anything is retired, so an earlier
// client stays as it was.
void BrokerDesk::_init_trader(double timeout, int max_retries, WaitSeconds retry_interval) {
    auto factory = connect_prerequisites();
    if (!factory) return;
    renew_worker();
    for (int retry_count = 1; retry_count <= max_retries; ++retry_count) {
        const ConnectAttempt attempt{retry_count, max_retries, _clock.get(), _clock->monotonic_seconds()};
        std::exception_ptr error;
        const ConnectOutcome outcome = run_connect_attempt(attempt, *factory, timeout, error);
        if (outcome == ConnectOutcome::Success) return;
        if (retry_count < max_retries) {
            wait_before_retry(retry_interval, retry_count);
            continue;
        }
        report_last_failure(outcome, error, max_retries);
        return;
    }
    // Reached when the loop body does not run, that is with max_retries of 0 or less, since the
    // last attempt returns above. The message printed is then the one left by an earlier run.
    app()->error(fmt::format("[Plexo连接] ❌❌❌ 经过 {} 次尝试后仍无法连接 Plexo，最后错误: {}", max_retries,
                             _error_message));
}

std::optional<TraderFactory> BrokerDesk::connect_prerequisites() {
    // Both modules are required even when a trader factory was injected, and they are checked
    // before the folder.
    auto zotrader = _get_brovik_module("zotrader");
    auto zotype = _get_brovik_module("zotype");
    if (!zotrader || !zotype) {
        set_error("brovik 模块未安装，无法使用实盘交易功能");
        app()->error(_error_message);
        return std::nullopt;
    }
    std::error_code ec;
    // The path is UTF-8 text, hence u8path. With the error code overload a failing lookup gives
    // false instead of throwing, so it is reported as a missing path.
    if (user_data_path.empty() || !std::filesystem::exists(std::filesystem::u8path(user_data_path), ec)) {
        set_error("用户数据路径不存在: " + user_data_path);
        app()->error(_error_message);
        return std::nullopt;
    }
    // An injected factory takes precedence over the one from the kit, which is how the tests put
    // in their scripted client.
    return _trader_factory ? _trader_factory : kit_trader_factory(zotrader);
}

void BrokerDesk::renew_worker() {
    // A desk stopped before keeps its diagnostics: a new connect procedure brings a new worker.
    std::lock_guard<std::mutex> g(_worker_mutex);
    if (_worker->stopped() || _worker_dropping->load()) {
        // Worker and flag are replaced as a pair. The flag is a new object and is not reset in
        // place, so a holder of the old one keeps seeing its old value.
        _worker = std::make_shared<SerialWorker>("broker-desk");
        _worker_dropping = std::make_shared<std::atomic<bool>>(false);
    }
}

// Runs the five steps in order and turns every way of failing into an outcome. The error argument
// is filled for the Error outcome alone; the other failures leave their reason in _error_message.
BrokerDesk::ConnectOutcome BrokerDesk::run_connect_attempt(const ConnectAttempt& attempt,
                                                           const TraderFactory& factory, double timeout,
                                                           std::exception_ptr& error) {
    try {
        app()->info(fmt::format("[Plexo连接] 🔄 第 {}/{} 次尝试连接...", attempt.number, attempt.of));
        std::shared_ptr<BrovikTrader> t = create_trader(attempt, factory);
        // The limit is checked once, after the client has been built. It cannot interrupt a slow
        // construction, and the later steps are not measured against it. With a limit of 30, a
        // construction of 31 seconds fails here.
        if (attempt.elapsed() > timeout) {
            attempt_failed(attempt, "连接超时: 创建交易器实例耗时过长");
            return ConnectOutcome::Timeout;
        }
        const brovik::zotype::StockAccount acc = create_account(attempt);
        register_trade_callback(attempt, *t);
        const int code = start_and_connect(attempt, *t);
        if (code != 0) {
            set_error("Plexlet 连接失败: " + connect_code_text(code));
            app()->warn(fmt::format("[Plexo连接] ❌ 第{}次尝试失败: {} (耗时: {:.2f}s)", attempt.number,
                                    _error_message, attempt.elapsed()));
            return ConnectOutcome::Failed;
        }
        return subscribe_and_verify(attempt, *t, acc);
    } catch (...) {
        // The catch-all also takes thrown values that are no std::exception, so a thrown int fails
        // this attempt and the loop can go on to the next.
        error = std::current_exception();
        const std::string text = _safe_str(std::string_view(describe_exception(error)));
        set_error("初始化 Plexlet 失败: " + text);
        app()->error(fmt::format("[Plexo连接] 💥 第{}次尝试异常: {} (耗时: {:.2f}s)", attempt.number, text,
                                 attempt.elapsed()) +
                     "\n" + trace_text(error));
        return ConnectOutcome::Error;
    }
}

std::shared_ptr<BrovikTrader> BrokerDesk::create_trader(const ConnectAttempt& attempt,
                                                        const TraderFactory& factory) {
    app()->info("[Plexo连接] 步骤1/5: 创建 BrovikTrader 实例...");
    auto session = static_cast<std::int64_t>(std::floor(_clock->wall_seconds()));
    // The old client is detached and stopped before its successor is built, so the two do not run
    // side by side.
    retire_previous_attempt();
    std::shared_ptr<BrovikTrader> t = factory(user_data_path, session);
    if (!t) throw std::runtime_error("交易客户端创建失败");
    t->set_sync_timeout(_sync_timeout);
    {
        std::lock_guard<std::mutex> g(_state_mutex);
        // Stored before the time-out check in run_connect_attempt. A client that came too late
        // therefore stays in _trader until the next attempt replaces it.
        _trader = t;
    }
    app()->info(fmt::format("[Plexo连接] ✅ 步骤1完成 ({:.2f}s)", attempt.elapsed()));
    return t;
}

brovik::zotype::StockAccount BrokerDesk::create_account(const ConnectAttempt& attempt) {
    app()->info("[Plexo连接] 步骤2/5: 创建 StockAccount 对象...");
    brovik::zotype::StockAccount acc(account_id, "STOCK");
    {
        std::lock_guard<std::mutex> g(_state_mutex);
        // The desk keeps one copy for other users, under the lock. The returned copy serves the
        // remaining steps without locking.
        _account = acc;
    }
    app()->info(fmt::format("[Plexo连接] ✅ 步骤2完成 ({:.2f}s)", attempt.elapsed()));
    return acc;
}

void BrokerDesk::register_trade_callback(const ConnectAttempt& attempt, BrovikTrader& t) {
    app()->info("[Plexo连接] 步骤3/5: 注册成交回调...");
    // Each attempt gets a new handler, because retire_previous_attempt has detached the one
    // before.
    auto cb = std::make_shared<TradeCallback>(this);
    {
        std::lock_guard<std::mutex> g(_state_mutex);
        _callback = cb;
    }
    // Must come before start(), so that the handler is in place when the client begins to run.
    t.register_callback(cb);
    app()->info(fmt::format("[Plexo连接] ✅ 步骤3完成 ({:.2f}s)", attempt.elapsed()));
}

int BrokerDesk::start_and_connect(const ConnectAttempt& attempt, BrovikTrader& t) {
    app()->info("[Plexo连接] 步骤4/5: 启动交易引擎并连接...");
    {
        std::lock_guard<std::mutex> g(_state_mutex);
        // Set before start() is called: if start() or connect() throws, the next retire still
        // stops the client.
        _trader_started = true;
    }
    t.start();
    int code = t.connect();
    app()->info(
        fmt::format("[Plexo连接] ✅ 步骤4完成 - connect返回码: {} ({:.2f}s)", code, attempt.elapsed()));
    return code;
}

BrokerDesk::ConnectOutcome BrokerDesk::subscribe_and_verify(const ConnectAttempt& attempt, BrovikTrader& t,
                                                            const brovik::zotype::StockAccount& acc) {
    app()->info("[Plexo连接] 步骤5/5: 订阅账户并验证...");
    Value result = t.subscribe(acc);
    app()->info(fmt::format("[Plexo连接] 订阅账户 {} 返回: {}", account_id, to_text(result)));
    // Subscribing succeeds with zero only. Any other answer fails the attempt, and the message
    // points to the account id.
    if (!value_is_zero(result)) {
        attempt_failed(attempt, fmt::format("订阅账户失败 (返回码: {})，请检查账户ID '{}' 是否正确",
                                            to_text(result), account_id));
        return ConnectOutcome::Failed;
    }
    // Exceptions from the asset query are caught here and count as Failed. One thrown by
    // subscribe() above is outside this block and becomes an Error in run_connect_attempt, with a
    // trace in the log.
    try {
        Value asset = t.query_stock_asset(acc);
        if (is_truthy(asset)) {
            // Both figures are read before is_connected is set, so a figure that cannot be
            // formatted leaves the desk unconnected.
            double cash = asset_figure(asset, "m_dCash");
            double total = asset_figure(asset, "m_dTotalAsset");
            app()->info(
                fmt::format("✅ [Plexo连接成功] 第{}次尝试成功! 账户 {} 总资产: {:.2f}, "
                            "可用资金: {:.2f} (耗时: {:.2f}s)",
                            attempt.number, account_id, total, cash, attempt.elapsed()));
            is_connected.store(true);
            set_error("");
            return ConnectOutcome::Success;
        }
        attempt_failed(attempt, fmt::format("无法查询账户 '{}' 的资产信息，账户ID可能无效", account_id));
    } catch (const std::exception& e) {
        attempt_failed(attempt, fmt::format("查询账户资产信息失败: {}，账户ID可能无效", e.what()));
    }
    return ConnectOutcome::Failed;
}

void BrokerDesk::attempt_failed(const ConnectAttempt& attempt, std::string error) {
    set_error(std::move(error));
    app()->warn(fmt::format("[Plexo连接] ❌ 第{}次尝试失败: {}", attempt.number, _error_message));
}

void BrokerDesk::wait_before_retry(WaitSeconds retry_interval, int retry_count) {
    // times() keeps the number form of the interval for printing: 2 on the second attempt prints
    // as 4, and 0.5 prints as 1.0.
    WaitSeconds wait = retry_interval.times(retry_count);
    app()->info("[Plexo连接] ⏳ 等待 " + wait.text() + "s 后重试...");
    _clock->sleep_seconds(wait.value());
}

// Adds what the attempt itself has not logged: a closing line after a time-out, or the last
// exception's trace. A plain failure has already logged its warning.
void BrokerDesk::report_last_failure(ConnectOutcome outcome, const std::exception_ptr& error,
                                     int max_retries) {
    switch (outcome) {
        case ConnectOutcome::Timeout:
            app()->error(fmt::format("[Plexo连接] ❌ 已达到最大重试次数 ({}次)，连接失败", max_retries));
            break;
        case ConnectOutcome::Error:
            is_connected.store(false);
            print_trace(error);
            break;
        default:
            is_connected.store(false);
            break;
    }
}

}  // namespace norvane::trade
