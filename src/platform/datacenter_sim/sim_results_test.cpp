// The simulated engine's side of a strategy run: the back-test result files it writes into the
// folder it is given, and the bar pushes that follow a main-quote subscription.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "brovik/marketdata/test_support.hpp"
#include "brovik/subscribe/subscribe.hpp"
#include "platform/datacenter_sim/server.hpp"
#include "platform/datacenter_sim/sim_strategy.hpp"
#include "platform/datacenter_sim/sim_subscribe.hpp"
#include "testing/files.hpp"
#include "testing/terminal_folders.hpp"

namespace datacenter::sim {
namespace {

namespace fs = std::filesystem;
using norvane::Value;

using norvane::testkit::slurp;

std::set<std::string> files_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// The engine writes the files itself, whether the client is joined in-process or comes over the
// loopback wire (as from norvane-simdata).
enum class Transport { InProcess, Loopback };

class SimResults : public ::testing::TestWithParam<Transport> {
  protected:
    std::shared_ptr<SimDataService> svc =
        SimDataService::create(Value::parse(R"({"bars": {"600000.SH": {"1d": [
        {"time": 1672675200000, "close": 10.0}, {"time": 1672761600000, "close": 10.5}]}}})"));
    std::unique_ptr<LoopbackServer> server;
    std::shared_ptr<RPCClient> client;
    norvane::testkit::TempDir dir{"norvane-results"};

    void SetUp() override {
        std::string addr = "127.0.0.1:58610";
        if (GetParam() == Transport::Loopback) {
            server = LoopbackServer::open(svc, "127.0.0.1", 0, 0);
            ASSERT_TRUE(server);
            addr = "127.0.0.1:" + std::to_string(server->port());
            client = make_client();
        } else {
            client = svc->make_client();
        }
        client->init();
        client->set_config_addr(addr);
        auto r = client->connect();
        ASSERT_EQ(r.code, 0) << r.message;
    }
    void TearDown() override {
        if (client) client->shutdown();
        client.reset();
        server.reset();
        reset_library();
    }

    Value call(const std::string& name, const Value& doc) {
        return from_bson(client->callFormula("rid_1", name, to_bson(doc)));
    }
    Value backtest(const Value& path) { return call("backtestresult", Value{{"savePath", path}}); }
    Value group(const Value& fields) {
        return call("groupresult", Value{{"savePath", dir.path().string()}, {"fields", fields}});
    }
};

INSTANTIATE_TEST_SUITE_P(Transports, SimResults, ::testing::Values(Transport::InProcess, Transport::Loopback),
                         [](const auto& info) {
                             return info.param == Transport::InProcess ? "InProcess" : "Loopback";
                         });

// The run's index: a row per bar of the run, marked at the bar's close after its trades.
TEST_P(SimResults, BacktestIndexIsUtf8CsvWithAHeaderRow) {
    const std::string header =
        "date,total_asset,cash,market_value,net_value,benchmark_net_value,max_drawdown\n";
    backtest(dir.path().string());  // no run under the id: no rows
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"backtestindex.csv"});
    EXPECT_EQ(slurp(dir.path() / "backtestindex.csv"), header);

    call("initcomplete", Value::parse(R"({"config": {"trade_mode": "backtest"},
        "quote": {"stock_code": "600000.SH", "period": "1d"}, "trade": {},
        "backtest": {"start_time": "", "end_time": "", "asset": 5000.0}})"));
    call("runbar", Value{{"timelist", Value::array({1672675200000})}});
    call("passorder", Value{{"optype", 23},
                            {"ordercode", "600000.SH"},
                            {"prtype", 5},
                            {"volume", 200},
                            {"bartime", 1672675200000}});
    call("runbar", Value{{"timelist", Value::array({1672761600000})}});
    call("index",
         Value{{"timelist", Value::array({1672675200000, 1672761600000})}, {"outputs", Value::object()}});
    backtest(dir.path().string());
    EXPECT_EQ(
        slurp(dir.path() / "backtestindex.csv"),
        header +
            "2023-01-03,5000.0,3000.0,2000.0,1.0,1.0,0.0\n2023-01-04,5100.0,3000.0,2100.0,1.02,1.05,0.0\n");

    // A table set for the service, with texts that need quoting and values of every kind.
    set_backtest_index(*svc, Value::parse(R"({"columns": ["名称", "value", "note"],
        "data": [["沪深300", 1.5, "a,\"b\""], [null, 2, true], ["two\nlines", -0.25, ""]]})"));
    backtest(dir.path().string());
    EXPECT_EQ(slurp(dir.path() / "backtestindex.csv"),
              "名称,value,note\n沪深300,1.5,\"a,\"\"b\"\"\"\n,2,True\n\"two\nlines\",-0.25,\n");

    EXPECT_THROW(set_backtest_index(*svc, Value::parse(R"({"columns": ["a", "b"], "data": [[1]]})")),
                 std::invalid_argument);
    EXPECT_THROW(set_backtest_index(*svc, Value::parse(R"({"columns": [1], "data": []})")),
                 std::invalid_argument);
}

