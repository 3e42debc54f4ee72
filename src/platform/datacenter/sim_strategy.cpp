#include "platform/datacenter/sim_strategy.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace datacenter::sim {
namespace {

using norvane::find_key;

constexpr int kBuy = 23;
constexpr int kSell = 24;
constexpr int kModelPrice = 11;

struct Position {
    long long volume = 0;
    double cost = 0.0;  // total paid
};

// The engine side of one service. Guarded by `mutex`; nothing is pushed or called while it is held.
struct EngineState {
    std::mutex mutex;
    std::string account_id = "sim";
    double cash = 1000000.0;
    std::map<std::string, Position> positions;
    std::map<std::string, double> option_iv;
    Value orders = Value::object();  // order id -> record
    Value deals = Value::object();   // deal id -> record
    Value errors = Value::object();  // sequence -> error record
    Value last_account = Value::object();
    long long next_order = 1;
    long long next_deal = 1;
    bool auto_trade_callback = false;
    Value backtest_index;  // null: the default table
    std::map<std::string, Value> group_tables;
    ResultFailure result_failure = ResultFailure::none;
};

// One state per live service; an entry whose service is gone (or whose address was reused) is
// dropped.
struct Registry {
    std::mutex mutex;
    std::map<const SimDataService*, std::pair<std::weak_ptr<SimDataService>, std::shared_ptr<EngineState>>>
        states;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: services may outlive static destruction
    return *r;
}

std::shared_ptr<EngineState> state_of(SimDataService& service) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    for (auto it = r.states.begin(); it != r.states.end();) {
        if (it->second.first.expired())
            it = r.states.erase(it);
        else
            ++it;
    }
    auto weak = service.weak_from_this();
    auto& slot = r.states[&service];
    if (!slot.second || slot.first.owner_before(weak) || weak.owner_before(slot.first))
        slot = {weak, std::make_shared<EngineState>()};
    return slot.second;
}

double norm_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

