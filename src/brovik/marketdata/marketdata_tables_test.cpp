// Table periods from the local record files, broker queues, the period list, dividend factors, the
// whole-market bars and feather files, against the simulated service.
#include <gtest/gtest.h>

#include <thread>

#include "brovik/marketdata/test_support.hpp"
#include "columnar/ipc.hpp"

namespace brovik::zodata {
namespace {
using brovik::testkit::MarketDataTest;
using norvane::columnar::Column;
using norvane::columnar::DataType;

Value column_values(const Frame& f, const std::string& name) {
    Value out = Value::array();
    for (std::size_t r = 0; r < f.num_rows(); ++r) out.push_back(f.column(name).value(r));
    return out;
}

class Tables : public MarketDataTest {
  protected:
    // Sets up the two sources that get joined: a local table where "0" is a broker name and "1"
    // the list of ids under that name, and a queue that holds ids alone. Id 9999 is in the queue
    // but not in the table, to cover an unknown broker.
    void broker_files() {
        write_local(2038, 86401000, "XXXXXX.HK",
                    {Value{{"G", 1}, {"0", "高盛"}, {"1", Value::array({1001, 1002})}},
                     Value{{"G", 2}, {"0", "摩根"}, {"1", Value::array({2001})}}});
        serve(Value::parse(R"({"bars": {"00700.HK": {"hkbrokerqueue": [{"time": 1704159000000,
            "bidbrokerqueues": [{"price": 300.0, "brokers": [1001, 9999]}],
            "askbrokerqueues": [{"price": 300.2, "brokers": [2001]}]}]}}})"));
    }
};

TEST_F(Tables, TablePeriodByNameAndByPairReadTheFilesTheServiceNames) {
    // Only "1" is described here. The keys G and S of the records below still come out as time and
    // stock, without an entry in this table.
    kit.write_meta_info(Value::parse(R"({"2012": {"fields": {"1": {"desc": "changeType"}}}})"));
    write_local(2012, 86400000, "600000.SH",
                {Value{{"G", 1704124800000}, {"S", "600000.SH"}, {"1", 2}},
                 Value{{"G", 1704211200000}, {"S", "600000.SH"}, {"1", 3}}});
    struct Case {
        Value period;
        Value param;
    };
    // The same request is expected twice: the name stocklistchange stands for the pair 2012 and
    // 86400000.
    const Case cases[] = {
        {"stocklistchange", Value::parse(R"({"stocklist": ["600000.SH", "000001.SZ"], "period": "",
            "metaid": 2012, "periodNum": 86400000, "date": "20380119"})")},
        {Value::array({2012, 86400000}),
         Value::parse(R"({"stocklist": ["600000.SH", "000001.SZ"], "period": "",
            "metaid": 2012, "periodNum": 86400000, "date": "20380119"})")},
    };
    for (const auto& c : cases) {
        // Both cases run against one service, so without this the second would also count the
        // calls of the first and the size checks of 1 would fail.
        svc->clear_calls();
        // The field list has no effect on a table read: the name "ignored" matches nothing, and
        // still the columns come back in full.
        FrameMap out = get_market_data_ex({"ignored"}, {"600000.SH", "000001.SZ"}, c.period, "20240103", "",
                                          -1, "front", false);
        auto paths = svc->calls("commonControl", "getdatafilepath");
        ASSERT_EQ(paths.size(), 1u);
        // The name is read through its pair: the service is asked by metaid and length alone.
        EXPECT_EQ(paths[0].args["param"], c.param);
        auto reads = svc->calls("RPCClient", "read_local_data");
        ASSERT_EQ(reads.size(), 1u);  // the code without a file is not read
        EXPECT_EQ(reads[0].args["count"], -1);
        // The start travels as text here, in contrast to a time point given to a bar read, which
        // travels as an integer.
        EXPECT_TRUE(reads[0].args["start"].is_string());
        ASSERT_EQ(out.size(), 1u);
        const Frame& f = out[0].second;
        EXPECT_EQ(f.column_names(), (std::vector<std::string>{"time", "stock", "changeType"}));
        EXPECT_EQ(column_values(f, "changeType"), Value::parse("[3]"));  // the first is before the start
    }
}

