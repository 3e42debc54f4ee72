// The loopback terminal against peers that send what no kit sends: numbers no field can hold, texts
// that are not UTF-8, requests with a great many fields. The terminal is a real process (the
// sanitizer trees abort it on undefined behaviour); the peer is the stand-in library's own socket
// client, so every frame is one the wire carries.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>
#include <thread>

#include "platform/simterm/simterm_control.hpp"
#include "platform/zoclient/remote_client.hpp"
#include "platform/zoclient/wire.hpp"
#include "testing/build_dir.hpp"
#include "testing/event_log.hpp"
#include "testing/files.hpp"
#include "testing/loopback_socket.hpp"
#include "testing/process.hpp"
#include "testing/waiting.hpp"

namespace {

using norvane::Value;
using norvane::simterm::SimTermControl;
using zoclient::Request;
using zoclient::Sender;
using zoclient::Seq;
using zoclient::Slot;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A library client of the terminal process that logs what reaches its slots.
struct Library : norvane::testkit::EventLog {
    std::unique_ptr<zoclient::BrovikAsyncClient> client;

    explicit Library(const fs::path& dir, std::int64_t session) {
        client = zoclient::remote::make_remote_client(dir.string(), session);
        if (!client) return;
        for (Slot slot : {Slot::OrderStockResp, Slot::SubscribeResp, Slot::TransferResp,
                          Slot::CancelOrderStockResp, Slot::QueryStockPositions})
            client->bind(slot, zoclient::SeqReplyHandler([this, slot](Seq seq, const Value& v) {
                             add(std::string(zoclient::slot_name(slot)), Value{{"seq", seq}, {"value", v}});
                         }));
        for (Slot slot : {Slot::OrderError, Slot::StockPosition})
            client->bind(slot, zoclient::RecordHandler([this, slot](Value v) {
                             add(std::string(zoclient::slot_name(slot)), std::move(v));
                         }));
        client->start();
    }
    Seq send(Sender sender, const char* cls, const Value& fields) {
        Request r(cls);
        for (auto it = fields.begin(); it != fields.end(); ++it) r.set(it.key(), it.value());
        const Seq seq = client->nextSeq();
        client->send(sender, seq, r);
        return seq;
    }
    // The reply of `slot` to `seq`.
    Value reply(Slot slot, Seq seq) {
        const std::string kind(zoclient::slot_name(slot));
        for (std::size_t n = 1;;) {
            const std::vector<Value> got = wait(kind, n);
            for (auto it = got.rbegin(); it != got.rend(); ++it)
                if ((*it)["seq"] == seq) return (*it)["value"];
            n = got.size() + 1;
        }
    }
};

class Limits : public ::testing::Test {
  protected:
    void TearDown() override {
        control.reset();
        if (child) {  // our own child only
            child->signal(SIGTERM);
            child->wait();
        }
    }
    void launch(std::vector<std::string> prefix = {}, std::vector<std::string> extra = {}) {
        const std::string exe = norvane::testkit::build_program("norvane-simterm").string();
        ASSERT_TRUE(fs::exists(exe)) << exe;
        std::vector<std::string> args = std::move(prefix);
        for (std::string a :
             {exe, std::string("--user-data"), dir.string(), std::string("--account"),
              std::string("A1:2:100000"), std::string("--position"), std::string("A1:600000.SH:1000:10")})
            args.push_back(a);
        args.insert(args.end(), extra.begin(), extra.end());
        child = std::make_unique<norvane::testkit::Child>(
            args,
            norvane::testkit::ChildOptions{.out_file = dir / "simterm.out", .err_file = dir / "simterm.err"});
        ASSERT_TRUE(child->started());
        norvane::testkit::eventually([&] { return zoclient::wire::read_port(dir.string()).has_value(); },
                                     10s);
        auto port = zoclient::wire::read_port(dir.string());
        ASSERT_TRUE(port) << "no port announced";
        control = std::make_unique<SimTermControl>(*port);
    }
    std::unique_ptr<Library> subscribed_library(std::int64_t session) {
        auto lib = std::make_unique<Library>(dir, session);
        EXPECT_TRUE(lib->client);
        if (!lib->client) return lib;
        EXPECT_EQ(lib->client->connect(), 0);
        Seq s = lib->send(Sender::subscribe, "SubscribeReq", Value{{"m_strAccountID", "A1"}});
        EXPECT_EQ(lib->reply(Slot::SubscribeResp, s), 0);
        return lib;
    }
    static Value order(Value volume, Value type = 23, Value price = 10.0) {
        return Value{{"m_strAccountID", "A1"}, {"m_strStockCode", "600000.SH"},
                     {"m_nOrderType", type},   {"m_nOrderVolume", volume},
                     {"m_nPriceType", 11},     {"m_dPrice", price},
                     {"m_strOrderRemark", "r"}};
    }
    std::int64_t position_volume(Library& lib) {
        Seq s = lib.send(Sender::queryStockPositions, "QueryStockPositionsReq",
                         Value{{"m_strAccountID", "A1"}, {"m_strStockCode", "600000.SH"}});
        Value got = lib.reply(Slot::QueryStockPositions, s);
        return got.empty() ? 0 : got[0]["m_nVolume"].get<std::int64_t>();
    }

