/*
 * Drives the data-service client against a simulated service, reached by an in-process join or
 * over a loopback socket, and checks replies, errors, pushes and lost connections. The client
 * tests run once per transport: a fixture builds the service and connects a client, then a test
 * scripts the service's answers before it makes the calls. The wire tests put hand-written socket
 * peers on one end to check frame handling, handshake limits and size caps. The remaining tests
 * cover the module-level functions, fixture checking, BSON decoding, ini loading and time windows
 * over series. Wire settings, the installed service and the client factory are set through free
 * functions, so the test fixtures end by resetting the library.
 */
#include "platform/datacenter/datacenter.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/datacenter/fixture.hpp"
#include "platform/datacenter/server.hpp"
#include "platform/datacenter/sim_service.hpp"
#include "platform/datacenter/sim_tabular.hpp"
#include "testing/files.hpp"
#include "testing/loopback_socket.hpp"
#include "testing/ports.hpp"
#include "testing/waiting.hpp"

namespace datacenter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Calls carry BSON bytes while the assertions compare Values; this pair converts between the two.
Value decode(const Bson& b) { return from_bson(b); }
Bson encode(const Value& v) { return to_bson(v); }

using norvane::testing::eventually;
using norvane::testing::HeldPort;
using norvane::testing::TempDir;

// The two ways a client reaches a service: joined in-process, or over the loopback wire.
enum class Transport { InProcess, Loopback };

// Gives a test a fresh service and one connected client. GetParam() picks the transport, so a test
// body is written once and has to hold for both, branching on the parameter only where the
// transports really differ.
class ClientTest : public ::testing::TestWithParam<Transport> {
  protected:
    void SetUp() override {
        WireSettings ws;
        // The limits go in before the server opens and the client connects below. They are short
        // so that a connect that goes wrong ends in well under a second instead of stalling the
        // run.
        ws.connect_timeout_ms = 500;
        ws.handshake_timeout_ms = 300;
        ws.keepalive_ms = 100;
        set_wire_settings(ws);
        // The folders and the version number are the values the tests expect back through
        // get_data_dir, get_app_dir and the getapiversion command, so a change here has to be
        // matched there.
        svc = SimDataService::create(Value{{"folders", {{"data_dir", "/sim/data"}, {"app_dir", "/sim/app"}}},
                                           {"service", {{"downloadversion", 3}}}});
        if (GetParam() == Transport::Loopback) {
            // The port range 0 to 0 leaves the choice to the system, which keeps parallel runs
            // from colliding. The port really taken is read back from the server for the address.
            server = LoopbackServer::open(svc, "127.0.0.1", 0, 0);
            // A failed ASSERT leaves SetUp at once with client still null. gtest then skips the
            // test body but still runs TearDown.
            ASSERT_TRUE(server);
            addr = "127.0.0.1:" + std::to_string(server->port());
        } else {
            // No server is opened in this mode. The client comes from the service object itself,
            // and the text serves as the address that get_peer_addr must give back.
            addr = "127.0.0.1:58610";
        }
        client = connect_one();
    }
    void TearDown() override {
        // The client is closed before the server it talks to, so the session ends from the
        // client's side. The null check covers a SetUp that stopped before connect_one().
        if (client) client->shutdown();
        client.reset();
        server.reset();
        sim::reset_library();
    }
    // Makes and connects a client for the current transport. It checks with EXPECT because gtest's
    // ASSERT macros need a function that returns void; a refused connect is therefore recorded as
    // a failure and the client is returned all the same.
    std::shared_ptr<RPCClient> connect_one() {
        auto c = GetParam() == Transport::Loopback ? make_client() : svc->make_client();
        c->init();
        c->set_config_addr(addr);
        auto r = c->connect();
        EXPECT_EQ(r.code, 0) << r.message;
        return c;
    }

    std::shared_ptr<SimDataService> svc;
    std::unique_ptr<LoopbackServer> server;
    std::string addr;
    std::shared_ptr<RPCClient> client;
};

INSTANTIATE_TEST_SUITE_P(Transports, ClientTest, ::testing::Values(Transport::InProcess, Transport::Loopback),
                         [](const auto& info) {
                             // The text becomes the last part of the test name, where gtest
                             // accepts only letters, digits and underscores and needs a different
                             // name for each parameter.
                             return info.param == Transport::InProcess ? "InProcess" : "Loopback";
                         });

TEST_P(ClientTest, SessionInformationAndApiVersion) {
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(client->get_data_dir(), "/sim/data");
    EXPECT_EQ(client->get_app_dir(), "/sim/app");
    EXPECT_EQ(client->get_peer_addr(), addr);
    EXPECT_EQ(decode(client->get_server_tag()).value("name", ""), "norvane-simdata");
    Value v = decode(client->commonControl("getapiversion", encode(Value::object())));
    EXPECT_EQ(v["downloadversion"], 3);
    // After shutdown a getter has to throw rather than hand back what the session reported
    // earlier.
    client->shutdown();
    EXPECT_FALSE(client->is_connected());
    EXPECT_THROW(client->get_data_dir(), ConnectionLost);
    client->shutdown();  // twice is harmless
}

TEST_P(ClientTest, ScriptedRepliesAndErrorsReachEveryKindOfCall) {
    // Two concatenated documents come back untouched: the caller splits them.
    Bson two = encode(Value{{"a", 1}});
    Bson second = encode(Value{{"b", 2}});
    two.insert(two.end(), second.begin(), second.end());
    // Replies are keyed by interface and name, so the whole set can be scripted first and the
    // calls made afterwards in whatever order.
    svc->script_reply("RPCClient", "get_instrument_detail", Value::binary(two));
    svc->script_reply("RPCClient", "get_main_contract", "IF2412.IF");
    svc->script_reply("RPCClient", "is_stock_type", true);
    // This reply is a JSON text, not a Value: get_full_tick returns text, and the check below
    // parses it itself.
    svc->script_reply("RPCClient", "get_full_tick", R"({"600000.SH":{"lastPrice":10.5}})");
    svc->script_reply("RPCClient", "get_holidays", Value::array({20250101, 20250128}));
    svc->script_reply("custom_data_control", "createmarketchange", Value{{"cid", 7}});
    svc->script_reply("callFormula", "runbar", Value{{"result", "ok"}});
    // One record is scripted as ready BSON bytes and the other as a plain Value. The client has to
    // return both as BSON, which decoding records[1] shows.
    svc->script_reply("RPCClient", "read_local_data",
                      Value::array({Value::binary(encode(Value{{"time", 1}})), Value{{"time", 2}}}));
    svc->script_error("commonControl", "getformulas", "formula service unavailable");
    svc->script_error("RPCClient", "get_sector_list", "no sector data");

    EXPECT_EQ(client->get_instrument_detail("600000.SH"), two);
    EXPECT_EQ(client->get_main_contract("IF00.IF"), "IF2412.IF");
    EXPECT_TRUE(client->is_stock_type("600000.SH", "stock"));
    EXPECT_EQ(norvane::parse_json(client->get_full_tick({"600000.SH"}))["600000.SH"]["lastPrice"], 10.5);
    EXPECT_EQ(client->get_holidays(), Value::array({20250101, 20250128}));
    EXPECT_EQ(
        decode(client->custom_data_control("createmarketchange", encode(Value{{"market", "SH"}})))["cid"], 7);
    EXPECT_EQ(
        decode(client->callFormula("r1", "runbar", encode(Value{{"timelist", Value::array()}})))["result"],
        "ok");
    auto records = client->read_local_data("/x.dat", 0, 1, -1);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(decode(records[1])["time"], 2);
    // ConnectionLost is caught ahead of Error so that a dropped session is reported as such,
    // instead of being judged by its message alone.
    try {
        client->commonControl("getformulas", encode(Value::object()));
        ADD_FAILURE() << "no error";
    } catch (const ConnectionLost&) {
        ADD_FAILURE() << "a service error is not a lost connection";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "formula service unavailable");
    }
    EXPECT_THROW(client->get_sector_list(), Error);
    EXPECT_TRUE(client->is_connected());  // errors leave the connection up
    // An unknown instrument: the service has no record, the library gives empty bytes.
    svc->clear_script();
    svc->script_reply("RPCClient", "get_instrument_detail", Value());
    EXPECT_TRUE(client->get_instrument_detail("000000.SH").empty());
    // A call the service has no answer for fails clearly.
    EXPECT_THROW(client->commonControl("nosuchcommand", encode(Value::object())), Error);
}

