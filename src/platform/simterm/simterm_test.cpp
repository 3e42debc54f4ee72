// The loopback terminal as a real process: the trading client reaches it through the library's
// socket client, prices and fills come over the control channel, and killing the process is a
// real disconnect.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "brovik/zotrader/zotrader.hpp"
#include "platform/simterm/simterm_control.hpp"
#include "platform/zoclient/wire.hpp"
#include "testing/build_dir.hpp"
#include "testing/event_log.hpp"
#include "testing/files.hpp"
#include "testing/loopback_socket.hpp"
#include "testing/process.hpp"
#include "testing/waiting.hpp"

using namespace brovik::zotrader;
using brovik::zotype::StockAccount;
using norvane::Value;
using norvane::simterm::SimTermControl;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the callback object saw, in order.
class Seen : public BrovikTraderCallback, public norvane::testkit::EventLog {
  public:
    // Each override stores its event under a kind name, and the tests wait for a number of events
    // of one kind, so the order within a kind can be checked by index.
    void on_disconnected() override { add("disconnected", nullptr); }
    void on_stock_order(const Value& o) override { add("order", o); }
    void on_stock_trade(const Value& t) override { add("trade", t); }
    void on_order_stock_async_response(const ZoOrderResponse& r) override {
        add("order_response", r.to_value());
    }
    void on_cancel_order_stock_async_response(const ZoCancelOrderResponse& r) override {
        add("cancel_response", r.to_value());
    }
    void on_bank_transfer_async_response(const ZoBankTransferResponse& r) override {
        add("bank", r.to_value());
    }
};

// Fixture that owns the terminal process, a control connection to it and a trading client. A test
// calls launch first and open_trader second, because the client finds the terminal through the
// port file that launch waits for.
class Loopback : public ::testing::Test {
  protected:
    // The client and the control connection are closed while the terminal still runs, and only
    // then is the process asked to end and waited for. A test that never launched has no child, so
    // that part is skipped.
    void TearDown() override {
        trader.reset();
        control.reset();
        if (child) {  // our own child only
            child->signal(SIGTERM);
            child->wait();
        }
    }

    // Every terminal starts with account A1 holding 100000 in cash and 1000 shares of 600000.SH;
    // the expected amounts in the tests follow from these. An ASSERT here returns from this helper
    // only, which is why callers check HasFatalFailure before they use control.
    void launch(std::vector<std::string> extra = {}) {
        const std::string exe = norvane::testkit::build_program("norvane-simterm").string();
        ASSERT_TRUE(fs::exists(exe)) << exe;
        std::vector<std::string> args = {exe,           "--user-data", dir.string(),          "--account",
                                         "A1:2:100000", "--position",  "A1:600000.SH:1000:10"};
        args.insert(args.end(), extra.begin(), extra.end());
        child = std::make_unique<norvane::testkit::Child>(
            args,
            norvane::testkit::ChildOptions{.out_file = dir / "simterm.out", .err_file = dir / "simterm.err"});
        // The result of the polling is not used: the read after it decides, so a terminal that
        // never announces a port fails there with a message.
        ASSERT_TRUE(child->started());
        // The process announces its port once it listens.
        norvane::testkit::eventually([&] { return zoclient::wire::read_port(dir.string()).has_value(); }, 5s);
        auto port = zoclient::wire::read_port(dir.string());
        ASSERT_TRUE(port) << "no port announced";
        // Control commands go to the same announced port as the trading clients.
        control = std::make_unique<SimTermControl>(*port);
    }
    // Each call makes a new Seen, so event counts start from zero again when a test opens a second
    // client in a loop. Orders need the subscription, so both return codes must be 0 here.
    void open_trader() {
        seen = std::make_shared<Seen>();
        trader = make_trader(dir.string(), 11, seen);
        trader->start();
        ASSERT_EQ(trader->connect(), 0);
        ASSERT_EQ(trader->subscribe(acct), 0);
    }
    // Reads what the child has written to its error file so far; tests also call it while the
    // process is running and poll until the expected lines are there.
    std::string stderr_text() { return child->err(); }