// Without names the engine writes the account's orders, deals and positions; a filled order shows
// in each of them.
TEST_P(SimResults, GroupResultWritesOneFilePerName) {
    call("passorder", Value{{"optype", 23},
                            {"ordercode", "600000.SH"},
                            {"prtype", 5},
                            {"modelprice", 0.0},
                            {"volume", 200},
                            {"remark", "r1"},
                            {"strategyname", "demo"},
                            {"bartime", 1672761600000}});
    group(Value::array());
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"order.csv", "deal.csv", "position.csv"}));
    EXPECT_EQ(slurp(dir.path() / "order.csv"),
              "account_id,order_id,stock_code,optype,volume,price,traded_volume,status,status_msg,remark,"
              "strategy_name,order_time\nsim,1,600000.SH,23,200,10.5,200,filled,,r1,demo,20230104000000\n");
    EXPECT_EQ(slurp(dir.path() / "deal.csv"),
              "account_id,deal_id,order_id,stock_code,optype,volume,price,amount,commission,tax,traded_time\n"
              "sim,1,1,600000.SH,23,200,10.5,2100.0,0.0,0.0,20230104000000\n");
    // The shared account is not held to T+1; the day's first fill found nothing held.
    EXPECT_EQ(
        slurp(dir.path() / "position.csv"),
        "account_id,stock_code,volume,avg_price,can_use_volume,yesterday_volume,frozen_volume,open_price,"
        "market_value,last_price\nsim,600000.SH,200,10.5,200,0,0,10.5,2100.0,10.5\n");

    // Names as given, a table set for a name of its own, the account's tables otherwise.
    fs::remove_all(dir.path());
    fs::create_directory(dir.path());
    set_group_table(*svc, "risk",
                    Value::parse(R"({"columns": ["metric", "value"], "data": [["beta", 0.9]]})"));
    group(Value::parse(R"(["risk", "position"])"));
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"risk.csv", "position.csv"}));
    EXPECT_EQ(slurp(dir.path() / "risk.csv"), "metric,value\nbeta,0.9\n");

    // An account with nothing in it still gives the header rows.
    reset_account(*svc);
    group(Value::parse(R"(["order"])"));
    EXPECT_EQ(slurp(dir.path() / "order.csv"),
              "account_id,order_id,stock_code,optype,volume,price,traded_volume,status,status_msg,remark,"
              "strategy_name,order_time\n");
}

