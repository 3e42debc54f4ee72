// Engine runs driven as the runner drives them, through an in-process client, against hand-worked figures.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/datacenter/datacenter_test_support.hpp"
#include "platform/datacenter_sim/sim_account.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "platform/datacenter_sim/sim_strategy.hpp"
#include "testing/files.hpp"

namespace datacenter::sim {
namespace {

using namespace testkit;

using norvane::testkit::slurp;

std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> cells;
        std::istringstream parts(line);
        for (std::string cell; std::getline(parts, cell, ',');) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

// One client of the service, with the trade pushes its receiver under "0" got.
class Client {
  public:
    explicit Client(SimDataService& svc) : _client(svc.make_client()) {
        _client->init();
        _client->set_config_addr("127.0.0.1:58610");
        EXPECT_EQ(_client->connect().code, 0);
    }
    ~Client() {
        _client->shutdown();
        // Pushes already queued may still run until the client is gone: it goes before the members they use.
        _client.reset();
    }

    void listen() {
        _client->register_external_resp_callback(
            "0", [this](const std::string& type, const Bson& data, const std::string&) {
                std::lock_guard lock(_mutex);
                _pushes.emplace_back(type, from_bson(data));
                _arrived.notify_all();
                return true;
            });
    }
    Value call(const std::string& request_id, const std::string& name, const Value& doc) {
        return from_bson(_client->callFormula(request_id, name, to_bson(doc)));
    }
    void open(const std::string& rid, const Value& backtest, const std::string& mode = "backtest",
              const std::string& period = "1d") {
        call(rid, "initcomplete",
             Value{{"config", {{"request_id", ""}, {"quote_mode", "history"}, {"trade_mode", mode}}},
                   {"quote", {{"stock_code", "600000.SH"}, {"period", period}}},
                   {"trade", Value::object()},
                   {"backtest", backtest}});
    }
    void bars(const std::string& rid, std::vector<std::int64_t> times) {
        Value list = Value::array();
        for (auto t : times) list.push_back(t);
        call(rid, "runbar", Value{{"timelist", list}});
    }
    void order(const std::string& rid, int optype, long long volume, std::int64_t bartime,
               const std::string& code = "600000.SH", int prtype = 5, double model_price = -1) {
        call(rid, "passorder",
             Value{{"optype", optype},
                   {"ordertype", 1101},
                   {"accountid", "acct"},
                   {"ordercode", code},
                   {"prtype", prtype},
                   {"modelprice", model_price},
                   {"volume", volume},
                   {"strategyname", "s"},
                   {"remark", ""},
                   {"quicktrade", 1},
                   {"func", "passorder"},
                   {"algoname", ""},
                   {"barpos", 0},
                   {"bartime", bartime}});
    }
    std::vector<std::vector<std::string>> index(const std::string& rid) {
        norvane::testkit::TempDir dir{"norvane-engine"};
        call(rid, "index", Value{{"timelist", Value::array()}, {"outputs", Value::object()}});
        call(rid, "backtestresult", Value{{"savePath", dir.path().string()}});
        return csv_rows(slurp(dir.path() / "backtestindex.csv"));
    }
    Value detail(const std::string& rid, const std::string& kind) {
        return call(rid, "gettradedetail",
                    Value{{"accountid", "acct"},
                          {"accounttype", "STOCK"},
                          {"datatype", kind},
                          {"strategyname", ""}})
            .value("result", Value::array());
    }
    // The pushes once `n` have come (bounded wait).
    std::vector<std::pair<std::string, Value>> pushes(std::size_t n) {
        std::unique_lock lock(_mutex);
        _arrived.wait_for(lock, std::chrono::seconds(10), [&] { return _pushes.size() >= n; });
        return _pushes;
    }
    RPCClient& raw() { return *_client; }