    norvane::testkit::TempDir tmp{"norvane-simterm-limits"};
    fs::path dir = tmp.path();
    std::unique_ptr<norvane::testkit::Child> child;
    std::unique_ptr<SimTermControl> control;
};

// Each order is rejected, with an error naming the field, and the terminal serves on.
TEST_F(Limits, AnOrderWithANumberItsFieldCannotHoldIsRejectedNamingTheField) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    auto lib = subscribed_library(21);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        Value fields;
        const char* error;
    };
    const Case cases[] = {
        {"volume 1e300", order(1e300), "委托数量错误: m_nOrderVolume: 1e+300 is not within int64"},
        {"volume NaN", order(nan), "委托数量错误: m_nOrderVolume: nan is not within int64"},
        {"volume 2^64-1", order(std::numeric_limits<std::uint64_t>::max()),
         "委托数量错误: m_nOrderVolume: 18446744073709551615 is not within int64"},
        {"volume -1e19", order(-1e19), "m_nOrderVolume: -1e+19 is not within int64"},
        {"type 1e20", order(100, 1e20), "委托类型错误: m_nOrderType: 1e+20 is not within int32"},
        {"type 2^40", order(100, std::int64_t{1} << 40), "m_nOrderType: 1099511627776 is not within int32"},
        {"price NaN", order(100, 23, nan), "委托价格错误: m_dPrice: nan is not finite"},
        {"price inf", order(100, 24, inf), "委托价格错误: m_dPrice: inf is not finite"},
        {"amount beyond a double", order(std::int64_t{1} << 62, 23, 1e300), "委托价格错误"},
    };
    std::size_t errors = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++errors;
        Seq seq = lib->send(Sender::orderStock, "OrderStockReq", c.fields);
        Value reply = lib->reply(Slot::OrderStockResp, seq);
        EXPECT_GT(reply["m_nOrderID"].get<std::int64_t>(), 0);
        Value error = lib->wait("bindOnOrderErrorCallback", errors).back();
        EXPECT_EQ(error["seq"], seq);
        EXPECT_NE(error["error_msg"].get<std::string>().find(c.error), std::string::npos) << error.dump();
    }
    ASSERT_TRUE(child->running());
    EXPECT_EQ(control->call("asset", Value{{"account_id", "A1"}})["m_dCash"], 100000.0);
    EXPECT_EQ(position_volume(*lib), 1000);
}

