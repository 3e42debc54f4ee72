/*
 * Answers calendar, contract, bond, new-issue and ST questions by asking the shared client, or its
 * common-control service through `command`, and reshaping the reply. Days take three forms:
 * "YYYYMMDD" text at the interface, integer time tags for comparing with service data, and
 * `sys_days` for stepping and weekdays; the `internal` helpers convert between them. Main
 * contracts come from the client when no time is given and from a history table otherwise, while
 * ST periods are read from a local CSV file. Nothing is cached between calls here.
 */
#include "brovik/calendar/calendar.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include "brovik/calendar/internal/calendar_support.hpp"
#include "brovik/refdata/numbers.hpp"
#include "brovik/subscribe/download.hpp"
#include "brovik/zodata_core/zoutil.hpp"

namespace brovik::zodata {

namespace internal {

// No value comes back for an entry that is not a usable whole number, such as NaN or 1e300, so
// callers can skip it.
std::optional<std::int64_t> tag_of(const Value& v) { return detail::integral(v); }

// Goes through the date text instead of dividing the tag, so the day is the one
// `timetag_to_datetime` prints for it. A tag that cannot be printed throws.
std::chrono::sys_days day_of_tag(std::int64_t tag) {
    auto text = timetag_to_datetime(static_cast<double>(tag), "%Y%m%d");
    if (!text) throw std::runtime_error("time tag out of range: " + std::to_string(tag));
    return parse_day(*text);
}

std::chrono::sys_days parse_day(const std::string& text) {
    // The same check and error as every other date text of the module.
    datetime_to_timetag(text, "%Y%m%d");
    // The fixed offsets below need exactly eight characters: "20241218" splits into 2024, 12 and
    // 18.
    if (text.size() != 8)
        throw std::invalid_argument("time data '" + text + "' does not match format '%Y%m%d'");
    const int y = std::stoi(text.substr(0, 4));
    const unsigned m = static_cast<unsigned>(std::stoi(text.substr(4, 2)));
    const unsigned d = static_cast<unsigned>(std::stoi(text.substr(6, 2)));
    return std::chrono::sys_days(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d});
}

std::string day_text(std::chrono::sys_days day) {
    const std::chrono::year_month_day ymd(day);
    // Sixteen bytes hold even the widest year, month and day values these types can store.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%04d%02u%02u", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    return buf;
}

// Gives a whole number that compares exactly with the tags from `tag_of`. A bound converted this
// way is the start of its day.
std::int64_t local_midnight(const std::string& text) {
    return static_cast<std::int64_t>(datetime_to_timetag(text, "%Y%m%d"));
}

}  // namespace internal

namespace {

using internal::day_of_tag;
using internal::day_text;
using internal::local_midnight;
using internal::parse_day;
using internal::tag_of;

// The match is exact, so lower case or a longer name is refused. Callers run this first, before
// anything is sent to the service.
void check_calendar_market(const std::string& market) {
    if (market != "SH" && market != "SZ") throw std::runtime_error(kCalendarMarketError);
}

Value command(const std::string& name, const Value& param) {
    return _BSON_call_common(common_control(get_client()), name, param);
}

// A null `result` counts as absent. The value is copied out because the reply is a temporary of
// the caller's statement, and a pointer into it would not outlive that statement.
Value result_or_empty(const Value& reply) {
    const Value* r = norvane::find_key(reply, "result");
    return r && !r->is_null() ? *r : Value::array();
}

}  // namespace

// ---- trading days and calendars ----

Value get_trading_dates(const std::string& market, const TimeArg& start_time, const TimeArg& end_time,
                        std::int64_t count) {
    return get_client()->get_trading_dates_by_market(market, start_time.to_library(), end_time.to_library(),
                                                     count);
}

std::vector<std::string> get_holidays() {
    Value days = get_client()->get_holidays();
    std::vector<std::string> out;
    // A reply that is not a list gives no holidays, which `get_trading_calendar` then reports as
    // an error. Entries that are not text, such as the number 20241225, are converted.
    if (!days.is_array()) return out;
    out.reserve(days.size());
    for (const auto& d : days) out.push_back(d.is_string() ? d.get<std::string>() : norvane::to_text(d));
    return out;
}

Value get_market_last_trade_date(const std::string& market) {
    return get_client()->get_market_last_trade_date(market);
}