  private:
    std::shared_ptr<RPCClient> _client;
    std::mutex _mutex;
    std::condition_variable _arrived;
    std::vector<std::pair<std::string, Value>> _pushes;
};

Value bars_of(const std::vector<double>& closes, std::int64_t first, std::int64_t step, double volume = 1e6) {
    Value list = Value::array();
    for (std::size_t i = 0; i < closes.size(); ++i)
        list.push_back(Value{
            {"time", first + static_cast<std::int64_t>(i) * step}, {"close", closes[i]}, {"volume", volume}});
    return list;
}

class SimRun : public ::testing::Test {
  protected:
    std::shared_ptr<SimDataService> svc =
        SimDataService::create(Value{{"bars",
                                      {{"600000.SH", {{"1d", bars_of({10.00, 10.50, 10.20}, kJan2, kDay)}}},
                                       {"000300.SH", {{"1d", bars_of({3000, 3030, 2970}, kJan2, kDay)}}}}}});
    void TearDown() override { reset_library(); }
};

void expect_row(const std::vector<std::string>& row, const char* date, double total, double cash,
                double value, double net, double bench, double drawdown) {
    ASSERT_EQ(row.size(), 7u);
    EXPECT_EQ(row[0], date);
    EXPECT_NEAR(std::stod(row[1]), total, 1e-6) << date;
    EXPECT_NEAR(std::stod(row[2]), cash, 1e-6) << date;
    EXPECT_NEAR(std::stod(row[3]), value, 1e-6) << date;
    EXPECT_NEAR(std::stod(row[4]), net, 1e-9) << date;
    EXPECT_NEAR(std::stod(row[5]), bench, 1e-9) << date;
    EXPECT_NEAR(std::stod(row[6]), drawdown, 1e-9) << date;
}

// Three daily bars, a buy of 2,000 at the second bar and their sale at the third:
//   buy  at 10.50 + 0.01 slippage = 10.51: amount 21,020.00, commission 0.0003 x 21,020 = 6.31
//        cash 100,000 - 21,020 - 6.31 = 78,973.69, marked 2,000 x 10.50 = 21,000: total 99,973.69
//   sell at 10.20 - 0.01 = 10.19: amount 20,380.00, commission 6.11, tax 0.001 x 20,380 = 20.38
//        cash 78,973.69 + 20,380 - 6.11 - 20.38 = 99,327.20
// benchmark 3,000 / 3,030 / 2,970: 1, 1.01, 0.99; drawdown from the 100,000 peak.
TEST_F(SimRun, ThreeBarBacktestByHand) {
    Client c(*svc);
    c.listen();
    c.open("_r1", Value::parse(R"({"start_time": "2024-01-02 00:00:00", "end_time": "", "asset": 100000,
        "slippage_type": 1, "slippage": 0.01, "comsisson_type": 0, "open_commission": 0.0003,
        "close_commission": 0.0003, "min_commission": 5, "close_tax": 0.001, "benchmark": "000300.SH"})"));
    c.bars("_r1", {kJan2});
    c.bars("_r1", {kJan2 + kDay});
    c.order("_r1", kBuy, 2000, kJan2 + kDay);
    c.bars("_r1", {kJan2 + 2 * kDay});
    c.order("_r1", kSell, 2000, kJan2 + 2 * kDay);

    auto rows = c.index("_r1");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (std::vector<std::string>{"date", "total_asset", "cash", "market_value", "net_value",
                                                 "benchmark_net_value", "max_drawdown"}));
    expect_row(rows[1], "2024-01-02", 100000, 100000, 0, 1.0, 1.0, 0.0);
    expect_row(rows[2], "2024-01-03", 99973.69, 78973.69, 21000, 0.9997369, 1.01, 0.0002631);
    expect_row(rows[3], "2024-01-04", 99327.20, 99327.20, 0, 0.993272, 0.99, 0.006728);

    Value deals = c.detail("_r1", "DEAL");
    ASSERT_EQ(deals.size(), 2u);
    EXPECT_EQ(deals[0]["price"], 10.51);
    EXPECT_EQ(deals[0]["commission"], 6.31);
    EXPECT_EQ(deals[1]["price"], 10.19);
    EXPECT_EQ(deals[1]["tax"], 20.38);
    EXPECT_TRUE(c.detail("_r1", "POSITION").empty());
    EXPECT_EQ(c.detail("_r1", "ACCOUNT")[0]["available"], 99327.2);

    // order, deal, position, account for each fill, on the client's receiver
    auto got = c.pushes(8);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0].first, "ordercallback");
    EXPECT_EQ(got[0].second["status"], "filled");
    EXPECT_EQ(got[3].first, "accountcallback");
    EXPECT_EQ(got[3].second["available"], 78973.69);
    EXPECT_EQ(got[3].second["market_value"], 21000.0);
    EXPECT_EQ(got[7].second["available"], 99327.2);

    // an order of the back-test's end hook, after the last pass, counts at the last bar:
    // 100 at 10.21 = 1,021.00 and the minimum commission 5: cash 98,301.20, marked at 10.20
    c.order("_r1", kBuy, 100, kJan2 + 2 * kDay);
    rows = c.index("_r1");
    ASSERT_EQ(rows.size(), 4u);
    expect_row(rows[3], "2024-01-04", 99321.20, 98301.20, 1020, 0.993212, 0.99, 0.006788);
}