// A buy at a price near zero costs about nothing, but the position it makes must still fit 64 bits:
// the order that would carry it past is rejected, and the position never wraps.
TEST_F(Limits, BuysThatWouldCarryAPositionPast64BitsAreRejected) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    auto lib = subscribed_library(22);
    const std::int64_t huge = 9'200'000'000'000'000'000;
    Seq first = lib->send(Sender::orderStock, "OrderStockReq", order(huge, 23, 1e-300));
    EXPECT_GT(lib->reply(Slot::OrderStockResp, first)["m_nOrderID"].get<std::int64_t>(), 0);
    EXPECT_EQ(position_volume(*lib), huge + 1000);
    // Filled at once, it would wrap what is held.
    Seq second = lib->send(Sender::orderStock, "OrderStockReq", order(huge, 23, 1e-300));
    lib->reply(Slot::OrderStockResp, second);
    Value error = lib->wait("bindOnOrderErrorCallback", 1).back();
    EXPECT_EQ(error["seq"], second);
    EXPECT_EQ(error["error_msg"], "委托数量错误");
    // Open buys count as well as what is held.
    control->set_fill_mode("none");
    const std::int64_t room = std::numeric_limits<std::int64_t>::max() - (huge + 1000);
    Seq open = lib->send(Sender::orderStock, "OrderStockReq", order(room / 2 + 1, 23, 1e-300));
    EXPECT_GT(lib->reply(Slot::OrderStockResp, open)["m_nOrderID"].get<std::int64_t>(), 0);
    Seq third = lib->send(Sender::orderStock, "OrderStockReq", order(room / 2 + 1, 23, 1e-300));
    lib->reply(Slot::OrderStockResp, third);
    EXPECT_EQ(lib->wait("bindOnOrderErrorCallback", 2).back()["seq"], third);
    control->set_fill_mode("full");
    EXPECT_TRUE(control->fill(lib->reply(Slot::OrderStockResp, open)["m_nOrderID"], room));
    EXPECT_EQ(position_volume(*lib), huge + 1000 + room / 2 + 1);
    ASSERT_TRUE(child->running());
}

// Other requests answer a refused number with a failure naming it.
TEST_F(Limits, ATransferWithANumberItsFieldCannotHoldIsAnsweredAsFailed) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    auto lib = subscribed_library(23);
    Seq seq = lib->send(Sender::transfer, "TransferReq",
                        Value{{"m_strAccountID", "A1"}, {"m_nOrderType", 1e20}, {"m_dPrice", 1.0}});
    Value reply = lib->reply(Slot::TransferResp, seq);
    EXPECT_EQ(reply["m_bSuccess"], false);
    EXPECT_EQ(reply["m_strMsg"], "m_nOrderType: 1e+20 is not within int32");
    // An order id no order can have finds none.
    Seq cancel = lib->send(Sender::cancelOrderStock, "CancelOrderStockReq",
                           Value{{"m_strAccountID", "A1"}, {"m_nOrderID", 1e300}});
    EXPECT_EQ(lib->reply(Slot::CancelOrderStockResp, cancel)["m_nCancelResult"], -1);
    ASSERT_TRUE(child->running());
}

// The log text of a request is made only for the log, and a text that is not UTF-8 does not keep its
// request from being served, logged or not.
TEST_F(Limits, AnOrderWhoseRemarkIsNotUtf8IsAnswered) {
    for (bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        launch({}, verbose ? std::vector<std::string>{"--verbose"} : std::vector<std::string>{});
        ASSERT_FALSE(HasFatalFailure());
        auto lib = subscribed_library(24);
        Value fields = order(100);
        fields["m_strOrderRemark"] = std::string("\xff\xfe remark \xc3");
        Seq seq = lib->send(Sender::orderStock, "OrderStockReq", fields);
        Value reply = lib->reply(Slot::OrderStockResp, seq);
        EXPECT_GT(reply["m_nOrderID"].get<std::int64_t>(), 0);
        EXPECT_EQ(reply["m_strOrderRemark"], std::string("\xff\xfe remark \xc3"));
        EXPECT_EQ(position_volume(*lib), 1100);
        if (verbose) EXPECT_TRUE(child->wait_for_stderr("orderStockWithSeq seq", 10s)) << child->err();
        lib.reset();
        control->call("shutdown");
        control.reset();
        ASSERT_NE(child->wait(), std::nullopt);
    }
}

