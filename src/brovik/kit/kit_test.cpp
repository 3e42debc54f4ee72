// The kit's package start and update notice, against a loopback index server.
#include "brovik/kit/kit.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include "common/host_lookup.hpp"
#include "testing/build_dir.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Serves one canned HTTP answer per connection on 127.0.0.1 (ephemeral port); with `silent` it
// accepts and never answers.
class IndexServer {
  public:
    // Port 0 lets the system pick a free port, and the acceptor already listens once constructed,
    // so a client may connect before run() reaches accept. The thread starts in the body, when _m
    // and _last, declared after _thread, exist too.
    IndexServer(std::string response, bool silent = false)
        : _response(std::move(response)),
          _silent(silent),
          _acceptor(_io, {asio::ip::make_address("127.0.0.1"), 0}) {
        _thread = std::thread([this] { run(); });
    }
    ~IndexServer() {
        // Set before the connection below, so that the accept it wakes sees the flag and the loop
        // ends; otherwise join would go on waiting.
        _stop = true;
        boost::system::error_code ec;
        // Wake a blocking accept with a connection of our own.
        asio::ip::tcp::socket poke(_io);
        poke.connect(_acceptor.local_endpoint(), ec);
        _thread.join();
    }
    std::string url(const std::string& path = "/pypi/brovik/json") const {
        return "http://127.0.0.1:" + std::to_string(_acceptor.local_endpoint().port()) + path;
    }
    std::string last_request() {
        std::lock_guard lock(_m);
        return _last;
    }

  private:
    void run() {
        // Silent connections are kept open here: a socket closed at the end of its round would
        // give the client an error at once instead of a wait.
        std::vector<asio::ip::tcp::socket> held;
        while (!_stop) {
            asio::ip::tcp::socket s(_io);
            boost::system::error_code ec;
            _acceptor.accept(s, ec);
            if (ec || _stop) break;
            asio::streambuf buf;
            asio::read_until(s, buf, "\r\n\r\n", ec);
            {
                std::lock_guard lock(_m);
                _last.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
            }
            if (_silent) {
                held.push_back(std::move(s));
                continue;
            }
            asio::write(s, asio::buffer(_response), ec);
            s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        }
    }
    std::string _response;
    bool _silent;
    asio::io_context _io;
    asio::ip::tcp::acceptor _acceptor;
    std::atomic<bool> _stop{false};
    std::thread _thread;
    std::mutex _m;
    std::string _last;
};

// The length is computed from the body, so the client knows where the answer ends without waiting
// for the connection to close.
std::string http_response(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) +
           " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

TEST(KitUpdate, InstalledVersionComesFromThePackageMetadata) {
    EXPECT_EQ(brovik::kit::installed_version("brovik"), "250516");
    EXPECT_THROW(brovik::kit::installed_version("nosuchpackage"), std::runtime_error);
}

TEST(KitUpdate, NewerVersionPrintsTheDownloadNotice) {
    ::setenv("NORVANE_BROVIK_DOC_SITE", "https://docs.example", 1);
    IndexServer server(http_response(200, R"({"info": {"version": "260101"}})"));
    std::ostringstream out;
    brovik::kit::check_for_update("brovik", server.url(), out);
    EXPECT_EQ(
        out.str(),
        "brovik260101已经发布,前往 https://docs.example/nativeApi/download_brovik.html 查看更新说明\n\n");
    // rfind with position 0 is a starts-with test; it shows that the path of the address became
    // the request target.
    EXPECT_EQ(server.last_request().rfind("GET /pypi/brovik/json HTTP/1.1\r\n", 0), 0u);
}

TEST(KitUpdate, SameVersionPrintsTheDocumentationAddress) {
    ::setenv("NORVANE_BROVIK_DOC_SITE", "https://docs.example", 1);
    IndexServer server(http_response(200, R"({"info": {"version": "250516"}})"));
    std::ostringstream out;
    brovik::kit::check_for_update("brovik", server.url(), out);
    EXPECT_EQ(out.str(), "brovik文档地址：https://docs.example/nativeApi/start_now.html\n");
}

TEST(KitUpdate, FailuresTable) {
    // The body "{}" has no info key, so this case would throw if the status were not checked
    // before the body is read.
    IndexServer not_found(http_response(404, "{}"));
    // One stream serves the whole table, and the last check shows that no case wrote to it.
    std::ostringstream out;
    EXPECT_NO_THROW(brovik::kit::check_for_update("brovik", not_found.url(), out));  // silent stop
    EXPECT_EQ(out.str(), "");
    IndexServer bad_json(http_response(200, "{not json"));
    EXPECT_ANY_THROW(brovik::kit::check_for_update("brovik", bad_json.url(), out));
    IndexServer no_info(http_response(200, R"({"releases": {}})"));
    EXPECT_ANY_THROW(brovik::kit::check_for_update("brovik", no_info.url(), out));
    IndexServer silent("", /*silent=*/true);
    auto t0 = std::chrono::steady_clock::now();
    // The server accepts and stays quiet, so the 200 ms limit ends the call; the 3 s bound leaves
    // slack for a slow machine yet lies below the default limit of 10 s.
    EXPECT_ANY_THROW(brovik::kit::check_for_update("brovik", silent.url(), out, 200ms));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    EXPECT_ANY_THROW(brovik::kit::check_for_update("brovik", "ftp://127.0.0.1/x", out));
    std::string refused;
    {
        // The server is destroyed at the end of the block, leaving an address whose port no longer
        // listens.
        IndexServer gone(http_response(200, "{}"));
        refused = gone.url();
    }
    EXPECT_ANY_THROW(brovik::kit::check_for_update("brovik", refused, out, 1s));
    EXPECT_EQ(out.str(), "");
}

