// Instrument records (option-type correction, both forms, unknown and damaged records) and types,
// read through the shared client from the simulated service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brovik/marketdata/test_support.hpp"
#include "brovik/refdata/refdata.hpp"
#include "brovik/zodata_core/zoutil.hpp"

namespace brovik::zodata {
namespace {

using brovik::testkit::MarketDataTest;

// Exercises the instrument functions at two levels: the OptionType tests call the correction
// directly on hand-built records, while the tests on this fixture go through the public functions
// and a simulated service. A fixture test first loads data with serve_instruments or scripts raw
// reply bytes, then calls the function and checks both the result and, in places, the requests
// recorded by svc. The shared kStock record supplies the awkward value shapes, and tests that need
// variations change a copy of it.
class Instruments : public MarketDataTest {
  protected:
    // Instruments are keyed by code; refdata carries the stock_types and index_weights tables.
    // Both are moved into one mapping handed to the base fixture's serve.
    void serve_instruments(Value instruments, Value refdata = Value::object()) {
        serve(Value{{"instruments", std::move(instruments)}, {"refdata", std::move(refdata)}});
    }
    // Counts the detail requests the service recorded, which lets a test prove that a repeated
    // code was not fetched again.
    std::size_t detail_calls() const { return svc->calls("RPCClient", "get_instrument_detail").size(); }
};

// One row of the correction table; what is printed on failure, since the cases share a single
// loop.
struct OptionCase {
    const char* what;
    Value record;  // ExchangeID, InstrumentName, ProductID, InstrumentID and ExtendInfo as needed
    Value expected_extend;
};

// Covers the order of decisions: a given 1 stays, then the market gate, then the name, then the
// code rules. Starting values vary between absent, -1, 0 and 0.0 because each of them must lead to
// a recomputation.
TEST(OptionType, EachMarketFamilyAndStartingValue) {
    auto rec = [](const char* market, const char* name, const char* product, const char* id, Value option) {
        Value r{
            {"ExchangeID", market}, {"InstrumentName", name}, {"ProductID", product}, {"InstrumentID", id}};
        // A null option produces an empty ExtendInfo, not an OptionType holding null, so the
        // absent case really lacks the key.
        r["ExtendInfo"] = option.is_null() ? Value::object() : Value{{"OptionType", option}};
        return r;
    };
    const Value absent;
    const std::vector<OptionCase> cases = {
        {"Shanghai put named with 沽, service said call",
         rec("SHO", "50ETF沽3月2500", "", "10004001", 0),
         {{"OptionType", 1}}},
        {"Shanghai call named with 购, service said none",
         rec("SHO", "50ETF购3月2500", "", "10004002", -1),
         {{"OptionType", 0}}},
        {"Shenzhen option, absent type, no word and no rule",
         rec("SZO", "创业板ETF", "", "90000001", absent),
         {{"OptionType", -1}}},
        {"a stock that came with 0 leaves with -1",
         rec("SH", "浦发银行", "", "600000", 0),
         {{"OptionType", -1}}},
        {"a stock's 0.0 is the same 0", rec("SH", "浦发银行", "", "600000", 0.0), {{"OptionType", -1}}},
        {"a service's 1 is never changed", rec("SH", "浦发银行", "", "600000", 1), {{"OptionType", 1}}},
        {"Zhengzhou three-character product ending in C",
         rec("ZF", "白糖期权", "SRC", "SR405C5000", 0),
         {{"OptionType", 0}}},
        {"Zhengzhou three-character product ending in P",
         rec("CZCE", "白糖期权", "SRP", "SR405P5000", -1),
         {{"OptionType", 1}}},
        {"Zhengzhou four-character _o product: the _o rule",
         rec("ZF", "白糖期权", "SR_o", "SR405P5000", 0),
         {{"OptionType", 1}}},
        {"financial futures option with a dash, call",
         rec("IF", "沪深300期权", "IO", "IO2401-C-3000", absent),
         {{"OptionType", 0}}},
        {"financial futures option with a dash, put",
         rec("CFFEX", "沪深300期权", "IO", "IO2401-P-3000", 0),
         {{"OptionType", 1}}},
        {"financial futures contract without a dash",
         rec("IF", "沪深300股指", "IF", "IF2401", 0),
         {{"OptionType", -1}}},
        {"_o product whose code holds a C: a put stays a put",
         rec("SF", "铜期权", "CU_o", "CU2405P70000", 0),
         {{"OptionType", 1}}},
        {"_o product whose code holds a C: a call",
         rec("SF", "铜期权", "CU_o", "CU2405C70000", -1),
         {{"OptionType", 0}}},
        {"_o product, a code of another product",
         rec("DF", "豆粕期权", "m_o", "y2405-C-3000", 0),
         {{"OptionType", -1}}},
        {"_o product on a market outside the option markets",
         rec("SH", "某期权", "m_o", "m2405-C-3000", 0),
         {{"OptionType", -1}}},
        {"the name wins over the codes", rec("INE", "原油购", "sc_o", "sc2405P500", 0), {{"OptionType", 0}}},
    };
    for (const auto& c : cases) {
        // The correction writes into its argument, so it runs on a copy and the case table stays
        // constant.
        Value r = c.record;
        correct_option_type(r);
        // Comparing the whole ExtendInfo also catches a stray key, not just a wrong OptionType.
        EXPECT_EQ(r["ExtendInfo"], c.expected_extend) << c.what;
    }
}

// Without a mapping to write to, the correction must return early, even for a record whose market
// and name would clearly give a put.
TEST(OptionType, RecordsWithoutAUsableExtensionAreLeftAlone) {
    Value none{{"ExchangeID", "SHO"}, {"InstrumentName", "50ETF沽"}};
    correct_option_type(none);
    // Guards against creating ExtendInfo as a side effect of looking it up.
    EXPECT_FALSE(none.contains("ExtendInfo"));

    Value text_ext{{"ExchangeID", "SHO"}, {"InstrumentName", "50ETF沽"}, {"ExtendInfo", "broken"}};
    // Indexing a text by key would throw, so the kind check has to come before any access to
    // OptionType.
    EXPECT_NO_THROW(correct_option_type(text_ext));
    EXPECT_EQ(text_ext["ExtendInfo"], "broken");

    // A name or id that is no text counts as absent: the codes decide.
    Value numeric{{"ExchangeID", "SF"},
                  {"InstrumentName", 12},
                  {"ProductID", "CU_o"},
                  {"InstrumentID", 5},
                  {"ExtendInfo", {{"OptionType", 0}}}};
    // The numbers 12 and 5 are read as empty texts. An empty id does not start with CU, so the _o
    // rule finds nothing and the given 0 is replaced by -1.
    EXPECT_NO_THROW(correct_option_type(numeric));
    EXPECT_EQ(numeric["ExtendInfo"]["OptionType"], -1);
}

// One record with the shapes the conversion must cope with: dates as integer, double and text,
// FloatVolume missing but TotalVolume present as null, and quotas that exist only inside
// ExtendInfo. Extra and Other are outside the short key list, so they show what each form drops or
// keeps.
const Value kStock = Value::parse(R"({
    "ExchangeID": "SH", "InstrumentID": "600000", "InstrumentName": "浦发银行", "ProductID": "",
    "OpenDate": 19991110, "ExpireDate": 99999999.0, "CreateDate": "19991001", "TradingDay": 20240102,
    "PreClose": 7.12, "UpStopPrice": 7.83, "DownStopPrice": 6.41, "FloatVolumn": 2.9352e10,
    "TotalVolume": null, "TotalVolumn": 2.9352e10, "PriceTick": 0.01, "VolumeMultiple": 1,
    "InstrumentStatus": 0, "IsTrading": true, "Extra": "kept only in the complete form",
    "ExtendInfo": {"OptionType": 0, "ProductTradeQuota": 5, "ContractTradeQuota": 6, "Other": "x"}})");

TEST_F(Instruments, ShortFormHasTheThirtyOneKeysInOrderWithDatesAndVolumeFallbacks) {
    serve_instruments(Value{{"600000.SH", kStock}});
    Value d = get_instrument_detail("600000.SH");
    std::vector<std::string> keys;
    // Keys are collected by iteration so that the comparison checks their order as well as their
    // presence.
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, instrument_detail_keys());
    // The comparison above uses the production list on both sides, so this fixed number is what
    // notices a key added to or dropped from that list.
    ASSERT_EQ(keys.size(), 31u);
    EXPECT_EQ(d["InstrumentName"], "浦发银行");
    EXPECT_EQ(d["OpenDate"], "19991110");
    EXPECT_EQ(d["ExpireDate"], "99999999");  // an integer that came as a double
    EXPECT_EQ(d["CreateDate"], "19991001");  // a text stays
    EXPECT_EQ(d["TradingDay"], "20240102");
    EXPECT_EQ(d["FloatVolume"], 2.9352e10);  // absent: the misspelt key
    EXPECT_EQ(d["TotalVolume"], 2.9352e10);  // none: the misspelt key
    // The two quotas come from ExtendInfo, which shows that the split between the two sources
    // falls at the right key.
    EXPECT_EQ(d["ProductTradeQuota"], 5);
    EXPECT_EQ(d["ContractTradeQuota"], 6);
    EXPECT_TRUE(d["ProductOpenInterestQuota"].is_null());
    EXPECT_TRUE(d["SettlementPrice"].is_null());  // not delivered: none
    EXPECT_EQ(d["VolumeMultiple"], 1);
    // Confirms that the code went out unchanged, including its market suffix.
    EXPECT_EQ(svc->calls("RPCClient", "get_instrument_detail").back().args["code"], "600000.SH");
}

