// norvane-simdata as a child process: its announcement, its marker lock, its call log, and a
// client that loses it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter/sim_service.hpp"

extern char** environ;

namespace datacenter {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = 10s) {
    auto until = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

struct TempDir {
    fs::path path;
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "simdata-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string binary() {
    const char* build = std::getenv("NORVANE_BUILD_DIR");
    return std::string(build ? build : ".") + "/bin/norvane-simdata";
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The child process, stopped (SIGKILL) if a test leaves it running.
struct Child {
    pid_t pid = -1;
    explicit Child(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        std::string exe = binary();
        argv.push_back(exe.data());
        std::vector<std::string> copy = args;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    }
    // Exit status, or -1 when it has not ended within the bound.
    int wait(std::chrono::milliseconds bound = 10s) {
        int status = 0;
        bool ended = eventually(
            [&] {
                pid_t r = ::waitpid(pid, &status, WNOHANG);
                return r == pid;
            },
            bound);
        if (!ended) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// True when another process holds a lockf lock on the file.
bool held_by_other_process(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = ::lockf(fd, F_TEST, 0) != 0;
    ::close(fd);
    return held;
}

class SimdataProcess : public ::testing::Test {
  protected:
    void SetUp() override {
        WireSettings ws;
        ws.connect_timeout_ms = 1000;
        ws.handshake_timeout_ms = 1000;
        ws.keepalive_ms = 100;
        set_wire_settings(ws);
    }
    void TearDown() override { sim::reset_library(); }

    // Waits for the instance's zodata.cfg and reads it.
    Value announcement(const fs::path& instance) {
        Value cfg;
        eventually([&] {
            if (!fs::exists(instance / "running_status")) return false;
            try {
                cfg = norvane::parse_json(slurp(instance / "zodata.cfg"));
                return true;
            } catch (const std::exception&) {
                return false;
            }
        });
        return cfg;
    }
    std::shared_ptr<RPCClient> connect_to(const Value& cfg) {
        auto c = make_client();
        c->set_config_addr(cfg.value("ip", "") + ":" + std::to_string(cfg.value("port", 0)));
        auto r = c->connect();
        EXPECT_EQ(r.code, 0) << r.message;
        return c;
    }
};

TEST_F(SimdataProcess, AnnouncesItselfHoldsItsMarkerLogsCallsAndCleansUpOnSigterm) {
    TempDir home;
    fs::path fixture = home.path / "fixture.json";
    std::ofstream(fixture)
        << R"({"service": {"downloadversion": 2, "server_tag": {"name": "sim", "build": 7}}})";
    fs::path log = home.path / "calls.log";
    Child child({"--userprofile", home.path.string(), "--instance", "inst1", "--data-dir", "/opt/t/datadir",
                 "--app-dir", "/opt/t/bin", "--fixture", fixture.string(), "--port", "0", "--call-log",
                 log.string()});
    ASSERT_GT(child.pid, 0);
    fs::path instance = home.path / ".brovik" / "inst1";
    Value cfg = announcement(instance);
    ASSERT_TRUE(cfg.is_object()) << "no zodata.cfg";
    EXPECT_EQ(cfg["ip"], "127.0.0.1");
    EXPECT_GT(cfg.value("port", 0), 0);
    EXPECT_EQ(cfg["root_dir"], "/opt/t/bin");
    EXPECT_EQ(cfg["data_dir"], "/opt/t/datadir");
    EXPECT_TRUE(held_by_other_process(instance / "running_status"));

    auto client = connect_to(cfg);
    EXPECT_EQ(from_bson(client->commonControl("getapiversion",
                                              to_bson(Value{{"from", "test"}})))["downloadversion"],
              2);
    EXPECT_EQ(client->get_data_dir(), "/opt/t/datadir");
    EXPECT_EQ(from_bson(client->get_server_tag())["build"], 7);
    client->shutdown();

    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_FALSE(fs::exists(instance / "running_status"));
    EXPECT_TRUE(fs::exists(instance / "zodata.cfg"));

    std::vector<Value> lines;
    std::istringstream in(slurp(log));
    for (std::string line; std::getline(in, line);) lines.push_back(norvane::parse_json(line));
    auto find = [&](const std::string& iface, const std::string& name) -> const Value* {
        for (const auto& l : lines)
            if (l["interface"] == iface && l["name"] == name) return &l;
        return nullptr;
    };
    ASSERT_NE(find("RPCClient", "connect"), nullptr);
    const Value* api = find("commonControl", "getapiversion");
    ASSERT_NE(api, nullptr);
    EXPECT_EQ((*api)["args"].dump(), R"({"param":{"from":"test"}})");  // the BSON decoded
    EXPECT_NE(find("RPCClient", "get_data_dir"), nullptr);
    EXPECT_NE(find("RPCClient", "shutdown"), nullptr);
}

TEST_F(SimdataProcess, KilledServiceFailsThePendingCallAndTheConnection) {
    TempDir home;
    Child child({"--userprofile", home.path.string(), "--instance", "k"});
    ASSERT_GT(child.pid, 0);
    Value cfg = announcement(home.path / ".brovik" / "k");
    ASSERT_TRUE(cfg.is_object());
    auto client = connect_to(cfg);
    std::atomic<bool> lost{false};
    auto pending = std::async(std::launch::async, [&] {
        try {
            // Calls in flight when the process dies fail as lost, as do those after.
            for (;;) client->get_app_dir();
        } catch (const ConnectionLost&) {
            lost = true;
        } catch (const std::exception&) {
        }
    });
    std::this_thread::sleep_for(20ms);
    ::kill(child.pid, SIGKILL);
    child.wait();
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(lost);
    EXPECT_TRUE(eventually([&] { return !client->is_connected(); }));
    // The marker of a killed service stays behind, unlocked: a stale marker.
    EXPECT_TRUE(fs::exists(home.path / ".brovik" / "k" / "running_status"));
    EXPECT_FALSE(held_by_other_process(home.path / ".brovik" / "k" / "running_status"));
}

TEST_F(SimdataProcess, RefusesBadOptionsAndFixtures) {
    TempDir home;
    fs::path bad = home.path / "bad.json";
    std::ofstream(bad) << R"({"bras": {}})";
    const std::vector<std::vector<std::string>> cases = {
        {"--fixture", bad.string()}, {"--fixture", (home.path / "missing.json").string()},
        {"--port", "70000"},         {"--port", "12x"},
        {"--instance", "only"},      {"--userprofile", home.path.string(), "--instance", "../escape"},
        {"--unknown", "1"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        Child child(args);
        ASSERT_GT(child.pid, 0);
        int status = child.wait();
        EXPECT_TRUE(status == 1 || status == 2) << status;
    }
    EXPECT_FALSE(fs::exists(home.path / ".brovik"));
}

}  // namespace
}  // namespace datacenter
