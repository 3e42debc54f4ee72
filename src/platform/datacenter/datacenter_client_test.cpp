// Clients of the simulated service, in-process and over the loopback wire: calls, pushes, held calls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter/datacenter_test_support.hpp"
#include "platform/datacenter_sim/server.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "testing/waiting.hpp"

namespace datacenter {
namespace {

using namespace std::chrono_literals;

using norvane::testkit::eventually;
using namespace testkit;

// The two ways a client reaches a service: joined in-process, or over the loopback wire.
enum class Transport { InProcess, Loopback };

class ClientTest : public ::testing::TestWithParam<Transport> {
  protected:
    // The wire bounds are shortened before a server or client exists, so no connection of these
    // tests is made under the default bounds of several seconds.
    void SetUp() override {
        testkit::set_short_wire(500, 300);
        svc = SimDataService::create(Value{{"folders", {{"data_dir", "/sim/data"}, {"app_dir", "/sim/app"}}},
                                           {"service", {{"downloadversion", 3}}}});
        if (GetParam() == Transport::Loopback) {
            // The range 0 to 0 asks the system for a free port, so parallel runs do not collide.
            // The port really opened is read back from the server for the address.
            server = LoopbackServer::open(svc, "127.0.0.1", 0, 0);
            ASSERT_TRUE(server);
            addr = "127.0.0.1:" + std::to_string(server->port());
        } else {
            // Nothing listens here in-process. The address still counts: get_peer_addr returns it,
            // and set_reachable_addresses is matched against it.
            addr = "127.0.0.1:58610";
        }
        client = connect_one();
    }
    void TearDown() override {
        // This also runs when SetUp stopped early, for example when the server could not open, and
        // then there is no client. The client goes first, while its server is still there to part
        // from.
        if (client) client->shutdown();
        client.reset();
        server.reset();
        sim::reset_library();
    }
    // An in-process client is tied to svc by the call that makes it. A loopback client comes from
    // the module's factory and finds svc only through the address, which must therefore be set
    // before connect.
    std::shared_ptr<RPCClient> connect_one() {
        auto c = GetParam() == Transport::Loopback ? make_client() : svc->make_client();
        c->init();
        c->set_config_addr(addr);
        auto r = c->connect();
        // An EXPECT because gtest's ASSERT macros return without a value, which a function
        // returning a client cannot do. A failed connect is reported here and the client is still
        // returned.
        EXPECT_EQ(r.code, 0) << r.message;
        return c;
    }