TEST_F(Instruments, CompleteFormFlattensTheExtensionOverTheTopLevel) {
    Value rec = kStock;
    // Plants a top-level value under a key that ExtendInfo also holds, so that the result shows
    // which side wins.
    rec["ProductTradeQuota"] = "top level, overwritten";
    rec["EndDelivDate"] = 20250101;
    // Moving the record to an option market with 沽 in its name makes the correction turn the 0
    // into 1; under the original SH it would become -1.
    rec["ExchangeID"] = "SHO";
    rec["InstrumentName"] = "50ETF沽3月2500";
    serve_instruments(Value{{"10004001.SHO", rec}});
    Value d = get_instrument_detail("10004001.SHO", true);
    // The container itself must disappear while its members appear at the top level.
    EXPECT_FALSE(d.contains("ExtendInfo"));
    EXPECT_EQ(d["ProductTradeQuota"], 5);
    EXPECT_EQ(d["Other"], "x");
    EXPECT_EQ(d["Extra"], "kept only in the complete form");
    EXPECT_EQ(d["OptionType"], 1);  // corrected
    EXPECT_EQ(d["EndDelivDate"], "20250101");
    EXPECT_EQ(d["ExpireDate"], "99999999");
    EXPECT_EQ(d["FloatVolume"], 2.9352e10);
    EXPECT_EQ(d["TotalVolume"], 2.9352e10);
    // The uncut record keeps its nesting and is already corrected, which shows that the correction
    // happens before the flattening.
    EXPECT_EQ(_get_instrument_detail("10004001.SHO")["ExtendInfo"]["OptionType"], 1);
}