    norvane::testkit::TempDir tmp{"norvane-simterm"};  // removed after TearDown has ended the child
    // Initialised from tmp, so it has to stay declared after it.
    fs::path dir = tmp.path();
    std::unique_ptr<norvane::testkit::Child> child;
    std::unique_ptr<SimTermControl> control;
    std::shared_ptr<Seen> seen;
    std::unique_ptr<BrovikTrader> trader;
    StockAccount acct{"A1"};
};

TEST_F(Loopback, AnOrderIsFilledOverTwoPushesAndAnotherIsCancelled) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    open_trader();
    // By default an accepted order is filled at once and in full; with "none" it stays open until
    // the control channel fills it, which lets the test set the size of each fill.
    control->set_fill_mode("none");
    control->set_last_price("600000.SH", 10.2);

    Seq seq = trader->order_stock_async(acct, "600000.SH", 23, 300, 11, 10.0, "s", "first");
    auto responses = seen->wait("order_response", 1);
    // The asynchronous call returns only a sequence number. The response repeats it, and brings
    // the order id that the fills below need.
    EXPECT_EQ(responses[0]["seq"], seq);
    std::int64_t id = responses[0]["order_id"];
    // The fills of 100 and 200 add up to the ordered 300, so the second one completes the order.
    ASSERT_TRUE(control->fill(id, 100));
    ASSERT_TRUE(control->fill(id, 200));
    auto trades = seen->wait("trade", 2);
    EXPECT_EQ(trades[0]["traded_volume"], 100);
    EXPECT_EQ(trades[1]["traded_volume"], 200);
    // Three order pushes: accepted (50), partly filled after 100 (55), filled after 300 (56).
    auto orders = seen->wait("order", 3);
    EXPECT_EQ(orders[0]["m_nOrderStatus"], 50);
    EXPECT_EQ(orders[1]["m_nOrderStatus"], 55);
    EXPECT_EQ(orders[2]["m_nOrderStatus"], 56);
    // 1000 shares at the start plus 300 bought. The query below returns one trade entry for the
    // order although its two fills were pushed separately.
    EXPECT_EQ(trader->query_stock_position(acct, "600000.SH")["m_nVolume"], 1300);
    EXPECT_EQ(trader->query_stock_trades(acct).size(), 1u);

    std::int64_t other = trader->order_stock(acct, "600000.SH", 24, 200, 11, 10.5);
    EXPECT_EQ(trader->cancel_order_stock(acct, other), 0);
    // The count covers the whole session: three pushes from the first order, then the acceptance
    // and the cancellation of the second make five.
    auto after = seen->wait("order", 5);
    EXPECT_EQ(after.back()["m_nOrderID"], other);
    EXPECT_EQ(after.back()["m_nOrderStatus"], 54);
    EXPECT_EQ(trader->cancel_order_stock(acct, other), -1);  // already ended
    // Cancelling by system id reports the same refusal, but through the callback instead of a
    // return value.
    trader->cancel_order_stock_sysid_async(acct, "SH", after.back()["m_strOrderSysID"]);
    EXPECT_EQ(seen->wait("cancel_response", 1)[0]["cancel_result"], -1);
    Value asset = trader->query_stock_asset(acct);
    // 100000 less 300 shares at the order price of 10.0. The last price of 10.2 does not enter,
    // and the cancelled order leaves the cash as it was.
    EXPECT_EQ(asset["m_dCash"], 97000.0);
    EXPECT_EQ(control->orders("A1").size(), 2u);
}