    std::shared_ptr<SimDataService> svc;
    // Null for the in-process transport.
    std::unique_ptr<LoopbackServer> server;
    std::string addr;
    std::shared_ptr<RPCClient> client;
};

// Each test runs once per transport, and the lambda gives the run a readable suffix, as in
// Transports/ClientTest.HeldCallIsAnsweredOnRelease/Loopback.
INSTANTIATE_TEST_SUITE_P(Transports, ClientTest, ::testing::Values(Transport::InProcess, Transport::Loopback),
                         [](const auto& info) {
                             return info.param == Transport::InProcess ? "InProcess" : "Loopback";
                         });

TEST_P(ClientTest, SessionInformationAndApiVersion) {
    EXPECT_TRUE(client->is_connected());
    EXPECT_EQ(client->get_data_dir(), "/sim/data");
    EXPECT_EQ(client->get_app_dir(), "/sim/app");
    EXPECT_EQ(client->get_peer_addr(), addr);
    EXPECT_EQ(decode(client->get_server_tag()).value("name", ""), "norvane-simdata");
    Value v = decode(client->commonControl("getapiversion", encode(Value::object())));
    // The 3 comes from the service settings passed in SetUp.
    EXPECT_EQ(v["downloadversion"], 3);
    client->shutdown();
    EXPECT_FALSE(client->is_connected());
    // After shutdown a plain getter raises too, instead of returning the folder it gave a moment
    // ago.
    EXPECT_THROW(client->get_data_dir(), ConnectionLost);
    client->shutdown();  // twice is harmless
}

TEST_P(ClientTest, ScriptedRepliesAndErrorsReachEveryKindOfCall) {
    // Two concatenated documents come back untouched: the caller splits them.
    Bson two = encode(Value{{"a", 1}});
    Bson second = encode(Value{{"b", 2}});
    two.insert(two.end(), second.begin(), second.end());
    // Scripts are keyed by interface and name. Methods of the client are under "RPCClient", while
    // named commands and formula calls are under the method that carries them, with the command or
    // function as the name.
    svc->script_reply("RPCClient", "get_instrument_detail", Value::binary(two));
    svc->script_reply("RPCClient", "get_main_contract", "IF2412.IF");
    svc->script_reply("RPCClient", "is_stock_type", true);
    svc->script_reply("RPCClient", "get_full_tick", R"({"600000.SH":{"lastPrice":10.5}})");
    svc->script_reply("RPCClient", "get_holidays", Value::array({20250101, 20250128}));
    svc->script_reply("custom_data_control", "createmarketchange", Value{{"cid", 7}});
    svc->script_reply("callFormula", "runbar", Value{{"result", "ok"}});
    // One record is scripted as ready BSON and one as a mapping. The client returns both as BSON
    // documents, so the second decodes just like the first would.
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
    // ConnectionLost derives from Error, so its handler has to come first. With the order
    // reversed, a lost connection would be taken for an ordinary service error.
    try {
        client->commonControl("getformulas", encode(Value::object()));
        ADD_FAILURE() << "no error";
    } catch (const ConnectionLost&) {
        ADD_FAILURE() << "a service error is not a lost connection";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "formula service unavailable");
    }
    // This check alone would also accept a ConnectionLost, being an Error; the is_connected check
    // after it rules that out.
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
    // Drops what connecting in SetUp may have recorded, so the counts below cover this test's
    // calls only.
    svc->clear_calls();
    // The keys are deliberately out of alphabetical order at both levels. A container that sorts
    // its keys would put alpha before zeta and x before y, and the text comparison below would
    // fail.
    client->commonControl("getapiversion", encode(Value{{"zeta", 1}, {"alpha", Value{{"y", 2}, {"x", 3}}}}));
    svc->script_reply("RPCClient", "get_market_data3", Value{{"data", Value::object()}});
    // The start goes as text and the end as a millisecond number, the two forms a bound may take.
    // Both must arrive unconverted.
    client->get_market_data3({"close"}, {"600000.SH"}, "1d", "20240101", 1704153600000, -1, "none", true,
                             "v3", true, true, 0, "/sim/data");
    auto cc = svc->calls("commonControl", "getapiversion");
    ASSERT_EQ(cc.size(), 1u);
    EXPECT_EQ(cc[0].args.dump(), R"({"param":{"zeta":1,"alpha":{"y":2,"x":3}}})");
    auto md = svc->calls("RPCClient", "get_market_data3");
    ASSERT_EQ(md.size(), 1u);
    std::vector<std::string> keys;
    // The keys are collected by walking the mapping because their order is what is checked: it
    // follows the parameter order of get_market_data3.
    for (auto it = md[0].args.begin(); it != md[0].args.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"fields", "codes", "period", "start", "end", "count",
                                              "dividend_type", "fill_data", "version", "read_local",
                                              "read_server", "debug_mode", "data_dir"}));
    EXPECT_EQ(md[0].args["start"], "20240101");
    EXPECT_EQ(md[0].args["end"], 1704153600000);
}