TEST_F(Instruments, AnExtensionThatIsNoMappingCountsAsAbsent) {
    Value rec = kStock;
    // An array passes neither the mapping check in the correction nor the one in the conversion,
    // so the rest of the record is still delivered.
    rec["ExtendInfo"] = Value::array({1, 2});
    serve_instruments(Value{{"600000.SH", rec}});
    Value shortform = get_instrument_detail("600000.SH");
    // The short form has a fixed key set, so a quota without a source is null.
    EXPECT_TRUE(shortform["ProductTradeQuota"].is_null());
    Value complete = get_instrument_detail("600000.SH", true);
    EXPECT_FALSE(complete.contains("ExtendInfo"));
    // The complete form contains only what was delivered, apart from the two volume keys, so here
    // the quota key is missing altogether.
    EXPECT_FALSE(complete.contains("ProductTradeQuota"));
}

TEST_F(Instruments, UnknownEmptyAndMalformedRecordsGiveNone) {
    // Separates two roads to null: a code the service does not have, and a known code whose record
    // is an empty mapping.
    serve_instruments(Value{{"EMPTY.SH", Value::object()}});
    EXPECT_TRUE(get_instrument_detail("999999.SH").is_null());
    EXPECT_TRUE(get_instrument_detail("EMPTY.SH").is_null());
    EXPECT_TRUE(get_instrument_detail("EMPTY.SH", true).is_null());

    const auto one = zoutil::encode_document(Value{{"InstrumentName", "甲"}});
    // Each half is a valid document, so only the rule of exactly one document rejects this buffer.
    std::vector<std::uint8_t> two = one;
    two.insert(two.end(), one.begin(), one.end());
    // The document takes 29 bytes and declares that length at its start; after the cut 26 remain.
    std::vector<std::uint8_t> cut(one.begin(), one.end() - 3);  // its length runs past the end
    std::vector<std::uint8_t> overlong = one;
    // BSON stores the length little-endian in the first four bytes, so changing the lowest one
    // raises the declared 29 to 255 while the buffer keeps its 29 bytes.
    overlong[0] = 0xff;  // declared far beyond the buffer
    for (const auto& [what, bytes] :
         std::vector<std::pair<const char*, std::vector<std::uint8_t>>>{{"two documents", two},
                                                                        {"cut short", cut},
                                                                        {"declared too long", overlong},
                                                                        {"one byte", {0x05}}}) {
        // Scripting the reply hands the bytes over as they are, which is the way to deliver a
        // buffer that no encoded record would produce.
        svc->script_reply("RPCClient", "get_instrument_detail", Value::binary(bytes));
        EXPECT_TRUE(get_instrument_detail("X.SH").is_null()) << what;
    }
    // Control case: the same bytes undamaged decode normally, so the nulls above come from the
    // damage and not from the scripting. It also shows that a record without ExtendInfo is
    // accepted.
    svc->script_reply("RPCClient", "get_instrument_detail", Value::binary(one));
    EXPECT_EQ(get_instrument_detail("X.SH")["InstrumentName"], "甲");
}

