// Option details and option lists, the futures contracts of a product, and the bond tables.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "brovik/calendar/calendar.hpp"
#include "brovik/calendar/internal/calendar_support.hpp"
#include "brovik/metatable/metatable.hpp"
#include "brovik/refdata/numbers.hpp"
#include "brovik/refdata/refdata.hpp"

namespace brovik::zodata {

namespace {

// A missing key yields one shared static null, so lookups need no pointer test. Otherwise the
// reference points into v: v must outlive it and must not grow while it is in use, and a temporary
// passed here would leave it dangling.
const Value& member_of(const Value& v, const char* key) {
    static const Value none;
    const Value* m = norvane::find_key(v, key);
    return m ? *m : none;
}

std::string text_of(const Value& v) {
    if (v.is_null()) return "";
    return v.is_string() ? v.get<std::string>() : norvane::to_text(v);
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// An empty name gives an empty list without asking the service; get_option_undl_data relies on
// this when a code's suffix matches no sector.
std::vector<std::string> sector_members(const std::string& sector) {
    std::vector<std::string> out;
    if (sector.empty()) return out;
    for (const auto& m : get_stock_list_in_sector(sector))
        if (m.is_string()) out.push_back(m.get<std::string>());
    return out;
}

// Empty pieces are kept, so the number of parts tells whether a text is exactly code.market:
// "510050.SH" gives two, "510050" gives one and "510050.SH.X" gives three.
std::vector<std::string> split_dots(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (;;) {
        const auto dot = s.find('.', pos);
        parts.push_back(s.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos));
        if (dot == std::string::npos) return parts;
        pos = dot + 1;
    }
}

// A whole number of a record's date (an integer or its decimal text); none otherwise.
std::optional<std::int64_t> whole_number(const Value& v) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_float()) return detail::integral(v);
    if (!v.is_string()) return std::nullopt;
    const std::string s = v.get<std::string>();
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so stoll cannot overflow. The
    // empty check is needed because all_of is true for an empty text. A sign or a dash makes the
    // result none.
    if (s.empty() || s.size() > 18 ||
        !std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    return std::stoll(s);
}

Frame bond_table(const char* table, const std::string& code, const std::string& start,
                 const std::string& end) {
    return metatable::get_tabular_data({code}, {table}, "", start, end);
}

}  // namespace

// ---- sectors of option and futures contracts ----

std::optional<ContractSectors> contract_sectors(const std::string& market) {
    struct Row {
        const char* markets[2];
        ContractSectors names;
    };
    // Apart from SHO and SZO, a row names the same expired sector for options and futures, and the
    // CFFEX row shares the current one too. Callers must therefore tell options from futures by
    // the instrument records, not by the sector.
    static const Row rows[] = {
        {{"SHO", nullptr}, {"上证期权", "过期上证期权", "", ""}},
        {{"SZO", nullptr}, {"深证期权", "过期深证期权", "", ""}},
        {{"IF", "CFFEX"}, {"中金所", "过期中金所", "中金所", "过期中金所"}},
        {{"SF", "SHFE"}, {"上期所期权", "过期上期所", "上期所", "过期上期所"}},
        {{"ZF", "CZCE"}, {"郑商所期权", "过期郑商所", "郑商所", "过期郑商所"}},
        {{"DF", "DCE"}, {"大商所期权", "过期大商所", "大商所", "过期大商所"}},
        {{"GF", "GFEX"}, {"广期所期权", "过期广期所", "广期所", "过期广期所"}},
        {{"INE", nullptr}, {"能源中心期权", "过期能源中心", "能源中心", "过期能源中心"}},
    };
    // The pointer is tested first because comparing a std::string with a null pointer is
    // undefined. Case matters: get_trading_contract_list upper-cases its market beforehand,
    // get_option_list does not.
    for (const auto& r : rows)
        for (const char* m : r.markets)
            if (m && market == m) return r.names;
    return std::nullopt;
}

// ---- bond tables ----

Frame bnd_get_conversion_price(const std::string& stock_code, const std::string& start_time,
                               const std::string& end_time) {
    return bond_table("bond_conv_price_info", stock_code, start_time, end_time);
}
Frame bnd_get_call_info(const std::string& stock_code, const std::string& start_time,
                        const std::string& end_time) {
    return bond_table("bond_call_info", stock_code, start_time, end_time);
}
Frame bnd_get_put_info(const std::string& stock_code, const std::string& start_time,
                       const std::string& end_time) {
    return bond_table("bond_put_info", stock_code, start_time, end_time);
}
Frame bnd_get_amount_change(const std::string& stock_code, const std::string& start_time,
                            const std::string& end_time) {
    return bond_table("bond_amount_chg", stock_code, start_time, end_time);
}