// A push arrives from the service's thread on the client's callback thread, and the callback may
// call the client synchronously.
TEST_P(ClientTest, PushCallbacksMayCallTheClientSynchronously) {
    // Guards seen and callback_thread, which the library's callback thread writes and the test
    // thread reads.
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    std::thread::id callback_thread;
    auto record = [&](const std::string& what) {
        std::lock_guard lock(m);
        seen.push_back(what);
        callback_thread = std::this_thread::get_id();
        cv.notify_all();
    };
    std::int64_t number =
        client->subscribe_quote(encode(Value{{"stockCode", "600000.SH"}}), encode(Value::object()),
                                encode(Value{{"needCallback", true}}), [&](const PushData& data) {
                                    const Bson* b = std::get_if<Bson>(&data);
                                    std::string code = b ? decode(*b).begin().key() : "?";
                                    // The synchronous call is made before record takes the mutex.
                                    // If callbacks ran on the thread that receives replies, or
                                    // with a library lock held, get_data_dir would wait for itself
                                    // here.
                                    record(code + " " + client->get_data_dir());
                                });
    client->registerCommonControlCallback("watchquoteserverstatus", [&](const PushData& data) {
        // Control pushes arrive already decoded, while subscription and formula pushes arrive as
        // BSON. std::get throws if the other form comes.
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

    // Five pushes of four kinds go out, and four are expected back, in this order. One serial
    // callback thread per client keeps the order across the kinds.
    svc->push_subscription(number, encode(Value{{"600000.SH", Value::array()}}));
    svc->push_control("watchquoteserverstatus", Value{{"address", "1.2.3.4:5"}, {"status", "connected"}});
    svc->push_external("req-1", "ordercallback", encode(Value{{"n", 4}}), "");
    svc->push_formula("req-2", encode(Value{{"v", "x"}}));
    svc->push_external("other", "ordercallback", encode(Value{{"n", 5}}), "");  // nobody registered

    std::unique_lock lock(m);
    // The five seconds only bound a failing run. The predicate also covers pushes handled before
    // the wait began.
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() >= 4; }));
    EXPECT_EQ(seen,
              (std::vector<std::string>{"600000.SH /sim/data", "connected", "ordercallback 4", "formula x"}));
    EXPECT_NE(callback_thread, std::this_thread::get_id());
    // The callbacks need this mutex to record, so it is released before calling the client and
    // sending more pushes.
    lock.unlock();

    // After unsubscribing, the subscription's pushes stop.
    EXPECT_EQ(client->unsubscribe_quote(number), true);
    // The formula push after it serves as a marker. Pushes are handled in order, so a quote that
    // still got through would take the fifth place ahead of "formula y". No sleep is needed to
    // show that nothing came.
    svc->push_subscription(number, encode(Value{{"600000.SH", Value::array()}}));
    svc->push_formula("req-2", encode(Value{{"v", "y"}}));
    lock.lock();
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return seen.size() >= 5; }));
    EXPECT_EQ(seen.back(), "formula y");
    EXPECT_EQ(seen.size(), 5u);
}

TEST_P(ClientTest, DownloadProgressComesFromTheServiceThread) {
    // Behaviour that unfolds over time: the handler answers at once and sends progress later.
    svc->script_handler("RPCClient", "supply_history_data2", [](CallContext& ctx, const Value& args) {
        // The context and arguments are passed by reference for the handler's run, so the posted
        // task takes its own copies of the session and the token. The token ties the progress to
        // this download.
        auto session = ctx.session;
        std::int64_t token = args["token"].get<std::int64_t>();
        ctx.service.post([session, token] {
            for (int i = 1; i <= 3; ++i)
                session->push(
                    Value{{"op", "progress"}, {"token", token}, {"data", {{"finished", i}, {"total", 3}}}});
        });
        // This is the call's own reply, "not done yet", and it comes back as the result of
        // supply_history_data2.
        return false;
    });
    std::promise<std::vector<int>> done;
    std::vector<int> finished;
    bool started = client->supply_history_data2({"600000.SH"}, "1d", "", "",
                                                encode(Value{{"incrementally", true}}), [&](const Value& p) {
                                                    finished.push_back(p["finished"].get<int>());
                                                    // With a total of 3 the comparison is false for 1
                                                    // and 2 and true for 3, so the promise is set once;
                                                    // setting it again would throw. The same value tells
                                                    // the library that the download is over.
                                                    bool end = p["finished"] >= p["total"];
                                                    if (end) done.set_value(finished);
                                                    return end;
                                                });
    EXPECT_FALSE(started);
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), (std::vector<int>{1, 2, 3}));
}