// Started with a fill mode, the terminal leaves an accepted order pending or fills a part of it with no
// word on the control channel; what stays open can be cancelled.
TEST_F(Loopback, FillOptionsLeaveAnOrderPendingOrFillAPartOfIt) {
    // One start of the terminal: its extra options, the volume expected to be traded of 300, and
    // the order status expected before any cancel.
    struct Case {
        std::vector<std::string> args;
        std::int64_t traded;
        int status;
    };
    // A ratio of 0.3 trades 90 of 300; partial without a ratio trades half, 150.
    for (const Case& c :
         {Case{{}, 300, 56}, Case{{"--fill", "none"}, 0, 50},
          Case{{"--fill", "partial", "--fill-ratio", "0.3"}, 90, 55}, Case{{"--fill", "partial"}, 150, 55}}) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        launch(c.args);
        ASSERT_FALSE(HasFatalFailure());
        open_trader();
        std::int64_t id = trader->order_stock(acct, "600000.SH", 23, 300, 11, 10.0);
        ASSERT_GT(id, 0);
        // An order that trades gives two pushes, the acceptance and the fill, and the last one
        // holds the final status. With nothing traded the acceptance is the only push, and waiting
        // for two would time out.
        Value record = seen->wait("order", c.traded > 0 ? 2 : 1).back();
        EXPECT_EQ(record["m_nOrderStatus"], c.status);
        Value orders = control->orders("A1");
        ASSERT_EQ(orders.size(), 1u);
        EXPECT_EQ(orders[0]["traded_volume"], c.traded);
        EXPECT_EQ(orders[0]["order_status"], c.status);
        // Status 56 is a complete fill, which leaves nothing to cancel. Otherwise the cancel adds
        // one push, with 53 when a part was traded and 54 when nothing was.
        if (c.status != 56) {
            EXPECT_EQ(trader->cancel_order_stock(acct, id), 0);
            EXPECT_EQ(seen->wait("order", c.traded > 0 ? 3 : 2).back()["m_nOrderStatus"],
                      c.traded > 0 ? 53 : 54);
        }
        // The next pass starts a terminal on the same folder, so this one has to be gone first,
        // and with it its port file; otherwise launch could read the old port.
        trader.reset();
        control->call("shutdown");
        control.reset();
        ASSERT_NE(child->wait(), std::nullopt);
    }
}

// Help and usage errors of the command line: help is the usage with every option, status 0.
TEST_F(Loopback, HelpDescribesTheFillModesAndBadOptionsAreUsageErrors) {
    const std::string exe = norvane::testkit::build_program("norvane-simterm").string();
    // Runs the program once to its end and returns its exit status; the output goes to files in
    // the test folder.
    auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), exe);
        norvane::testkit::Child run_once(args, {.out_file = dir / "out", .err_file = dir / "err"});
        return run_once.finish().status;
    };
    ASSERT_EQ(run({"--help"}), 0);
    // Read before the next run, since all runs write to the same file.
    const std::string help = norvane::testkit::slurp(dir / "out");
    for (const char* word :
         {"usage: norvane-simterm", "--fill MODE", "none leaves it pending", "--fill-ratio R"})
        EXPECT_NE(help.find(word), std::string::npos) << word << "\n" << help;
    EXPECT_EQ(run({"-h"}), 0);
    // In turn: an unknown mode, a ratio of 1 (the upper bound is excluded), a ratio that is no
    // number, a ratio without partial mode, and a mode option without its value.
    for (std::vector<std::string> bad :
         {std::vector<std::string>{"--user-data", dir.string(), "--fill", "sometimes"},
          {"--user-data", dir.string(), "--fill", "partial", "--fill-ratio", "1"},
          {"--user-data", dir.string(), "--fill", "partial", "--fill-ratio", "x"},
          {"--user-data", dir.string(), "--fill-ratio", "0.5"},
          {"--user-data", dir.string(), "--fill"}})
        EXPECT_EQ(run(bad), 2) << testing::PrintToString(bad);
    // None of the runs, the help included, got as far as announcing a port.
    EXPECT_FALSE(fs::exists(dir / zoclient::wire::kPortFile));
}