TEST_P(ClientTest, CallsAreRecordedWithDecodedArgumentsInKeyOrder) {
    // Starts the record afresh, so that the size checks below count only the calls made in this
    // test.
    svc->clear_calls();
    // The keys are deliberately out of alphabetical order at both levels. A container that sorts
    // its keys would record alpha before zeta and x before y, and the exact text compared below
    // would differ.
    client->commonControl("getapiversion", encode(Value{{"zeta", 1}, {"alpha", Value{{"y", 2}, {"x", 3}}}}));
    svc->script_reply("RPCClient", "get_market_data3", Value{{"data", Value::object()}});
    client->get_market_data3({"close"}, {"600000.SH"}, "1d", "20240101", 1704153600000, -1, "none", true,
                             "v3", true, true, 0, "/sim/data");
    auto cc = svc->calls("commonControl", "getapiversion");
    ASSERT_EQ(cc.size(), 1u);
    EXPECT_EQ(cc[0].args.dump(), R"({"param":{"zeta":1,"alpha":{"y":2,"x":3}}})");
    auto md = svc->calls("RPCClient", "get_market_data3");
    ASSERT_EQ(md.size(), 1u);
    // The names are collected by walking the object, because the order of the arguments is what is
    // being checked, not just their presence.
    std::vector<std::string> keys;
    for (auto it = md[0].args.begin(); it != md[0].args.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"fields", "codes", "period", "start", "end", "count",
                                              "dividend_type", "fill_data", "version", "read_local",
                                              "read_server", "debug_mode", "data_dir"}));
    // The start was passed as a text and the end as a number; both have to be recorded in the form
    // in which they were given.
    EXPECT_EQ(md[0].args["start"], "20240101");
    EXPECT_EQ(md[0].args["end"], 1704153600000);
}

// A push arrives from the service's thread on the client's callback thread, and the callback may
// call the client synchronously.
TEST_P(ClientTest, PushCallbacksMayCallTheClientSynchronously) {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    std::thread::id callback_thread;
    // Runs on the callback thread while the test body waits on cv, so seen and callback_thread are
    // written under m. Notifying after each entry lets the waiting predicate count again.
    auto record = [&](const std::string& what) {
        std::lock_guard lock(m);
        seen.push_back(what);
        callback_thread = std::this_thread::get_id();
        cv.notify_all();
    };
    std::int64_t number =
        client->subscribe_quote(encode(Value{{"stockCode", "600000.SH"}}), encode(Value::object()),
                                encode(Value{{"needCallback", true}}), [&](const PushData& data) {
                                    // PushData is a variant: a subscription push holds BSON bytes,
                                    // while the control push further down holds a Value. get_if
                                    // gives null for the wrong alternative, so a mix-up shows as
                                    // "?" in seen instead of an exception on the callback thread.
                                    const Bson* b = std::get_if<Bson>(&data);
                                    std::string code = b ? decode(*b).begin().key() : "?";
                                    // The nested get_data_dir call is the point of the test. If
                                    // callbacks ran on the thread that delivers replies, this call
                                    // would wait for an answer that the same thread has to bring.
                                    record(code + " " + client->get_data_dir());
                                });
    client->registerCommonControlCallback("watchquoteserverstatus", [&](const PushData& data) {
        record(std::get<Value>(data).value("status", "?"));
    });
    client->register_external_resp_callback("req-1",
                                            [&](const std::string& type, const Bson& d, const std::string&) {
                                                record(type + " " + std::to_string(decode(d).value("n", 0)));
                                                return true;
                                            });
    client->subscribeFormula("req-2", encode(Value::object()), [&](const PushData& data) {
        record("formula " + decode(std::get<Bson>(data)).value("v", ""));
    });

    // Pushes of four different kinds are sent one after another, and the comparison below is
    // exact. They therefore have to reach the callbacks in the order in which they were sent, not
    // merely all arrive.
    svc->push_subscription(number, encode(Value{{"600000.SH", Value::array()}}));
    svc->push_control("watchquoteserverstatus", Value{{"address", "1.2.3.4:5"}, {"status", "connected"}});
    svc->push_external("req-1", "ordercallback", encode(Value{{"n", 4}}), "");
    svc->push_formula("req-2", encode(Value{{"v", "x"}}));
    svc->push_external("other", "ordercallback", encode(Value{{"n", 5}}), "");  // nobody registered

    std::unique_lock lock(m);
    // The predicate also covers pushes that came before the wait began. wait_for gives up m while
    // it sleeps, which lets record() add its entries.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() >= 4; }));
    EXPECT_EQ(seen,
              (std::vector<std::string>{"600000.SH /sim/data", "connected", "ordercallback 4", "formula x"}));
    EXPECT_NE(callback_thread, std::this_thread::get_id());
    // m is let go before the next client calls, so that a callback waiting for it in record()
    // cannot be held up while the client is busy.
    lock.unlock();

    // After unsubscribing, the subscription's pushes stop.
    EXPECT_EQ(client->unsubscribe_quote(number), true);
    svc->push_subscription(number, encode(Value{{"600000.SH", Value::array()}}));
    // This push follows the stopped one as a marker. Since pushes keep their order, once "formula
    // y" has arrived an undelivered subscription push can no longer be on its way, and a total of
    // 5 entries proves it was dropped. The total also shows that the push to the unregistered
    // "other" added nothing.
    svc->push_formula("req-2", encode(Value{{"v", "y"}}));
    lock.lock();
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() >= 5; }));
    EXPECT_EQ(seen.back(), "formula y");
    EXPECT_EQ(seen.size(), 5u);
}