// Bars before the window carry no row; on minute bars a day's row is its last bar's, and a
// re-run of the last bar (a real-time pass) replaces that day's row; the benchmark without bars of
// its own follows the main code.
TEST_F(SimRun, RowsPerMarketDayInsideTheWindow) {
    const std::int64_t open = kJan2 + 9 * 3600000 + 30 * 60000;
    Value minutes = bars_of({10.0, 10.1, 10.2}, open, 60000);
    for (const auto& b : bars_of({10.4, 10.0}, open + kDay, 60000)) minutes.push_back(b);
    svc->load_fixture(Value{{"bars", {{"600000.SH", {{"1m", minutes}}}}}});
    Client c(*svc);
    c.open("_m", Value::parse(R"({"start_time": "2024-01-02 09:31:00", "end_time": "", "asset": 10000,
                                  "benchmark": "000905.SH"})"),
           "backtest", "1m");
    c.bars("_m", {open, open + 60000});  // the first one is before the window
    c.order("_m", kBuy, 100, open + 60000);
    c.bars("_m", {open + 120000});
    c.bars("_m", {open + kDay});
    c.bars("_m", {open + kDay + 60000});
    auto rows = c.index("_m");
    ASSERT_EQ(rows.size(), 3u);
    // bought 100 at 10.1: cash 8,990; the day's last bar marks at 10.2
    expect_row(rows[1], "2024-01-02", 10010, 8990, 1020, 1.001, 10.2 / 10.1, 0.0);
    expect_row(rows[2], "2024-01-03", 9990, 8990, 1000, 0.999, 10.0 / 10.1, 20.0 / 10010);

    c.bars("_m", {open + kDay + 60000});  // the re-run of the last bar
    c.order("_m", kSell, 100, open + kDay + 60000);
    rows = c.index("_m");
    ASSERT_EQ(rows.size(), 3u);
    expect_row(rows[2], "2024-01-03", 9990, 9990, 0, 0.999, 10.0 / 10.1, 20.0 / 10010);
}

// Two runs in one service: each its own cash, deals and index; a simulation run and calls of no
// run trade the shared account.
TEST_F(SimRun, RunsKeepTheirAccountsApart) {
    Client c(*svc);
    c.open("_a", Value::parse(R"({"asset": 5000})"));
    c.open("_b", Value::parse(R"({"asset": 20000})"));
    c.bars("_a", {kJan2});
    c.bars("_b", {kJan2});
    c.order("_a", kBuy, 400, kJan2);
    c.order("_b", kBuy, 100, kJan2);
    c.order("_b", kBuy, 600, kJan2);  // 6,000 more than _a could pay
    EXPECT_EQ(c.detail("_a", "DEAL").size(), 1u);
    EXPECT_EQ(c.detail("_b", "DEAL").size(), 2u);
    EXPECT_EQ(c.detail("_a", "ACCOUNT")[0]["available"], 1000.0);
    EXPECT_EQ(c.detail("_b", "ACCOUNT")[0]["available"], 13000.0);
    EXPECT_EQ(c.index("_a")[1][1], "5000.0");
    EXPECT_EQ(c.index("_b")[1][1], "20000.0");

    c.order("_a", kBuy, 100, kJan2);  // 1,000 left: just enough
    c.order("_a", kBuy, 100, kJan2);
    EXPECT_EQ(c.detail("_a", "ORDER").back()["status"], "rejected");
    EXPECT_EQ(c.detail("_a", "ORDER").back()["status_msg"], "available cash is not enough");

    // a new run of the same id starts afresh
    c.open("_a", Value::parse(R"({"asset": 7000})"));
    EXPECT_TRUE(c.detail("_a", "DEAL").empty());
    EXPECT_EQ(c.detail("_a", "ACCOUNT")[0]["available"], 7000.0);

    reset_account(*svc, 3000);
    c.open("_sim", Value::object(), "simulation");
    c.order("_sim", kBuy, 100, kJan2);
    c.order("_none", kBuy, 100, kJan2);
    EXPECT_EQ(c.detail("_sim", "DEAL").size(), 2u);
    EXPECT_EQ(c.detail("_none", "ACCOUNT")[0]["available"], 1000.0);
    EXPECT_EQ(c.detail("_b", "DEAL").size(), 2u);
}

