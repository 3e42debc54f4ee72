#include "brovik/zodata_core/zodata.hpp"

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "brovik/zodata_core/test_support.hpp"
#include "brovik/zodata_core/zoconn.hpp"

namespace brovik::zodata {
namespace {
using namespace std::chrono_literals;
using brovik::testkit::ZodataTest;

class SharedClient : public ZodataTest {};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST_F(SharedClient, BannerLines) {
    use_service(Value{{"folders", {{"data_dir", "/srv/data"}, {"app_dir", "/srv/app"}}},
                      {"service", {{"server_tag", {{"name", "sim"}, {"ver", 3}}}}}});
    set_enable_hello(true);
    ::testing::internal::CaptureStdout();
    connect("", 41100);
    auto out = lines(::testing::internal::GetCapturedStdout());
    ASSERT_EQ(out.size(), 6u);
    EXPECT_TRUE(out[0].starts_with("***** zodata连接成功 20")) << out[0];
    EXPECT_TRUE(out[0].ends_with("*****"));
    EXPECT_EQ(out[0].size(), std::string("***** zodata连接成功 ").size() + 19 + 5);
    EXPECT_EQ(out[1], "服务信息: {'name': 'sim', 'ver': 3}");
    EXPECT_EQ(out[2], "服务地址: 127.0.0.1:41100");
    EXPECT_EQ(out[3], "数据路径: /srv/data");
    EXPECT_EQ(out[4], "设置zodata.enable_hello = False可隐藏此消息");
    EXPECT_EQ(out[5], "");

    // A client that cannot answer leaves the values empty.
    svc->script_error("RPCClient", "get_server_tag", "boom");
    std::ostringstream failed;
    hello(failed);
    auto f = lines(failed.str());
    ASSERT_EQ(f.size(), 6u);
    EXPECT_EQ(f[1], "服务信息: ");
    EXPECT_EQ(f[2], "服务地址: ");

    set_enable_hello(false);
    std::ostringstream quiet;
    hello(quiet);
    EXPECT_EQ(quiet.str(), "");
}

TEST_F(SharedClient, DataFolderFromTheServiceOrTheApplicationFolder) {
    use_service(Value{{"folders", {{"data_dir", ""}, {"app_dir", "/srv/plexo/bin"}}},
                      {"service", {{"downloadversion", 5}}}});
    EXPECT_EQ(download_version(), nullptr);
    EXPECT_EQ(get_data_dir(), "/srv/plexo/userdata_mini/datadir");
    EXPECT_EQ(download_version(), 5);
    set_data_dir("/override");
    EXPECT_EQ(get_data_dir(), "/override");
    set_data_dir(std::nullopt);

    use_service(Value{{"folders", {{"data_dir", "/srv/d"}}}});
    disconnect();
    EXPECT_EQ(get_data_dir(), "/srv/d");
    EXPECT_EQ(download_version(), nullptr);  // the reply has none
}

TEST_F(SharedClient, LostConnectionIsRestoredWithTheRememberedAddress) {
    auto first = connect("", 41101);
    EXPECT_EQ(get_client(), first);
    svc->clear_calls();
    svc->drop_clients();
    EXPECT_FALSE(first->is_connected());
    auto second = get_client();
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->is_connected());
    EXPECT_EQ(connect_attempts(), std::vector<std::string>{"127.0.0.1:41101"});