double num(const Value& doc, const char* key, double fallback = 0.0) {
    const Value* v = find_key(doc, key);
    return v && v->is_number() ? v->get<double>() : fallback;
}
std::string text(const Value& doc, const char* key) {
    const Value* v = find_key(doc, key);
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

Value reply(Value doc) { return Value::binary(to_bson(doc)); }

// The close of `code` for an order at `bartime`: the last fixture bar at or before it (daily bars
// first), else the tick's last price; NaN when the fixture has neither.
double close_of(const Value& fixture, const std::string& code, double bartime) {
    if (const Value* bars = find_key(fixture, "bars"); bars && bars->contains(code)) {
        const Value& periods = (*bars)[code];
        std::vector<std::string> order{"1d"};
        for (auto it = periods.begin(); it != periods.end(); ++it)
            if (it.key() != "1d") order.push_back(it.key());
        for (const auto& p : order) {
            const Value* list = find_key(periods, p);
            if (!list || !list->is_array() || list->empty()) continue;
            const Value* best = nullptr;
            for (const auto& rec : *list)
                if (bartime <= 0 || num(rec, "time", 0) <= bartime) best = &rec;
            if (!best) best = &list->front();
            if (best->contains("close")) return num(*best, "close", NAN);
        }
    }
    if (const Value* ticks = find_key(fixture, "ticks"); ticks && ticks->contains(code))
        return num((*ticks)[code], "lastPrice", NAN);
    return NAN;
}

Value account_record(const EngineState& st, const Value& fixture) {
    double market_value = 0.0;
    for (const auto& [code, pos] : st.positions) {
        double c = close_of(fixture, code, 0);
        market_value += std::isnan(c) ? pos.cost : c * static_cast<double>(pos.volume);
    }
    return Value{{"account_id", st.account_id},
                 {"available", st.cash},
                 {"market_value", market_value},
                 {"balance", st.cash + market_value}};
}

Value position_record(const EngineState& st, const std::string& code) {
    auto it = st.positions.find(code);
    long long vol = it == st.positions.end() ? 0 : it->second.volume;
    double avg = vol > 0 ? it->second.cost / static_cast<double>(vol) : 0.0;
    return Value{{"account_id", st.account_id}, {"stock_code", code}, {"volume", vol}, {"avg_price", avg}};
}

// Receivers registered for trade pushes, from the service's record of registrations.
std::vector<std::string> receivers(SimDataService& service) {
    std::map<std::string, bool> last;
    for (const auto& c : service.calls("RPCClient", "register_external_resp_callback"))
        last[c.args.value("request_id", "")] = c.args.value("callback", false);
    std::vector<std::string> out;
    for (const auto& [id, on] : last)
        if (on) out.push_back(id);
    return out;
}

void push_all(SimDataService& service, const std::vector<std::pair<std::string, Value>>& pushes) {
    const auto to = receivers(service);
    for (const auto& [type, record] : pushes) {
        Bson data = to_bson(record);
        for (const auto& id : to) service.push_external(id, type, data, "");
    }
}

Value passorder(CallContext& ctx, const Value& fixture, const Value& p) {
    auto st = state_of(ctx.service);
    const int optype = static_cast<int>(num(p, "optype"));
    const std::string code = text(p, "ordercode");
    const long long volume = static_cast<long long>(num(p, "volume"));
    const int prtype = static_cast<int>(num(p, "prtype"));
    const double model = num(p, "modelprice");
    double price = (prtype == kModelPrice && model > 0) ? model : close_of(fixture, code, num(p, "bartime"));
    if (std::isnan(price) && model > 0) price = model;

    std::string error;
    if (optype != kBuy && optype != kSell)
        error = "unsupported order type " + std::to_string(optype);
    else if (code.empty())
        error = "no stock code";
    else if (volume <= 0)
        error = "volume must be positive";
    else if (std::isnan(price) || price <= 0)
        error = "no price for " + code;

    std::vector<std::pair<std::string, Value>> pushes;
    {
        std::lock_guard lock(st->mutex);
        if (error.empty()) {
            const double amount = price * static_cast<double>(volume);
            Position& pos = st->positions[code];
            if (optype == kBuy && amount > st->cash + 1e-9) {
                error = "available cash is not enough";
            } else if (optype == kSell && pos.volume < volume) {
                error = "position is not enough";
            }
            if (pos.volume == 0 && pos.cost == 0.0 && !error.empty()) st->positions.erase(code);
        }
        if (!error.empty()) {
            Value rec{{"passorderArg", p}, {"strMsg", error}};
            st->errors[std::to_string(st->errors.size() + 1)] = rec;
            pushes.emplace_back("ordererrorcallback", rec);
        } else {
            const double amount = price * static_cast<double>(volume);
            Position& pos = st->positions[code];
            if (optype == kBuy) {
                st->cash -= amount;
                pos.volume += volume;
                pos.cost += amount;
            } else {
                pos.cost = pos.volume == volume ? 0.0
                                                : pos.cost * static_cast<double>(pos.volume - volume) /
                                                      static_cast<double>(pos.volume);
                pos.volume -= volume;
                st->cash += amount;
            }
            const std::string order_id = std::to_string(st->next_order++);
            const std::string deal_id = std::to_string(st->next_deal++);
            Value order{{"account_id", st->account_id},
                        {"order_id", order_id},
                        {"stock_code", code},
                        {"optype", optype},
                        {"volume", volume},
                        {"price", price},
                        {"traded_volume", volume},
                        {"status", "filled"},
                        {"remark", text(p, "remark")},
                        {"strategy_name", text(p, "strategyname")}};
            Value deal{{"account_id", st->account_id},
                       {"deal_id", deal_id},
                       {"order_id", order_id},
                       {"stock_code", code},
                       {"optype", optype},
                       {"volume", volume},
                       {"price", price}};
            st->orders[order_id] = order;
            st->deals[deal_id] = deal;
            Value position = position_record(*st, code);
            if (pos.volume == 0) st->positions.erase(code);
            st->last_account = account_record(*st, fixture);
            pushes = {{"ordercallback", order},
                      {"dealcallback", deal},
                      {"positioncallback", position},
                      {"accountcallback", st->last_account}};
        }
    }
    push_all(ctx.service, pushes);
    return reply(Value::object());
}

Value trade_detail(CallContext& ctx, const Value& fixture, const Value& p) {
    auto st = state_of(ctx.service);
    std::string kind = text(p, "datatype");
    for (auto& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    Value result = Value::array();
    std::lock_guard lock(st->mutex);
    if (kind == "POSITION") {
        for (const auto& [code, pos] : st->positions) result.push_back(position_record(*st, code));
    } else if (kind == "ORDER") {
        for (const auto& [id, rec] : st->orders.items()) result.push_back(rec);
    } else if (kind == "DEAL") {
        for (const auto& [id, rec] : st->deals.items()) result.push_back(rec);
    } else if (kind == "ACCOUNT") {
        result.push_back(account_record(*st, fixture));
    }
    return reply(Value{{"result", result}});
}

Value callback_cache(CallContext& ctx, const Value& fixture, const Value& p) {
    auto st = state_of(ctx.service);
    const std::string kind = text(p, "type");
    std::lock_guard lock(st->mutex);
    if (kind == "account") return reply(Value{{"", account_record(*st, fixture)}});
    if (kind == "order") return reply(st->orders);
    if (kind == "deal") return reply(st->deals);
    if (kind == "ordererror") return reply(st->errors);
    if (kind == "position") {
        Value out = Value::object();
        for (const auto& [code, pos] : st->positions) out[code] = position_record(*st, code);
        return reply(out);
    }
    return reply(Value::object());
}

// Suspended: the code has bars of the period but none at the time tag; without bars, its
// instrument's status says.
bool suspended(const Value& fixture, const Value& p) {
    const std::string code = text(p, "stockcode");
    const std::string period = text(p, "period");
    const double timetag = num(p, "timetag", -1);
    if (const Value* bars = find_key(fixture, "bars"); bars && bars->contains(code)) {
        const Value* list = find_key((*bars)[code], period);
        if (list && list->is_array() && !list->empty()) {
            for (const auto& rec : *list)
                if (num(rec, "time", -2) == timetag) return false;
            return true;
        }
    }
    if (const Value* inst = find_key(fixture, "instruments"); inst && inst->contains(code))
        return num((*inst)[code], "InstrumentStatus", 0) >= 1;
    return false;
}

// ---- back-test result files ----

Value default_backtest_index() {
    return Value::parse(R"({"columns": ["date", "total_asset", "cash", "market_value", "net_value",
                                        "benchmark_net_value", "max_drawdown"],
                            "data": [["2023-01-03", 1000000.0, 1000000.0, 0.0, 1.0, 1.0, 0.0],
                                     ["2023-01-04", 1002500.0, 502500.0, 500000.0, 1.0025, 1.0031, 0.0],
                                     ["2023-01-05", 998700.0, 498700.0, 500000.0, 0.9987, 1.0042, 0.0038]]})");
}