TEST_F(Instruments, ListMakesOneEntryPerCode) {
    serve_instruments(Value{{"600000.SH", kStock}});
    // The first code is repeated after an unknown one, so the list must keep two entries, with the
    // first still in front.
    Value list = get_instrument_detail_list({"600000.SH", "000001.SZ", "600000.SH"});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.begin().key(), "600000.SH");
    EXPECT_EQ(list["600000.SH"]["InstrumentName"], "浦发银行");
    EXPECT_TRUE(list["000001.SZ"].is_null());
    // Three codes led to two requests. This is checked before the next call, which asks for the
    // code again and would raise the count.
    EXPECT_EQ(detail_calls(), 2u);
    EXPECT_EQ(get_instrument_detail_list({"600000.SH"}, true)["600000.SH"]["Extra"], kStock["Extra"]);
}

TEST_F(Instruments, TypesWithAndWithoutAList) {
    // The types are a mix of true and false, so the filtered and the listed result differ visibly.
    serve_instruments(Value::object(), Value::parse(R"({"stock_types": {"600000.SH":
        {"stock": true, "index": false, "fund": false, "sh": true}}})"));
    struct Case {
        const char* what;
        std::optional<std::vector<std::string>> list;
        Value expected;
    };
    // The listed case asks for a false type, a true one and the unknown bond: the false stays,
    // bond is dropped. Without a list, index and fund disappear because they are false.
    const std::vector<Case> cases = {
        {"no list: the true types", std::nullopt, Value{{"stock", true}, {"sh", true}}},
        {"empty list: the same", std::vector<std::string>{}, Value{{"stock", true}, {"sh", true}}},
        {"listed: known names in the list's order, false kept",
         std::vector<std::string>{"index", "stock", "bond"}, Value{{"index", false}, {"stock", true}}},
    };
    for (const auto& c : cases) EXPECT_EQ(get_instrument_type("600000.SH", c.list), c.expected) << c.what;
    // Goes through the alias get_stock_type; a code without types gives an empty mapping, not
    // null.
    EXPECT_EQ(get_stock_type("000001.SZ"), Value::object());
    EXPECT_TRUE(is_stock_type("600000.SH", "stock"));
    EXPECT_FALSE(is_stock_type("600000.SH", "index"));
    // The single-tag query has its own service call, and both arguments must arrive under the
    // right names.
    EXPECT_EQ(svc->calls("RPCClient", "is_stock_type").back().args,
              (Value{{"code", "600000.SH"}, {"tag", "index"}}));
}

TEST_F(Instruments, IndexWeightsPassThrough) {
    serve_instruments(Value::object(), Value::parse(R"({"index_weights": {"000300.SH":
        {"600000.SH": 0.52, "000001.SZ": 0.61}}})"));
    // The weights come back without rescaling or normalising; 0.52 and 0.61 do not need to add up
    // to anything.
    EXPECT_EQ(get_index_weight("000300.SH"), (Value{{"600000.SH", 0.52}, {"000001.SZ", 0.61}}));
    // An index without weights gives an empty mapping, unlike an unknown instrument, which gives
    // null.
    EXPECT_EQ(get_index_weight("000905.SH"), Value::object());
}

TEST_F(Instruments, WithoutAServiceTheConnectionErrorReachesTheCaller) {
    // Leaves the client no usable service to connect to, so the calls below fail in get_client
    // before any data is requested.
    svc->set_reachable_addresses({"none:0"});
    EXPECT_EQ(error_of([&] { get_instrument_detail("600000.SH"); }), kNoServiceError);
    EXPECT_EQ(error_of([&] { get_instrument_type("600000.SH"); }), kNoServiceError);
    // The loop over codes would never run here, so this error can only come from the get_client
    // call ahead of it.
    EXPECT_EQ(error_of([&] { get_instrument_detail_list({}); }), kNoServiceError);  // nothing to ask, still
}

}  // namespace
}  // namespace brovik::zodata