TEST_F(Loopback, AKilledTerminalDeliversOnDisconnected) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    open_trader();
    ASSERT_TRUE(child && child->running());  // only ever our own child
    child->kill();
    // A process ended by a signal reports the negative signal number, which tells the kill from an
    // orderly exit. Having had no chance to clean up, it leaves its port file behind for the check
    // below.
    ASSERT_EQ(child->wait(), -SIGKILL);
    EXPECT_EQ(seen->wait("disconnected", 1).size(), 1u);
    // The stale announcement leads nowhere: a new client cannot connect.
    auto again = make_trader(dir.string(), 12, std::make_shared<Seen>());
    again->start();
    EXPECT_EQ(again->connect(), -1);
}

TEST_F(Loopback, TheTerminalsOwnDisconnectAndAnOrderlyEndReachTheClient) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    open_trader();
    // This ends no process: the control connection still takes the shutdown command afterwards.
    control->call("disconnect");
    EXPECT_EQ(seen->wait("disconnected", 1).size(), 1u);
    control->call("shutdown");
    const auto status = child->wait();
    ASSERT_NE(status, std::nullopt);
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(fs::exists(dir / zoclient::wire::kPortFile));  // announcement withdrawn
    // One event from the disconnect command and another from the end of the process, so the count
    // to wait for is two.
    EXPECT_EQ(seen->wait("disconnected", 2).size(), 2u);
}

TEST_F(Loopback, BankAndExportRequestsCrossTheSocketAndPasswordsStayOutOfItsLog) {
    launch({"--verbose"});
    ASSERT_FALSE(HasFatalFailure());
    open_trader();
    // The bank is passed as a number here and as text in the call below, so both forms cross the
    // socket.
    auto [ok, msg] =
        trader->bank_transfer_in(acct, 1001, "6225880000000001", 500, "PWD-BANK-1", "PWD-FUND-2");
    EXPECT_TRUE(ok) << msg;
    trader->bank_transfer_out_async(acct, "1001", "6225880000000001", 100, "PWD-BANK-3");
    EXPECT_EQ(seen->wait("bank", 1)[0]["success"], true);
    fs::path csv = dir / "orders.csv";
    trader->order_stock(acct, "600000.SH", 23, 100, 11, 10.0);
    // The rows come back in the returned table, one for the single order, and no file is left at
    // the given path.
    Value table = trader->query_data(acct, csv.string(), "order");
    EXPECT_EQ(table["data"].size(), 1u);
    EXPECT_FALSE(fs::exists(csv));
    EXPECT_EQ(trader->query_com_position(acct).size(), 1u);
    control->call("shutdown");
    // The log is read only after the process has ended, so that nothing can be added to it after
    // the search.
    ASSERT_NE(child->wait(), std::nullopt);
    std::string log = stderr_text();
    // Shows that the transfers were logged at all; without this, an empty log would pass the
    // password checks.
    EXPECT_NE(log.find("bankTransferWithSeq"), std::string::npos);
    for (const char* secret : {"PWD-BANK-1", "PWD-FUND-2", "PWD-BANK-3"})
        EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(Loopback, ConnectAndSubscribeCodesAndPricesComeFromTheTerminal) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    // The terminal answers connect with this code and the client hands it on unchanged. It has to
    // be set back to 0 before open_trader, which requires a successful connect.
    control->call("set_connect_code", Value{{"code", -3}});
    auto refused = make_trader(dir.string(), 15, std::make_shared<Seen>());
    refused->start();
    EXPECT_EQ(refused->connect(), -3);
    EXPECT_FALSE(refused->connected());
    control->call("set_connect_code", Value{{"code", 0}});
    open_trader();
    EXPECT_NE(trader->subscribe(StockAccount("nobody")), 0);
    control->set_last_price("600000.SH", 12.0);
    // The position of 1000 shares at the new price of 12.0.
    EXPECT_EQ(trader->query_stock_asset(acct)["m_dMarketValue"], 12000.0);
    // An error answered by the terminal reaches the control caller as an exception.
    EXPECT_THROW(control->call("no_such_command"), std::runtime_error);
    EXPECT_THROW(control->set_fill_mode("sometimes"), std::runtime_error);
}