// A run lives until its registration ends: unsubscribeFormula of its id, or the end of the
// connection that opened it.
TEST_F(SimRun, RunsEndWithTheirRegistration) {
    auto c = std::make_unique<Client>(*svc);
    c->open("_a", Value::parse(R"({"asset": 5000})"));
    c->open("_b", Value::parse(R"({"asset": 5000})"));
    EXPECT_EQ(run_count(*svc), 2u);
    c->raw().unsubscribeFormula("_a");
    EXPECT_EQ(run_count(*svc), 1u);
    EXPECT_EQ(c->index("_a").size(), 1u);  // header only: no run of that id
    c.reset();
    EXPECT_EQ(run_count(*svc), 0u);
}

// The trade pushes of a run reach the receivers of its own connections however many calls the
// service has recorded since they registered (the record keeps only the latest ones), and no other
// connection's receiver under the same id.
TEST_F(SimRun, PushesFollowTheRunNotTheCallRecord) {
    svc->set_record_limit(5);
    Client mine(*svc), other(*svc);
    mine.listen();
    other.listen();
    mine.open("_r", Value::parse(R"({"asset": 100000})"));
    for (int i = 0; i < 20; ++i) mine.bars("_r", {kJan2});
    EXPECT_EQ(svc->calls("RPCClient", "register_external_resp_callback").size(), 0u);  // long gone
    mine.order("_r", kBuy, 100, kJan2);
    mine.order("_r", kBuy, 150, kJan2);  // refused: the order with its reason, then the error
    auto got = mine.pushes(6);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0].first, "ordercallback");
    EXPECT_EQ(got[4].first, "ordercallback");
    EXPECT_EQ(got[4].second["status"], "rejected");
    EXPECT_EQ(got[4].second["status_msg"], "stock orders are in lots of 100");
    EXPECT_EQ(got[5].first, "ordererrorcallback");
    EXPECT_EQ(got[5].second["strMsg"], "stock orders are in lots of 100");
    EXPECT_EQ(got[5].second["passorderArg"]["volume"], 150);

    other.order("_theirs", kBuy, 100, kJan2);  // a call of its own reaches it alone
    EXPECT_EQ(other.pushes(4).size(), 4u);
    mine.order("_r", kBuy, 100, kJan2);
    got = mine.pushes(10);
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got[9].first, "accountcallback");
    EXPECT_EQ(got[9].second["available"], 98000.0);  // the run's account, not the shared one
}

// Minute bars of two market days with a range: 10.0-10.4 on the first, 11.0-11.4 on the second.
Value two_days_of_minutes(std::int64_t open) {
    Value list = Value::array();
    for (int day = 0; day < 2; ++day)
        for (int m = 0; m < 3; ++m)
            list.push_back(Value{{"time", open + day * kDay + m * 3600000},
                                 {"open", 10.2 + day},
                                 {"low", 10.0 + day},
                                 {"high", 10.4 + day},
                                 {"close", 10.2 + day},
                                 {"volume", 1e6}});
    return list;
}

// A-share stocks are T+1 in a back-test: shares bought on a market day are not available to sell
// until the next one, so the close-today rate never applies to them; futures may close the same day.
TEST_F(SimRun, StocksBoughtTodaySellFromTheNextMarketDay) {
    const std::int64_t open = kJan2 + 9 * 3600000 + 30 * 60000;
    svc->load_fixture(Value{{"bars",
                             {{"600000.SH", {{"1m", two_days_of_minutes(open)}}},
                              {"IF2401.IF", {{"1m", two_days_of_minutes(open)}}}}}});
    Client c(*svc);
    c.listen();
    c.open("_t",
           Value::parse(R"({"asset": 100000, "close_commission": 0.001, "close_today_commission": 0.01})"),
           "backtest", "1m");
    c.bars("_t", {open});
    c.order("_t", kBuy, 300, open);
    c.bars("_t", {open + 3600000});
    c.order("_t", kSell, 100, open + 3600000);  // the same day: refused
    const std::string why =
        "available volume is not enough: shares bought today can be sold from the next market day";
    auto got = c.pushes(6);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4].first, "ordercallback");
    EXPECT_EQ(got[4].second["status"], "rejected");
    EXPECT_EQ(got[4].second["status_msg"], why);
    EXPECT_EQ(got[5].first, "ordererrorcallback");
    EXPECT_EQ(got[5].second["strMsg"], why);
    EXPECT_EQ(c.detail("_t", "POSITION")[0]["volume"], 300);

    c.bars("_t", {open + kDay});
    c.order("_t", kSell, 300, open + kDay);  // the next day, at the close rate: 0.001 x 3,360
    Value deals = c.detail("_t", "DEAL");
    ASSERT_EQ(deals.size(), 2u);
    EXPECT_EQ(deals[1]["volume"], 300);
    EXPECT_EQ(deals[1]["commission"], 3.36);

    // bought again and sold within the day: refused again, even part of it
    c.order("_t", kBuy, 200, open + kDay);
    c.order("_t", kSell, 100, open + kDay + 3600000);
    EXPECT_EQ(c.detail("_t", "ORDER").back()["status_msg"], why);

    // a future closes the same day, at the close-today rate: 0.01 x 2 x 11.2
    c.order("_t", kBuy, 2, open + kDay, "IF2401.IF");
    c.order("_t", kSell, 2, open + kDay + 3600000, "IF2401.IF");
    deals = c.detail("_t", "DEAL");
    ASSERT_EQ(deals.size(), 5u);
    EXPECT_EQ(deals[4]["stock_code"], "IF2401.IF");
    EXPECT_EQ(deals[4]["commission"], 0.22);
}