    // The reconnection inside get_client does not change what is remembered.
    svc->clear_calls();
    reconnect("", 41102, false);
    svc->drop_clients();
    get_client();
    EXPECT_EQ(connect_attempts(), (std::vector<std::string>{"127.0.0.1:41102", "127.0.0.1:41101"}));
}

TEST_F(SharedClient, FailedConnectLeavesNoClient) {
    connect("", 41103);
    svc->drop_clients();
    svc->set_reachable_addresses({"none:0"});
    EXPECT_EQ(error_of([] { get_client(); }), kNoServiceError);
    EXPECT_EQ(error_of([] { get_data_dir(); }), kNoServiceError);
    svc->set_reachable_addresses({});
    EXPECT_TRUE(get_client()->is_connected());
}

TEST_F(SharedClient, DataFolderThatCannotBeReadFailsTheConnect) {
    // Only the download version's failure is ignored; without the service's data folder no file read
    // could work, so the connect fails and leaves no client.
    for (const char* call : {"get_data_dir", "get_app_dir"}) {
        SCOPED_TRACE(call);
        use_service(Value{{"folders", {{"data_dir", ""}, {"app_dir", "/srv/app"}}}});
        svc->script_error("RPCClient", call, "no folder");
        EXPECT_EQ(error_of([] { connect("", 41120); }), "no folder");
        EXPECT_EQ(svc->session_count(), 0u);  // the client made for it was shut down
        svc->clear_calls();
        EXPECT_EQ(error_of([] { get_client(); }), "no folder");  // nothing shared was left
    }
}

TEST_F(SharedClient, DisconnectShutsTheClientDownAndResetsTheDataFolder) {
    use_service(Value{{"folders", {{"data_dir", "/srv/d"}}}});
    auto c = connect("", 41104);
    disconnect();
    EXPECT_FALSE(c->is_connected());
    EXPECT_EQ(svc->calls("RPCClient", "shutdown").size(), 1u);
}

TEST_F(SharedClient, CommandHelperEncodesAndDecodes) {
    svc->script_reply("commonControl", "getapiversion", Value{{"apiversion", "9"}, {"downloadversion", 2}});
    auto c = connect("", 41105);
    svc->clear_calls();
    Value r = _BSON_call_common(common_control(c), "getapiversion", Value::object());
    EXPECT_EQ(r.dump(), R"({"apiversion":"9","downloadversion":2})");
    svc->script_reply("custom_data_control", "cmd", Value{{"ok", true}});
    Value r2 = _BSON_call_common(custom_data_control(c), "cmd", Value{{"z", 1}, {"a", "x"}});
    EXPECT_EQ(r2["ok"], true);
    auto calls = svc->calls("custom_data_control", "cmd");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args["param"].dump(), R"({"z":1,"a":"x"})");
    EXPECT_THROW(_BSON_call_common(common_control(c), "x", Value::array()), std::invalid_argument);
}

TEST_F(SharedClient, RunEndsWhenTheConnectionIsLost) {
    testkit::set_run_interval(5ms);
    connect("", 41106);
    std::thread dropper([this] {
        std::this_thread::sleep_for(30ms);
        svc->drop_clients();
    });
    EXPECT_EQ(error_of([] { run(); }), kConnectionLostError);
    dropper.join();
}

TEST_F(SharedClient, ArrayViewStaysInsideItsBlock) {
    auto block = std::make_shared<std::vector<std::uint8_t>>(48);
    datacenter::MemoryCapsule cap{block, block->data(), block->size()};
    auto arr = std::static_pointer_cast<Array>(create_array({2, 3}, "<f8", cap, 8));
    EXPECT_EQ(arr->data(), block->data());  // no copy
    EXPECT_EQ(arr->size(), 6u);
    std::weak_ptr<std::vector<std::uint8_t>> alive = block;
    block.reset();
    cap = {};
    EXPECT_FALSE(alive.expired());  // the array keeps the block
    arr.reset();
    EXPECT_TRUE(alive.expired());

    auto small = std::make_shared<std::vector<std::uint8_t>>(40);
    datacenter::MemoryCapsule c2{small, small->data(), small->size()};
    EXPECT_THROW(create_array({2, 3}, "<f8", c2, 8), std::invalid_argument);
    EXPECT_THROW(create_array({-1}, "<f8", c2, 8), std::invalid_argument);
    EXPECT_THROW(create_array({1LL << 40, 1LL << 40}, "<f8", c2, 8), std::invalid_argument);

    // An empty result: a zero dimension anywhere, an empty block.
    for (const std::vector<std::int64_t>& shape : {std::vector<std::int64_t>{0}, {1, 0}, {2, 0}, {0, 3}}) {
        auto empty =
            std::static_pointer_cast<Array>(create_array(shape, "<f8", datacenter::MemoryCapsule{}, 8));
        EXPECT_EQ(empty->size(), 0u);
        EXPECT_EQ(empty->shape, shape);
    }
    EXPECT_THROW(create_array({0, -1}, "<f8", datacenter::MemoryCapsule{}, 8), std::invalid_argument);
}

class SharedClientThreads : public ZodataTest {};