TEST_P(ClientTest, DroppedConnectionFailsThePendingCall) {
    // Shared: the client outlives this body (the fixture shuts it down), and its shutdown reports once more.
    auto disconnected = std::make_shared<std::atomic<int>>(0);
    // The fixture's client is already connected, and this test needs its callback in place before
    // connecting, so a fresh client replaces it.
    client->shutdown();
    client = GetParam() == Transport::Loopback ? make_client() : svc->make_client();
    client->set_config_addr(addr);
    // Registered before connect, as discovery does.
    client->registerCommonControlCallback("watchbrovikstatus", [disconnected](const PushData& data) {
        if (std::get<Value>(data).value("status", "") == "disconnected") ++*disconnected;
    });
    ASSERT_EQ(client->connect().code, 0);

    // The held reply keeps the call pending for as long as the test needs.
    svc->script_hold("commonControl", "slowcommand");
    auto pending = std::async(std::launch::async, [&] {
        try {
            client->commonControl("slowcommand", encode(Value::object()));
            return std::string("answered");
        } catch (const ConnectionLost& e) {
            // The prefix carries the exception type out of the task along with its text, so one
            // string comparison checks both.
            return std::string("lost: ") + e.what();
        } catch (const std::exception& e) {
            return std::string("other: ") + e.what();
        }
    });
    // Waits until the service has recorded the call. Dropping earlier could hit a call that was
    // not yet sent, which is a different case.
    ASSERT_TRUE(eventually([&] { return !svc->calls("commonControl", "slowcommand").empty(); }));
    svc->drop_clients();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    // The text scripts see, as every other place that meets a lost connection says it.
    EXPECT_EQ(pending.get(), "lost: 行情服务连接断开");
    // Polled, because the pending call may fail a moment before the client's state and its status
    // callback catch up.
    EXPECT_TRUE(eventually([&] { return !client->is_connected(); }));
    EXPECT_THROW(client->get_data_dir(), ConnectionLost);
    // One drop gives one report, although a call was pending and another one failed afterwards.
    EXPECT_TRUE(eventually([&] { return *disconnected == 1; }));
    // A new connection works again.
    ASSERT_EQ(client->connect().code, 0);
    // The same client object is used again after the loss, not a new one.
    EXPECT_EQ(client->get_app_dir(), "/sim/app");
}

// Posted reports reach the service in the order sent, before a call that waits; an error reply
// reaches the report's error callback, and a lost connection fails the next post.
// Batched posts wait for the next waiting call, go out ahead of it in their order, and still bring
// their errors; turning batching off sends what waits.
TEST_P(ClientTest, BatchedPostsGoOutInOrderAheadOfTheNextWaitingCall) {
    for (const char* name : {"a", "b", "waited", "c"})
        svc->script_reply("callFormula", name, Value::binary(encode(Value::object())));
    svc->script_error("callFormula", "bad", "engine refused");
    // Shared with the callback by value, so the counter lives as long as the client keeps
    // on_error, even past the end of this body.
    auto errors = std::make_shared<std::atomic<int>>(0);
    auto on_error = [errors](const std::string& e) {
        if (e == "engine refused") ++*errors;
    };
    // Only formula calls are listed, since the service records other calls of the client too.
    auto posted = [&] {
        std::vector<std::string> names;
        for (const auto& c : svc->calls())
            if (c.interface == "callFormula") names.push_back(c.name);
        return names;
    };
    client->set_post_batching(true);
    for (const char* name : {"a", "bad", "b"})
        client->postFormula("rid", name, encode(Value::object()), on_error);
    // Checked for the wire only: the in-process client may already have delivered its posts, which
    // the rest of the test allows.
    if (GetParam() == Transport::Loopback) EXPECT_TRUE(posted().empty());  // still waiting here
    client->callFormula("rid", "waited", encode(Value::object()));
    // No polling is needed: the waiting call has returned, and the posts went out ahead of it. The
    // refused report keeps its place and does not stop "b".
    EXPECT_EQ(posted(), (std::vector<std::string>{"a", "bad", "b", "waited"}));
    EXPECT_TRUE(eventually([&] { return *errors == 1; }));

    client->postFormula("rid", "c", encode(Value::object()), on_error);
    // No waiting call follows "c", so turning batching off is what sends it. Its reply is not
    // waited for, hence the polling below.
    client->set_post_batching(false);
    EXPECT_TRUE(eventually([&] { return posted().size() == 5; }));
    EXPECT_EQ(posted().back(), "c");
}