// A price of the order's own (type 11) fills, rounded to the cent, only where the bar traded; else
// the order is refused like any other: its record "rejected" with the reason, then the order error.
TEST_F(SimRun, OwnPriceFillsOnlyWhereTheBarTraded) {
    const std::int64_t open = kJan2 + 9 * 3600000 + 30 * 60000;
    svc->load_fixture(Value{{"bars", {{"600000.SH", {{"1m", two_days_of_minutes(open)}}}}}});
    Client c(*svc);
    c.listen();
    c.open("_p", Value::parse(R"({"asset": 100000})"), "backtest", "1m");
    c.bars("_p", {open});
    c.order("_p", kBuy, 100, open, "600000.SH", 11, 9.99);    // below the low of 10.0
    c.order("_p", kBuy, 100, open, "600000.SH", 11, 1e9);     // far above the high of 10.4
    c.order("_p", kBuy, 100, open, "600000.SH", 11, 10.376);  // inside: 10.38
    auto got = c.pushes(8);
    ASSERT_EQ(got.size(), 8u);
    EXPECT_EQ(got[0].second["status"], "rejected");
    EXPECT_EQ(got[0].second["status_msg"], "price 9.99 is outside the bar's range 10 to 10.4");
    EXPECT_EQ(got[1].first, "ordererrorcallback");
    EXPECT_EQ(got[1].second["strMsg"], "price 9.99 is outside the bar's range 10 to 10.4");
    EXPECT_EQ(got[2].second["status"], "rejected");
    EXPECT_EQ(got[3].first, "ordererrorcallback");
    EXPECT_EQ(got[4].second["status"], "filled");
    EXPECT_EQ(got[5].first, "dealcallback");
    EXPECT_EQ(got[5].second["price"], 10.38);
    EXPECT_EQ(got[5].second["amount"], 1038.0);
    EXPECT_EQ(c.detail("_p", "ACCOUNT")[0]["available"], 100000 - 1038.0);
}

// The records of a back-test carry the account the script named: "setaccount" in its init (before
// the run is reported), or else the account its orders name.
TEST_F(SimRun, RecordsCarryTheAccountTheScriptSet) {
    for (bool set : {true, false}) {
        SCOPED_TRACE(set);
        Client c(*svc);
        c.listen();
        if (set) c.call("_acc", "setaccount", Value{{"accountid", "55001234"}});
        c.open("_acc", Value::parse(R"({"asset": 100000})"));
        c.bars("_acc", {kJan2});
        c.order("_acc", kBuy, 100, kJan2);
        const std::string id = set ? "55001234" : "acct";
        auto got = c.pushes(4);
        ASSERT_EQ(got.size(), 4u);
        for (const auto& [type, rec] : got) EXPECT_EQ(rec["account_id"], id) << type;
        for (const char* kind : {"ORDER", "DEAL", "POSITION", "ACCOUNT"})
            EXPECT_EQ(c.detail("_acc", kind)[0]["account_id"], id) << kind;
        norvane::testkit::TempDir dir{"norvane-engine"};
        c.call("_acc", "groupresult",
               Value{{"savePath", dir.path().string()}, {"fields", Value::array({"deal"})}});
        auto rows = csv_rows(slurp(dir.path() / "deal.csv"));
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[1][0], id);
        c.raw().unsubscribeFormula("_acc");
    }
}

}  // namespace
}  // namespace datacenter::sim