// A request of 200,000 fields is answered about as soon as it is read: its fields are taken in one pass.
TEST_F(Limits, ARequestOfAGreatManyFieldsIsAnswered) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    auto lib = subscribed_library(25);
    Value fields = order(100);
    auto& members = fields.get_ref<Value::object_t&>();
    for (int i = 0; i < 200'000; ++i) members.emplace_back("m_strExtra" + std::to_string(i), "x");
    Request wide("OrderStockReq");
    wide.set_fields(fields);
    const Seq seq = lib->client->nextSeq();
    lib->client->send(Sender::orderStock, seq, wide);
    // Quadratic work here took about a minute; the wait of the event log is far below that.
    Value reply = lib->reply(Slot::OrderStockResp, seq);
    EXPECT_GT(reply["m_nOrderID"].get<std::int64_t>(), 0);
}

// ---- connections: the open-file limit, the bound on clients, clients that do not read ----

namespace testkit = norvane::testkit;

std::string framed(const Value& v) { return norvane::testkit::length_prefixed(Value::to_cbor(v)); }

// A library client by hand: its hello and a connect; true when the terminal answers the connect
// within `seconds`.
int dial_client(int port, std::int64_t session) {
    int fd = norvane::testkit::dial_loopback(port);
    if (fd < 0) return fd;
    norvane::testkit::send_all(fd, framed(Value{{"op", "hello"}, {"role", "client"}, {"session", session}}) +
                                       framed(Value{{"op", "connect"}, {"id", session}}));
    return fd;
}
bool answered(int fd, int seconds) {
    norvane::testkit::bound_receive(fd, seconds);
    auto frame = norvane::frame_wire::read_frame(fd);
    return frame && frame->value("op", "") == "connected";
}

std::size_t count_of(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
}

// At the open-file limit a connection waits unserved; once others close, it and every later one are
// served. The limit is logged once, without --verbose.
TEST_F(Limits, AtTheOpenFileLimitTheTerminalWaitsAndThenServesAgain) {
    launch({"/usr/bin/prlimit", "--nofile=40", "--"}, {"--verbose"});
    ASSERT_FALSE(HasFatalFailure());
    const int port = *zoclient::wire::read_port(dir.string());
    // One client comes and goes first. The sanitizers' check of an object's dynamic type probes memory
    // through a pipe the first time it meets a type, which at the limit fails and reads as a fault; a
    // type met before is remembered, so the connections ended at the limit need no probe.
    int first = dial_client(port, 99);
    ASSERT_TRUE(answered(first, 10));
    ::close(first);
    norvane::testkit::eventually([&] { return child->err().find("client gone") != std::string::npos; }, 10s);
    std::vector<int> held;
    int waiting = -1;
    for (int i = 0; i < 64 && waiting < 0; ++i) {
        int fd = dial_client(port, 100 + i);
        ASSERT_GE(fd, 0);
        if (answered(fd, 2))
            held.push_back(fd);
        else
            waiting = fd;
    }
    ASSERT_GE(waiting, 0) << "the limit was never reached";
    ASSERT_TRUE(child->wait_for_stderr("simterm: cannot accept a connection: Too many open files", 10s))
        << child->err();
    for (std::size_t i = 0; i < 4 && i < held.size(); ++i) ::close(held[i]);
    // The one that waited is accepted and gets the answer to the connect it sent long ago.
    EXPECT_TRUE(answered(waiting, 10)) << child->err();
    int fresh = dial_client(port, 999);
    EXPECT_TRUE(answered(fresh, 10));
    EXPECT_TRUE(child->wait_for_stderr("simterm: accepting connections again", 10s));
    EXPECT_EQ(count_of(child->err(), "cannot accept a connection"), 1u) << child->err();
    for (std::size_t i = 4; i < held.size(); ++i) ::close(held[i]);
    ::close(waiting);
    ::close(fresh);
    EXPECT_TRUE(child->running());
}

