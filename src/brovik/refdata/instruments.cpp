// Instrument records and types.
#include <algorithm>
#include <array>
#include <string_view>

#include "brovik/refdata/numbers.hpp"
#include "brovik/refdata/refdata.hpp"
#include "brovik/zodata_core/zoutil.hpp"

namespace brovik::zodata {
namespace {

using detail::integral;
using detail::text_or_empty;
using norvane::find_key;

// Turns the service's BSON record of one code into the mapping callers receive, and answers type
// and index-weight queries through the same client. A detail request runs from
// _get_instrument_detail to record_from_buffer, which decodes the bytes and has
// correct_option_type rewrite ExtendInfo, and then to instrument_detail_from_record, which builds
// the short or complete form. The correction has to come before the reshaping, because it reads
// the nested ExtendInfo that the reshaping takes apart. Unknown, empty or undecodable records
// travel this path as null, while errors from get_client or the service propagate as exceptions.
const Value kNone;

// Gate for the correction: a record from a market not listed here ends with -1 even if its name or
// codes look like an option.
constexpr std::array<std::string_view, 13> kOptionMarkets = {
    "SHO", "SZO", "CFFEX", "IF", "SF", "SHFE", "DF", "DCE", "INE", "GF", "GFEX", "ZF", "CZCE"};

// Plain byte search, so it is case-sensitive and also finds the UTF-8 words 购 and 沽.
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Option type from the codes: -1 unless a C (0) or P (1) is found where the market's rule looks.
int option_type_from_codes(const std::string& market, const std::string& product, const std::string& id) {
    // Only three-character products carry the type in their last letter: SRC gives 0 and SRP gives
    // 1. A longer one such as SR_o falls through to the _o rule below.
    if ((market == "ZF" || market == "CZCE") && product.size() == 3) {
        if (product.back() == 'C') return 0;
        if (product.back() == 'P') return 1;
        return -1;
    }
    // The dash separates options from futures here: IO2401-C-3000 gives 0, while IF2401 has no
    // dash and gives -1. This branch always returns, so the _o rule is not tried for these
    // markets.
    if (market == "IF" || market == "CFFEX") {
        if (contains(id, "-")) {
            if (contains(id, "C")) return 0;
            if (contains(id, "P")) return 1;
        }
        return -1;
    }
    // For CU_o the prefix is CU. With id CU2405P70000 the rest is 2405P70000, which holds no C but
    // a P, so the result is 1. An id of another product, such as y2405-C-3000 under m_o, fails the
    // prefix test and gives -1.
    if (product.size() >= 2 && product.ends_with("_o")) {
        const std::string prefix = product.substr(0, product.size() - 2);
        if (id.starts_with(prefix)) {
            // Only the part after the product: a product code holding a C would make every put a call.
            const std::string_view rest = std::string_view(id).substr(prefix.size());
            if (contains(rest, "C")) return 0;
            if (contains(rest, "P")) return 1;
        }
    }
    return -1;
}

// Rewrites one date in place: 19991110 and 99999999.0 become the texts 19991110 and 99999999.
// Texts and nulls have no integral value and stay as they are, and a missing key is not created.
void date_to_text(Value& out, const char* key) {
    auto it = out.find(key);
    if (it == out.end()) return;
    if (auto n = integral(*it)) *it = std::to_string(*n);
}

}  // namespace

const std::vector<std::string>& instrument_detail_keys() {
    // Built once on first use, so the returned reference stays valid. The order is part of the
    // contract: instrument_detail_from_record reads the first 27 keys from the top level and the
    // last four from ExtendInfo, by index. Adding or moving a key means adjusting that split.
    static const std::vector<std::string> keys = {"ExchangeID",
                                                  "InstrumentID",
                                                  "InstrumentName",
                                                  "ProductID",
                                                  "ProductName",
                                                  "ProductType",
                                                  "ExchangeCode",
                                                  "UniCode",
                                                  "CreateDate",
                                                  "OpenDate",
                                                  "ExpireDate",
                                                  "TradingDay",
                                                  "PreClose",
                                                  "SettlementPrice",
                                                  "UpStopPrice",
                                                  "DownStopPrice",
                                                  "FloatVolume",
                                                  "TotalVolume",
                                                  "LongMarginRatio",
                                                  "ShortMarginRatio",
                                                  "PriceTick",
                                                  "VolumeMultiple",
                                                  "MainContract",
                                                  "LastVolume",
                                                  "InstrumentStatus",
                                                  "IsTrading",
                                                  "IsRecent",
                                                  "ProductTradeQuota",
                                                  "ContractTradeQuota",
                                                  "ProductOpenInterestQuota",
                                                  "ContractOpenInterestQuota"};
    return keys;
}

int correct_option_type(Value& record) {
    if (!record.is_object()) return -1;
    auto ext = record.find("ExtendInfo");
    if (ext == record.end() || !ext->is_object()) return -1;
    // Only 0, -1, null or absence leads to a recomputation. A 1, another integer or a value that
    // is no integer stays in the record untouched.
    if (const Value* given = find_key(*ext, "OptionType"); given && !given->is_null()) {
        auto n = integral(*given);
        if (!n || (*n != -1 && *n != 0)) return n ? static_cast<int>(*n) : -1;
    }
    int type = -1;
    const std::string market = text_or_empty(record, "ExchangeID");
    // Outside the option markets type keeps its -1 and is still written, which is how a stock
    // delivered with 0 leaves with -1.
    if (std::find(kOptionMarkets.begin(), kOptionMarkets.end(), market) != kOptionMarkets.end()) {
        const std::string name = text_or_empty(record, "InstrumentName");
        if (contains(name, "购"))
            type = 0;
        else if (contains(name, "沽"))
            type = 1;
        // The codes are consulted only when the name held neither word, so a name with 购 gives 0
        // even if the id contains a P.
        if (type == -1)
            type = option_type_from_codes(market, text_or_empty(record, "ProductID"),
                                          text_or_empty(record, "InstrumentID"));
    }
    (*ext)["OptionType"] = type;
    return type;
}

Value record_from_buffer(std::span<const std::uint8_t> buffer) {
    if (buffer.empty()) return Value();
    std::vector<Value> docs = zoutil::read_from_bson_buffer(buffer);
    // Zero documents or several give null, so a caller never gets the first of an ambiguous pair.
    if (docs.size() != 1) return Value();
    Value record = std::move(docs.front());
    correct_option_type(record);
    return record;
}

// Works on its own copy of the record, whose values are moved into the result. Null, non-mapping
// and empty records give null in both forms.
Value instrument_detail_from_record(Value record, bool iscomplete) {
    if (!record.is_object() || record.empty()) return Value();
    Value* ext = nullptr;
    if (auto it = record.find("ExtendInfo"); it != record.end() && it->is_object())
        ext = &*it;  // else: absent
    // The fallbacks are read before the loops below move the record's values away; read
    // afterwards, they could be empty.
    const Value float_alt = norvane::member_or(record, "FloatVolumn", kNone);
    const Value total_alt = norvane::member_or(record, "TotalVolumn", kNone);
    Value out = Value::object();
    // Direct access to the underlying sequence allows appending without a key lookup, which is
    // valid only while the appended keys are unique.
    auto& fields = out.get_ref<Value::object_t&>();
    if (iscomplete) {
        fields.reserve(record.size() + (ext ? ext->size() : 0));
        // ExtendInfo is skipped whatever its kind. This also keeps ext usable, since it points at
        // that member inside record.
        for (auto it = record.begin(); it != record.end(); ++it)
            if (it.key() != "ExtendInfo") fields.emplace_back(it.key(), std::move(it.value()));
        // Extension keys may already exist at the top level, so they are assigned by key instead
        // of appended, and the extension's value wins.
        if (ext)
            for (auto it = ext->begin(); it != ext->end(); ++it) out[it.key()] = std::move(it.value());
        // EndDelivDate is converted only here because the short form has no such key.
        for (const char* key : {"CreateDate", "OpenDate", "ExpireDate", "EndDelivDate", "TradingDay"})
            date_to_text(out, key);
    } else {
        // The keys are distinct: appended without a search, values moved out of the record.
        const auto& keys = instrument_detail_keys();
        fields.reserve(keys.size());
        // Yields null when the source or the key is absent, so the short form keeps all its keys.
        // A found value is moved out, which is fine because each key is taken once.
        auto take = [](Value* from, const std::string& key) {
            if (!from) return Value();
            auto it = from->find(key);
            return it == from->end() ? Value() : std::move(*it);
        };
        for (std::size_t i = 0; i < 27; ++i) fields.emplace_back(keys[i], take(&record, keys[i]));
        for (std::size_t i = 27; i < keys.size(); ++i) fields.emplace_back(keys[i], take(ext, keys[i]));
        for (const char* key : {"CreateDate", "OpenDate", "ExpireDate", "TradingDay"}) date_to_text(out, key);
    }
    // Absent or none: the service's misspelt keys.
    if (Value& v = out["FloatVolume"]; v.is_null()) v = float_alt;
    // Indexing creates a missing key, so both volumes exist in either form, null if neither
    // spelling was delivered. A delivered 0 is not null and is kept.
    if (Value& v = out["TotalVolume"]; v.is_null()) v = total_alt;
    return out;
}

Value _get_instrument_detail(const std::string& stock_code) {
    ClientPtr client = get_client();
    // The buffer is held in a local so that the span passed on refers to living bytes.
    const datacenter::Bson buffer = client->get_instrument_detail(stock_code);
    return record_from_buffer(buffer);
}

Value get_instrument_detail(const std::string& stock_code, bool iscomplete) {
    // A null record passes straight through as null, so an unknown code needs no separate check.
    return instrument_detail_from_record(_get_instrument_detail(stock_code), iscomplete);
}

Value get_instrument_detail_list(const std::vector<std::string>& stock_list, bool iscomplete) {
    get_client();  // also for an empty list: none running is the connection error
    Value out = Value::object();
    // Testing for the key first saves a second request for a repeated code. An unknown code still
    // gets an entry, holding null, and an exception on any code abandons the whole list.
    for (const auto& code : stock_list)
        if (!out.contains(code)) out[code] = get_instrument_detail(code, iscomplete);
    return out;
}

Value get_instrument_type(const std::string& stock_code,
                          const std::optional<std::vector<std::string>>& variety_list) {
    ClientPtr client = get_client();
    const Value types = client->get_stock_type(stock_code);
    Value out = Value::object();
    if (!types.is_object() || types.empty()) return out;
    // An empty list means no filter, not an empty result; only truthy types are kept then.
    if (!variety_list || variety_list->empty()) {
        for (auto it = types.begin(); it != types.end(); ++it)
            if (norvane::is_truthy(it.value())) out[it.key()] = it.value();
        return out;
    }
    // Asking by name keeps false values, so a caller can tell a type that does not apply from a
    // name the service does not know, which is left out.
    for (const auto& name : *variety_list)
        if (const Value* v = find_key(types, name)) out[name] = *v;
    return out;
}

bool is_stock_type(const std::string& stock, const std::string& tag) {
    // Asks the service about a single tag instead of filtering the result of get_instrument_type.
    return get_client()->is_stock_type(stock, tag);
}

Value get_index_weight(const std::string& index_code) {
    return get_client()->get_weight_in_index(index_code);
}

}  // namespace brovik::zodata