// The account's records of one kind as a table, with the columns of that kind's records.
Value account_table(const EngineState& st, const std::string& name) {
    static const std::map<std::string, std::vector<std::string>> columns = {
        {"order",
         {"account_id", "order_id", "stock_code", "optype", "volume", "price", "traded_volume", "status",
          "remark", "strategy_name"}},
        {"deal", {"account_id", "deal_id", "order_id", "stock_code", "optype", "volume", "price"}},
        {"position", {"account_id", "stock_code", "volume", "avg_price"}}};
    const auto& cols = columns.at(name);
    std::vector<Value> records;
    if (name == "order")
        for (const auto& [id, rec] : st.orders.items()) records.push_back(rec);
    else if (name == "deal")
        for (const auto& [id, rec] : st.deals.items()) records.push_back(rec);
    else
        for (const auto& [code, pos] : st.positions) records.push_back(position_record(st, code));
    Value table{{"columns", Value::array()}, {"data", Value::array()}};
    for (const auto& c : cols) table["columns"].push_back(c);
    for (const auto& rec : records) {
        Value row = Value::array();
        for (const auto& c : cols) row.push_back(rec.value(c, Value()));
        table["data"].push_back(std::move(row));
    }
    return table;
}

bool has_account_table(const std::string& name) {
    return name == "order" || name == "deal" || name == "position";
}

void check_table(const Value& table) {
    const Value* cols = find_key(table, "columns");
    const Value* data = find_key(table, "data");
    if (!cols || !cols->is_array() || !data || !data->is_array())
        throw std::invalid_argument("a result table needs a list of columns and a list of rows");
    for (const auto& c : *cols)
        if (!c.is_string()) throw std::invalid_argument("a result table's column names are texts");
    for (const auto& row : *data)
        if (!row.is_array() || row.size() != cols->size())
            throw std::invalid_argument("each row of a result table has one value per column");
}

std::string csv_field(const Value& v) {
    std::string s = v.is_null() ? std::string() : v.is_string() ? v.get<std::string>() : norvane::to_text(v);
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string q = "\"";
    for (char ch : s) {
        if (ch == '"') q += '"';
        q += ch;
    }
    return q + '"';
}