// The update check runs under the module loader's locks: a name lookup that never answers must not
// hold it past its time limit.
TEST(KitUpdate, HangingNameLookupIsAbandonedAtTheTimeLimit) {
    // A lookup that answers only when released (or after 10 s, marking that nobody released it).
    struct Gate {
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> gave_up{false};
    };
    // Shared with the lookup function, because the abandoned lookup can still be waiting after the
    // call has returned.
    auto gate = std::make_shared<Gate>();
    norvane::testkit::set_lookup_function([gate](const std::string&, const std::string&) {
        if (gate->released.wait_for(10s) == std::future_status::timeout) gate->gave_up = true;
        return std::vector<norvane::SocketAddress>{};
    });
    std::ostringstream out;
    EXPECT_ANY_THROW(
        brovik::kit::check_for_update("brovik", "http://index.example/pypi/brovik/json", out, 100ms));
    // Waiting for the lookup would have taken its full 10 s and set gave_up.
    EXPECT_FALSE(gate->gave_up);  // returned while the lookup still hung
    gate->release.set_value();
    norvane::testkit::set_lookup_function({});
    EXPECT_EQ(out.str(), "");
}

TEST(KitStart, RunsOnceAndSwallowsAFailingUpdateCheck) {
    std::string refused;
    {
        IndexServer gone(http_response(200, "{}"));
        refused = gone.url();
    }
    ::setenv("NORVANE_BROVIK_INDEX_URL", refused.c_str(), 1);
    // Holds only in a process where package_start has not run yet: the version and the once flag
    // are process-wide, so this test and the one after it each need a fresh process.
    EXPECT_EQ(brovik::kit::version(), "");
    // The update check fails on the dead address, and the version is set all the same because it
    // is assigned before the check.
    EXPECT_NO_THROW(brovik::kit::package_start());
    EXPECT_EQ(brovik::kit::version(), "brovik_250516");
    EXPECT_EQ(brovik::kit::testkit::start_count(), 1);
    brovik::kit::package_start();
    EXPECT_EQ(brovik::kit::testkit::start_count(), 1);
}

TEST(KitStart, ReachableIndexPrintsItsNoticeOnStandardOutput) {
    IndexServer server(http_response(200, R"({"info": {"version": "250516"}})"));
    ::setenv("NORVANE_BROVIK_INDEX_URL", server.url().c_str(), 1);
    ::setenv("NORVANE_BROVIK_DOC_SITE", "https://docs.example", 1);
    ::testing::internal::CaptureStdout();
    // The one-argument check reads both settings during this call, so they are set beforehand, and
    // its output is flushed before the capture is read.
    brovik::kit::package_start();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "brovik文档地址：https://docs.example/nativeApi/start_now.html\n");
}

TEST(KitStart, SwitchedOffChecksNothing) {
    ::setenv("NORVANE_BROVIK_INDEX_URL", "", 1);
    ::testing::internal::CaptureStdout();
    // An empty value is taken as it is, not replaced by the default address, so the check ends
    // before any request; the version is still set.
    brovik::kit::package_start();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(brovik::kit::version(), "brovik_250516");
}

// An installed tree carries the package metadata beside the kit library, as the build tree does.
TEST(KitInstall, TheInstalledTreeCarriesThePackageMetadata) {
    namespace fs = std::filesystem;
    // The process id keeps runs at the same time apart; the removal below clears a tree left by an
    // earlier run that stopped at an assertion.
    const fs::path prefix = fs::temp_directory_path() / ("norvane-kit-install-" + std::to_string(::getpid()));
    fs::remove_all(prefix);
    const std::string cmd = "'" + norvane::testkit::cmake_command() + "' --install '" +
                            norvane::testkit::build_dir().string() + "' --component brovik_kit --prefix '" +
                            prefix.string() + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(prefix / "lib" / "norvane" / "brovik_metadata.json");
    ASSERT_TRUE(in) << "no metadata in " << prefix;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared byte for byte, final newline included; installed_version reads the version key of
    // this document.
    EXPECT_EQ(text, "{\"name\": \"brovik\", \"version\": \"250516\"}\n");
    fs::remove_all(prefix);
}

}  // namespace