// Each client costs threads of its own: past the bound a connection is closed at once, and a place
// freed is taken by the next one.
TEST_F(Limits, PastTheBoundOnClientsAConnectionIsClosedAtOnce) {
    launch();
    ASSERT_FALSE(HasFatalFailure());
    control.reset();  // the bound counts every connection
    const int port = *zoclient::wire::read_port(dir.string());
    std::vector<int> held;
    constexpr std::size_t kBound = 256;  // the terminal's bound on clients, as its docs state it
    for (std::size_t i = 0; i < kBound; ++i) {
        held.push_back(dial_client(port, 1000 + static_cast<std::int64_t>(i)));
        ASSERT_GE(held.back(), 0);
    }
    for (int fd : held) ASSERT_TRUE(answered(fd, 20));
    int over = dial_client(port, 5000);
    norvane::testkit::bound_receive(over, 10);
    EXPECT_TRUE(norvane::testkit::reads_to_end(over));
    ::close(over);
    EXPECT_TRUE(child->wait_for_stderr("simterm: refused a connection: 256 clients connected", 10s));
    ::close(held.back());
    held.pop_back();
    bool served = false;
    // The freed place shows once the terminal has seen that client go.
    norvane::testkit::eventually(
        [&] {
            int fd = dial_client(port, 5001);
            served = answered(fd, 2);
            ::close(fd);
            return served;
        },
        20s);
    EXPECT_TRUE(served);
    for (int fd : held) ::close(fd);
}

// A subscriber that never reads, and a client that never reads its own replies, are dropped once what
// waits for them passes the bound; the terminal serves the others on.
TEST_F(Limits, AClientThatDoesNotReadIsDroppedOnceItsUnsentBytesPassTheBound) {
    for (bool own_replies : {false, true}) {
        SCOPED_TRACE(own_replies ? "its own replies" : "what others do");
        launch();
        ASSERT_FALSE(HasFatalFailure());
        const int port = *zoclient::wire::read_port(dir.string());
        int deaf = norvane::testkit::dial_loopback(port);
        ASSERT_GE(deaf, 0);
        int small = 4096;
        ::setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        norvane::testkit::send_all(deaf, framed(Value{{"op", "hello"}, {"role", "client"}, {"session", 31}}));
        Request sub("SubscribeReq");
        sub.set("m_strAccountID", "A1");
        norvane::testkit::send_all(deaf, framed(Value{{"op", "request"},
                                                      {"sender", "subscribeWithSeq"},
                                                      {"seq", 1},
                                                      {"class", "SubscribeReq"},
                                                      {"fields", sub.fields()}}));
        auto lib = subscribed_library(32);
        // A long remark, echoed in every record of the order, makes each order weigh some 100 KB.
        Value fields = order(1, 23, 0.01);
        fields["m_strOrderRemark"] = std::string(16 * 1024, 'r');
        const std::string order_frame = framed(Value{{"op", "request"},
                                                     {"sender", "orderStockWithSeq"},
                                                     {"seq", 2},
                                                     {"class", "OrderStockReq"},
                                                     {"fields", fields}});
        const std::string line = "simterm: dropped a client that does not read";
        bool dropped = false;
        for (int i = 0; i < 20'000 && !dropped; ++i) {
            if (own_replies) {
                dropped = !norvane::testkit::send_all(deaf, order_frame);
            } else {
                lib->send(Sender::orderStock, "OrderStockReq", fields);
            }
            if (i % 50 == 49) dropped = dropped || child->err().find(line) != std::string::npos;
        }
        EXPECT_TRUE(child->wait_for_stderr(line, 30s)) << child->err();
        // The others are served on.
        Seq seq = lib->send(Sender::orderStock, "OrderStockReq", order(1));
        EXPECT_GT(lib->reply(Slot::OrderStockResp, seq)["m_nOrderID"].get<std::int64_t>(), 0);
        ::close(deaf);
        lib.reset();
        control->call("shutdown");
        control.reset();
        ASSERT_NE(child->wait(), std::nullopt);
    }
}

}  // namespace