// ---- futures contracts of a product ----

std::vector<std::string> get_trading_contract_list(const std::string& stockcode,
                                                   const std::optional<std::string>& date) {
    get_client();  // every query first takes the service: none running is the connection error
    std::vector<std::string> out;
    const auto dot = stockcode.rfind('.');
    if (dot == std::string::npos) return out;
    const std::string code = stockcode.substr(0, dot);
    std::string market = stockcode.substr(dot + 1);
    // Upper case serves the sector lookup and the suffix of the returned codes, so "IF00.if" lists
    // the same as "IF00.IF". The code part keeps its case, as it is compared with ProductID
    // exactly.
    std::transform(market.begin(), market.end(), market.begin(),
                   [](unsigned char c) { return std::toupper(c); });

    std::string day;
    if (date) {
        day = *date;
    } else {
        const Value last = get_market_last_trade_date(market);
        const auto tag = internal::tag_of(last);
        if (!tag) throw std::runtime_error("time tag is not a number: " + norvane::to_text(last));
        day = internal::day_text(internal::day_of_tag(*tag));
    }
    // Characters after the eighth are ignored, so "20240120093000" is read as 20240120. An empty
    // text is refused here and does not stand for the last trading day.
    const auto on = whole_number(Value(day.substr(0, 8)));
    if (!on) throw std::invalid_argument("date is not YYYYMMDD: " + day);

    // Pairs of zeros are cut out, so "IF00" becomes the product "IF"; a code without such a pair
    // is taken as the product itself.
    std::string product = code;
    for (auto p = product.find("00"); p != std::string::npos; p = product.find("00", p)) product.erase(p, 2);

    const auto sectors = contract_sectors(market);
    if (!sectors || sectors->current_futures.empty()) return out;
    // The expired sector is read as well, because a past day can fall within the life of a
    // contract that has since moved there.
    for (const auto& sector : {sectors->current_futures, sectors->expired_futures}) {
        for (const auto& m : sector_members(sector)) {
            const Value detail = get_instrument_detail(m);
            if (!detail.is_object() || text_of(member_of(detail, "ProductID")) != product) continue;
            // A member whose dates are not numbers is left out, not the whole list.
            const auto listed = whole_number(member_of(detail, "OpenDate"));
            const auto expires = whole_number(member_of(detail, "ExpireDate"));
            if (!listed || !expires || *listed == 0 || *expires == 0) continue;
            // Both ends count: IF2312, open from 20230417 to 20231215, is still listed on 20231215
            // and gone on 20231216.
            if (*listed > *on || *on > *expires) continue;
            // Built from ExchangeCode and the upper-cased market, not copied from the sector's
            // member. The search keeps a contract found in both sectors to one entry.
            std::string c = text_of(member_of(detail, "ExchangeCode")) + "." + market;
            if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
        }
    }
    return out;
}

// ---- option details ----