TEST_P(ClientTest, DownloadProgressComesFromTheServiceThread) {
    // Behaviour that unfolds over time: the handler answers at once and sends progress later.
    svc->script_handler("RPCClient", "supply_history_data2", [](CallContext& ctx, const Value& args) {
        auto session = ctx.session;
        std::int64_t token = args["token"].get<std::int64_t>();
        // The posted job may run after the handler has returned, so it captures its own copies of
        // the session and the token rather than a reference to ctx.
        ctx.service.post([session, token] {
            // Sends three progress messages carrying the caller's token, with finished going 1, 2,
            // 3 out of 3. The callback given to supply_history_data2 receives the data part of
            // each.
            for (int i = 1; i <= 3; ++i)
                session->push(
                    Value{{"op", "progress"}, {"token", token}, {"data", {{"finished", i}, {"total", 3}}}});
        });
        // This is the answer to the call itself, and it comes back as started below; the progress
        // travels separately as pushes.
        return false;
    });
    std::promise<std::vector<int>> done;
    std::vector<int> finished;
    bool started = client->supply_history_data2({"600000.SH"}, "1d", "", "",
                                                encode(Value{{"incrementally", true}}), [&](const Value& p) {
                                                    finished.push_back(p["finished"].get<int>());
                                                    // True only for the last message, where 3 >= 3. The
                                                    // promise is filled at that point alone, because a
                                                    // second set_value would throw.
                                                    bool end = p["finished"] >= p["total"];
                                                    if (end) done.set_value(finished);
                                                    return end;
                                                });
    EXPECT_FALSE(started);
    // The pushes may already have finished by now. That is fine, since a promise keeps a value
    // that was set before its future was taken.
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), (std::vector<int>{1, 2, 3}));
}

TEST_P(ClientTest, DroppedConnectionFailsThePendingCall) {
    // Shared: the client outlives this body (the fixture shuts it down), and its shutdown reports once more.
    auto disconnected = std::make_shared<std::atomic<int>>(0);
    // The fixture's client is already connected, but this test needs its callback registered
    // before connect. It is therefore closed and replaced by a new one.
    client->shutdown();
    client = GetParam() == Transport::Loopback ? make_client() : svc->make_client();
    client->set_config_addr(addr);
    // Registered before connect, as discovery does.
    client->registerCommonControlCallback("watchbrovikstatus", [disconnected](const PushData& data) {
        if (std::get<Value>(data).value("status", "") == "disconnected") ++*disconnected;
    });
    ASSERT_EQ(client->connect().code, 0);

    // A held call is recorded by the service but left unanswered, which gives the test a call that
    // is surely pending when the connection goes.
    svc->script_hold("commonControl", "slowcommand");
    // The call blocks, so it runs on a thread of its own; launch::async rules out a deferred run
    // inside get(). The outcome comes back as a text whose prefix tells an answer, a lost
    // connection and another exception apart.
    auto pending = std::async(std::launch::async, [&] {
        try {
            client->commonControl("slowcommand", encode(Value::object()));
            return std::string("answered");
        } catch (const ConnectionLost& e) {
            return std::string("lost: ") + e.what();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    });
    // Waits until the call has reached the service. Dropping the clients earlier would test a call
    // that fails on sending, not one that is waiting for its reply.
    ASSERT_TRUE(eventually([&] { return !svc->calls("commonControl", "slowcommand").empty(); }));
    svc->drop_clients();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    // The text scripts see, as every other place that meets a lost connection says it.
    EXPECT_EQ(pending.get(), "lost: 行情服务连接断开");
    // Polled rather than checked once, so the test does not depend on whether the flag changes
    // before or after the pending call is failed.
    EXPECT_TRUE(eventually([&] { return !client->is_connected(); }));
    EXPECT_THROW(client->get_data_dir(), ConnectionLost);
    EXPECT_TRUE(eventually([&] { return *disconnected == 1; }));
    // A new connection works again.
    ASSERT_EQ(client->connect().code, 0);
    EXPECT_EQ(client->get_app_dir(), "/sim/app");
}

TEST_P(ClientTest, HeldCallIsAnsweredOnRelease) {
    // Holding one call shows that a client can have several under way: get_app_dir below is
    // answered while this one still waits.
    svc->script_hold("RPCClient", "supply_history_data");
    auto pending =
        std::async(std::launch::async, [&] { client->supply_history_data("600000.SH", "1d", "", ""); });
    ASSERT_TRUE(eventually([&] { return !svc->calls("RPCClient", "supply_history_data").empty(); }));
    // Other calls of the same client go on meanwhile.
    EXPECT_EQ(client->get_app_dir(), "/sim/app");
    // A short wait that has to time out: the other call's answer must not have completed the held
    // one.
    EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
    svc->release("RPCClient", "supply_history_data");
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    // get() rethrows whatever the call threw on its own thread, so a failure there is not lost.
    EXPECT_NO_THROW(pending.get());
}

TEST_P(ClientTest, ScriptedConnectRefusalAndReachability) {
    // A scripted answer to connect stands for a service that turns the client away. Its code and
    // message have to come through unchanged, and the client must stay unconnected.
    svc->script_reply("RPCClient", "connect", Value{{"code", -3}, {"message", "service busy"}});
    auto c = GetParam() == Transport::Loopback ? make_client() : svc->make_client();
    c->set_config_addr(addr);
    auto r = c->connect();
    EXPECT_EQ(r.code, -3);
    EXPECT_EQ(r.message, "service busy");
    EXPECT_FALSE(c->is_connected());
    svc->clear_script();
    // The list of reachable addresses is tried only in-process, where no real socket decides. With
    // just port 58609 in it, the fixture's address on 58610 is refused, and the same client
    // connects once its address is changed.
    if (GetParam() == Transport::InProcess) {
        svc->set_reachable_addresses({"127.0.0.1:58609"});
        EXPECT_LT(c->connect().code, 0);
        c->set_config_addr("127.0.0.1:58609");
        EXPECT_EQ(c->connect().code, 0);
    }
}

TEST_P(ClientTest, V2ArraysAreMadeByTheRegisteredFactory) {
    // Two rows of three 8-byte items make 48 bytes. Byte i holds the value i, so a shifted or
    // shortened block would show up in the comparison.
    std::vector<std::uint8_t> bytes(2 * 3 * 8);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    // Describes an array as plain data: the shape, the element type, the item size and the raw
    // bytes, which are what the factory is later called with.
    Value array{{"shape", {2, 3}}, {"dtype", "<f8"}, {"itemsize", 8}, {"bytes", Value::binary(bytes)}};
    // The two index lists fit the shape {2, 3}: two codes by three dates.
    svc->script_reply("RPCClient", "get_market_data3",
                      Value{{"v2_index", {{"600000.SH", "000001.SZ"}, {"20240102", "20240103", "20240104"}}},
                            {"v2_arrays", Value::array({Value::array({"close", array})})}});
    auto call = [&] {
        return client->get_market_data3({"close"}, {"600000.SH", "000001.SZ"}, "1d", "", "", -1, "none", true,
                                        "v2", true, true, 0, "");
    };
    // This call has to come before the registration below, as it checks that a v2 reply without a
    // factory is an error.
    EXPECT_THROW(call(), Error);  // no factory registered

    // Stands in for a real array object. It keeps the arguments the factory was given, including
    // the capsule that holds the memory.
    struct Made {
        std::vector<std::int64_t> shape;
        Value dtype;
        MemoryCapsule capsule;
        std::size_t item_size;
    };
    register_create_nparray([](const std::vector<std::int64_t>& shape, const Value& dtype, MemoryCapsule cap,
                               std::size_t item_size) -> NdArray {
        // Moving the capsule into the new object hands it the hold on the data, so the bytes live
        // as long as the array does.
        return std::make_shared<Made>(Made{shape, dtype, std::move(cap), item_size});
    });
    MarketData md = call();
    ASSERT_EQ(md.v2_arrays.size(), 1u);
    EXPECT_EQ(md.v2_arrays[0].first, "close");
    EXPECT_EQ(md.v2_index[0][1], "000001.SZ");
    // The result carries the array as a pointer without its type. The static cast is valid because
    // the factory registered above made a Made; the cast itself checks nothing.
    auto made = std::static_pointer_cast<Made>(md.v2_arrays[0].second);
    EXPECT_EQ(made->shape, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(made->dtype, "<f8");
    EXPECT_EQ(made->item_size, 8u);
    ASSERT_EQ(made->capsule.size, bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), made->capsule.data));
    md = MarketData{};  // the array alone keeps the block alive
    // By now only made refers to the array. Byte 5 still reads 5, so the memory did not go away
    // with the MarketData.
    EXPECT_EQ(made->capsule.data[5], 5);
}