TEST_F(Tables, PathsOutsideTheDataFolderAreNotRead) {
    // A real file in a folder of its own, so that the first path is refused for where it lies and
    // not because nothing is there.
    norvane::testkit::TempDir outside{"norvane-outside"};
    norvane::testkit::write_file(outside.path() / "x.dat", "");
    std::filesystem::create_directories(data.path() / "localdata");
    // Three ways out of the folder: an absolute path elsewhere, a path that begins with the data
    // folder but climbs out through "..", and a relative climb. Comparing the start of the text
    // would accept the second, so the path has to be resolved before it is compared.
    for (const std::string& path :
         {(outside.path() / "x.dat").string(), (data.path() / ".." / "x.dat").string(),
          std::string("../../etc/passwd")}) {
        svc->script_reply("commonControl", "getdatafilepath",
                          Value::binary(datacenter::to_bson(Value{{"result", Value{{"A.SH", path}}}})));
        std::string err =
            error_of([&] { _get_market_data_ex_tuple_period_ori({"A.SH"}, "stocklistchange"); });
        EXPECT_NE(err.find("outside the data folder"), std::string::npos) << path << ": " << err;
    }
    // The refusal comes before the service is asked to read, so no content of such a file is ever
    // requested.
    EXPECT_TRUE(svc->calls("RPCClient", "read_local_data").empty());
    // A relative path inside the folder is read.
    write_local(2012, 86400000, "A.SH", {Value{{"G", 5}}});
    svc->script_reply("commonControl", "getdatafilepath",
                      Value::binary(datacenter::to_bson(
                          Value{{"result", Value{{"A.SH", "localdata/2012_86400000/A.SH.dat"}}}})));
    // The raw form returns untranslated records, with the key G still in place. A relative path is
    // taken from the data folder, not from the working directory.
    EXPECT_EQ(_get_market_data_ex_tuple_period_ori({"A.SH"}, "stocklistchange"),
              Value::parse(R"({"A.SH": [{"G": 5}]})"));
}

TEST_F(Tables, DataFolderOverrideStillReadsTheFilesTheServiceNames) {
    // The service names files in its own data folder; with the folder overridden they are still inside it.
    write_local(2012, 86400000, "600000.SH", {Value{{"G", 1704124800000}, {"1", 2}}});
    norvane::testkit::TempDir other{"norvane-other-data"};
    // An empty folder takes the place of the default one, so a check against the override alone
    // would refuse the file written above.
    set_data_dir(other.path().string());
    FrameMap out =
        get_market_data_ex({}, {"600000.SH"}, Value::array({2012, 86400000}), "", "", -1, "front", false);
    // The override outlasts the read, so it is cleared before the checks; a failing ASSERT leaves
    // the test at once and would otherwise skip this.
    set_data_dir(std::nullopt);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].second.num_rows(), 1u);
}

TEST_F(Tables, TuplePeriodNeedsAPair) {
    // A period name gives an empty result without asking the service, although the _ori form used
    // above accepts the same name.
    EXPECT_TRUE(_get_market_data_ex_tuple_period({"A.SH"}, "stocklistchange").empty());
    EXPECT_TRUE(svc->calls("commonControl", "getdatafilepath").empty());
}