// A name that stays one file inside the folder.
bool one_component(const Value& name) {
    if (!name.is_string()) return false;
    const std::string& n = name.get_ref<const std::string&>();
    return !n.empty() && n != "." && n != ".." &&
           n.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::filesystem::path save_folder(const Value& p) {
    const Value* v = find_key(p, "savePath");
    const std::string path = v && v->is_string() ? v->get<std::string>() : std::string();
    std::error_code ec;
    if (path.empty() || path.find('\0') != std::string::npos || !std::filesystem::path(path).is_absolute() ||
        !std::filesystem::is_directory(path, ec))
        throw Error("savePath is not an existing absolute folder: " + path);
    return path;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) throw Error("cannot write " + path.string());
}

// What a damaged result file holds: a byte that is not UTF-8 inside a quoted field that never ends.
constexpr const char* kDamaged = "date,total_asset\n\"2023-01-03,\xff\xfe";

// Writes the tables (name, table) as "<name>.csv" into `folder`, as the failure setting says.
Value write_results(const std::filesystem::path& folder,
                    const std::vector<std::pair<std::string, Value>>& tables, ResultFailure failure) {
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const bool last = i + 1 == tables.size();
        const auto file = folder / (tables[i].first + ".csv");
        if (last && failure == ResultFailure::missing_file) continue;
        write_file(file, last && failure == ResultFailure::damaged_file ? std::string(kDamaged)
                                                                        : csv_text(tables[i].second));
    }
    if (failure == ResultFailure::engine_error)
        throw Error("the engine failed to build the back-test results");
    return reply(Value::object());
}

Value backtest_result(CallContext& ctx, const Value& p) {
    const auto folder = save_folder(p);
    auto st = state_of(ctx.service);
    std::vector<std::pair<std::string, Value>> tables;
    ResultFailure failure;
    {
        std::lock_guard lock(st->mutex);
        tables.emplace_back("backtestindex",
                            st->backtest_index.is_null() ? default_backtest_index() : st->backtest_index);
        failure = st->result_failure;
    }
    return write_results(folder, tables, failure);
}

Value group_result(CallContext& ctx, const Value& p) {
    const auto folder = save_folder(p);
    const Value* fields = find_key(p, "fields");
    if (fields && !fields->is_null() && !fields->is_array()) throw Error("fields is not a list of names");
    std::vector<std::string> names;
    if (fields && fields->is_array())
        for (const auto& f : *fields) {
            if (!one_component(f)) throw Error("not a result name: " + norvane::repr_text(f));
            names.push_back(f.get<std::string>());
        }
    if (names.empty()) names = {"order", "deal", "position"};
    auto st = state_of(ctx.service);
    std::vector<std::pair<std::string, Value>> tables;
    ResultFailure failure;
    {
        std::lock_guard lock(st->mutex);
        for (const auto& n : names) {
            if (auto it = st->group_tables.find(n); it != st->group_tables.end())
                tables.emplace_back(n, it->second);
            else if (has_account_table(n))
                tables.emplace_back(n, account_table(*st, n));
            else
                throw Error("no back-test result named " + n);
        }
        failure = st->result_failure;
    }
    return write_results(folder, tables, failure);
}

}  // namespace

std::string csv_text(const Value& table) {
    check_table(table);
    std::string out;
    auto line = [&](const Value& row) {
        bool first = true;
        for (const auto& v : row) {
            if (!first) out += ',';
            first = false;
            out += csv_field(v);
        }
        out += '\n';
    };
    line(table["columns"]);
    for (const auto& row : table["data"]) line(row);
    return out;
}

void set_backtest_index(SimDataService& service, Value table) {
    check_table(table);
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->backtest_index = std::move(table);
}

void set_group_table(SimDataService& service, const std::string& name, Value table) {
    check_table(table);
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->group_tables[name] = std::move(table);
}

void fail_results(SimDataService& service, ResultFailure failure) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->result_failure = failure;
}