// ---- the loopback wire against foreign peers ----

class WireTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Starts from default settings for each test, so a frame cap lowered in one test does not
        // carry over to the next.
        WireSettings ws;
        ws.connect_timeout_ms = 300;
        // The elapsed-time checks below rest on these limits: 200 ms for a handshake, and 100 ms
        // of keep-alive for a frame that has begun.
        ws.handshake_timeout_ms = 200;
        ws.keepalive_ms = 100;
        set_wire_settings(ws);
    }
    void TearDown() override { sim::reset_library(); }
};

TEST_F(WireTest, ForeignListenerFailsTheConnectWithinItsBound) {
    struct Case {
        const char* name;
        std::string says;  // what the listener writes after accepting ("" = nothing)
    };
    // A client reads the first four bytes as a big-endian length. "HTTP" therefore announces
    // 0x48545450, about 1.2 billion bytes, and 7f ff ff ff announces 2147483647; neither body ever
    // follows.
    const Case cases[] = {
        {"silent", ""},
        {"garbage", "HTTP/1.1 400 Bad Request\r\n\r\n"},
        {"huge frame", std::string("\x7f\xff\xff\xff", 4)},
        {"wrong magic", ""},  // filled below: a well-formed frame from another program
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HeldPort listener;
        ASSERT_TRUE(listener.ok());
        // The peer keeps its socket open until this is set, after connect has returned. The client
        // thus has to end the attempt by itself and cannot lean on the peer closing.
        std::atomic<bool> stop{false};
        std::thread peer([&] {
            int fd = ::accept(listener.fd(), nullptr, nullptr);
            if (fd < 0) return;
            std::string says = c.says;
            if (std::string(c.name) == "wrong magic") {
                // Frame, encoding and op are in order here, and only the magic differs. The
                // refusal must then come from checking the hello's content.
                Bson body = Value::to_cbor(Value{{"op", "hello"}, {"magic", "other"}, {"version", 1}});
                std::uint32_t n = htonl(static_cast<std::uint32_t>(body.size()));
                // n is already in network byte order, so its four bytes are copied as they lie in
                // memory.
                says.assign(reinterpret_cast<char*>(&n), 4);
                says.append(body.begin(), body.end());
            }
            // The negation uses the result, which quiets the compiler's unused-result warning
            // where a plain cast to void may not. A short or failed write needs no handling, as
            // the connect has to fail either way.
            if (!says.empty()) (void)!::write(fd, says.data(), says.size());
            while (!stop) std::this_thread::sleep_for(5ms);
            ::close(fd);
        });
        auto client = make_client();
        client->set_config_addr("127.0.0.1:" + std::to_string(listener.port()));
        auto t0 = std::chrono::steady_clock::now();
        auto r = client->connect();
        auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_LT(r.code, 0);
        EXPECT_FALSE(client->is_connected());
        EXPECT_LT(took, 3s);  // bounded by the handshake time-out, not by the peer
        // Must come before the join, since the peer's thread loops until it sees the flag.
        stop = true;
        peer.join();
    }
}

// The bytes of one frame: a 4-byte big-endian length, then the CBOR body.
std::string frame_bytes(const Value& v) {
    Bson body = Value::to_cbor(v);
    // htonl puts the high byte first on either kind of machine: a body of 300 bytes gets the
    // prefix 00 00 01 2c.
    std::uint32_t n = htonl(static_cast<std::uint32_t>(body.size()));
    std::string out(reinterpret_cast<char*>(&n), 4);
    out.append(body.begin(), body.end());
    return out;
}

// A peer that, after `prefix`, announces a 1 MiB frame and sends its body one byte every 20 ms for at
// most 5 s: each byte comes well inside any per-read wait.
class TricklingPeer {
  public:
    // The thread starts in the constructor's body, when the listener and the stop flag already
    // exist, because serve() uses both from its first steps.
    explicit TricklingPeer(bool answer_hello) : _answer(answer_hello) {
        _thread = std::thread([this] { serve(); });
    }
    // The flag ends the trickle within about one 20 ms pause, but it does not wake a blocked
    // accept(). A test therefore has to connect to the peer before letting it go out of scope, or
    // the join would wait.
    ~TricklingPeer() {
        _stop = true;
        _thread.join();
    }
    int port() const { return _listener.port(); }