TEST_F(Tables, KeyTranslationIsDeepAndKeepsUnknownKeys) {
    Value table = Value::parse(R"({"1": "price", "2": "levels", "3": "volume"})");
    // "9" and "4" are not in the table, but "4" holds an object whose "3" is: an unknown key keeps
    // its name while the walk still goes below it. The list under "2" mixes an object with the
    // plain number 4, which passes through unchanged.
    Value data = Value::parse(R"({"1": 1.5, "9": "x", "2": [{"1": 2.5, "3": 7}, 4], "4": {"3": 8}})");
    EXPECT_EQ(
        _convert_component_info(data, table),
        Value::parse(
            R"({"price": 1.5, "9": "x", "levels": [{"price": 2.5, "volume": 7}, 4], "4": {"volume": 8}})"));
    // The outermost value may be a list as well, and numbers in it are values, not keys: 1 and 2
    // stay although the table has "1" and "2".
    EXPECT_EQ(_convert_component_info(Value::array({1, 2}), table), Value::array({1, 2}));
}

TEST_F(Tables, BrokerQueuesWithNames) {
    broker_files();
    Value plain = get_broker_queue_data({"00700.HK"});
    EXPECT_EQ(plain["00700.HK"][0]["bidbrokerqueues"][0]["brokers"], Value::parse("[1001, 9999]"));
    // Without names asked for, the broker table is not touched, so plain queue reads do not depend
    // on that file.
    EXPECT_TRUE(svc->calls("commonControl", "getdatafilepath").empty());

    Value named = get_broker_queue_data({"00700.HK"}, "", "", -1, true);
    // Each id is replaced by a pair of id and name. The unknown 9999 gets an empty name and keeps
    // its place in the queue, so positions still match the plain result.
    EXPECT_EQ(named["00700.HK"][0]["bidbrokerqueues"][0]["brokers"],
              Value::parse(R"([[1001, "高盛"], [9999, ""]])"));
    EXPECT_EQ(named["00700.HK"][0]["askbrokerqueues"][0]["brokers"], Value::parse(R"([[2001, "摩根"]])"));
    // The table is turned round: from a name with its list of ids to one entry per id, with the id
    // as text. Two ids under one name give two entries.
    EXPECT_EQ(get_hk_broker_dict(), Value::parse(R"({"1001": "高盛", "1002": "高盛", "2001": "摩根"})"));
    // Read once for the process.
    EXPECT_EQ(svc->calls("commonControl", "getdatafilepath").size(), 1u);

    // get_market_data_ex dispatches the queue names and the pair (1820, 0).
    for (const Value& period : {Value("hkbrokerqueue"), Value("hkbrokerqueue2"), Value::array({1820, 0})}) {
        FrameMap out = get_market_data_ex({}, {"00700.HK"}, period);
        // All three periods send the same request; adding the names is a step done after the
        // reply, so the service never sees "hkbrokerqueue2".
        EXPECT_EQ(last_market_call()["period"], "hkbrokerqueue");
        EXPECT_EQ(last_market_call()["fields"], Value::array());
        ASSERT_EQ(out.size(), 1u);
        Value brokers = out[0].second.column("bidbrokerqueues").value(0)[0]["brokers"];
        // Only "hkbrokerqueue2" turns the first id into an (id, name) list. The pair (1820, 0)
        // behaves like the plain name.
        EXPECT_EQ(brokers[0].is_array(), period == "hkbrokerqueue2") << period.dump();
    }
}

TEST_F(Tables, BrokerCacheIsFilledOnceUnderConcurrentReaders) {
    broker_files();
    zodata::get_client();  // one shared connection first; the readers race only for the cache
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized afterwards, so each thread writes to an
    // element of its own and no lock is needed for the results.
    std::vector<Value> seen(6);
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            // An exception that leaves a thread's function ends the whole process, so the error
            // text is kept in the slot instead.
            try {
                seen[i] = get_hk_broker_dict();
            } catch (const std::exception& e) {
                seen[i] = e.what();
            }
        });
    // Joining first makes the writes of the threads visible here and ends their use of `seen`.
    for (auto& t : threads) t.join();
    // Three ids are in the table, so a reader that saw the map while it was still being filled
    // would show a smaller size.
    for (const auto& s : seen) EXPECT_EQ(s.size(), 3u);
}