// A folder that is not an existing absolute one, and names that are not one file inside it, are
// refused before anything is written.
TEST_P(SimResults, RefusesFoldersAndNamesOutsideTheFolder) {
    const std::string folder = dir.path().string();
    norvane::testkit::write_file(dir.path() / "plain", "x");
    const Value bad_folders[] = {"",
                                 "relative/folder",
                                 folder + "/missing",
                                 folder + "/plain",
                                 5,
                                 std::string(folder + std::string("\0x", 2))};
    for (const auto& f : bad_folders) {
        EXPECT_THROW(backtest(f), Error) << f.dump();
        EXPECT_THROW(call("groupresult", Value{{"savePath", f}, {"fields", Value::array()}}), Error)
            << f.dump();
    }
    EXPECT_THROW(call("backtestresult", Value::object()), Error);

    const Value bad_names[] = {"", ".", "..", "a/b", "../x", "a\\b", std::string("a\0b", 3), 7, "unknown"};
    for (const auto& n : bad_names) {
        EXPECT_THROW(group(Value::array({"order", n})), Error) << n.dump();
    }
    EXPECT_THROW(group("order"), Error);  // not a list
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"plain"});
    EXPECT_FALSE(fs::exists(dir.path().parent_path() / "x.csv"));
}

// Each failure, for both commands: what is in the folder afterwards and how the call ends.
TEST_P(SimResults, SettableFailures) {
    struct Case {
        ResultFailure failure;
        bool throws;
        bool last_written;
        bool last_damaged;
    } cases[] = {
        {ResultFailure::none, false, true, false},
        {ResultFailure::engine_error, true, true, false},
        {ResultFailure::missing_file, false, false, false},
        {ResultFailure::damaged_file, false, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.failure));
        fail_results(*svc, c.failure);
        for (bool grouped : {false, true}) {
            fs::remove_all(dir.path());
            fs::create_directory(dir.path());
            auto run = [&] {
                grouped ? group(Value::array({"deal", "order"})) : backtest(dir.path().string());
            };
            if (c.throws) {
                EXPECT_THROW(run(), Error);
            } else {
                EXPECT_NO_THROW(run());
            }
            const fs::path last = dir.path() / (grouped ? "order.csv" : "backtestindex.csv");
            if (grouped) {
                EXPECT_TRUE(fs::exists(dir.path() / "deal.csv"));  // the earlier name is always there
            }
            ASSERT_EQ(fs::exists(last), c.last_written);
            if (!c.last_written) continue;
            const std::string bytes = slurp(last);
            EXPECT_EQ(bytes.find('\xff') != std::string::npos, c.last_damaged) << bytes;
            // A damaged file ends inside a quoted field.
            EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '"') % 2 == 1, c.last_damaged);
        }
    }
}

// The service decodes the documents it is sent (and records) with a reader of its own that appends
// keys; it must agree with the library's decoder on every document, repeated keys included, and
// refuse what that one refuses.
Bson raw_doc(const std::vector<std::pair<std::string, std::int32_t>>& ints, const Bson& tail = {}) {
    Bson body;
    for (const auto& [key, v] : ints) {
        body.push_back(0x10);
        body.insert(body.end(), key.begin(), key.end());
        body.push_back(0);
        for (int i = 0; i < 4; ++i)
            body.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * i)));
    }
    body.insert(body.end(), tail.begin(), tail.end());
    const auto n = static_cast<std::uint32_t>(body.size() + 5);
    // Sized once and filled: GCC 12 at -O3 misreads vector::insert into a fresh small vector (overread).
    Bson doc(4 + body.size() + 1, 0);
    for (int i = 0; i < 4; ++i) doc[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    std::copy(body.begin(), body.end(), doc.begin() + 4);
    return doc;
}

