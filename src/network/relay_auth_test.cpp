// Authentication against the loopback relay service's /api/auth.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "common/log.hpp"
#include "network/relay_link.hpp"
#include "network/relay_test_support.hpp"
#include "testing/log_capture.hpp"
#include "testing/relay_server.hpp"

namespace norvane::network {
namespace {

using namespace std::chrono_literals;
using norvane::testkit::AuthReply;
using norvane::testkit::LogCapture;
using norvane::testkit::RelayServer;
using norvane::testkit::RelayServerOptions;
using norvane::testkit::TempDir;
using testkit::drive;

// Gives each test its own folder, event loop and log capture. The capture starts at debug level,
// so comparisons of the whole log also notice lines below warning.
class RelayAuth : public ::testing::Test {
  protected:
    TempDir dir;
    asio::io_context ctx;
    LogCapture cap{log::app(), spdlog::level::debug};

    // Builds a link whose WebSocket address is only a placeholder, since these tests call nothing
    // but authenticate(). Passing std::nullopt for user or pass means the credential is not
    // configured, which differs from an empty string.
    std::unique_ptr<RelayLink> make(const std::string& auth_url,
                                    std::optional<std::string> user = std::string("trader"),
                                    std::optional<std::string> pass = std::string("Pa55-word!"),
                                    RelayOptions o = testkit::fast_options()) {
        auto link =
            std::make_unique<RelayLink>((dir / "none.yaml").string(), std::string("ws://127.0.0.1:1/client"),
                                        auth_url, user, pass, (dir / "store").string(), std::move(o));
        // Drops whatever the constructor logged, so a test can compare the complete log with what
        // authenticate() wrote.
        cap.clear();
        return link;
    }
    // Looks through the lines captured since the last clear. Tokens are recognised by the prefix
    // "tk-" alone, so a new text token in these tests must start with it to be covered.
    void expect_no_secret() const {
        for (const auto& line : cap.texts()) {
            EXPECT_EQ(line.find("Pa55-word!"), std::string::npos) << line;
            EXPECT_EQ(line.find("tk-"), std::string::npos) << line;
        }
    }
};

// Covers an empty password, a missing user name, and both missing. The call still returns true:
// having no credentials means going on without a token and is not a failed authentication.
TEST_F(RelayAuth, WithoutCredentialsNothingIsSent) {
    RelayServer server;
    for (auto [user, pass] : {std::pair<std::optional<std::string>, std::optional<std::string>>{
                                  std::string("u"), std::string("")},
                              {std::nullopt, std::string("p")},
                              {std::nullopt, std::nullopt}}) {
        auto link = make(server.auth_url(), user, pass);
        EXPECT_TRUE(drive(ctx, link->authenticate()));
        // Comparing the whole list shows that the warning is the single line of this round, as
        // make() clears the capture each time.
        EXPECT_EQ(cap.texts(), std::vector<std::string>{"未配置认证信息，将尝试无认证连接"});
        EXPECT_EQ(cap.lines().at(0).level, spdlog::level::warn);
        EXPECT_TRUE(link->token().is_null());
    }
    // Checked after the loop, so it covers all three rounds on the same server.
    EXPECT_TRUE(server.auth_requests().empty());
}

TEST_F(RelayAuth, TextTokenIsKeptAndNeverLogged) {
    RelayServer server;
    server.add_auth_reply(AuthReply::json(200, R"({"token": "tk-secret-123", "expires": 3600})"));
    auto link = make(server.auth_url());
    EXPECT_TRUE(drive(ctx, link->authenticate()));
    EXPECT_EQ(link->token(), "tk-secret-123");
    // The line reports success with dots where the token would stand; even a shortened token would
    // break this comparison.
    EXPECT_EQ(cap.texts(), std::vector<std::string>{"认证成功，获取到token: ..."});
    auto requests = server.auth_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/api/auth");
    EXPECT_EQ(requests[0].content_type, "application/json");
    // The body is compared as exact text, so member order and the spaces after the separators
    // count.
    EXPECT_EQ(requests[0].body, R"({"username": "trader", "password": "Pa55-word!"})");
    expect_no_secret();
}

// Each case authenticates twice on one link: first to obtain "tk-old", then with the answer under
// test. That way the outcome shows whether a failed call keeps, clears or replaces the token
// already held.
TEST_F(RelayAuth, AnswersAndTheirOutcomes) {
    struct Case {
        const char* name;
        AuthReply reply;
        bool result;
        std::vector<std::string> prefixes;  // error lines, in order
        Value token_after;                  // an earlier token "tk-old" is held before the call
    };
    const Value old = "tk-old";
    // A 200 answer holding a JSON object replaces the token even when the call fails: a missing or
    // null token leaves null, and 42 is stored as 42. An array, unparsable text, an oversized body
    // or an error status leaves "tk-old" in place. For the oversized 401, the log keeps the first
    // 1048576 bytes: two for the opening bracket and quote, the other 1048574 filled with b. Cut
    // there, the body is no longer complete JSON and is logged as text.
    const Case cases[] = {
        {"object without token", AuthReply::json(200, R"({"ok": true})"), false, {"认证出错: "}, nullptr},
        {"numeric token", AuthReply::json(200, R"({"token": 42})"), false, {"认证出错: "}, 42},
        {"null token", AuthReply::json(200, R"({"token": null})"), false, {"认证出错: "}, nullptr},
        {"not json", AuthReply::text(200, "<html>ok</html>"), false, {"认证出错: "}, old},
        {"json array", AuthReply::json(200, R"(["tk-x"])"), false, {"认证出错: "}, old},
        {"401 with json",
         AuthReply::json(401, R"({"detail": "bad credentials", "code": 7})"),
         false,
         {"认证失败: 401", "错误详情: {'detail': 'bad credentials', 'code': 7}"},
         old},
        {"500 with html",
         AuthReply::text(500, "<html><body>boom</body></html>"),
         false,
         {"认证失败: 500", "错误文本: <html><body>boom</body></html>"},
         old},
        {"403 empty body", AuthReply::text(403, ""), false, {"认证失败: 403", "错误文本: "}, old},
        // An error answer's body is logged as text also when it is not UTF-8 or above the 1 MiB cap.
        {"502 not utf-8",
         AuthReply::text(502, "bad \xff\xfe body"),
         false,
         {"认证失败: 502", "错误文本: bad \uFFFD\uFFFD body"},
         old},
        {"413 above the cap",
         AuthReply::text(413, std::string(1024 * 1024, 'a') + "tail"),
         false,
         {"认证失败: 413", "错误文本: " + std::string(1024 * 1024, 'a')},
         old},
        {"401 json above the cap",
         AuthReply::json(401, "[\"" + std::string(1024 * 1024, 'b') + "\"]"),
         false,
         {"认证失败: 401", "错误文本: [\"" + std::string(1024 * 1024 - 2, 'b')},
         old},
        {"200 above the cap",
         AuthReply::json(200, R"({"token": ")" + std::string(1024 * 1024, 't') + "\"}"),
         false,
         {"认证出错: "},
         old},
    };
    for (const auto& c : cases) {
        // A new server per case keeps the queued answers apart; they are used in the order they
        // are added.
        RelayServer server;
        server.add_auth_reply(AuthReply::json(200, R"({"token": "tk-old"})"));
        server.add_auth_reply(c.reply);
        auto link = make(server.auth_url());
        ASSERT_TRUE(drive(ctx, link->authenticate())) << c.name;
        // Removes the first call's success line, which would otherwise upset the line counts
        // below.
        cap.clear();
        EXPECT_EQ(drive(ctx, link->authenticate()), c.result) << c.name;
        EXPECT_EQ(link->token(), c.token_after) << c.name;
        auto errors = cap.texts(spdlog::level::err);
        // Must stop the test on a mismatch, because the loop below indexes both lists with the
        // same counter.
        ASSERT_EQ(errors.size(), c.prefixes.size()) << c.name;
        for (std::size_t i = 0; i < errors.size(); ++i)
            EXPECT_TRUE(testkit::starts_with(errors[i], c.prefixes[i])) << c.name << ": " << errors[i];
        // With two lines the second carries the complete detail and must match exactly. A prefix
        // check alone would accept the 413 body with its "tail" still attached. Single-line cases
        // end in an error description that is deliberately left open.
        if (c.prefixes.size() == 2) {
            EXPECT_EQ(errors[1], c.prefixes[1]) << c.name;
        }
        // No line of another level may appear next to the errors, so a failed call cannot also log
        // a success.
        EXPECT_EQ(cap.texts().size(), errors.size()) << c.name;
        expect_no_secret();
    }
}

TEST_F(RelayAuth, SlowAnswerWithinTheLimitSucceeds) {
    RelayServer server;
    AuthReply slow = AuthReply::json(200, R"({"token": "tk-slow"})");
    // Long enough that the answer is not there at once, so the call has to wait for it.
    slow.delay = 100ms;
    server.add_auth_reply(slow);
    auto link = make(server.auth_url());
    EXPECT_TRUE(drive(ctx, link->authenticate()));
    EXPECT_EQ(link->token(), "tk-slow");
}

// The server accepts the request but never answers, so only the client's own limit can end the
// call.
TEST_F(RelayAuth, NoAnswerEndsAtTheTimeLimit) {
    RelayServer server;
    server.add_auth_reply(AuthReply::silent());
    RelayOptions o = testkit::fast_options();
    // Shortened for this test alone; the options are a local copy handed to make().
    o.timings.auth_timeout = 200ms;
    auto link = make(server.auth_url(), std::string("trader"), std::string("Pa55-word!"), o);
    EXPECT_FALSE(drive(ctx, link->authenticate()));
    auto errors = cap.texts(spdlog::level::err);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(testkit::starts_with(errors[0], "认证出错: ")) << errors[0];
    // The general prefix would also fit a refused connection; the word "timeout" shows that the
    // limit ended the call.
    EXPECT_NE(errors[0].find("timeout"), std::string::npos) << errors[0];
}

TEST_F(RelayAuth, UnreachableAndUnusableAddresses) {
    asio::io_context tmp;
    std::uint16_t port;
    {
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the block,
        // which leaves a port number with no listener behind it.
        asio::ip::tcp::acceptor a(tmp, {asio::ip::make_address("127.0.0.1"), 0});
        port = a.local_endpoint().port();
    }
    // Three different failures: a refused connection, a scheme other than HTTP, and text that is
    // no address. Each has to come back as false with one error line, not as an exception out of
    // drive().
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(port) + "/api/auth",
                                   std::string("ftp://x/api/auth"), std::string("not an address")}) {
        auto link = make(url);
        EXPECT_FALSE(drive(ctx, link->authenticate())) << url;
        auto errors = cap.texts(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u) << url;
        EXPECT_TRUE(testkit::starts_with(errors[0], "认证出错: ")) << errors[0];
        expect_no_secret();
    }
}