Value get_option_detail_data(const std::string& optioncode) {
    const Value rec = _get_instrument_detail(optioncode);
    // Null means no record for the code, while the empty object returned below means a known
    // instrument that is not an option.
    if (!rec.is_object()) return Value();
    const Value& ext_ref = member_of(rec, "ExtendInfo");
    const Value ext = ext_ref.is_object() ? ext_ref : Value::object();
    const std::string market = text_of(member_of(rec, "ExchangeID"));
    const std::string instrument = text_of(member_of(rec, "InstrumentID"));
    const Value& option_type = member_of(ext, "OptionType");
    // Just 0 and 1 count as an option type, so a future that carries -1 is untyped.
    const bool typed = option_type.is_number() && (option_type == 0 || option_type == 1);

    static const char* const kFutureMarkets[] = {"SF", "SHFE", "DF", "DCE", "INE",
                                                 "GF", "GFEX", "ZF", "CZCE"};
    // SHO and SZO contracts are options by market alone. At CFFEX the instrument needs a dash:
    // "IO2403-C-3500" passes, "IF2401" does not.
    bool option = market == "SHO" || market == "SZO" ||
                  ((market == "CFFEX" || market == "IF") && contains(instrument, "-"));
    if (!option && typed)
        option = std::find(std::begin(kFutureMarkets), std::end(kFutureMarkets), market) !=
                 std::end(kFutureMarkets);
    if (!option) return Value::object();

    static const char* const kTop[] = {"ExchangeID",          "InstrumentID",         "InstrumentName",
                                       "ProductID",           "ProductType",          "OpenDate",
                                       "CreateDate",          "ExpireDate",           "PreClose",
                                       "SettlementPrice",     "UpStopPrice",          "DownStopPrice",
                                       "LongMarginRatio",     "ShortMarginRatio",     "PriceTick",
                                       "VolumeMultiple",      "MaxMarketOrderVolume", "MinMarketOrderVolume",
                                       "MaxLimitOrderVolume", "MinLimitOrderVolume"};
    // OptUndlCodeFull stands here to hold its place in the key order; its value is computed
    // further down.
    static const char* const kExtend[] = {
        "OptUnit",         "MarginUnit",        "OptUndlCode", "OptUndlUniCode",      "OptUndlMarket",
        "OptUndlCodeFull", "OptExercisePrice",  "NeeqExeType", "OptUndlRiskFreeRate", "OptUndlHistoryRate",
        "EndDelivDate",    "OptEstimatedMargin"};
    Value out = Value::object();
    // Each listed key is set, with null where the record lacks it. The list functions below rely
    // on that when they index a const record.
    for (const char* k : kTop) out[k] = member_of(rec, k);
    for (const char* k : kExtend) out[k] = member_of(ext, k);
    // Copies: the record grows below, which moves its members.
    const Value uni = out["OptUndlUniCode"];
    const Value undl_market = out["OptUndlMarket"];
    // "510050" and "SH" give "510050.SH"; if either half is null the whole is null, not a broken
    // text such as "510050.".
    out["OptUndlCodeFull"] =
        uni.is_null() || undl_market.is_null() ? Value() : Value(text_of(uni) + "." + text_of(undl_market));
    // get_option_list searches and compares these dates as text, so the integer 20240327 becomes
    // "20240327".
    for (const char* k : {"ExpireDate", "CreateDate", "OpenDate", "EndDelivDate"})
        if (out[k].is_number_integer()) out[k] = std::to_string(out[k].get<std::int64_t>());

    // The name decides before the type number. "铜2403看涨70000" holds neither sign, so its type 0
    // makes it CALL. With no sign and no type the text stays empty, and a list asked for calls or
    // puts leaves the option out.
    const std::string name = text_of(out["InstrumentName"]);
    std::string opt_type;
    if (contains(name, "购"))
        opt_type = "CALL";
    else if (contains(name, "沽"))
        opt_type = "PUT";
    else if (typed)
        opt_type = option_type == 0 ? "CALL" : "PUT";
    out["optType"] = opt_type;

    const std::string product = text_of(out["ProductID"]);
    const std::string undl_mkt = text_of(undl_market);
    // "510050_o" with underlying market "SH" gives "510050.SH". At ZF or CZCE the last character
    // is cut, so "SRP" gives "SR.ZF". Another product, such as "IO", takes the full underlying
    // code.
    if (product.size() >= 2 && product.compare(product.size() - 2, 2, "_o") == 0)
        out["ProductCode"] = product.substr(0, product.size() - 2) + "." + undl_mkt;
    else if ((market == "ZF" || market == "CZCE") && !product.empty())
        out["ProductCode"] = product.substr(0, product.size() - 1) + "." + undl_mkt;
    else
        out["ProductCode"] = out["OptUndlCodeFull"];
    return out;
}

// ---- options of an underlying ----

Value get_option_undl_data(const std::string& undl_code_ref) {
    // An empty code groups the options of the current sectors by underlying; expired sectors are
    // not read in either mode.
    if (undl_code_ref.empty()) {
        static const char* const kSectors[] = {"上证期权",   "深证期权",   "中金所",     "上期所期权",
                                               "郑商所期权", "大商所期权", "广期所期权", "能源中心期权"};
        Value out = Value::object();
        for (const char* sector : kSectors) {
            for (const auto& m : sector_members(sector)) {
                const Value d = get_option_detail_data(m);
                if (!d.is_object() || d.empty()) continue;
                const std::string undl = text_of(d["OptUndlCode"]) + "." + text_of(d["OptUndlMarket"]);
                if (!out.contains(undl)) out[undl] = Value::array();
                out[undl].push_back(m);
            }
        }
        return out;
    }
    std::string ref = undl_code_ref;
    const Value rec = _get_instrument_detail(undl_code_ref);
    // The options are matched by OptUndlUniCode, so the instrument's UniCode replaces the code
    // half. Without one, as for "cu2403.SF", the code is compared as given.
    if (const Value& uni = member_of(rec, "UniCode"); uni.is_string()) {
        const auto parts = split_dots(undl_code_ref);
        if (parts.size() != 2) return Value::array();
        ref = uni.get<std::string>() + "." + parts[1];
    }
    auto ends_with = [&](const char* suffix) {
        const std::string s(suffix);
        return undl_code_ref.size() >= s.size() &&
               undl_code_ref.compare(undl_code_ref.size() - s.size(), s.size(), s) == 0;
    };
    std::string sector;
    if (ends_with(".SH")) {
        const std::string code = undl_code_ref.substr(0, undl_code_ref.size() - 3);
        sector = internal::is_index_underlying(code) ? "中金所" : "上证期权";
    } else if (ends_with(".SZ")) {
        sector = "深证期权";
    } else if (ends_with(".SF") || ends_with(".SHFE")) {
        sector = "上期所期权";
    } else if (ends_with(".ZF") || ends_with(".CZCE")) {
        sector = "郑商所期权";
    } else if (ends_with(".DF") || ends_with(".DCE")) {
        sector = "大商所期权";
    } else if (ends_with(".GF") || ends_with(".GFEX")) {
        sector = "广期所期权";
    } else if (ends_with(".INE")) {
        sector = "能源中心期权";
    }
    Value out = Value::array();
    for (const auto& m : sector_members(sector)) {
        const Value d = get_option_detail_data(m);
        if (!d.is_object() || d.empty()) continue;
        if (text_of(d["OptUndlUniCode"]) + "." + text_of(d["OptUndlMarket"]) == ref) out.push_back(m);
    }
    return out;
}