TEST(SimDecoding, AgreesWithTheLibraryDecoder) {
    std::vector<std::pair<std::string, std::int32_t>> many;
    for (int i = 0; i < 40; ++i) many.emplace_back("k" + std::to_string(i), i);
    many.emplace_back("k3", 99);  // a repeat once the object is past the indexed size
    Value nested = Value::parse(R"({"z": 1, "a": {"y": [1, 2.5, "t", null, true, {"q": []}], "b": {}},
                                    "big": 9007199254740993, "neg": -5, "f": 1e300})");
    nested["bin"] = Value::binary({1, 2, 3});
    nested["sub"] = Value::binary({4, 5}, 7);
    const Bson docs[] = {
        to_bson(Value::object()),
        to_bson(nested),
        raw_doc({{"a", 1}, {"b", 2}, {"a", 3}}),  // repeated key: first place, last value
        raw_doc(many),
    };
    for (const auto& d : docs) {
        const Value ours = from_bson(d);
        const Value theirs = Value::from_bson(d);
        EXPECT_EQ(ours, theirs) << theirs.dump();
        EXPECT_EQ(ours.dump(), theirs.dump());  // the same key order
    }
    EXPECT_EQ(from_bson(raw_doc({{"a", 1}, {"b", 2}, {"a", 3}})).dump(), R"({"a":3,"b":2})");

    Bson truncated = to_bson(nested);
    truncated.resize(truncated.size() - 3);
    Bson trailing = to_bson(nested);
    trailing.push_back(0);
    const Bson bad[] = {{}, {5, 0, 0, 0}, truncated, trailing, raw_doc({{"a", 1}}, {0x7f, 'x', 0})};
    for (const auto& d : bad) {
        EXPECT_TRUE(Value::from_bson(d, true, false).is_discarded()) << d.size();
        EXPECT_THROW(from_bson(d), Error) << d.size();
    }

    // Recorded arguments: documents inside binaries are decoded, other binaries stay.
    Value args{{"param", Value::binary(to_bson(Value{{"inner", Value::binary(to_bson(Value{{"x", 1}}))}}))},
               {"raw", Value::binary({1, 2, 3})}};
    EXPECT_EQ(decode_bson_values(args),
              (Value{{"param", {{"inner", {{"x", 1}}}}}, {"raw", Value::binary({1, 2, 3})}}));
}

// The bars pushed after a strategy's main-quote subscription (count 0) reach its receiver in order,
// decoded, on the library's thread: the current last bar again, then a new one.
class SimBarPushes : public brovik::testkit::MarketDataTest {};

TEST_F(SimBarPushes, FollowTheMainQuoteSubscription) {
    const Value last =
        Value::parse(R"({"time": 1672761600000, "open": 10.2, "close": 10.5, "volume": 1000})");
    const Value next =
        Value::parse(R"({"time": 1672848000000, "open": 10.5, "close": 10.8, "volume": 1200})");
    serve(Value{{"bars", {{"600000.SH", {{"1d", Value::array({last})}}}}}});

    std::mutex m;
    std::vector<Value> got;
    std::set<std::thread::id> threads;
    const auto sid = brovik::zodata::subscribe_quote("600000.SH", "1d", "", "", 0, [&](const Value& data) {
        std::lock_guard lock(m);
        got.push_back(data);
        threads.insert(std::this_thread::get_id());
    });
    const Value region = svc->calls("RPCClient", "subscribe_quote").back().args["region"];
    EXPECT_EQ(region["count"], 0);

    EXPECT_EQ(push_quote(*svc, "600000.SH", "1d", Value::array({last})), 1u);
    EXPECT_EQ(push_quote(*svc, "600000.SH", "1d", Value::array({next})), 1u);
    EXPECT_EQ(push_quote(*svc, "600000.SH", "1m", Value::array({next})), 0u);  // another period
    EXPECT_EQ(push_quote(*svc, "000001.SZ", "1d", Value::array({next})), 0u);  // another code

    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        {
            std::lock_guard lock(m);
            if (got.size() >= 2 || std::chrono::steady_clock::now() > until) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    brovik::zodata::unsubscribe_quote(sid);
    EXPECT_EQ(push_quote(*svc, "600000.SH", "1d", Value::array({next})), 0u);

    std::lock_guard lock(m);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Value{{"600000.SH", Value::array({last})}}));
    EXPECT_EQ(got[1], (Value{{"600000.SH", Value::array({next})}}));
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

}  // namespace
}  // namespace datacenter::sim
