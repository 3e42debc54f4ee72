// Financial statements, ETF creation/redemption lists and the market lists.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "brovik/refdata/numbers.hpp"
#include "brovik/refdata/refdata.hpp"

namespace brovik::zodata {
namespace {

using norvane::find_key;

// The most codes sent in one request: 45 codes make three requests of 20, 20 and 5.
constexpr std::size_t kFinancialBatch = 20;

struct Alias {
    const char* alias;
    const char* table;
};
// The order counts: an empty table list asks for these eight tables in this order.
constexpr Alias kAliases[] = {{"Balance", "ASHAREBALANCESHEET"},      {"Income", "ASHAREINCOME"},
                              {"CashFlow", "ASHARECASHFLOW"},         {"Capital", "CAPITALSTRUCTURE"},
                              {"HolderNum", "SHAREHOLDER"},           {"Top10Holder", "TOP10HOLDER"},
                              {"Top10FlowHolder", "TOP10FLOWHOLDER"}, {"PershareIndex", "PERSHAREINDEX"}};

std::string upper(std::string s) {
    // toupper is undefined for negative values, which a plain char can hold for bytes beyond
    // ASCII.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The type is checked first, so null and text are simply not NaN and get<double> is not called on
// them.
bool is_nan(const Value& v) { return v.is_number_float() && std::isnan(v.get<double>()); }

// A time tag in ms as the market date "YYYYMMDD"; "" when it cannot be converted.
std::string local_date(const Value& v) { return timetag_to_datetime(v.get<double>(), "%Y%m%d").value_or(""); }

// Rewrites one date field in place. A number becomes its date, NaN takes the fallback field if
// there is one, and anything else, text and null included, becomes "". An absent key stays absent.
void convert_date(Value& row, const char* key, const char* fallback) {
    auto it = row.find(key);
    if (it == row.end()) return;
    Value& v = *it;
    if (v.is_number() && !is_nan(v)) {
        v = local_date(v);
        return;
    }
    if (is_nan(v) && fallback) {
        const Value* fb = find_key(row, fallback);
        if (fb && !is_nan(*fb)) {
            // A numeric fallback is converted like the field itself; text or null is copied as it
            // is.
            v = fb->is_number() ? Value(local_date(*fb)) : *fb;
            return;
        }
    }
    // This also clears text that already looks like a date: "20240330" becomes "".
    v = "";
}

// The two lists can differ in length: {"Income", "Balance", "income"} gives three tables with
// ASHAREINCOME twice, but two spellings, where ASHAREINCOME maps to "income".
struct Request {
    std::vector<std::string> tables;                           // service tables, the caller's order
    std::vector<std::pair<std::string, std::string>> spelled;  // service table -> caller's name
};

Request request_of(const std::vector<std::string>& table_list) {
    Request r;
    std::vector<std::string> names = table_list;
    // The aliases stand in as the caller's names, so the results of an empty list come under
    // "Balance" and the like.
    if (names.empty())
        for (const auto& a : kAliases) names.emplace_back(a.alias);
    for (const auto& name : names) {
        std::string table = financial_table_of(name);
        r.tables.push_back(table);
        auto it =
            std::find_if(r.spelled.begin(), r.spelled.end(), [&](const auto& p) { return p.first == table; });
        if (it == r.spelled.end())
            r.spelled.emplace_back(table, name);
        else
            it->second = name;  // the last spelling wins
    }
    return r;
}

Value financial_ori(const std::vector<std::string>& stock_list, const std::vector<std::string>& tables,
                    const std::string& start_time, const std::string& end_time,
                    const std::string& report_type) {
    ClientPtr client = get_client();
    Value merged = Value::object();
    for (std::size_t i = 0; i < stock_list.size(); i += kFinancialBatch) {
        const auto first = stock_list.begin() + static_cast<std::ptrdiff_t>(i);
        // The last batch is usually short: with 45 codes and i at 40 this stops at 45, where i +
        // 20 would run past the end.
        const auto last = stock_list.begin() +
                          static_cast<std::ptrdiff_t>(std::min(stock_list.size(), i + kFinancialBatch));
        Value reply = client->get_financial_data(std::vector<std::string>(first, last), tables, start_time,
                                                 end_time, report_type);
        // A reply that is no object is passed over, and the codes of that batch are then missing
        // from the result.
        if (!reply.is_object()) continue;
        // A code that comes again replaces its earlier entry as a whole; the tables of the two
        // replies are not merged.
        for (auto it = reply.begin(); it != reply.end(); ++it) merged[it.key()] = std::move(it.value());
    }
    return merged;
}

// Keys replaced by their descriptions at every level; "25", "26" and "27" dropped.
Value describe(const Value& v, const Value& fields) {
    if (v.is_array()) {
        Value out = Value::array();
        for (const auto& e : v) out.push_back(describe(e, fields));
        return out;
    }
    if (!v.is_object()) return v;
    Value out = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        if (key == "25" || key == "26" || key == "27") continue;
        const Value* name = find_key(fields, key);
        // A key without a description, or with one that is not text, keeps its own name. If two
        // keys have the same description, the later value wins.
        out[name && name->is_string() ? name->get<std::string>() : key] = describe(it.value(), fields);
    }
    return out;
}

// The market number of a component, as text ("1", also from 1 or 1.0).
std::string market_text(const Value& v) {
    // Whole numbers are handled first so that 1.0 gives the single character "1" that get_etf_info
    // looks for. Codes that arrive as numbers go through here too.
    if (auto n = detail::integral(v)) return std::to_string(*n);
    return v.is_string() ? v.get<std::string>() : norvane::to_text(v);
}

}  // namespace

// The case is ignored for aliases only, so "CASHFLOW" gives "ASHARECASHFLOW". A name that is no
// alias passes unchanged, whether the service knows it or not.
std::string financial_table_of(const std::string& name) {
    const std::string up = upper(name);
    for (const auto& a : kAliases)
        if (upper(a.alias) == up) return a.table;
    return name;
}

void convert_financial_dates(Value& row) {
    if (!row.is_object()) return;
    // m_anntime goes first because it may need m_timetag as the service sent it. With NaN and a
    // text "x" this order gives "x"; the other way round, m_timetag would already have been
    // cleared and the result would be "".
    convert_date(row, "m_anntime", "m_timetag");
    convert_date(row, "m_timetag", nullptr);
    convert_date(row, "declareDate", nullptr);
    convert_date(row, "endDate", nullptr);
}

// The raw form: tables under the service's names, time tags left in milliseconds and NaN left as
// it is.
Value get_financial_data_ori(const std::vector<std::string>& stock_list,
                             const std::vector<std::string>& table_list, const std::string& start_time,
                             const std::string& end_time, const std::string& report_type) {
    return financial_ori(stock_list, request_of(table_list).tables, start_time, end_time, report_type);
}

FinancialData get_financial_data(const std::vector<std::string>& stock_list,
                                 const std::vector<std::string>& table_list, const std::string& start_time,
                                 const std::string& end_time, const std::string& report_type) {
    const Request req = request_of(table_list);
    Value merged = financial_ori(stock_list, req.tables, start_time, end_time, report_type);
    FinancialData out;
    for (auto it = merged.begin(); it != merged.end(); ++it) {
        FrameMap tables;
        // A code whose value is no object still gets its entry, with no tables in it.
        if (it.value().is_object())
            for (auto t = it.value().begin(); t != it.value().end(); ++t) {
                // A table that is not an array becomes an empty frame. The rows are moved out, as
                // merged is not read again.
                Value rows = t.value().is_array() ? std::move(t.value()) : Value::array();
                for (auto& row : rows) convert_financial_dates(row);
                auto spelled = std::find_if(req.spelled.begin(), req.spelled.end(),
                                            [&](const auto& p) { return p.first == t.key(); });
                // A table the service returned without being asked keeps the service's name.
                tables.emplace_back(spelled != req.spelled.end() ? spelled->second : t.key(),
                                    Frame::from_records(rows));
            }
        out.emplace_back(it.key(), std::move(tables));
    }
    return out;
}

// Takes the redemption records of Shanghai and Shenzhen, gives their fields readable names, adds
// the market suffix to the component codes and keys each record by fund code and market.
Value get_etf_info() {
    const auto& periods = TUPLE_PERIODS();
    auto period = std::find_if(periods.begin(), periods.end(),
                               [](const TuplePeriod& p) { return p.name == "etfredemptionlist"; });
    if (period == periods.end()) return Value::object();
    const Value pair = Value::array({period->metaid, period->period_ms});
    // One placeholder code per market stands for that market's whole list; the part after the dot
    // later supplies the market of its records.
    const Value data = _get_market_data_ex_tuple_period_ori({"XXXXXX.SH", "XXXXXX.SZ"}, pair);
    const Value fields = get_field_list(period->metaid);
    // Indexed by market number less one: 1 is SH, 2 SZ, 3 HK and 4 BJ.
    static const char* kSuffix[] = {"SH", "SZ", "HK", "BJ"};
    Value out = Value::object();
    for (auto it = data.begin(); it != data.end(); ++it) {
        const std::string& code = it.key();
        const auto dot = code.find('.');
        const std::string market = dot == std::string::npos ? std::string() : code.substr(dot + 1);
        if (!it.value().is_array()) continue;
        for (const auto& rec : it.value()) {
            Value described = fields.empty() ? rec : describe(rec, fields);
            if (!described.is_object()) continue;
            // Put in before the other fields so that "market" leads the record; a field of the
            // same name would replace its value.
            Value record{{"market", market}};
            for (auto f = described.begin(); f != described.end(); ++f) record[f.key()] = f.value();
            if (auto comps = record.find("成份股信息"); comps != record.end() && comps->is_array())
                for (auto& c : *comps) {
                    if (!c.is_object()) continue;
                    auto m = c.find("成份股所属市场");
                    auto k = c.find("成份股代码");
                    // A component without a market or a code stays as it is, since neither half of
                    // the new code can be made up.
                    if (m == c.end() || k == c.end()) continue;
                    const std::string num = market_text(*m);
                    // Keeps the index within kSuffix: exactly one character from '1' to '4'. A
                    // market of 9 or "12" leaves the component unchanged.
                    if (num.size() != 1 || num[0] < '1' || num[0] > '4') continue;
                    const char* suffix = kSuffix[num[0] - '1'];
                    *k = (k->is_string() ? k->get<std::string>() : market_text(*k)) + "." + suffix;
                    *m = suffix;
                }
            const Value* fund = find_key(record, "基金代码");
            // Without a fund code there is no key to store the record under, so it is dropped.
            if (!fund) continue;
            // fund points into record, so the code is copied out before record is moved. A later
            // record for the same fund and market replaces the earlier one.
            const std::string fund_code = fund->is_string() ? fund->get<std::string>() : market_text(*fund);
            out[fund_code + "." + market] = std::move(record);
        }
    }
    return out;
}

// A fixed table that needs no connection; the keys come out in the order written here.
Value get_markets() {
    return Value{{"SH", "上交所"},    {"SZ", "深交所"},    {"BJ", "北交所"},    {"HK", "港交所"},
                 {"HGT", "沪港通"},   {"SGT", "深港通"},   {"IF", "中金所"},    {"SF", "上期所"},
                 {"DF", "大商所"},    {"ZF", "郑商所"},    {"GF", "广期所"},    {"INE", "能源交易所"},
                 {"SHO", "上证期权"}, {"SZO", "深证期权"}, {"BKZS", "板块指数"}};
}

// Returns the reply whole, with "result" still inside, unlike get_authorized_market_list, which
// takes the list out.
Value get_wp_market_list() {
    ClientPtr client = get_client();
    return _BSON_call_common(common_control(client), "getwpmarketlist", Value::object());
}

Value get_authorized_market_list() {
    ClientPtr client = get_client();
    Value reply = _BSON_call_common(common_control(client), "getauthorizedmarketlist", Value::object());
    const Value* result = find_key(reply, "result");
    // A reply without "result" gives an empty array, so callers can loop over the value either
    // way.
    return result ? *result : Value::array();
}

}  // namespace brovik::zodata