TEST_F(Tables, PeriodListPutsMissingDescribedTablePeriodsFirst) {
    serve(Value::parse(
        R"({"period_list": [{"name": "1m", "desc": "1分钟"}, {"name": "brokerqueue", "desc": "队列"}]})"));
    // brokerqueue is already in the service's list, so its entry is kept with the service's own
    // description and not doubled. Only brokerqueue2 is added, in front.
    EXPECT_EQ(get_period_list(),
              Value::parse(R"j([{"name": "brokerqueue2", "desc": "港股委托经纪人队列(对结果进行转换)"},
        {"name": "1m", "desc": "1分钟"}, {"name": "brokerqueue", "desc": "队列"}])j"));
    auto calls = svc->calls("commonControl", "getperiodlist");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args["param"], Value::object());
    serve(Value::parse(R"({"period_list": []})"));
    // With nothing from the service, both entries are added in their fixed order and with the
    // built-in descriptions.
    EXPECT_EQ(get_period_list(), Value::parse(R"j([{"name": "brokerqueue", "desc": "港股委托经纪人队列"},
        {"name": "brokerqueue2", "desc": "港股委托经纪人队列(对结果进行转换)"}])j"));
}

TEST_F(Tables, DividendFactors) {
    serve(Value::parse(R"({"divid_factors": {"600000.SH": [
        {"time": 1688400000000, "interest": 0.41, "stockBonus": 0.0, "stockGift": 0.0, "allotNum": 0.0,
         "allotPrice": 0.0, "gugai": 3.9, "dr": 1.04},
        {"time": 1720022400000, "interest": 0.32, "stockBonus": 0.0, "stockGift": 0.0, "allotNum": 0.0,
         "allotPrice": 0.0, "gugai": -2.7, "dr": 1.03}]}})"));
    // 1688400000000 is 2023-07-04 and 1720022400000 is 2024-07-04 at UTC+8, so a start of 20240101
    // leaves only the second. Its label is the eight-digit date.
    Frame f = get_divid_factors("600000.SH", "20240101", "");
    ASSERT_EQ(f.num_rows(), 1u);
    EXPECT_EQ(f.index().value(0), "20240704");
    EXPECT_EQ(f.column("interest").value(0), 0.32);

    Value factors = getDividFactors("600000.SH", "20241231");
    // One list of seven values per date, in the order of the fields. The sixth is cut toward zero
    // to an integer: 3.9 becomes 3 and -2.7 becomes -2, where rounding down would give -3.
    EXPECT_EQ(factors, Value::parse(R"({"20230704": [0.41, 0.0, 0.0, 0.0, 0.0, 3, 1.04],
                                        "20240704": [0.32, 0.0, 0.0, 0.0, 0.0, -2, 1.03]})"));
    EXPECT_TRUE(factors["20240704"][5].is_number_integer());
    // Five values or fewer stay as they are; anything unreadable is none.
    svc->script_reply("RPCClient", "get_divid_factors",
                      Value::parse(R"(["d1", [1.5, 2.5, 3.5, 4.5, 5.5], "d2", []])"));
    EXPECT_EQ(getDividFactors("600000.SH", "20241231"),
              Value::parse(R"({"d1": [1.5, 2.5, 3.5, 4.5, 5.5], "d2": []})"));
    // The reply is a flat list that alternates date and values. Broken here are, in turn, a date
    // without values, values that are not a list, an object instead of the list, and a sixth value
    // that is no number and so cannot be cut to an integer.
    for (const char* bad :
         {R"(["d1"])", R"(["d1", 5])", R"({"d1": []})", R"(["d1", [1, 2, 3, 4, 5, "x"]])"}) {
        svc->script_reply("RPCClient", "get_divid_factors", Value::parse(bad));
        EXPECT_TRUE(getDividFactors("600000.SH", "20241231").is_null()) << bad;
    }
    svc->script_error("RPCClient", "get_divid_factors", "no such code");
    // A service error also ends as null here, whereas the market data reads pass it on; callers
    // have to test for null and get no reason with it.
    EXPECT_TRUE(getDividFactors("600000.SH", "20241231").is_null());
}