std::vector<std::string> get_option_list(const std::string& undl_code, const std::string& dedate,
                                         const std::string& opttype, bool isavailavle) {
    get_client();  // every query first takes the service: none running is the connection error
    std::string wanted;
    if (opttype == "C" || opttype == "c")
        wanted = "CALL";
    else if (opttype == "P" || opttype == "p")
        wanted = "PUT";
    else if (!opttype.empty())
        throw std::invalid_argument("option type must be C, P or empty: " + opttype);

    std::vector<std::string> out;
    const auto parts = split_dots(undl_code);
    if (parts.size() != 2) return out;
    const std::string& code = parts[0];
    const std::string& market = parts[1];
    // An option may name its underlying by either of these codes. Both stay the given code when
    // the instrument is unknown.
    std::string match = code, alternative = code;
    const Value rec = _get_instrument_detail(undl_code);
    if (rec.is_object()) {
        if (const Value& uni = member_of(rec, "UniCode"); uni.is_string()) match = uni.get<std::string>();
        if (const Value& id = member_of(rec, "InstrumentID"); id.is_string())
            alternative = id.get<std::string>();
    }
    // Options on Shanghai and Shenzhen codes sit under other markets: "000300.SH" leads to IF,
    // "510050.SH" to SHO, and SZ to SZO. The UniCode must already be in match, since the index
    // test reads it.
    const std::string option_market = market == "SH"   ? (internal::is_index_underlying(match) ? "IF" : "SHO")
                                      : market == "SZ" ? "SZO"
                                                       : market;
    const auto sectors = contract_sectors(option_market);
    if (!sectors) return out;

    // Duplicates are kept here: a code in both sectors is returned twice, unlike in
    // get_trading_contract_list.
    for (const auto& sector : {sectors->current_options, sectors->expired_options}) {
        for (const auto& m : sector_members(sector)) {
            if (!contains(m, option_market.c_str())) continue;
            const Value d = get_option_detail_data(m);
            if (!d.is_object() || d.empty()) continue;
            if (!wanted.empty() && text_of(d["optType"]) != wanted) continue;
            const std::string expire = text_of(d["ExpireDate"]);
            // The length picks the meaning: six digits must occur in the expiry, so "202403" keeps
            // "20240327"; eight digits are a day; other lengths filter nothing by date.
            if (dedate.size() == 6 && !contains(expire, dedate.c_str())) continue;
            if (dedate.size() == 8) {
                const std::string open = text_of(d["OpenDate"]), create = text_of(d["CreateDate"]);
                // The earlier of creation and opening counts: created 20240109 and opened 20240110
                // means listed from 20240109. An empty or "0" creation date leaves the opening
                // day.
                const std::string listed = create < open && create > "0" ? create : open;
                // YYYYMMDD texts of equal width sort like dates, so plain text comparison is
                // enough. An empty date falls below the floor and is dropped.
                if (listed < "20150101" || listed > dedate) continue;
                // The expiry day itself still counts as available. The flag has no effect unless
                // dedate is a full day.
                if (isavailavle && expire < dedate) continue;
            }
            const std::string undl = text_of(d["OptUndlCode"]);
            if (undl != match && undl != alternative) continue;
            out.push_back(m);
        }
    }
    return out;
}

}  // namespace brovik::zodata
