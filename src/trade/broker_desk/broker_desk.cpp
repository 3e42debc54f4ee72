#include "trade/broker_desk/broker_desk.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <future>
#include <stdexcept>

#include "brovik/zoconstant/zoconstant.hpp"
#include "brovik/zodata/zodata_api.hpp"
#include "brovik/zotrader/zotrader_api.hpp"
#include "common/log.hpp"
#include "common/module_loader.hpp"
#include "common/numtext.hpp"
#include "common/utf8.hpp"
#include "trade/broker_desk/kit_loader.hpp"

namespace norvane::trade {

namespace {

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

bool value_is_zero(const Value& v) {
    auto d = as_number(v);
    return d && *d == 0;
}

bool value_gt_zero(const Value& v) {
    auto d = as_number(v);
    if (!d) {
        if (v.is_null())
            throw std::invalid_argument("'>' not supported between instances of 'NoneType' and 'int'");
        throw std::invalid_argument("'>' not supported between instances of '" + type_name(v) +
                                    "' and 'int'");
    }
    return *d > 0;
}

std::string list_text(const std::vector<std::string>& items) {
    Value arr = Value::array();
    for (const auto& s : items) arr.push_back(s);
    return to_text(arr);
}

const Value& require_list(const Value& v) {
    if (!v.is_array()) throw std::invalid_argument("'" + type_name(v) + "' object is not iterable");
    return v;
}

// Every occurrence of `what` removed in one pass from left to right; what the removals join up
// stays (".S.SHH" keeps ".SH").
std::string remove_each(const std::string& s, const std::string& what) {
    std::string out;
    std::size_t from = 0;
    for (auto pos = s.find(what); pos != std::string::npos; pos = s.find(what, from)) {
        out.append(s, from, pos - from);
        from = pos + what.size();
    }
    out.append(s, from);
    return out;
}

// An asset figure for the connect line: 0 when absent; anything but a number fails the attempt,
// as formatting it with two decimals would.
double asset_figure(const Value& asset, const char* key) {
    const Value* v = find_key(asset, key);
    if (!v) return 0;
    if (auto d = as_number(*v)) return *d;
    if (v->is_null()) throw std::invalid_argument("unsupported format string passed to NoneType.__format__");
    throw std::invalid_argument("Unknown format code 'f' for object of type '" + type_name(*v) + "'");
}

// int() of a text: surrounding white space, a sign, decimal digits (single underscores between them).
std::optional<std::int64_t> parse_int_text(const std::string& text) {
    std::string t = utf8::trim(text);
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i >= t.size()) return std::nullopt;
    std::int64_t v = 0;
    bool prev_digit = false;
    for (; i < t.size(); ++i) {
        char c = t[i];
        if (c == '_') {
            if (!prev_digit || i + 1 >= t.size()) return std::nullopt;
            prev_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        if (v > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
        v = v * 10 + (c - '0');
        prev_digit = true;
    }
    if (!prev_digit) return std::nullopt;
    return neg ? -v : v;
}

std::string account_text(const brovik::zotype::StockAccount& a) {
    return fmt::format("StockAccount(account_id='{}', account_type={})", a.account_id, a.account_type);
}

// The first of `keys` that holds a non-empty text; a non-empty non-text value is a failure.
std::optional<std::pair<std::string, std::string>> name_field(const Value& entry,
                                                              std::initializer_list<const char*> keys) {
    if (!entry.is_object())
        throw std::invalid_argument("'" + type_name(entry) + "' object has no attribute 'get'");
    for (const char* key : keys) {
        const Value* v = find_key(entry, key);
        if (!v || !is_truthy(*v)) continue;
        if (!v->is_string())
            throw std::invalid_argument(std::string("name field ") + key + " is no text: " + to_text(*v));
        return std::make_pair(std::string(key), v->get<std::string>());
    }
    return std::nullopt;
}

const Value* entry_for(const Value& result, const std::string& code) {
    return result.is_object() ? find_key(result, code) : nullptr;
}

// The trading client of the loaded zotrader module.
TraderFactory kit_trader_factory(KitModule zotrader) {
    return [zotrader](const std::string& path, std::int64_t session) -> std::unique_ptr<BrovikTrader> {
        auto entry = zotrader->entry<brovik::zotrader::EntryFn>(brovik::zotrader::kEntrySymbol);
        brovik::zotrader::ZotraderApi* api = entry ? entry() : nullptr;
        if (!api) throw std::runtime_error("zotrader 模块没有入口");
        return api->make_trader(path, session);
    };
}

}  // namespace

BrokerDesk::BrokerDesk(std::string user_data_path_, std::string account_id_, DeskOptions options)
    : user_data_path(std::move(user_data_path_)),
      account_id(std::move(account_id_)),
      lock(std::make_shared<std::recursive_mutex>()),
      _clock(options.clock ? std::move(options.clock) : system_desk_clock()),
      _trader_factory(std::move(options.trader_factory)),
      _sync_timeout(options.sync_timeout) {
    _init_trader();
}

BrokerDesk::~BrokerDesk() {
    // A diagnostic lookup in flight waits for its reply: let it finish while the client still runs.
    stop_worker();
    std::shared_ptr<BrovikTrader> t;
    bool started = false;
    {
        std::lock_guard<std::mutex> g(_state_mutex);
        if (_callback) _callback->detach();
        t = _trader;
        started = _trader_started;
        _trader_started = false;
    }
    // The client's workers reach into this desk: they end before it does.
    if (t && started) {
        try {
            t->stop();
        } catch (...) {
        }
    }
}

std::shared_ptr<BrovikTrader> BrokerDesk::trader() const {
    std::lock_guard<std::mutex> g(_state_mutex);
    return _trader;
}

std::optional<brovik::zotype::StockAccount> BrokerDesk::account() const {
    std::lock_guard<std::mutex> g(_state_mutex);
    return _account;
}

std::shared_ptr<TradeCallback> BrokerDesk::callback() const {
    std::lock_guard<std::mutex> g(_state_mutex);
    return _callback;
}

BrokerDesk::Route BrokerDesk::route() const {
    std::lock_guard<std::mutex> g(_state_mutex);
    return {_trader, _account, _callback};
}

void BrokerDesk::set_on_disconnected_callback(std::function<void()> fn) {
    std::lock_guard<std::mutex> g(_state_mutex);
    _on_disconnected_callback = std::move(fn);
}

std::function<void()> BrokerDesk::disconnected_callback() const {
    std::lock_guard<std::mutex> g(_state_mutex);
    return _on_disconnected_callback;
}

void BrokerDesk::set_last_cancel_stock_code(std::string code) {
    std::lock_guard<std::mutex> g(_state_mutex);
    _last_cancel_stock_code = std::move(code);
}

std::shared_ptr<SerialWorker> BrokerDesk::worker() const {
    std::lock_guard<std::mutex> g(_worker_mutex);
    return _worker;
}

void BrokerDesk::stop_worker() {
    // Stopped outside the lock: a task still running may post again, and is refused.
    worker()->stop();
}

bool BrokerDesk::post_background(std::function<void()> task) { return worker()->post(std::move(task)); }

void BrokerDesk::drain_background() {
    auto done = std::make_shared<std::promise<void>>();
    auto ran = done->get_future();
    if (worker()->post([done] { done->set_value(); })) ran.wait();
}

std::vector<TradeListenerPtr> BrokerDesk::trade_listeners_snapshot() const {
    std::lock_guard<std::recursive_mutex> g(*lock);
    return _trade_callback_listeners;
}

void BrokerDesk::retire_previous_attempt() {
    std::shared_ptr<BrovikTrader> old;
    std::shared_ptr<TradeCallback> old_cb;
    bool old_started = false;
    {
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
    if (old && old_started) {
        try {
            old->stop();
        } catch (const std::exception& e) {
            app()->debug(std::string("关闭交易客户端失败: ") + e.what());
        }
    }
}

void BrokerDesk::_init_trader(double timeout, int max_retries, WaitSeconds retry_interval) {
    auto zotrader = _get_brovik_module("zotrader");
    auto zotype = _get_brovik_module("zotype");
    if (!zotrader || !zotype) {
        set_error("brovik 模块未安装，无法使用实盘交易功能");
        app()->error(_error_message);
        return;
    }
    std::error_code ec;
    if (user_data_path.empty() || !std::filesystem::exists(std::filesystem::u8path(user_data_path), ec)) {
        set_error("用户数据路径不存在: " + user_data_path);
        app()->error(_error_message);
        return;
    }
    TraderFactory factory = _trader_factory ? _trader_factory : kit_trader_factory(zotrader);
    {
        // A desk stopped before keeps its diagnostics: a new connect procedure brings a new worker.
        std::lock_guard<std::mutex> g(_worker_mutex);
        if (_worker->stopped()) _worker = std::make_shared<SerialWorker>("broker-desk");
    }

    enum class Outcome { Success, Failed, Timeout, Error };
    for (int retry_count = 1; retry_count <= max_retries; ++retry_count) {
        const double start = _clock->monotonic_seconds();
        auto elapsed = [&] { return _clock->monotonic_seconds() - start; };
        Outcome outcome = Outcome::Failed;
        std::exception_ptr error;
        try {
            app()->info(fmt::format("[Plexo连接] 🔄 第 {}/{} 次尝试连接...", retry_count, max_retries));
            app()->info("[Plexo连接] 步骤1/5: 创建 BrovikTrader 实例...");
            auto session = static_cast<std::int64_t>(std::floor(_clock->wall_seconds()));
            retire_previous_attempt();
            std::shared_ptr<BrovikTrader> t = factory(user_data_path, session);
            if (!t) throw std::runtime_error("交易客户端创建失败");
            t->set_sync_timeout(_sync_timeout);
            {
                std::lock_guard<std::mutex> g(_state_mutex);
                _trader = t;
            }
            app()->info(fmt::format("[Plexo连接] ✅ 步骤1完成 ({:.2f}s)", elapsed()));

            if (elapsed() > timeout) {
                set_error("连接超时: 创建交易器实例耗时过长");
                app()->warn(fmt::format("[Plexo连接] ❌ 第{}次尝试失败: {}", retry_count, _error_message));
                outcome = Outcome::Timeout;
            } else {
                app()->info("[Plexo连接] 步骤2/5: 创建 StockAccount 对象...");
                brovik::zotype::StockAccount acc(account_id, "STOCK");
                {
                    std::lock_guard<std::mutex> g(_state_mutex);
                    _account = acc;
                }
                app()->info(fmt::format("[Plexo连接] ✅ 步骤2完成 ({:.2f}s)", elapsed()));

                app()->info("[Plexo连接] 步骤3/5: 注册成交回调...");
                auto cb = std::make_shared<TradeCallback>(this);
                {
                    std::lock_guard<std::mutex> g(_state_mutex);
                    _callback = cb;
                }
                t->register_callback(cb);
                app()->info(fmt::format("[Plexo连接] ✅ 步骤3完成 ({:.2f}s)", elapsed()));

                app()->info("[Plexo连接] 步骤4/5: 启动交易引擎并连接...");
                {
                    std::lock_guard<std::mutex> g(_state_mutex);
                    _trader_started = true;
                }
                t->start();
                int code = t->connect();
                app()->info(
                    fmt::format("[Plexo连接] ✅ 步骤4完成 - connect返回码: {} ({:.2f}s)", code, elapsed()));
                if (code != 0) {
                    set_error("Plexlet 连接失败: " + connect_code_text(code));
                    app()->warn(fmt::format("[Plexo连接] ❌ 第{}次尝试失败: {} (耗时: {:.2f}s)", retry_count,
                                            _error_message, elapsed()));
                } else {
                    app()->info("[Plexo连接] 步骤5/5: 订阅账户并验证...");
                    Value result = t->subscribe(acc);
                    app()->info(fmt::format("[Plexo连接] 订阅账户 {} 返回: {}", account_id, to_text(result)));
                    if (!value_is_zero(result)) {
                        set_error(fmt::format("订阅账户失败 (返回码: {})，请检查账户ID '{}' 是否正确",
                                              to_text(result), account_id));
                        app()->warn(
                            fmt::format("[Plexo连接] ❌ 第{}次尝试失败: {}", retry_count, _error_message));
                    } else {
                        try {
                            Value asset = t->query_stock_asset(acc);
                            if (is_truthy(asset)) {
                                double cash = asset_figure(asset, "m_dCash");
                                double total = asset_figure(asset, "m_dTotalAsset");
                                app()->info(
                                    fmt::format("✅ [Plexo连接成功] 第{}次尝试成功! 账户 {} 总资产: {:.2f}, "
                                                "可用资金: {:.2f} (耗时: {:.2f}s)",
                                                retry_count, account_id, total, cash, elapsed()));
                                is_connected.store(true);
                                set_error("");
                                outcome = Outcome::Success;
                            } else {
                                set_error(
                                    fmt::format("无法查询账户 '{}' 的资产信息，账户ID可能无效", account_id));
                                app()->warn(fmt::format("[Plexo连接] ❌ 第{}次尝试失败: {}", retry_count,
                                                        _error_message));
                            }
                        } catch (const std::exception& e) {
                            set_error(fmt::format("查询账户资产信息失败: {}，账户ID可能无效", e.what()));
                            app()->warn(
                                fmt::format("[Plexo连接] ❌ 第{}次尝试失败: {}", retry_count, _error_message));
                        }
                    }
                }
            }
        } catch (...) {
            error = std::current_exception();
            std::string text;
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                text = _safe_str(e);
            } catch (...) {
                text = "unknown error";
            }
            set_error("初始化 Plexlet 失败: " + text);
            app()->error(fmt::format("[Plexo连接] 💥 第{}次尝试异常: {} (耗时: {:.2f}s)", retry_count, text,
                                     elapsed()) +
                         "\n" + trace_text(error));
            outcome = Outcome::Error;
        }

        if (outcome == Outcome::Success) return;
        if (retry_count < max_retries) {
            WaitSeconds wait = retry_interval.times(retry_count);
            app()->info("[Plexo连接] ⏳ 等待 " + wait.text() + "s 后重试...");
            _clock->sleep_seconds(wait.value());
            continue;
        }
        switch (outcome) {
            case Outcome::Timeout:
                app()->error(fmt::format("[Plexo连接] ❌ 已达到最大重试次数 ({}次)，连接失败", max_retries));
                break;
            case Outcome::Error:
                is_connected.store(false);
                print_trace(error);
                break;
            default:
                is_connected.store(false);
                break;
        }
        return;
    }
    app()->error(fmt::format("[Plexo连接] ❌❌❌ 经过 {} 次尝试后仍无法连接 Plexo，最后错误: {}", max_retries,
                             _error_message));
}

void BrokerDesk::stop() {
    // The desk's own worker first: a lookup in flight needs the client to answer it.
    stop_worker();
    std::shared_ptr<BrovikTrader> t = trader();
    if (t) {
        try {
            t->stop();
            app()->info("交易客户端已关闭");
        } catch (const std::exception& e) {
            app()->error(std::string("关闭交易客户端失败: ") + e.what());
        }
    }
    is_connected.store(false);
}

void BrokerDesk::add_trade_callback_listener(const TradeListenerPtr& listener_func) {
    if (!listener_func || !listener_func->fn) return;
    {
        std::lock_guard<std::recursive_mutex> g(*lock);
        _trade_callback_listeners.push_back(listener_func);
    }
    app()->debug("已注册成交回调监听器: " + listener_text(*listener_func));
}

void BrokerDesk::remove_trade_callback_listener(const TradeListenerPtr& listener_func) {
    {
        std::lock_guard<std::recursive_mutex> g(*lock);
        auto it =
            std::find(_trade_callback_listeners.begin(), _trade_callback_listeners.end(), listener_func);
        if (it == _trade_callback_listeners.end()) return;
        _trade_callback_listeners.erase(it);
    }
    app()->debug("已移除成交回调监听器");
}

// ---------------------------------------------------------------- orders

namespace {

struct OrderSide {
    const char* trade_type;
    const char* remark;
    const char* log_line;
    const char* confirmation;
    const char* error_line;
    const char* failure;
};

const OrderSide kBuy{"buy",
                     "手动买入: ",
                     "[手动买入] {} - 序列号: {}, 价格: {:.2f}, 数量: {}, 金额: {:.2f}",
                     "买入委托已提交\n股票: {}\n价格: {:.2f}\n数量: {}股\n金额: ¥{:.2f}",
                     "[手动买入异常] {}: {}",
                     "买入失败: "};
const OrderSide kSell{"sell",
                      "手动卖出: ",
                      "[手动卖出] {} - 序列号: {}, 价格: {:.2f}, 数量: {}, 金额: {:.2f}",
                      "卖出委托已提交\n股票: {}\n价格: {:.2f}\n数量: {}股\n金额: ¥{:.2f}",
                      "[手动卖出异常] {}: {}",
                      "卖出失败: "};

// The strategy name every manual order carries.
const std::string kStrategyName = "ManualTrade";

}  // namespace

static OrderResult place_order(const BrokerDesk::Route& route, const OrderSide& side, int order_type,
                               const std::string& ts_code, double price, std::int64_t volume) {
    std::string code = ts_code;
    Value seq;
    double amount = price * static_cast<double>(volume);
    // From before the request leaves until its entry is stored and logged: a reply that overtakes
    // the entry waits for it, so the order reads as though its reply had come afterwards.
    struct Placement {
        TradeCallback* cb;
        explicit Placement(TradeCallback* c) : cb(c) {
            if (cb) cb->begin_placement();
        }
        ~Placement() {
            if (cb) cb->end_placement();
        }
    } placement(route.callback.get());
    auto fail = [&](const std::exception& e) {
        std::string text = _safe_str(e);
        app()->error(fmt::format(fmt::runtime(side.error_line), code, text));
        print_trace(e);
    };
    try {
        code = BrokerDesk::_normalize_stock_code(ts_code);
        std::string bare = code.substr(0, code.find('.'));
        if (!route.trader || !route.account) throw std::runtime_error("交易客户端未连接");
        seq = route.trader->order_stock_async(*route.account, code, order_type, static_cast<double>(volume),
                                              brovik::zoconstant::FIX_PRICE, price, kStrategyName,
                                              side.remark + bare);
    } catch (const std::exception& e) {
        fail(e);
        return {false, side.failure + _safe_str(e)};
    }
    // The order has left: whatever fails from here on, the user must not be told to place it again.
    try {
        if (route.callback) route.callback->add_pending_order(seq, code, side.trade_type, price, volume);
    } catch (const std::exception& e) {
        fail(e);
    }
    try {
        app()->info(fmt::format(fmt::runtime(side.log_line), code, to_text(seq), price, volume, amount));
    } catch (const std::exception& e) {
        fail(e);
    }
    return {true, fmt::format(fmt::runtime(side.confirmation), code, price, volume, amount)};
}

OrderResult BrokerDesk::buy(const std::string& ts_code, double price, std::int64_t volume) {
    if (!_get_brovik_module("zoconstant")) return {false, "brovik 模块未安装"};
    const Route r = route();
    if (!is_connected.load() || !r.trader) return {false, "交易客户端未连接"};
    if (volume <= 0 || volume % 100 != 0) return {false, "买入数量必须是100的整数倍"};
    if (!(price > 0) || !std::isfinite(price)) return {false, "买入价格无效"};
    return place_order(r, kBuy, brovik::zoconstant::STOCK_BUY, ts_code, price, volume);
}

OrderResult BrokerDesk::sell(const std::string& ts_code, double price, std::int64_t volume) {
    if (!_get_brovik_module("zoconstant")) return {false, "brovik 模块未安装"};
    if (!is_connected.load() || !trader()) return {false, "交易客户端未连接"};
    if (!(price > 0) || !std::isfinite(price)) return {false, "卖出价格无效"};
    if (volume < 0) return {false, "卖出数量无效"};
    if (volume == 0) {
        volume = get_available_volume(ts_code);
        if (volume <= 0) return {false, fmt::format("无 {} 持仓可卖", ts_code)};
    }
    if (volume % 100 != 0) return {false, "卖出数量必须是100的整数倍"};
    return place_order(route(), kSell, brovik::zoconstant::STOCK_SELL, ts_code, price, volume);
}

std::int64_t BrokerDesk::get_available_volume(const std::string& ts_code) {
    auto t = trader();
    auto acc = account();
    if (!t || !acc) return 0;
    try {
        Value positions = t->query_stock_positions(*acc);
        for (const auto& rec : require_list(positions)) {
            Value code = field_or(rec, "stock_code", "");
            if (!(code.is_string() && code.get<std::string>() == ts_code)) continue;
            Value v = field_or(rec, "m_nCanUseVolume", 0);
            if (v.is_null()) return 0;
            auto n = as_int(v);
            if (!n) throw std::invalid_argument("invalid literal for int(): " + repr_text(v));
            return *n;
        }
        return 0;
    } catch (const std::exception& e) {
        app()->error("查询持仓失败 " + ts_code + ": " + e.what());
        return 0;
    }
}

// ---------------------------------------------------------------- positions, account, names

Value BrokerDesk::get_positions() {
    auto t = trader();
    auto acc = account();
    if (!t || !acc) return Value::object();
    try {
        Value positions = t->query_stock_positions(*acc);
        Value result = Value::object();
        for (const auto& rec : require_list(positions)) {
            Value code = field_or(rec, "stock_code", "");
            if (!is_truthy(code)) continue;
            std::string name;
            bool found = false;
            for (const char* key : {"instrumentName", "InstrumentName", "stockName", "secName", "name"}) {
                const Value* v = find_key(rec, key);
                if (!v || !is_truthy(*v)) continue;
                std::string trimmed = utf8::trim(to_text(*v));
                if (trimmed.empty()) continue;
                name = trimmed;
                found = true;
                app()->debug(std::string("[持仓] 从ZoPosition获取到名称 (") + key + "): " + name);
                break;
            }
            if (!found) {
                std::vector<std::string> keys;
                if (rec.is_object())
                    for (auto it = rec.begin(); it != rec.end(); ++it)
                        if (it.key().rfind('_', 0) != 0) keys.push_back(it.key());
                std::sort(keys.begin(), keys.end());
                app()->debug("[持仓] ZoPosition 属性列表: " + list_text(keys));
            }
            Value entry = Value::object();
            entry["total_volume"] = field_or(rec, "m_nVolume", 0);
            entry["available_volume"] = field_or(rec, "m_nCanUseVolume", 0);
            entry["cost_price"] = field_or(rec, "m_dCostPrice", 0);
            entry["market_value"] = field_or(rec, "m_dMarketValue", 0);
            entry["stock_name"] = name;
            result[to_text(code)] = std::move(entry);
        }
        return result;
    } catch (const std::exception& e) {
        app()->error(std::string("查询持仓失败: ") + e.what());
        return Value::object();
    }
}

Value BrokerDesk::get_all_positions() {
    Value positions = get_positions();
    Value items = Value::array();
    if (positions.empty()) return items;
    for (auto it = positions.begin(); it != positions.end(); ++it) {
        const std::string& code = it.key();
        const Value& entry = it.value();
        std::string name = to_text(field_or(entry, "stock_name", ""));
        if (utf8::trim(name).empty()) {
            name = _get_stock_name(code);
            app()->debug("[名称] 通过API查询获取: " + code + " -> " + name);
        } else {
            app()->info("[名称] ✅ 使用持仓自带名称: " + code + " -> " + name);
        }
        if (utf8::trim(name).empty()) {
            app()->warn("[名称] ⚠️ 无法获取名称: " + code);
            name = "";
        }
        Value item = Value::object();
        item["stock_code"] = code;
        item["stock_name"] = name;
        item["available_volume"] = field_or(entry, "available_volume", 0);
        item["total_volume"] = field_or(entry, "total_volume", 0);
        item["cost_price"] = field_or(entry, "cost_price", 0);
        item["market_value"] = field_or(entry, "market_value", 0);
        items.push_back(std::move(item));
    }
    std::vector<Value> sorted(items.begin(), items.end());
    auto mv = [](const Value& item) {
        Value v = field_or(item, "market_value", 0);
        auto d = as_number(v);
        if (!d)
            throw std::invalid_argument("'<' not supported between instances of '" + type_name(v) +
                                        "' and 'float'");
        return *d;
    };
    std::stable_sort(sorted.begin(), sorted.end(),
                     [&](const Value& a, const Value& b) { return mv(a) > mv(b); });
    return Value(sorted);
}

Value BrokerDesk::get_account_info() {
    auto t = trader();
    auto acc = account();
    if (!t || !acc) return Value();
    try {
        Value asset = t->query_stock_asset(*acc);
        if (!is_truthy(asset)) return Value();
        Value info = Value::object();
        info["total_asset"] = field_or(asset, "m_dTotalAsset", 0);
        info["available_cash"] = field_or(asset, "m_dCash", 0);
        info["market_value"] = field_or(asset, "m_dMarketValue", 0);
        return info;
    } catch (const std::exception& e) {
        app()->error(std::string("查询账户信息失败: ") + e.what());
        return Value();
    }
}

std::string BrokerDesk::_get_stock_name(const std::string& ts_code) {
    try {
        auto module = modules::load(brovik::zodata::kModuleName);
        auto entry = module->entry<brovik::zodata::EntryFn>(brovik::zodata::kEntrySymbol);
        brovik::zodata::ZodataApi* zd = entry ? entry() : nullptr;
        if (!zd) throw std::runtime_error("zodata 模块没有入口");
        std::string code = _normalize_stock_code(ts_code);

        try {
            Value detail = zd->get_instrument_detail(code, false);
            if (is_truthy(detail)) {
                if (!detail.is_object())
                    throw std::invalid_argument("'" + type_name(detail) + "' object has no attribute 'get'");
                for (const char* key : {"InstrumentName", "instrumentName", "name", "secName"}) {
                    const Value* v = find_key(detail, key);
                    if (!v || !is_truthy(*v)) continue;
                    std::string trimmed = utf8::trim(to_text(*v));
                    if (trimmed.empty()) continue;
                    app()->info("[名称] ✅ InstrumentDetail获取成功: " + ts_code + " -> " + to_text(*v));
                    return trimmed;
                }
            }
        } catch (const std::exception& e) {
            app()->debug(std::string("[名称] InstrumentDetail失败: ") + e.what());
        }

        try {
            zd->download_history_data(code, "1d", "", "", std::nullopt);
            Value ticks = zd->get_full_tick({code});
            if (is_truthy(ticks)) {
                if (const Value* tick = entry_for(ticks, code)) {
                    if (auto f =
                            name_field(*tick, {"instrumentName", "name", "InstrumentName", "stockName"})) {
                        app()->debug("[名称] Tick数据获取成功: " + ts_code + " -> " + f->second +
                                     " (字段: " + f->first + ")");
                        return f->second;
                    }
                }
            }
        } catch (const std::exception& e) {
            app()->debug(std::string("[名称] Tick数据获取失败: ") + e.what());
        }

        try {
            Value l2 = zd->get_l2_quote({}, code, "", "", -1);
            // The records of the one code: the latest one describes it.
            const Value* entry_rec = nullptr;
            if (l2.is_array() && !l2.empty())
                entry_rec = &l2.back();
            else if (is_truthy(l2))
                entry_rec = entry_for(l2, code);
            if (entry_rec) {
                if (auto f =
                        name_field(*entry_rec, {"instrumentName", "name", "InstrumentName", "stockName"})) {
                    app()->debug("[名称] L2行情获取成功: " + ts_code + " -> " + f->second +
                                 " (字段: " + f->first + ")");
                    return f->second;
                }
            }
        } catch (const std::exception& e) {
            app()->debug(std::string("[名称] L2行情获取失败: ") + e.what());
        }

        try {
            Value data = zd->get_market_data_ex({}, {code}, "1d", "", "", -1, "none", true);
            if (is_truthy(data)) {
                if (const Value* table = entry_for(data, code)) {
                    if (auto f = name_field(*table, {"InstrumentName", "instrumentName", "name"})) {
                        app()->debug("[名称] MarketData获取成功: " + ts_code + " -> " + f->second);
                        return f->second;
                    }
                }
            }
        } catch (const std::exception& e) {
            app()->debug(std::string("[名称] MarketData获取名称失败: ") + e.what());
        }

        app()->warn("[名称] ⚠️ 无法获取股票名称: " + ts_code + " (已尝试所有方法)");
        return "";
    } catch (const std::exception& e) {
        app()->error("获取股票名称异常 " + ts_code + ": " + e.what() + "\n" + trace_text(e));
        return "";
    }
}

// ---------------------------------------------------------------- pending orders

std::vector<Value> BrokerDesk::query_pending_orders(const std::string& stock_code) {
    auto t = trader();
    auto acc = account();
    if (!t || !acc) {
        app()->error("查询订单失败: 交易客户端未初始化或账户未设置");
        return {};
    }
    try {
        app()->info("[查询订单] 开始调用 Plexo API 查询订单...");
        Value orders;
        bool got = false;
        // The trading client offers only query_stock_orders; query_orders is the other name tried.
        try {
            orders = t->query_stock_orders(*acc);
            app()->info("✅ [查询订单] 成功调用 API: query_stock_orders()");
            got = true;
        } catch (const std::exception& e) {
            app()->warn(fmt::format("⚠️ [查询订单] {}() 失败: {}", "query_stock_orders", e.what()));
        }
        if (!got || orders.is_null()) {
            app()->error(fmt::format("❌ [查询订单] 所有查询API都不可用: {}",
                                     list_text({"query_stock_orders", "query_orders"})));
            return {};
        }
        std::string length =
            (orders.is_array() || orders.is_object() || orders.is_string())
                ? std::to_string(orders.is_string() ? utf8::length(orders.get<std::string>()) : orders.size())
                : std::string("N/A");
        app()->info(fmt::format("[查询订单] API 返回结果类型: {}, 长度: {}", type_name(orders), length));
        if (!is_truthy(orders)) {
            app()->info("查询订单结果: 无订单");
            return {};
        }
        static const std::vector<std::pair<const char*, const char*>> key_fields = {
            {"m_nOrderID", "订单ID"},        {"m_strStockCode", "股票代码"},
            {"m_nOrderStatus", "订单状态"},  {"m_dPrice", "价格"},
            {"m_nVolumeTotal", "总数量"},    {"m_nVolumeTraded", "已成交数量"},
            {"m_nVolumeRemain", "剩余数量"}, {"m_strOrderSysID", "合同编号"},
            {"order_sysid", "合同编号2"},
        };
        std::vector<Value> found;
        int n = 0;
        for (const auto& rec : require_list(orders)) {
            ++n;
            app()->info(fmt::format("[查询订单] 处理第{}个订单对象: type={}", n, type_name(rec)));
            try {
                app()->info(kSeparator);
                app()->info(fmt::format("[查询订单] 🔍🔍🔍 第{}个订单完整诊断:", n));
                if (!rec.is_object())
                    throw std::invalid_argument("'" + type_name(rec) + "' object has no fields");
                // Library records carry their own field table.
                app()->info(fmt::format("[查询订单] 类型: {}", type_name(rec)) + " (有__dict__)");
                std::vector<std::string> names;
                for (auto it = rec.begin(); it != rec.end(); ++it)
                    if (it.key().rfind('_', 0) != 0) names.push_back(it.key());
                std::sort(names.begin(), names.end());
                for (const auto& name : names) {
                    const Value& v = rec.at(name);
                    app()->info(fmt::format("  ➤ {} = {} (type={})", name, to_text(v), type_name(v)));
                }
                app()->info("[查询订单] ⚡ 关键字段值:");
                for (const auto& [name, label] : key_fields) {
                    if (const Value* v = find_key(rec, name))
                        app()->info(fmt::format("  ✅ {} ({}) = {}", name, label, to_text(*v)));
                    else
                        app()->info(fmt::format("  ❌ {} ({}) = 不存在", name, label));
                }
            } catch (const std::exception& e) {
                app()->error(fmt::format("[查询订单] 💥 读取订单属性异常: {}", e.what()) + "\n" +
                             trace_text(e));
            }
            app()->info(kSeparator);
            Value status = field_or(rec, "m_nOrderStatus", -1);
            app()->info(fmt::format("[查询订单] 订单{} 状态={} (50=已报)", n, to_text(status)));
            auto st = as_number(status);
            if (!(st && *st == 50 && !status.is_boolean())) {
                app()->info(fmt::format("[查询订单] 跳过非已报状态订单 (status={})", to_text(status)));
                continue;
            }
            Value order_id = field_or(rec, "m_nOrderID", Value());
            Value code = field_or(rec, "m_strStockCode", "");
            Value price = field_or(rec, "m_dPrice", 0);
            Value total = field_or(rec, "m_nVolumeTotal", 0);
            Value traded = field_or(rec, "m_nVolumeTraded", 0);
            Value order_time = field_or(rec, "m_strOrderTime", "");
            Value remark = field_or(rec, "m_strOrderRemark", "");
            Value sysid = field_or(rec, "m_strOrderSysID", "");
            auto tn = as_number(total), trn = as_number(traded);
            if (!tn || !trn)
                throw std::invalid_argument("unsupported operand type(s) for -: '" + type_name(total) +
                                            "' and '" + type_name(traded) + "'");
            Value volume = (total.is_number_float() || traded.is_number_float())
                               ? Value(*tn - *trn)
                               : Value(*as_int(total) - *as_int(traded));
            app()->info(fmt::format(
                "[查询订单] 找到已报订单: ID={}, code={}, price={}, vol={}/{}, sysid='{}'", to_text(order_id),
                to_text(code), to_text(price), to_text(traded), to_text(total), to_text(sysid)));
            if (!stock_code.empty()) {
                std::string a = remove_each(remove_each(to_text(code), ".SH"), ".SZ");
                std::string b = remove_each(remove_each(stock_code, ".SH"), ".SZ");
                if (a != b) {
                    app()->info(fmt::format("[查询订单] 股票不匹配: {} vs {}", a, b));
                    continue;
                }
            }
            Value po = Value::object();
            po["order_id"] = order_id;
            po["stock_code"] = code;
            po["price"] = price;
            po["volume"] = volume;
            po["traded_volume"] = traded;
            po["total_volume"] = total;
            po["order_time"] = order_time;
            po["order_remark"] = remark;
            po["order_status"] = status;
            po["order_sysid"] = sysid;
            app()->info(fmt::format("✅ 找到未成交订单: ID={}, {} 价格={} 数量={} 已成交={}",
                                    to_text(order_id), to_text(code), to_text(price), to_text(volume),
                                    to_text(traded)));
            found.push_back(std::move(po));
        }
        app()->info(fmt::format("✅ 查询未成交订单完成: 共{}个{}订单", found.size(),
                                stock_code.empty() ? std::string() : "(" + stock_code + ")"));
        return found;
    } catch (const std::exception& e) {
        app()->error(fmt::format("❌ 查询未成交订单异常: {}", e.what()) + "\n" + trace_text(e));
        print_trace(e);
        return {};
    }
}

// ---------------------------------------------------------------- cancel

std::string BrokerDesk::market_code_for_cancel(std::int64_t order_id) const {
    // The order's own code when this desk placed it; else what the owner set for this cancel.
    if (auto cb = callback())
        if (auto entry = cb->pending_entry(order_id)) return entry->ts_code;
    std::lock_guard<std::mutex> g(_state_mutex);
    return _last_cancel_stock_code;
}

bool BrokerDesk::cancel_order(const Value& order_id_in, const Value& order_sysid) {
    auto t = trader();
    auto acc = account();
    if (!t || !acc) {
        app()->error("撤单失败: 交易客户端未初始化或账户未设置");
        return false;
    }
    Value order_id = order_id_in;
    try {
        app()->info(kSeparator);
        app()->info("🔄 [撤单] 开始执行撤单操作");
        app()->info(
            fmt::format("[撤单] 原始 order_id: {} (type={})", to_text(order_id), type_name(order_id)));
        std::int64_t id = 0;
        if (order_id.is_string()) {
            auto parsed = parse_int_text(order_id.get<std::string>());
            if (!parsed) {
                app()->error(
                    fmt::format("❌ [撤单失败] 订单ID '{}' 无法转换为整数", order_id.get<std::string>()));
                return false;
            }
            app()->info(
                fmt::format("[撤单] 订单ID类型转换 '{}' -> {}", order_id.get<std::string>(), *parsed));
            id = *parsed;
            order_id = id;
        } else if (order_id.is_number_integer() || order_id.is_number_unsigned() || order_id.is_boolean()) {
            id = *as_int(order_id);
        } else {
            app()->error(fmt::format("❌ [撤单失败] 订单ID类型异常: {} (value={}, type={})",
                                     type_name(order_id), to_text(order_id),
                                     "<class '" + type_name(order_id) + "'>"));
            return false;
        }
        // Read before any request leaves: a quick cancel push retires the pending entry.
        const std::string order_code = market_code_for_cancel(id);
        app()->info(fmt::format("[撤单] 账户ID: {}", acc->account_id));
        app()->info(fmt::format("[撤单] 最终参数: account_type={}, order_id={} (type={})", "StockAccount", id,
                                "int"));
        app()->info(fmt::format("[撤单] ✅ 调用异步撤单API: cancel_order_stock_async(account={}, order_id={})",
                                acc->account_id, id));
        app()->info(fmt::format("[撤单] 📋 参数详情: account_type={}, account={}, order_id={} (type={})",
                                "StockAccount", account_text(*acc), id, "int"));

        Value result = -1;
        try {
            Value v = t->cancel_order_stock_async(*acc, id);
            result = v;
            app()->info(fmt::format("[撤单] 方式1 (order_id) 返回: {}", to_text(v)));
            if (value_gt_zero(v))
                app()->info(fmt::format("✅ [撤单] 方式1 成功! 请求序号={}", to_text(v)));
            else
                app()->warn(fmt::format(
                    "⚠️ [撤单] 方式1 失败 (返回{})，将尝试备选方案...", to_text(v)));
        } catch (const std::exception& e) {
            app()->error(fmt::format("❌ [撤单API异常-方式1] cancel_order_stock_async抛出异常: {}", e.what()) +
                         "\n" + trace_text(e));
        }

        // On the push worker the synchronous answer would queue behind the running handler.
        if (!value_gt_zero(result) && !TradeCallback::in_handler()) {
            app()->info("[撤单] 🔧 尝试备选方案2: cancel_order_stock() (同步)...");
            try {
                Value v = t->cancel_order_stock(*acc, id);
                app()->info(fmt::format("[撤单] 方式2 (同步) 返回: {} (0=成功)", to_text(v)));
                if (value_is_zero(v) && !v.is_boolean()) {
                    result = 1;
                    app()->info("✅ [撤单] 方式2 同步撤单成功!");
                }
            } catch (const std::exception& e) {
                app()->warn(fmt::format("⚠️ [撤单] 方式2 也异常: {}", e.what()));
            }
        }

        if (is_truthy(order_sysid)) {
            app()->info(
                "[撤单] 🔧🔧🔧 尝试方案3: cancel_order_stock_sysid_async() (通过合同编号) [强制执行]...");
            try {
                if (!_get_brovik_module("zoconstant"))
                    throw std::runtime_error("'NoneType' object has no attribute 'SH_MARKET'");
                int market = order_code.find(".SZ") != std::string::npos   ? brovik::zoconstant::SZ_MARKET
                             : order_code.find(".SH") != std::string::npos ? brovik::zoconstant::SH_MARKET
                                                                           : 0;
                std::string sysid = to_text(order_sysid);
                app()->info(fmt::format("[撤单] 方式3 参数: account={}, market={}, sysid='{}'",
                                        acc->account_id, market, sysid));
                Value v = t->cancel_order_stock_sysid_async(*acc, Value(market), sysid);
                app()->info(fmt::format("[撤单] 方式3 (sysid='{}') 返回: {}", sysid, to_text(v)));
                if (value_gt_zero(v)) {
                    app()->info(
                        fmt::format("✅ [撤单] 方式3 合同编号撤单请求已发送! 请求序号={}", to_text(v)));
                    if (!value_gt_zero(result)) result = v;
                }
            } catch (const std::exception& e) {
                app()->warn(fmt::format("⚠️ [撤单] 方式3 异常: {}", e.what()));
            }
        }

        app()->info(fmt::format("[撤单结果] 订单{}, 异步返回码={} (>0=成功, -1=失败)", id, to_text(result)));
        app()->info(kSeparator);
        if (value_gt_zero(result)) {
            app()->info(fmt::format("✅ [撤单成功] 撤单请求已发送给 Plexo! 请求序号={}, 订单ID={}",
                                    to_text(result), id));
            return true;
        }
        app()->warn(fmt::format("❌ [撤单失败] Plexo拒绝撤单请求 (订单{}, 返回码={})", id, to_text(result)));
        return false;
    } catch (const std::exception& e) {
        app()->error(fmt::format("撤单异常: 订单{}, 错误: {}", to_text(order_id), e.what()) + "\n" +
                     trace_text(e));
        return false;
    }
}

}  // namespace norvane::trade