TEST_F(Tables, WholeMarketBarsAreTablesOfCodesByTime) {
    serve(Value::parse(R"({"bars": {
        "600000.SH": {"1m": [{"time": 1704159000000, "close": 10.5}, {"time": 1704159060000, "close": 10.6}]},
        "000001.SZ": {"1m": [{"time": 1704159060000, "close": 9.5}]}}})"));
    FrameMap out = get_full_kline({"close"}, {"600000.SH", "000001.SZ"});
    auto calls = svc->calls("commonControl", "getfullkline");
    ASSERT_EQ(calls.size(), 1u);
    // The read above names only fields and codes, so the period of one minute and the count of 1
    // are defaults.
    EXPECT_EQ(calls[0].args["param"],
              Value::parse(R"({"stocklist": ["600000.SH", "000001.SZ"], "period": "1m",
        "starttime": "", "endtime": "", "count": 1, "dividendtype": "none", "fillData": true, "fields": ["close"]})"));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].first, "close");
    const Frame& f = out[0].second;
    // With a count of 1 only the latest minute comes back: 1704159060000 is 60 seconds after
    // 09:30, hence 09:31. The first bar of 600000.SH is not among the columns.
    EXPECT_EQ(f.column_names(), (std::vector<std::string>{"20240102093100"}));
    EXPECT_EQ(f.index().label_list(), (std::vector<std::string>{"600000.SH", "000001.SZ"}));
    EXPECT_EQ(column_values(f, "20240102093100"), Value::parse("[10.6, 9.5]"));
    // Missing keys count as empty.
    svc->script_reply("commonControl", "getfullkline", Value::binary(datacenter::to_bson(Value::object())));
    // The reply is an empty object, with neither an index nor tables in it, and leads to an empty
    // result, not to an error.
    EXPECT_TRUE(get_full_kline({"close"}, {"600000.SH"}).empty());
}

TEST_F(Tables, FeatherRoundTripKeepsParameters) {
    Frame df;
    // An integer column beside a floating one.
    df.set_column("time", Column::of<std::int64_t>(DataType::Int64, {1, 2}));
    df.set_column("close", Column::of<double>(DataType::Float64, {10.5, 10.75}));
    Value param = Value::parse(R"({"stock": "600000.SH", "period": "1d", "count": 2})");
    const std::string path = (data.path() / "out.fe").string();
    EXPECT_TRUE(write_feather(path, param, df));
    // Parameters come back first and the table second, the same order in which write_feather takes
    // them after the path.
    auto [read_param, table] = read_feather(path);
    EXPECT_EQ(read_param, param);
    EXPECT_EQ(table.column_names(), df.column_names());
    EXPECT_EQ(column_values(table, "close"), Value::parse("[10.5, 10.75]"));
    auto schema = norvane::columnar::read_file_schema(path);
    // The parameters are kept as JSON text in the metadata of the file's schema, under
    // "param_str", and not as a column. Other readers of the file depend on this key, so it is
    // looked up directly and not through read_feather.
    const std::string* text = norvane::columnar::find_metadata(schema.metadata, "param_str");
    // find_metadata gives a null pointer for a missing key, so this has to stop the test before
    // the pointer is used below.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(Value::parse(*text), param);
}

TEST_F(Tables, FeatherWithoutParametersFailsToDecode) {
    Frame df;
    df.set_column("x", Column::of<std::int64_t>(DataType::Int64, {1}));
    const auto path = data.path() / "plain.fe";
    // Written with the plain column writer, which adds no "param_str". The file itself is well
    // formed; only the parameters are absent, and read_feather throws for that instead of
    // returning empty ones.
    norvane::columnar::write_file(path, df);
    EXPECT_THROW(read_feather(path.string()), std::invalid_argument);
}

}  // namespace
}  // namespace brovik::zodata