std::vector<std::string> get_trading_calendar(const std::string& market, const std::string& start_time,
                                              const std::string& end_time) {
    using std::chrono::sys_days;
    check_calendar_market(market);
    ClientPtr client = get_client();

    // The whole list is requested whatever range was asked for, since the last known day decides
    // where computed days begin.
    std::vector<sys_days> known;
    for (const auto& t : client->get_trading_dates_by_market(market, "", "", -1))
        if (const auto tag = tag_of(t)) known.push_back(day_of_tag(*tag));
    if (known.empty()) throw std::runtime_error(kNoTradingDaysError);
    // `front` and `back` are used as the first and last known day, which holds only after sorting.
    std::sort(known.begin(), known.end());

    download_holiday_data(true);  // brought up to date first
    std::vector<sys_days> holidays;
    for (const auto& h : get_holidays()) holidays.push_back(parse_day(h));
    if (holidays.empty()) throw std::runtime_error(kNoHolidaysError);
    // The `binary_search` in the loop over future days also depends on this order.
    std::sort(holidays.begin(), holidays.end());
    // The largest holiday, wherever the service lists it, gives the last year with holiday data.
    const int last_year = static_cast<int>(std::chrono::year_month_day(holidays.back()).year());

    const sys_days first_known = known.front(), last_known = known.back();
    sys_days start = first_known, compute_from = last_known;
    if (!start_time.empty()) {
        start = parse_day(start_time);
        // Computed days begin the day after `compute_from`. With 20241220 as the last known day, a
        // start of 20241226 gives 20241225, so the loop begins on the start itself; a start of
        // 20241218 gives 20241220, so no known day is computed again.
        compute_from = std::max(start - std::chrono::days{1}, last_known);
    }
    sys_days end;
    if (!end_time.empty()) {
        end = parse_day(end_time);
    } else {
        end = std::max(sys_days(std::chrono::year{last_year} / 12 / 31), last_known);
    }
    // Years are compared, not days: with 20241225 as the largest holiday, 20241231 is still
    // accepted and 20250102 is refused. Beyond that year, holidays would be taken for trading
    // days.
    if (static_cast<int>(std::chrono::year_month_day(end).year()) > last_year)
        throw std::runtime_error("end_time(" + end_time + ") 超出现有节假日数据(" +
                                 std::to_string(last_year) + "1231)");

    std::vector<std::string> out;
    for (const auto& d : known)
        if (d >= start && d <= end) out.push_back(day_text(d));
    // Adds nothing when the end lies within the known days. Otherwise the computed days follow the
    // known ones in ascending order.
    for (sys_days d = compute_from + std::chrono::days{1}; d <= end; d += std::chrono::days{1}) {
        const std::chrono::weekday wd(d);
        if (wd == std::chrono::Saturday || wd == std::chrono::Sunday) continue;
        if (std::binary_search(holidays.begin(), holidays.end(), d)) continue;
        out.push_back(day_text(d));
    }
    return out;
}

// The market is only checked. The command carries no parameters, so the window is applied here,
// with both bounds included and the order of the reply kept.
std::vector<std::string> compute_coming_trading_calendar(const std::string& market,
                                                         const std::string& start_time,
                                                         const std::string& end_time) {
    check_calendar_market(market);
    // Both bounds are converted before the command is sent, so a date text that cannot be
    // converted fails without a request.
    const std::int64_t lo = local_midnight(start_time.empty() ? "19800101" : start_time);
    const std::int64_t hi = local_midnight(end_time.empty() ? "20381231" : end_time);
    Value reply = command("getcomingtradedate", Value::object());
    std::vector<std::string> out;
    const Value* days = norvane::find_key(reply, "result");
    if (!days || !days->is_array()) return out;
    for (const auto& t : *days) {
        const auto tag = tag_of(t);
        if (tag && *tag >= lo && *tag <= hi) out.push_back(day_text(day_of_tag(*tag)));
    }
    return out;
}

// ---- trading periods ----

Value get_trading_period(const std::string& stock_code) {
    return command("getopenclosetradetimebystock", Value{{"stockcode", stock_code}});
}

Value get_kline_trading_period(const std::string& stock_code) {
    return command("getopencloseklinetimebystock", Value{{"stockcode", stock_code}});
}

Value get_all_trading_periods() {
    return result_or_empty(command("getopenclosealltradetime", Value::object()));
}

Value get_all_kline_trading_periods() {
    return result_or_empty(command("getopencloseallklinetime", Value::object()));
}

// ---- main contracts ----