  private:
    void serve() {
        int fd = ::accept(_listener.fd(), nullptr, nullptr);
        if (fd < 0) return;
        // Without an answer, the slow frame is the first thing the client sees and it falls into
        // the handshake. With one, the client's hello is read and returned first, so the slow
        // frame meets an established connection.
        if (_answer) {
            char head[4];
            // MSG_WAITALL collects the full four bytes even when they arrive in pieces.
            if (::recv(fd, head, 4, MSG_WAITALL) == 4) {
                std::uint32_t n;
                std::memcpy(&n, head, 4);
                std::string body(ntohl(n), '\0');
                (void)!::recv(fd, body.data(), body.size(), MSG_WAITALL);
            }
            std::string hello =
                frame_bytes(Value{{"op", "hello"}, {"magic", wire::kMagic}, {"version", wire::kVersion}});
            (void)!::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
            std::this_thread::sleep_for(50ms);  // let the caller start a call before the frame begins
        }
        // The explicit length is needed because the text contains zero bytes. At 50 bytes a second
        // the announced 1048576 would take almost six hours, so a client that waited for the whole
        // frame could not finish.
        const std::string header("\x00\x10\x00\x00", 4);
        (void)!::send(fd, header.data(), header.size(), MSG_NOSIGNAL);
        // Five seconds is longer than the 2 s the tests allow. A client without a limit of its own
        // fails the time check, yet the peer still stops in the end.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!_stop && std::chrono::steady_clock::now() < until) {
            // Once the client has closed, MSG_NOSIGNAL turns the write into an error that ends the
            // loop; otherwise SIGPIPE would kill the whole test program.
            if (::send(fd, "\xa0", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(20ms);
        }
        ::close(fd);
    }

    bool _answer;
    // Declared before _thread and so destroyed after it, as the thread accepts on this socket.
    HeldPort _listener;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

TEST_F(WireTest, TricklingPeerCannotHoldTheHandshake) {
    TricklingPeer peer(false);
    auto client = make_client();
    client->set_config_addr("127.0.0.1:" + std::to_string(peer.port()));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_LT(client->connect().code, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // one handshake time (200 ms), not the trickle
    EXPECT_FALSE(client->is_connected());
}

TEST_F(WireTest, TricklingFrameAfterTheHandshakeEndsTheConnection) {
    TricklingPeer peer(true);
    auto client = make_client();
    client->set_config_addr("127.0.0.1:" + std::to_string(peer.port()));
    ASSERT_EQ(client->connect().code, 0);
    auto t0 = std::chrono::steady_clock::now();
    // The peer reads nothing more after the hello, so the content of this call does not matter.
    // The unfinished frame is what ends the connection, and the waiting call has to learn of it as
    // ConnectionLost.
    EXPECT_THROW(client->commonControl("getapiversion", Bson(5, 0)), ConnectionLost);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // one keep-alive interval (100 ms) per frame
    EXPECT_FALSE(client->is_connected());
}

TEST_F(WireTest, NothingListeningAndBadAddressesFail) {
    // The inner scope takes a port and lets it go again, which leaves a number that was just free
    // and on which nothing should be listening.
    int free_port;
    {
        HeldPort p;
        free_port = p.port();
    }
    // Three ways to fail before the handshake: a port nobody listens on, an address without a
    // port, and a host name under the reserved .invalid domain, which cannot resolve.
    for (std::string addr : {"127.0.0.1:" + std::to_string(free_port), std::string("127.0.0.1"),
                             std::string("no-such-host.invalid:1")}) {
        SCOPED_TRACE(addr);
        auto client = make_client();
        client->set_config_addr(addr);
        auto r = client->connect();
        EXPECT_LT(r.code, 0);
        EXPECT_FALSE(r.message.empty());
    }
}

TEST_F(WireTest, FrameLargerThanTheCapDropsTheConnection) {
    auto svc = SimDataService::create();
    auto server = LoopbackServer::open(svc, "127.0.0.1", 0, 0);
    ASSERT_TRUE(server);
    // Starts from the settings in force, so that the short time-outs from SetUp stay and only the
    // cap changes.
    WireSettings ws = wire_settings();
    ws.max_frame = 4096;  // the client's cap; the server still sends what it has
    set_wire_settings(ws);
    auto client = make_client();
    client->set_config_addr("127.0.0.1:" + std::to_string(server->port()));
    ASSERT_EQ(client->connect().code, 0);
    // A reply of 100000 bytes is far over the 4096 cap. The client is connected by then, so the
    // failure falls on the reply and not on the handshake.
    svc->script_reply("RPCClient", "get_cb_info", Value::binary(std::vector<std::uint8_t>(100000, 1)));
    EXPECT_THROW(client->get_cb_info("110000.SH"), ConnectionLost);
    EXPECT_FALSE(client->is_connected());
    // A request over the cap is refused before it is sent; the connection stays.
    ASSERT_EQ(client->connect().code, 0);
    EXPECT_THROW(client->commonControl("x", Bson(8192, 0)), Error);
    EXPECT_TRUE(client->is_connected());
}

// Frames no well-behaved peer sends, as the bytes after the 4-byte length.
std::vector<std::pair<const char*, Bson>> hostile_bodies() {
    // 0x81 opens a CBOR array of one element. A million of them around a final 0 is a valid
    // document that would exhaust the stack of a decoder recursing once per level.
    Bson deep(1'000'000, 0x81);
    deep.push_back(0x00);
    // In the first body 0x9b announces an array with an eight-byte count, and no element follows.
    // Reserving room by that count would ask for an impossible amount of memory. The entries after
    // the deep one are valid CBOR whose shape or field types are wrong.
    return {
        {"CBOR array of 2^64 - 2^60 elements", {0x9b, 0xf0, 0, 0, 0, 0, 0, 0, 0}},
        {"CBOR nested a million deep", deep},
        {"not a mapping", Value::to_cbor(Value::array({"call", 1}))},
        {"op of the wrong type", Value::to_cbor(Value{{"op", 7}, {"id", 1}})},
        {"text id", Value::to_cbor(Value{{"op", "call"},
                                         {"id", "1"},
                                         {"iface", "RPCClient"},
                                         {"name", "get_server_tag"},
                                         {"args", Value::object()}})},
        {"call name of the wrong type",
         Value::to_cbor(Value{
             {"op", "call"}, {"id", 1}, {"iface", "RPCClient"}, {"name", 3}, {"args", Value::object()}})},
    };
}

using norvane::testkit::length_prefixed;

TEST_F(WireTest, HostileClientsLoseOnlyTheirOwnConnection) {
    auto svc = SimDataService::create();
    auto server = LoopbackServer::open(svc, "127.0.0.1", 0, 0);
    ASSERT_TRUE(server);
    // This ordinary client stays connected throughout as a witness: it makes a call after each
    // hostile connection and must still be up at the end.
    auto client = make_client();
    client->set_config_addr("127.0.0.1:" + std::to_string(server->port()));
    ASSERT_EQ(client->connect().code, 0);
    const std::string hello = frame_bytes(
        Value{{"op", "hello"}, {"magic", wire::kMagic}, {"version", wire::kVersion}, {"addr", "x"}});
    for (const auto& [name, body] : hostile_bodies()) {
        // Each body is sent once in place of the hello and once after a correct one, so both the
        // handshake and the call handling on the server meet it.
        for (bool greeted : {false, true}) {
            SCOPED_TRACE(std::string(name) + (greeted ? " after the hello" : " as the hello"));
            int fd = norvane::testkit::dial_loopback(server->port());
            ASSERT_GE(fd, 0);
            norvane::testkit::bound_receive(fd, 5);  // a connection the server keeps fails the test
            // Sending the hello and the body together means the server may find the bad frame
            // already waiting when it has dealt with the greeting.
            norvane::testkit::send_all(fd, (greeted ? hello : "") + length_prefixed(body));
            EXPECT_TRUE(norvane::testkit::reads_to_end(fd));
            ::close(fd);
            // The service serves its other client on.
            EXPECT_NO_THROW(client->get_server_tag());
        }
    }
    EXPECT_TRUE(client->is_connected());
}

// A data service stand-in that answers the hello and then every call with `reply`.
class HostileService {
  public:
    explicit HostileService(std::string reply) : _reply(std::move(reply)) {
        _thread = std::thread([this] { serve(); });
    }
    ~HostileService() {
        // Setting the flag wakes no blocked call. Shutting down the listening socket below makes a
        // waiting accept() fail, while a recv() on an open connection ends when the client closes
        // its side.
        _stop = true;
        ::shutdown(_listener.fd(), SHUT_RDWR);
        _thread.join();
    }
    int port() const { return _listener.port(); }

  private:
    void serve() {
        while (!_stop) {
            int fd = ::accept(_listener.fd(), nullptr, nullptr);
            if (fd < 0) return;
            std::string hello =
                frame_bytes(Value{{"op", "hello"}, {"magic", wire::kMagic}, {"version", wire::kVersion}});
            // The count restarts with each accepted connection, so a client that connects again
            // gets a hello first and the prepared reply only from its second frame on.
            for (int frame = 0; !_stop; ++frame) {
                char head[4];
                if (::recv(fd, head, 4, MSG_WAITALL) != 4) break;
                std::uint32_t n;
                std::memcpy(&n, head, 4);
                std::string body(ntohl(n), '\0');
                // Fewer bytes than announced means that the client has gone. The break closes this
                // connection and goes back to accept the next one.
                if (::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
                    break;
                const std::string& answer = frame == 0 ? hello : _reply;
                (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        }
    }

    std::string _reply;
    HeldPort _listener;
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

TEST_F(WireTest, AHostileReplyFailsThisCallAndLaterOnesAsALostConnection) {
    // The bodies used against the server serve here as replies. The two added below look like
    // proper replies until the ok or the error field is read.
    auto cases = hostile_bodies();
    cases.emplace_back("ok of the wrong type",
                       Value::to_cbor(Value{{"op", "reply"}, {"id", 1}, {"ok", "yes"}}));
    cases.emplace_back("error of the wrong type",
                       Value::to_cbor(Value{{"op", "reply"}, {"id", 1}, {"ok", false}, {"error", 5}}));
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        HostileService peer(length_prefixed(body));
        auto client = make_client();
        client->set_config_addr("127.0.0.1:" + std::to_string(peer.port()));
        // The peer's hello is correct, so the connect must succeed and the bad body can only
        // arrive as the answer to the call that follows.
        ASSERT_EQ(client->connect().code, 0);
        EXPECT_THROW(client->get_server_tag(), ConnectionLost);
        EXPECT_FALSE(client->is_connected());
        EXPECT_THROW(client->get_server_tag(), ConnectionLost);  // at once: nothing is left reading
        // Closes this side before the peer is destroyed, whose thread may still be waiting for
        // another frame on the connection.
        client->shutdown();
    }
}

TEST_F(WireTest, ClientFactoryCanBeReplaced) {
    auto svc = SimDataService::create();
    // The shared pointer is captured by value, so the service lives as long as the factory does.
    set_client_factory([svc] { return svc->make_client(); });
    auto c = make_client();
    c->set_config_addr("localhost:1");
    EXPECT_EQ(c->connect().code, 0);  // in-process: no socket involved
    // Goes back to the default factory. The next client then has to use the network, and its
    // connect to port 1 must fail where the in-process one needed no listener.
    set_client_factory(nullptr);
    auto remote = make_client();
    remote->set_config_addr("127.0.0.1:1");
    EXPECT_LT(remote->connect().code, 0);
}

// ---- module functions: the in-process data service ----

class ModuleTest : public ::testing::Test {
  protected:
    // These tests install services and change module state that would outlive the test body.
    void TearDown() override { sim::reset_library(); }
};

TEST_F(ModuleTest, InitSequenceFromTheFixture) {
    // Holds the whole start-up story as data: successive status answers, the markets, and one
    // accepted and one refused login.
    Value fixture{
        {"init",
         {{"status", Value::array({{{"init_done", false}}, {{"init_done", false}}, {{"init_done", true}}})},
          {"auth_markets", {{"done", 1}, {"markets", {"SH", "SZ"}}}},
          {"init_results",
           {{"0_SH_L1",
             {{"done", 1},
              {"errorcode", 0},
              {"resultcode", 0},
              {"loginparam", {{"ip", "10.0.0.1"}, {"port", 55300}}}}},
            {"0_SZ_L1", {{"done", 1}, {"errorcode", 5}, {"boerror", "login refused"}}}}},
          {"server_list_status",
           {{"10.0.0.1:55300", {{"errorcode", 0}, {"resultcode", 0}, {"resultdesc", "ok"}}}}}}}};
    // The service goes in ahead of the module calls, which are answered from it and recorded on
    // it.
    sim::install_service(SimDataService::create(fixture));
    TempDir config;
    EXPECT_EQ(rpc_init(config.path().string()), 0);
    set_token("secret-token");
    set_kline_mirror_enabled({"SH", "SZ"});
    log_init();
    // A poll before the start must not use up an entry of the status list either: the two false
    // entries are still expected after it.
    EXPECT_EQ(get_status()["init_done"], false);  // not started yet
    start_init_quote();
    std::vector<bool> polls;
    // Four polls against three scripted entries: each poll takes the next one and the last is
    // repeated, giving false, false, true, true.
    for (int i = 0; i < 4; ++i) polls.push_back(get_status()["init_done"].get<bool>());
    EXPECT_EQ(polls, (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(fetch_auth_markets()["markets"], Value::array({"SH", "SZ"}));
    // Three keys are asked for though the fixture knows two. The results come back in the order of
    // the request, with a done of 0 for the unknown one.
    auto results = fetch_init_result({"0_SH_L1", "0_SZ_L1", "0_BJ_L1"});
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].first, "0_SH_L1");
    EXPECT_EQ(decode(results[0].second)["loginparam"]["port"], 55300);
    EXPECT_EQ(decode(results[1].second)["boerror"], "login refused");
    EXPECT_EQ(decode(results[2].second)["done"], 0);  // a market without a connection
    EXPECT_EQ(decode(fetch_server_list_status())["10.0.0.1:55300"]["resultdesc"], "ok");

    auto calls = sim::service()->calls();
    std::vector<std::string> names;
    // The service records calls of all interfaces. Only those under "datacenter" are kept, so that
    // rpc_init can be checked to come first among them.
    for (const auto& c : calls)
        if (c.interface == "datacenter") names.push_back(c.name);
    EXPECT_EQ(names.front(), "rpc_init");
    auto token = sim::service()->calls("datacenter", "set_token");
    ASSERT_EQ(token.size(), 1u);
    EXPECT_EQ(token[0].args.dump().find("secret-token"), std::string::npos);  // never recorded in the clear
    EXPECT_EQ(sim::service()->calls("datacenter", "set_kline_mirror_enabled")[0].args["value"],
              Value::array({"SH", "SZ"}));
}

TEST_F(ModuleTest, RpcInitRefusesAFileAsConfigFolder) {
    TempDir dir;
    // The temporary stream is closed at the end of the statement, so the file is on disk when
    // rpc_init looks at the path.
    std::ofstream(dir.path() / "file") << "x";
    EXPECT_LT(rpc_init((dir.path() / "file").string()), 0);
    EXPECT_EQ(rpc_init(dir.path().string()), 0);
    // A forced result has to win over a folder that was accepted a moment before.
    sim::set_rpc_init_result(-7);
    EXPECT_EQ(rpc_init(dir.path().string()), -7);
}

TEST_F(ModuleTest, ListenServesTheInProcessServiceOnTheFirstFreePortOfTheRange) {
    sim::install_service(SimDataService::create(Value{{"service", {{"downloadversion", 1}}}}));
    // Port 0 in the result means that nothing was opened.
    EXPECT_EQ(listen("127.0.0.1", 1, 1).second, 0);  // before start_init_quote
    EXPECT_EQ(get_local_server_port(), 0);
    start_init_quote();

    // Three consecutive loopback ports: the first two taken by someone else.
    std::unique_ptr<HeldPort> a, b;
    int base = 0;
    // Looks for three ports in a row. Suppose a gets 40000: b then takes 40001, and c tries 40002
    // only to prove it free, giving it up again at the end of the pass. a and b outlive the loop
    // and keep their ports busy. If a neighbour is taken or lies beyond 65535, a new start is
    // tried, up to 50 times.
    for (int attempt = 0; attempt < 50 && base == 0; ++attempt) {
        a = std::make_unique<HeldPort>();
        b = std::make_unique<HeldPort>(a->port() + 1);
        HeldPort c(a->port() + 2);
        if (a->ok() && b->ok() && c.ok() && a->port() + 2 <= 65535) base = a->port();
    }
    ASSERT_NE(base, 0);
    // With base at 40000, the ports 40000 and 40001 are held, so the search has to pass both and
    // settle on 40002.
    auto [ip, port] = listen("127.0.0.1", base, base + 2);
    EXPECT_EQ(ip, "127.0.0.1");
    EXPECT_EQ(port, base + 2);
    EXPECT_EQ(get_local_server_port(), base + 2);
    EXPECT_EQ(listen("127.0.0.1", base, base + 1).second, 0);  // the whole range busy

    auto client = make_client();
    client->set_config_addr("127.0.0.1:" + std::to_string(get_local_server_port()));
    ASSERT_EQ(client->connect().code, 0);
    EXPECT_EQ(decode(client->commonControl("getapiversion", encode(Value::object())))["downloadversion"], 1);

    // Shutdown has to close the connections already open as well as the listening port. The client
    // notices on its own thread, hence the polling below.
    shutdown();
    EXPECT_EQ(get_local_server_port(), 0);
    EXPECT_TRUE(eventually([&] { return !client->is_connected(); }));
}

// ---- pieces ----

TEST(Fixture, MalformedDocumentsAreRefused) {
    // Each document breaks one rule, and the name is put into the trace so that a failure tells
    // which was let through. The counts cover a value no integer can hold, one that fits but
    // exceeds the limit, and a negative one.
    const std::pair<const char*, Value> cases[] = {
        {"not a mapping", Value::array()},
        {"unknown section", Value{{"bar", Value::object()}}},
        {"section of the wrong kind", Value{{"tables", Value::object()}}},
        {"folder not a text", Value{{"folders", {{"data_dir", 3}}}}},
        {"status not a list", Value{{"init", {{"status", Value::object()}}}}},
        {"sector without a member list", Value{{"sectors", {{"沪深A股", "600000.SH"}}}}},
        {"generator count no series can hold", Value{{"generator", {{"count", 1e300}}}}},
        {"generator count beyond memory", Value{{"generator", {{"count", 300000000}}}}},
        {"negative generator count", Value{{"generator", {{"count", -1}}}}},
        {"generator start as a text", Value{{"generator", {{"start", "2024"}}}}},
        {"generator start past any market", Value{{"generator", {{"start", std::int64_t{1} << 62}}}}},
    };
    // Both the checker and the creation of a service must refuse the document, so a bad fixture
    // cannot get in by skipping the check.
    for (const auto& [name, doc] : cases) {
        SCOPED_TRACE(name);
        EXPECT_THROW(check_fixture(doc), std::invalid_argument);
        EXPECT_THROW(SimDataService::create(doc), std::invalid_argument);
    }
    EXPECT_NO_THROW(
        check_fixture(Value{{"sectors", {{"沪深A股", {"600000.SH"}}}}, {"tables", Value::array()}}));
    // The limit itself is still allowed, and a negative seed is valid even though a negative count
    // is not.
    EXPECT_NO_THROW(check_fixture(Value{{"generator", {{"count", kMaxGeneratedRows}, {"seed", -3}}}}));
    // The refusal names the section, the key and the value.
    try {
        check_fixture(Value{{"generator", {{"count", 1e300}}}});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "fixture: generator.count must be an integer from 0 to 1000000, not 1e+300");
    }
}

TEST(Bson, OnlyWellFormedDocumentsAreDecodedInRecords) {
    Bson doc = encode(Value{{"k", "v"}});
    // A BSON document states its own length at the front and ends in a zero byte. Cutting the last
    // byte breaks both, though the start still looks right.
    Bson truncated(doc.begin(), doc.end() - 1);
    Value v{
        {"doc", Value::binary(doc)}, {"cut", Value::binary(truncated)}, {"raw", Value::binary({1, 2, 3})}};
    // Binary values that decode as BSON become objects and the others stay as they are. Inside a
    // record a bad document is no error, while from_bson throws on the same bytes below.
    Value d = decode_bson_values(v);
    EXPECT_EQ(d["doc"], (Value{{"k", "v"}}));
    EXPECT_TRUE(d["cut"].is_binary());
    EXPECT_TRUE(d["raw"].is_binary());
    EXPECT_THROW(from_bson(truncated), Error);
}

TEST(LoadConfig, SectionMustBePresent) {
    TempDir dir;
    auto ini = dir.path() / "zodata.ini";
    // The wanted section comes second and its header ends in CR LF, whereas the lines before it
    // end in LF, so the search has to cope with both line endings.
    std::ofstream(ini) << "[other]\nx=1\n[client_zodata]\r\nport=58610\n";
    auto svc = SimDataService::create();
    auto c = svc->make_client();
    EXPECT_EQ(c->load_config(ini.string(), "client_zodata"), 0);
    EXPECT_LT(c->load_config(ini.string(), "missing"), 0);
    EXPECT_LT(c->load_config((dir.path() / "none.ini").string(), "client_zodata"), 0);
}

// ---- windows of the simulated service's series ----

std::shared_ptr<RPCClient> joined(SimDataService& svc) {
    auto c = svc.make_client();
    c->init();
    // Nothing needs to listen at this address: the client was made by the service and joins it
    // directly.
    c->set_config_addr("127.0.0.1:58610");
    EXPECT_EQ(c->connect().code, 0);
    return c;
}

// A bounded read gives exactly the rows of the whole series inside [start, end], then the last
// `count` of them, whether the rows come from fixture records (given out of order, with gaps) or
// from the generator (bars and ticks), and however the bounds fall against the rows.
TEST(SimWindows, BoundedReadsAreTheWholeSeriesCut) {
    const std::int64_t t0 = 1704072600000;  // 2024-01-01 09:30 market time
    Value records = Value::array();
    // The minutes are shuffled and have gaps at 2, 5, 6, 8, 10 and 11. The close is 10 plus the
    // minute, which ties a row to its time.
    for (int i : {7, 0, 3, 1, 12, 4, 9})
        records.push_back(Value{{"time", t0 + i * 60000}, {"close", 10.0 + i}});
    // Only 600000.SH has records of its own. The other code used below has none, so its rows come
    // from the generator.
    auto svc = SimDataService::create(Value{{"bars", {{"600000.SH", {{"1m", records}}}}},
                                            {"generator", {{"seed", 7}, {"start", t0}, {"count", 50}}}});
    auto client = joined(*svc);
    auto read = [&](const std::string& code, const std::string& period, const Value& start, const Value& end,
                    std::int64_t count) {
        auto md = client->get_market_data3({"time", "close", "lastPrice"}, {code}, period, start, end, count,
                                           "none", true, "v3", true, true, 0, "");
        // A code without an entry in the reply counts as an empty series, which is the form the
        // expected side takes when no row fits.
        return md.data.value(code, Value::array());
    };
    // step is the spacing of the rows in milliseconds, and the bounds below are built from it:
    // 60000 for minute bars and 3000 for ticks.
    struct Source {
        std::string code, period;
        std::int64_t step;
    } sources[] = {{"600000.SH", "1m", 60000}, {"000001.SZ", "1m", 60000}, {"000001.SZ", "tick", 3000}};
    for (const auto& src : sources) {
        SCOPED_TRACE(src.code + " " + src.period);
        // The unbounded read is the yardstick: each expected window is cut from it by a plain
        // loop, so the test does not need to know the generated values.
        const Value all = read(src.code, src.period, "", "", -1);
        ASSERT_FALSE(all.empty());
        const std::int64_t first = all.front()["time"].get<std::int64_t>();
        const std::int64_t last = all.back()["time"].get<std::int64_t>();
        const std::int64_t step = src.step;
        struct Bounds {
            // A missing bound stands for an open side and is sent as an empty text; a count of -1
            // asks for all rows of the window.
            std::optional<std::int64_t> start, end;
            std::int64_t count;
        } cases[] = {
            {{}, {}, -1},
            {{}, {}, 3},
            {first, last, -1},
            {first - 1, last + 1, -1},
            {first + 1, last - 1, -1},                 // ends between rows, or on a gap
            {first + 3 * step, first + 3 * step, -1},  // one instant
            {first + 2 * step + 1, first + 3 * step - 1, -1},
            {{}, first + 4 * step, 2},
            {first + 2 * step, {}, 100},
            {last + 1, {}, -1},                        // after the last row
            {{}, first - 1, -1},                       // before the first
            {first + 5 * step, first + 2 * step, -1},  // end before start
            {std::numeric_limits<std::int64_t>::min() / 2, std::numeric_limits<std::int64_t>::max() / 2, 1},
        };
        for (const auto& b : cases) {
            SCOPED_TRACE(std::to_string(b.start.value_or(-1)) + ".." + std::to_string(b.end.value_or(-1)) +
                         " count " + std::to_string(b.count));
            // Worked on the fixture's bars: an open start, an end at minute 4 and a count of 2
            // select minutes 0, 1, 3 and 4 and then keep 3 and 4. A start at minute 2 with a count
            // of 100 keeps all five rows from 3 to 12.
            Value expected = Value::array();
            for (const auto& r : all) {
                const auto t = r["time"].get<std::int64_t>();
                if ((!b.start || t >= *b.start) && (!b.end || t <= *b.end)) expected.push_back(r);
            }
            // The count is tested for being positive before the cast, as -1 would turn into a huge
            // unsigned number. Rows are removed from the front, because the count keeps the latest
            // ones.
            if (b.count > 0 && expected.size() > static_cast<std::size_t>(b.count))
                expected.erase(expected.begin(), expected.end() - b.count);
            const Value got = read(src.code, src.period, b.start ? Value(*b.start) : Value(""),
                                   b.end ? Value(*b.end) : Value(""), b.count);
            EXPECT_EQ(got, expected);
        }
    }
    // Text bounds in market time name the same instants.
    EXPECT_EQ(read("600000.SH", "1m", "20240101093300", "20240101093700", -1).size(), 3u);  // 3, 4, 7
}

// Connections reading the same series for the first time at once all get it whole, while the
// fixture is replaced under them.
TEST(SimWindows, ConcurrentFirstReadsShareOneParse) {
    Value records = Value::array();
    for (int i = 0; i < 500; ++i) records.push_back(Value{{"time", i * 60000}, {"close", 1.0 * i}});
    const Value fixture{{"bars", {{"600000.SH", {{"1m", records}}}}}};
    auto svc = SimDataService::create(fixture);
    std::vector<std::thread> readers;
    // Atomic because four threads add to it. Four readers with five rounds each give the 20
    // expected at the end.
    std::atomic<int> whole{0};
    for (int k = 0; k < 4; ++k)
        readers.emplace_back([&] {
            // Each reader has a connection of its own, so the threads share the service but no
            // client.
            auto client = joined(*svc);
            for (int round = 0; round < 5; ++round) {
                auto md = client->get_market_data3({"close"}, {"600000.SH"}, "1m", "", "", -1, "none", true,
                                                   "v3", true, true, 0, "");
                if (md.data["600000.SH"].size() == 500) ++whole;
            }
        });
    // The same document is loaded again each time, so a read must find 500 rows whether it falls
    // before or after a swap. Any other size would mean a half-built series was seen.
    for (int round = 0; round < 5; ++round) svc->load_fixture(fixture);
    for (auto& t : readers) t.join();
    EXPECT_EQ(whole, 20);
}

// Reads follow what they read from: a replaced fixture and a rewritten local file are read afresh,
// and a file whose records are out of order or lack a time is filtered record by record.
TEST(SimWindows, ReplacedFixturesAndRewrittenFilesAreReadAfresh) {
    TempDir dir;
    auto svc = SimDataService::create(
        Value{{"bars", {{"600000.SH", {{"1d", Value::array({Value{{"time", 1000}, {"close", 1.0}}})}}}}}});
    auto client = joined(*svc);
    // Reads through the same connection each time, so a new result must come from the service and
    // not from a reconnect.
    auto closes = [&] {
        auto md = client->get_market_data3({"close"}, {"600000.SH"}, "1d", "", "", -1, "none", true, "v3",
                                           true, true, 0, "");
        std::vector<double> out;
        for (const auto& r : md.data.value("600000.SH", Value::array()))
            out.push_back(r["close"].get<double>());
        return out;
    };
    EXPECT_EQ(closes(), std::vector<double>{1.0});
    svc->load_fixture(Value{{"bars",
                             {{"600000.SH",
                               {{"1d", Value::array({Value{{"time", 1000}, {"close", 2.0}},
                                                     Value{{"time", 2000}, {"close", 3.0}}})}}}}}});
    EXPECT_EQ(closes(), (std::vector<double>{2.0, 3.0}));

    // Gives the "G" of each record returned, with -1 marking one that has none, so that such
    // records stay visible in the comparisons.
    auto times = [&](const std::string& path, const Value& start, const Value& end, std::int64_t count) {
        std::vector<std::int64_t> out;
        for (const auto& doc : client->read_local_data(path, start, end, count)) {
            const Value rec = from_bson(doc);
            out.push_back(rec.contains("G") ? rec["G"].get<std::int64_t>() : -1);
        }
        return out;
    };
    // The arguments other than the records stay the same, so a later write replaces the file that
    // the first one created, and the path kept from that first call remains good.
    auto write = [&](std::vector<Value> recs) {
        return sim::write_local_records(dir.path().string(), 4, 86400000, "600000.SH", recs);
    };
    std::vector<Value> recs;
    for (std::int64_t t : {100, 200, 300, 400}) recs.push_back(Value{{"G", t}, {"v", 1}});
    const std::string path = write(recs);
    // Neither bound falls on a record: of 100, 200, 300 and 400, the window from 150 to 350 holds
    // 200 and 300.
    EXPECT_EQ(times(path, 150, 350, -1), (std::vector<std::int64_t>{200, 300}));
    // With an open start, 100, 200 and 300 pass the end bound, and the count of 1 keeps the last
    // of them.
    EXPECT_EQ(times(path, "", 350, 1), (std::vector<std::int64_t>{300}));
    recs.push_back(Value{{"G", 500}, {"v", 1}});
    write(recs);
    EXPECT_EQ(times(path, 150, "", -1), (std::vector<std::int64_t>{200, 300, 400, 500}));
    // Out of order and with one record lacking a time, the file cannot be cut by position. 100
    // falls outside the window, the record without a time is kept, and the file's order stays:
    // 300, -1, 200. A count of 2 then takes the last two.
    write({Value{{"G", 300}}, Value{{"G", 100}}, Value{{"v", 2}}, Value{{"G", 200}}});
    EXPECT_EQ(times(path, 150, 350, -1), (std::vector<std::int64_t>{300, -1, 200}));
    EXPECT_EQ(times(path, 150, 350, 2), (std::vector<std::int64_t>{-1, 200}));
    fs::remove(path);
    // The file was read successfully before, yet once it is gone the read has to fail rather than
    // return earlier records or an empty list.
    EXPECT_THROW(times(path, "", "", -1), Error);
}

}  // namespace
}  // namespace datacenter