TEST_F(SharedClientThreads, ManyCallersWhileTheConnectionKeepsDropping) {
    connect("", 41107);
    std::atomic<bool> stop{false};
    std::atomic<int> ok{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            while (!stop) {
                try {
                    auto c = get_client();
                    _BSON_call_common(common_control(c), "getapiversion", Value::object());
                    ++ok;
                } catch (const std::exception&) {
                    // a call on a connection dropped under it fails; the next get_client reconnects
                }
            }
        });
    // Each drop comes once the callers got a call through since the last one (bounded), so a slow
    // machine still sees every drop followed by a recovery.
    int recovered = 0;
    for (int i = 0; i < 20; ++i) {
        const int before = ok.load();
        for (int w = 0; w < 2000 && ok.load() == before; ++w) std::this_thread::sleep_for(1ms);
        if (ok.load() > before) ++recovered;
        svc->drop_clients();
    }
    stop = true;
    for (auto& t : callers) t.join();
    EXPECT_EQ(recovered, 20);
    EXPECT_TRUE(get_client()->is_connected());
}

TEST_F(SharedClientThreads, ReconnectBesideReconnectingCallersReturnsTheClientItAskedFor) {
    // A caller reconnecting with the remembered address while reconnect(B) runs must never make
    // reconnect return that caller's client: B is what is remembered and what reconnect returns.
    connect("", 41130);
    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            while (!stop) {
                try {
                    get_client();
                } catch (const std::exception&) {
                }
            }
        });
    for (int i = 0; i < 200; ++i) {
        const int port = 41131 + i % 2;
        svc->drop_clients();
        auto c = reconnect("", port);
        ASSERT_EQ(c->get_peer_addr(), "127.0.0.1:" + std::to_string(port)) << "round " << i;
    }
    stop = true;
    for (auto& t : callers) t.join();
}

TEST_F(SharedClientThreads, FailedConnectDoesNotWaitForACallbackWaitingForIt) {
    // The new client's status push runs on that client's thread, and its callback asks for the shared
    // client, so it waits for the connect in flight. When that connect then fails (no data folder), it
    // must publish its failure before it ends the client's thread, or both wait for each other.
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        bool entered = false;
    };
    auto seen = std::make_shared<Seen>();
    zoconn::set_status_callback([seen](const datacenter::PushData&) {
        {
            std::lock_guard lock(seen->m);
            if (std::exchange(seen->entered, true)) return;  // once: every later client fails the same way
        }
        seen->cv.notify_all();
        try {
            get_client();
        } catch (const std::exception&) {
        }
    });
    svc->script_handler("RPCClient", "get_data_dir", [seen](datacenter::CallContext&, const Value&) -> Value {
        std::unique_lock lock(seen->m);
        seen->cv.wait_for(lock, 5s, [&] { return seen->entered; });
        throw datacenter::Error("no folder");
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([] { connect("", 41140); }), "no folder");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);  // far below the 30 s bound of the wait
    zoconn::set_status_callback(nullptr);
    svc->clear_script();
    disconnect();
}

TEST_F(SharedClientThreads, SimultaneousFirstConnectsShareOneClient) {
    // Without a client yet, every thread connects; none may cut off a call another is making.
    constexpr int kThreads = 6;
    std::latch start(kThreads);
    std::vector<ClientPtr> got(kThreads);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            try {
                got[i] = connect("", 41109);
                for (int k = 0; k < 5; ++k)
                    _BSON_call_common(common_control(get_client()), "getapiversion", Value::object());
            } catch (const std::exception&) {
                ++failures;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    auto shared = get_client();
    for (const auto& c : got) EXPECT_EQ(c, shared);
    EXPECT_EQ(svc->session_count(), 1u);
}

TEST_F(SharedClientThreads, StatusCallbackMayUseTheSharedClientWhileItIsReplaced) {
    // The callback runs on the old client's thread and asks for the shared client; replacing that
    // client shuts it down, which waits for its thread: no lock may be held meanwhile.
    // Shared with the callback, which a client's thread may still run after the test body.
    struct Seen {
        std::atomic<int> calls{0};
        std::atomic<int> running{0};
        std::atomic<bool> stop{false};
    };
    auto seen = std::make_shared<Seen>();
    zoconn::set_status_callback([seen](const datacenter::PushData&) {
        ++seen->running;
        if (!seen->stop) {
            ++seen->calls;
            try {
                get_client();
            } catch (const std::exception&) {
            }
        }
        --seen->running;
    });
    for (int i = 0; i < 10; ++i) {
        reconnect("", 41108);
        disconnect();
    }
    seen->stop = true;
    zoconn::set_status_callback(nullptr);
    // A callback still running may have connected again: let it end, then leave no client (and no client
    // thread) behind for the process's exit.
    for (int i = 0; i < 500 && seen->running.load() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    disconnect();
    EXPECT_GT(seen->calls.load(), 0);
}

}  // namespace
}  // namespace brovik::zodata