TEST_F(Loopback, AFolderWithoutATerminalGivesAClientThatCannotConnect) {
    auto t = make_trader(dir.string(), 13, std::make_shared<Seen>());
    t->start();
    EXPECT_EQ(t->connect(), -1);
    // The first client found no port file at all; this one finds a file without a number in it,
    // and the result is the same.
    std::ofstream(dir / zoclient::wire::kPortFile) << "not a port\n";
    auto u = make_trader(dir.string(), 14, std::make_shared<Seen>());
    u->start();
    EXPECT_EQ(u->connect(), -1);
}

}  // namespace

// ---- hostile peers on the terminal's port ----

using norvane::testkit::length_prefixed;

TEST_F(Loopback, HostilePeersLoseTheirOwnConnectionAndTheTerminalServesOn) {
    launch({"--verbose"});
    ASSERT_FALSE(HasFatalFailure());
    open_trader();
    const int port = *zoclient::wire::read_port(dir.string());
    // Put in front of the frames that should be judged as requests; without a valid hello they
    // would be refused earlier, for another reason.
    const std::string hello =
        length_prefixed(Value::to_cbor(Value{{"op", "hello"}, {"role", "client"}, {"session", 5}}));
    // 0x81 opens a CBOR array with one element, so this is a million arrays inside each other
    // around the integer 0. A decoder that recursed without a limit would run out of stack.
    std::vector<std::uint8_t> deep(1'000'000, 0x81);
    deep.push_back(0x00);
    // The length prefix is big-endian: 04 00 00 00 is 67108864 bytes, of which one is sent. That
    // string is built with an explicit size of 5 because its zero bytes would otherwise cut it
    // short.
    const std::pair<const char*, std::string> peers[] = {
        {"silent", ""},
        {"a 64 MiB frame that never comes", std::string("\x04\x00\x00\x00\x9f", 5)},
        {"CBOR array of 2^64 - 2^60 elements",
         length_prefixed(std::vector<std::uint8_t>{0x9b, 0xf0, 0, 0, 0, 0, 0, 0, 0})},
        {"CBOR nested a million deep", length_prefixed(deep)},
        {"not a mapping", length_prefixed(Value::to_cbor(Value::array({"hello"})))},
        {"op of the wrong type", hello + length_prefixed(Value::to_cbor(Value{{"op", 1}}))},
        {"text id", hello + length_prefixed(Value::to_cbor(Value{{"op", "connect"}, {"id", "1"}}))},
    };
    // All at once: each is ended by the terminal, the silent ones within its bound of 3 s.
    std::vector<std::thread> threads;
    // Each thread writes its own element without a lock. That holds for int, but not for
    // vector<bool>, which packs neighbours into shared bytes. A peer that fails to connect leaves
    // its 0 and is reported below.
    std::vector<int> ended(std::size(peers), 0);
    const auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < std::size(peers); ++i) {
        threads.emplace_back([&, i] {
            int fd = norvane::testkit::dial_loopback(port);
            if (fd < 0) return;
            // With a limit on the receive, a connection the terminal keeps open fails the test
            // instead of hanging it.
            norvane::testkit::bound_receive(fd, 10);
            norvane::testkit::send_all(fd, peers[i].second);
            ended[i] = norvane::testkit::reads_to_end(fd);
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 8s);
    for (std::size_t i = 0; i < std::size(peers); ++i) EXPECT_TRUE(ended[i]) << peers[i].first;
    // The process lives, and its own client and control connection still work.
    EXPECT_TRUE(child->running());
    // None of the peers' frames created an order.
    EXPECT_EQ(control->orders("A1").size(), 0u);
    EXPECT_EQ(trader->query_stock_asset(acct).is_null(), false);
    EXPECT_NE(stderr_text().find("simterm: dropped a connection: no hello within 3000 ms"),
              std::string::npos);
    EXPECT_NE(stderr_text().find("simterm: dropped a connection: a frame that is not a mapping (list)"),
              std::string::npos);
}

// Connections dropped at the same moment log from threads of their own: each line stays whole.
TEST_F(Loopback, LinesLoggedAtOnceByManyConnectionsStayWhole) {
    launch({"--verbose"});
    ASSERT_FALSE(HasFatalFailure());
    const int port = *zoclient::wire::read_port(dir.string());
    const std::string frame = length_prefixed(Value::to_cbor(Value::array({"hello"})));
    constexpr int kPeers = 32;
    std::vector<int> fds;
    for (int i = 0; i < kPeers; ++i) {
        fds.push_back(norvane::testkit::dial_loopback(port));
        ASSERT_GE(fds.back(), 0);
        norvane::testkit::bound_receive(fds.back(), 10);
    }
    // Every peer is connected before any sends, so the terminal drops them all at about once.
    std::vector<std::thread> threads;
    // The descriptor is captured by value, since the loop variable changes while the threads run.
    for (int fd : fds)
        threads.emplace_back([&, fd] {
            norvane::testkit::send_all(fd, frame);
            norvane::testkit::reads_to_end(fd);
            ::close(fd);
        });
    for (auto& t : threads) t.join();
    const std::string line = "simterm: dropped a connection: a frame that is not a mapping (list)";
    std::size_t whole = 0;
    // The connections can end before their log lines are in the file, so the file is polled.
    ASSERT_TRUE(norvane::testkit::eventually(
        [&] {
            std::istringstream in(stderr_text());
            // Every poll counts the whole file anew; without the reset, lines would be counted
            // again each time.
            whole = 0;
            // Only an exact match counts, so two messages mixed into one line lower the total.
            for (std::string l; std::getline(in, l);) whole += l == line;
            return whole == kPeers;
        },
        5s))
        << whole << " whole lines of " << kPeers << "\n"
        << stderr_text();
}

// The address space of a process in kB: a thread that ended but was never joined keeps its stack.
long mapped_kb(pid_t pid) {
    // Linux lists the figure as a line such as "VmSize:   12345 kB". Cutting the seven characters
    // of the label leaves the number, and stol skips the blanks before it and stops at the unit.
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmSize:", 0) == 0) return std::stol(line.substr(7));
    return -1;
}

TEST_F(Loopback, ConnectionsThatCameAndWentLeaveNoThreadBehind) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    const int port = *zoclient::wire::read_port(dir.string());
    const long before = mapped_kb(child->pid());
    ASSERT_GT(before, 0);
    const std::string hello =
        length_prefixed(Value::to_cbor(Value{{"op", "hello"}, {"role", "client"}, {"session", 9}}));
    for (int i = 0; i < 40; ++i) {
        int fd = norvane::testkit::dial_loopback(port);
        ASSERT_GE(fd, 0);
        // After the hello the sending side is closed, so the terminal reads the end of the stream
        // and ends the connection; reading to the end confirms that before the next round starts.
        norvane::testkit::send_all(fd, hello);
        ::shutdown(fd, SHUT_WR);
        norvane::testkit::bound_receive(fd, 10);
        EXPECT_TRUE(norvane::testkit::reads_to_end(fd));
        ::close(fd);
    }
    // One more connection reaps those that ended before it; 40 kept stacks would be 320 MiB and more.
    int last = norvane::testkit::dial_loopback(port);
    ASSERT_GE(last, 0);
    // 100 MiB above the start leaves room for normal growth, while stacks of 8 MiB would pass it
    // with the 13th one kept.
    const long limit = before + 100 * 1024;
    // Reaping happens in the terminal at its own time, so the size is polled; the check after it
    // gives the verdict.
    norvane::testkit::eventually([&] { return mapped_kb(child->pid()) <= limit; }, 5s);
    EXPECT_LE(mapped_kb(child->pid()), limit) << "before: " << before << " kB";
    ::close(last);
}