// The first server shows that HTTPS works with an accepted certificate, so the two failures after
// it come from the certificates and not from TLS as such.
TEST_F(RelayAuth, HttpsVerifiesThePeer) {
    RelayServer good({.tls = true});
    good.add_auth_reply(AuthReply::json(200, R"({"token": "tk-tls"})"));
    RelayServer untrusted({.tls = true, .cert = RelayServerOptions::Cert::untrusted});
    RelayServer wrong_name({.tls = true, .cert = RelayServerOptions::Cert::wrong_name});

    auto ok = make(good.auth_url());
    EXPECT_TRUE(drive(ctx, ok->authenticate()));
    EXPECT_EQ(ok->token(), "tk-tls");

    // One certificate comes from an issuer the client does not trust, the other names a different
    // host. No answers are queued, since the handshake has to fail before a request is sent.
    for (RelayServer* s : {&untrusted, &wrong_name}) {
        auto link = make(s->auth_url());
        EXPECT_FALSE(drive(ctx, link->authenticate()));
        auto errors = cap.texts(spdlog::level::err);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(testkit::starts_with(errors[0], "认证出错: ")) << errors[0];
        // Ties the failure to certificate checking, as other connection errors share the same
        // prefix.
        EXPECT_NE(errors[0].find("certificate verify failed"), std::string::npos) << errors[0];
        // An empty request list shows that the credentials never reached a peer that failed
        // verification.
        EXPECT_TRUE(s->auth_requests().empty());
    }
}

}  // namespace
}  // namespace norvane::network