TEST_P(ClientTest, PostedCallsKeepTheirOrderAndTheirErrors) {
    for (const char* name : {"first", "second", "waited"})
        svc->script_reply("callFormula", name, Value::binary(encode(Value::object())));
    svc->script_error("callFormula", "bad", "engine refused");
    struct Errors {
        std::mutex mutex;
        std::vector<std::string> seen;
    };
    auto errors = std::make_shared<Errors>();
    auto on_error = [errors](const std::string& e) {
        std::lock_guard lock(errors->mutex);
        errors->seen.push_back(e);
    };
    // Batching is off here, so these posts are free to leave at once. The refused one sits in the
    // middle to show that an error neither reorders nor ends the sequence.
    for (const char* name : {"first", "bad", "second"})
        client->postFormula("rid", name, encode(Value{{"name", name}}), on_error);
    // The service gets this call after the posts, so once it returns the recorded list is complete
    // and can be compared directly.
    client->callFormula("rid", "waited", encode(Value::object()));
    std::vector<std::string> names;
    for (const auto& c : svc->calls())
        if (c.interface == "callFormula") names.push_back(c.name);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "bad", "second", "waited"}));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(errors->mutex);
        // Exactly one entry: the posts that succeeded do not call on_error.
        return errors->seen == std::vector<std::string>{"engine refused"};
    }));

    if (GetParam() == Transport::Loopback) {
        // Over the wire nothing waits for the reply: a post of a call the service holds returns.
        svc->script_hold("callFormula", "held");
        // Posted from a second thread, so that a post which did wait for its reply would show as a
        // timeout instead of stopping the test here.
        auto posted = std::async(std::launch::async, [&] {
            client->postFormula("rid", "held", encode(Value::object()), on_error);
        });
        // An EXPECT, so that the release below is still reached if the post did block; a future
        // from std::async waits for its task when destroyed.
        EXPECT_EQ(posted.wait_for(5s), std::future_status::ready);
        ASSERT_TRUE(eventually([&] { return !svc->calls("callFormula", "held").empty(); }));
        svc->release("callFormula", "held");
        // Passes on an exception that the post may have thrown in its thread.
        posted.get();
    }

    svc->drop_clients();
    // The client may notice the drop a little later, and a post made before that can still
    // succeed. The test therefore keeps posting until one raises ConnectionLost.
    EXPECT_TRUE(eventually([&] {
        try {
            client->postFormula("rid", "late", encode(Value::object()), on_error);
            return false;
        } catch (const ConnectionLost&) {
            return true;
        }
    }));
}

TEST_P(ClientTest, HeldCallIsAnsweredOnRelease) {
    svc->script_hold("RPCClient", "supply_history_data");
    // supply_history_data returns only when the download is done, so it needs a thread of its own
    // while this one releases it.
    auto pending =
        std::async(std::launch::async, [&] { client->supply_history_data("600000.SH", "1d", "", ""); });
    ASSERT_TRUE(eventually([&] { return !svc->calls("RPCClient", "supply_history_data").empty(); }));
    // Other calls of the same client go on meanwhile.
    EXPECT_EQ(client->get_app_dir(), "/sim/app");
    // Still unanswered just before the release, which shows that it is the release that ends the
    // call.
    EXPECT_EQ(pending.wait_for(20ms), std::future_status::timeout);
    svc->release("RPCClient", "supply_history_data");
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_NO_THROW(pending.get());
}