double bsm_price(const std::string& type, double strike, double target, double riskfree, double sigma,
                 double days, double dividend) {
    const bool call = type == "CALL";
    if (!call && type != "PUT") return std::numeric_limits<double>::quiet_NaN();
    const double t = days / 365.0;
    if (t <= 0) return call ? std::max(target - strike, 0.0) : std::max(strike - target, 0.0);
    const double fwd = target * std::exp(-dividend * t);
    const double disc = strike * std::exp(-riskfree * t);
    if (sigma <= 0) return call ? std::max(fwd - disc, 0.0) : std::max(disc - fwd, 0.0);
    const double sd = sigma * std::sqrt(t);
    const double d1 = (std::log(target / strike) + (riskfree - dividend + sigma * sigma / 2) * t) / sd;
    const double d2 = d1 - sd;
    return call ? fwd * norm_cdf(d1) - disc * norm_cdf(d2) : disc * norm_cdf(-d2) - fwd * norm_cdf(-d1);
}

std::optional<double> bsm_iv(const std::string& type, double strike, double target, double option_price,
                             double riskfree, double days, double dividend) {
    double lo = 0.0001, hi = 5.0;
    auto f = [&](double s) {
        return bsm_price(type, strike, target, riskfree, s, days, dividend) - option_price;
    };
    double flo = f(lo), fhi = f(hi);
    if (std::isnan(flo) || std::isnan(fhi) || flo > 0 || fhi < 0) return std::nullopt;
    for (int i = 0; i < 200 && hi - lo > 1e-12; ++i) {
        double mid = (lo + hi) / 2;
        if (f(mid) < 0)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2;
}

void set_option_iv(SimDataService& service, const std::string& code, double iv) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->option_iv[code] = iv;
}

void reset_account(SimDataService& service, double cash) {
    auto st = state_of(service);
    std::lock_guard lock(st->mutex);
    st->cash = cash;
    st->positions.clear();
    st->orders = Value::object();
    st->deals = Value::object();
    st->errors = Value::object();
    st->last_account = Value::object();
}

std::optional<Value> answer_strategy(CallContext& ctx, const Value& fixture, const std::string& interface,
                                     const std::string& name, const Value& args) {
    if (interface == "RPCClient") {
        // The runner's form of createView (a document under a request id).
        if (name == "createView" && args.contains("request_id") && args.contains("document")) return Value();
        return std::nullopt;
    }
    if (interface == "commonControl" && name == "issuspendedstock") {
        Value p = from_bson(Bson(args["param"].get_binary().begin(), args["param"].get_binary().end()));
        return reply(Value{{"result", suspended(fixture, p)}});
    }
    if (interface != "callFormula") return std::nullopt;
    Value p = Value::object();
    if (const Value* b = find_key(args, "param"); b && b->is_binary())
        p = from_bson(Bson(b->get_binary().begin(), b->get_binary().end()));

    if (name == "calcbsmprice") {
        double v = bsm_price(text(p, "optiontype"), num(p, "strikeprice"), num(p, "targetprice"),
                             num(p, "riskfree"), num(p, "sigma"), num(p, "days"), num(p, "dividend"));
        return reply(std::isnan(v) ? Value::object() : Value{{"result", v}});
    }
    if (name == "calcbsmiv") {
        auto v = bsm_iv(text(p, "optiontype"), num(p, "strikeprice"), num(p, "targetprice"),
                        num(p, "optionprice"), num(p, "riskfree"), num(p, "days"), num(p, "dividend"));
        return reply(v ? Value{{"result", *v}} : Value::object());
    }
    if (name == "getoptiv") {
        auto st = state_of(ctx.service);
        std::lock_guard lock(st->mutex);
        auto it = st->option_iv.find(text(p, "code"));
        return reply(it == st->option_iv.end() ? Value::object() : Value{{"result", it->second}});
    }
    if (name == "passorder") return passorder(ctx, fixture, p);
    if (name == "gettradedetail") return trade_detail(ctx, fixture, p);
    if (name == "getcallbackcache") return callback_cache(ctx, fixture, p);
    if (name == "setaccount") {
        auto st = state_of(ctx.service);
        std::lock_guard lock(st->mutex);
        if (!text(p, "accountid").empty()) st->account_id = text(p, "accountid");
        return reply(Value::object());
    }
    if (name == "setautotradecallback") {
        auto st = state_of(ctx.service);
        std::lock_guard lock(st->mutex);
        st->auto_trade_callback = norvane::is_truthy(p.value("enable", Value(false)));
        return reply(Value::object());
    }
    if (name == "backtestresult") return backtest_result(ctx, p);
    if (name == "groupresult") return group_result(ctx, p);
    if (name == "initcomplete" || name == "runbar" || name == "index") return reply(Value::object());
    return std::nullopt;
}

}  // namespace datacenter::sim