namespace {

struct ContinuousCode {
    std::string code;    // before the first dot
    std::string suffix;  // after it
};

// Cuts at the first dot, so "IF00.IF" gives "IF00" and "IF", and any further dots stay in the
// suffix.
ContinuousCode split_continuous(const std::string& code_market) {
    const auto dot = code_market.find('.');
    if (dot == std::string::npos)
        throw std::invalid_argument("contract code without a market suffix: " + code_market);
    return {code_market.substr(0, dot), code_market.substr(dot + 1)};
}

// An empty answer stays empty instead of becoming a bare suffix.
std::string with_suffix(const std::string& code, const std::string& suffix) {
    return code.empty() ? std::string() : code + "." + suffix;
}

std::string cell_text(const Frame& f, const std::string& column, std::size_t row) {
    const Value v = f.column(column).value(row);
    return v.is_string() ? v.get<std::string>() : norvane::to_text(v);
}

// The continuous code's rows of the historical main-contract table with a usable time tag: row
// numbers and their tags.
struct ContractTable {
    // A copy, because the map that the table was found in ends with `read_contract_table`.
    Frame frame;
    // `rows` and `times` run in step. Rows without a usable tag are left out of both, so a
    // position in `times` must go through `rows` to reach the frame.
    std::vector<std::size_t> rows;
    std::vector<std::int64_t> times;
};

// Reads the table without time limits, because the contract in force on a day may come from a much
// earlier row. An absent or empty table gives empty lists, not an error.
ContractTable read_contract_table(const std::string& code_market) {
    FrameMap tables = get_market_data_ex({}, {code_market}, "historymaincontract", "", "", -1);
    ContractTable t;
    const Frame* f = find_frame(tables, code_market);
    if (!f || f->num_rows() == 0 || f->num_columns() == 0) return t;
    t.frame = *f;
    // The time column is found by position, not by name.
    const auto& time_column = t.frame.column(0);
    t.times.reserve(t.frame.num_rows());
    for (std::size_t r = 0; r < t.frame.num_rows(); ++r) {
        if (const auto tag = tag_of(time_column.value(r))) {
            t.rows.push_back(r);
            t.times.push_back(*tag);
        }
    }
    return t;
}

// Gives nothing without a start, a single code for a start alone, and a series for a start with an
// end.
ContractAnswer contract_from_table(const std::string& code_market, const std::string& suffix,
                                   const std::string& column, const std::string& start_time,
                                   const std::string& end_time, bool at_start_included) {
    if (start_time.empty()) return std::monostate{};
    const std::int64_t lo = local_midnight(start_time);
    const bool ranged = !end_time.empty();
    const std::int64_t hi = ranged ? local_midnight(end_time) : 0;
    ContractTable t = read_contract_table(code_market);
    if (!ranged) {
        std::optional<std::size_t> last;
        // The last matching row in table order wins, so the rows must ascend in time. With rows on
        // the 3rd and the 10th and a start on the 10th, `<=` takes the 10th and `<` takes the 3rd.
        for (std::size_t r = 0; r < t.times.size(); ++r)
            if (at_start_included ? t.times[r] <= lo : t.times[r] < lo) last = t.rows[r];
        if (!last) return std::string();
        return cell_text(t.frame, column, *last) + "." + suffix;
    }
    ContractSeries series;
    for (std::size_t r = 0; r < t.times.size(); ++r) {
        if (t.times[r] < lo || t.times[r] > hi) continue;
        std::string value = cell_text(t.frame, column, t.rows[r]) + "." + suffix;
        // Compares only with the last kept value: IF2401 on the 2nd and 3rd gives one entry tagged
        // the 2nd, while a contract that returns after another gets a new entry. The first entry
        // carries the first row inside the range, even if its contract began earlier.
        if (!series.values.empty() && series.values.back() == value) continue;
        series.index.push_back(t.times[r]);
        series.values.push_back(std::move(value));
    }
    // A range without rows answers with an empty text, not an empty series.
    if (series.values.empty()) return std::string();
    return series;
}

}  // namespace

ContractAnswer get_main_contract(const std::string& code_market, const std::string& start_time,
                                 const std::string& end_time) {
    const ContinuousCode c = split_continuous(code_market);
    if (start_time.empty() && end_time.empty())
        return with_suffix(get_client()->get_main_contract(code_market), c.suffix);
    // The final `true` lets a row dated on the start day count; the secondary contract passes
    // `false` and needs an earlier row.
    return contract_from_table(code_market, c.suffix, "合约在交易所的代码", start_time, end_time, true);
}

ContractAnswer get_sec_main_contract(const std::string& code_market, const std::string& start_time,
                                     const std::string& end_time) {
    const ContinuousCode c = split_continuous(code_market);
    if (start_time.empty() && end_time.empty()) {
        // The size test keeps `size() - 2` from wrapping below zero on codes shorter than two
        // characters.
        if (c.code.size() < 2 || c.code.compare(c.code.size() - 2, 2, "00") != 0) return std::monostate{};
        // The secondary contract is requested under the code with "1" appended: "IF00.IF" becomes
        // "IF001.IF".
        return with_suffix(get_client()->get_main_contract(c.code + "1." + c.suffix), c.suffix);
    }
    return contract_from_table(code_market, c.suffix, "次主力合约代码", start_time, end_time, false);
}