TEST_P(ClientTest, ScriptedConnectRefusalAndReachability) {
    svc->script_reply("RPCClient", "connect", Value{{"code", -3}, {"message", "service busy"}});
    // A separate client, because the fixture's own is already connected.
    auto c = GetParam() == Transport::Loopback ? make_client() : svc->make_client();
    c->set_config_addr(addr);
    auto r = c->connect();
    EXPECT_EQ(r.code, -3);
    EXPECT_EQ(r.message, "service busy");
    EXPECT_FALSE(c->is_connected());
    // Lifts the scripted refusal, so a failure from here on can only come from the reachable
    // addresses.
    svc->clear_script();
    if (GetParam() == Transport::InProcess) {
        // The list holds port 58609 while the client is set to 58610, so the first connect fails.
        // Changing the address is enough for the same client to connect.
        svc->set_reachable_addresses({"127.0.0.1:58609"});
        EXPECT_LT(c->connect().code, 0);
        c->set_config_addr("127.0.0.1:58609");
        EXPECT_EQ(c->connect().code, 0);
    }
}

TEST_P(ClientTest, V2ArraysAreMadeByTheRegisteredFactory) {
    // Two rows of three 8-byte items make 48 bytes. Each byte holds its own index, so a shifted or
    // cut block shows, and byte 5 must read 5.
    std::vector<std::uint8_t> bytes(2 * 3 * 8);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    Value array{{"shape", {2, 3}}, {"dtype", "<f8"}, {"itemsize", 8}, {"bytes", Value::binary(bytes)}};
    // The arrays are scripted as a list of [field, array] pairs, the form that becomes v2_arrays.
    // The codes label the rows and the dates the columns, matching the shape 2 by 3.
    svc->script_reply("RPCClient", "get_market_data3",
                      Value{{"v2_index", {{"600000.SH", "000001.SZ"}, {"20240102", "20240103", "20240104"}}},
                            {"v2_arrays", Value::array({Value::array({"close", array})})}});
    auto call = [&] {
        return client->get_market_data3({"close"}, {"600000.SH", "000001.SZ"}, "1d", "", "", -1, "none", true,
                                        "v2", true, true, 0, "");
    };
    // With nothing to build the array the whole call fails, rather than returning a result without
    // its arrays.
    EXPECT_THROW(call(), Error);  // no factory registered

    // Stands in for an array type. It keeps the capsule, and with it the owner reference that
    // holds the block in memory.
    struct Made {
        std::vector<std::int64_t> shape;
        Value dtype;
        MemoryCapsule capsule;
        std::size_t item_size;
    };
    register_create_nparray([](const std::vector<std::int64_t>& shape, const Value& dtype, MemoryCapsule cap,
                               std::size_t item_size) -> NdArray {
        return std::make_shared<Made>(Made{shape, dtype, std::move(cap), item_size});
    });
    MarketData md = call();
    ASSERT_EQ(md.v2_arrays.size(), 1u);
    EXPECT_EQ(md.v2_arrays[0].first, "close");
    EXPECT_EQ(md.v2_index[0][1], "000001.SZ");
    // An NdArray is a shared_ptr<void> with no type information to check; the cast is valid
    // because the factory above makes nothing but Made.
    auto made = std::static_pointer_cast<Made>(md.v2_arrays[0].second);
    EXPECT_EQ(made->shape, (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(made->dtype, "<f8");
    EXPECT_EQ(made->item_size, 8u);
    // An ASSERT, because the comparison below reads 48 bytes from the block and would run past the
    // end of a shorter one.
    ASSERT_EQ(made->capsule.size, bytes.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), made->capsule.data));
    // Drops the result while made still shares the array, so the last check reads memory that only
    // the capsule's owner can be holding.
    md = MarketData{};  // the array alone keeps the block alive
    EXPECT_EQ(made->capsule.data[5], 5);
}

}  // namespace
}  // namespace datacenter