// ---- convertible bonds ----

Value get_cb_info(const std::string& stockcode) {
    // The reply is kept in a named object because the span passed to the decoder only views its
    // bytes.
    const datacenter::Bson reply = get_client()->get_cb_info(stockcode);
    if (reply.empty()) return Value::object();
    return zoutil::decode_document(std::span<const std::uint8_t>(reply.data(), reply.size()));
}

// ---- new issues ----

Value get_ipo_info(const std::string& start_time, const std::string& end_time) {
    // The order of this list is the order of the keys in each record.
    static constexpr const char* kKeys[] = {
        "securityCode",    "codeName",     "market",     "actIssueQty",     "onlineIssueQty", "onlineSubCode",
        "onlineSubMaxQty", "publishPrice", "startDate",  "onlineSubMinQty", "isProfit",       "industryPe",
        "beforePE",        "afterPE",      "listedDate", "declareDate",     "paymentDate",    "lwr"};
    Value items = get_client()->get_ipo_info(start_time, end_time);
    Value out = Value::array();
    if (!items.is_array()) return out;
    for (const auto& item : items) {
        Value rec = Value::object();
        for (const char* key : kKeys) {
            const Value* v = norvane::find_key(item, key);
            // A key the item lacks becomes null and keys outside the list are dropped, so the
            // records share one shape.
            rec[key] = v ? *v : Value();
        }
        out.push_back(std::move(rec));
    }
    return out;
}

// ---- ST history ----

namespace {

// Empty fields are kept: "a,,b" gives three. Even an empty line gives one field, so the caller may
// read `fields[0]` unchecked.
std::vector<std::string> split_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t pos = 0;
    for (;;) {
        const auto comma = line.find(',', pos);
        fields.push_back(line.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return fields;
}

}  // namespace

Value get_his_st_data(const std::string& stock_code) {
    namespace fs = std::filesystem;
    const fs::path file = fs::path(get_data_dir()) / ".." / "data" / "SH_XXXXXX_2011_86400000.csv";
    std::vector<std::pair<std::string, std::string>> entries;  // (date, flag)
    {
        std::error_code ec;
        // The type is tested before `ec`, because a missing file may set the error code too and
        // would then be reported as unreadable.
        const fs::file_status st = fs::status(file, ec);
        // A terminal that never downloaded the file has none: nothing to say.
        if (st.type() == fs::file_type::not_found) return Value::object();
        if (ec || st.type() != fs::file_type::regular) {
            std::cout << "ST history file cannot be read: " << file.string()
                      << (ec ? ": " + ec.message() : std::string(": not a regular file")) << std::endl;
            return Value::object();
        }
        // Binary mode leaves the bytes as they are, so the loop strips the carriage return of CRLF
        // files itself. Left in, it would cling to the last field and "1" would no longer match.
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::cout << "ST history file cannot be opened: " << file.string() << ": " << std::strerror(errno)
                      << std::endl;
            return Value::object();
        }
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            auto fields = split_fields(line);
            if (fields.size() < 4 || fields[0] != stock_code) continue;
            entries.emplace_back(std::move(fields[2]), std::move(fields[3]));
        }
        // The loop ends the same way at the end of the file and on a read error; only `bad` tells
        // them apart. Entries read before an error are dropped, not returned as a partial history.
        if (in.bad()) {
            std::cout << "ST history file cannot be read: " << file.string() << std::endl;
            return Value::object();
        }
    }
    Value out = Value::object();
    // Each entry lasts until the date of the next one, so file order is taken as time order.
    // Entries 20100104 flag 1, 20110104 flag 0 and 20120104 flag 2 give "ST" from 20100104 to
    // 20110104 and "*ST" from 20120104 to 20380119.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& flag = entries[i].second;
        const char* name = flag == "1" ? "ST" : flag == "2" ? "*ST" : flag == "3" ? "PT" : nullptr;
        // Any other flag opens no period, but its date has already closed the one before.
        if (!name) continue;
        const std::string end = i + 1 < entries.size() ? entries[i + 1].first : std::string("20380119");
        if (!out.contains(name)) out[name] = Value::array();
        out[name].push_back(Value::array({entries[i].first, end}));
    }
    return out;
}

}  // namespace brovik::zodata
