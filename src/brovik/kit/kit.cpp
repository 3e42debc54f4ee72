/*
 * Runs the kit's one-time start and prints the update notice. package_start sets the version, then
 * check_for_update compares the version in the metadata beside the library with the one in the
 * index document that http_get fetches. Errors travel up as exceptions until package_start drops
 * them. http_get runs its asynchronous steps on the calling thread, each handler starting the
 * next, so one deadline bounds lookup, connection, handshake and transfer.
 */
#include "brovik/kit/kit.hpp"

#include <dlfcn.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "common/file_text.hpp"
#include "common/host_lookup.hpp"
#include "common/value.hpp"

namespace brovik::kit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Guards g_version, which package_start writes and version() may read from another thread.
std::mutex g_mutex;
std::string g_version;
std::once_flag g_start_once;
std::atomic<int> g_start_count{0};

// A variable that is set but empty returns the empty text, not the fallback; the update check's
// off switch relies on that difference.
std::string setting(std::string_view name, std::string_view fallback, bool* present = nullptr) {
    const char* v = std::getenv(std::string(name).c_str());
    if (present) *present = v != nullptr;
    return v ? std::string(v) : std::string(fallback);
}

struct Url {
    bool tls = false;
    std::string host, port, target;
};

Url parse_url(const std::string& url) {
    Url u;
    std::string rest;
    if (url.rfind("https://", 0) == 0) {
        u.tls = true;
        rest = url.substr(8);
    } else if (url.rfind("http://", 0) == 0) {
        rest = url.substr(7);
    } else {
        throw std::invalid_argument("index address must be http or https: " + url);
    }
    auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    u.target = slash == std::string::npos ? "/" : rest.substr(slash);
    auto colon = authority.rfind(':');
    if (colon != std::string::npos && authority.find(']') == std::string::npos) {
        u.host = authority.substr(0, colon);
        u.port = authority.substr(colon + 1);
    } else {
        u.host = authority;
        u.port = u.tls ? "443" : "80";
    }
    if (u.host.empty()) throw std::invalid_argument("index address has no host: " + url);
    return u;
}

// One GET with an overall deadline; the status and the body.
std::pair<unsigned, std::string> http_get(const Url& u, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Looked up off this thread: a lookup that hangs is abandoned at the deadline, never joined.
    std::vector<asio::ip::tcp::endpoint> endpoints;
    {
        norvane::HostLookup lookup(u.host, u.port);
        if (!lookup.wait_until(deadline)) throw std::runtime_error("index request timed out");
        for (const auto& a : lookup.result()) {
            asio::ip::tcp::endpoint ep;
            // The copied bytes carry the address family; resize then checks the length against the
            // endpoint's storage.
            std::memcpy(ep.data(), &a.storage, a.size);
            ep.resize(a.size);
            endpoints.push_back(ep);
        }
    }
    asio::io_context ioc;
    std::optional<std::pair<unsigned, std::string>> result;
    std::exception_ptr failure;
    http::request<http::empty_body> req{http::verb::get, u.target, 11};
    req.set(http::field::host, u.host);
    req.set(http::field::user_agent, "brovik");
    req.set(http::field::accept, "application/json");
    auto res = std::make_shared<http::response<http::string_body>>();
    beast::flat_buffer buffer;

    asio::ssl::context tls_ctx(asio::ssl::context::tls_client);
    beast::tcp_stream plain(ioc);
    std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
    if (u.tls) {
        tls_ctx.set_default_verify_paths();
        tls_ctx.set_verify_mode(asio::ssl::verify_peer);
        secure.emplace(ioc, tls_ctx);
        // The server name has to be set before the handshake starts, because it travels in the
        // client's first message, and a server with several hosts picks its certificate by it.
        if (!SSL_set_tlsext_host_name(secure->native_handle(), u.host.c_str()))
            throw std::runtime_error("cannot set the TLS server name");
        // verify_peer checks the certificate chain; this also requires the certificate to name the
        // requested host.
        secure->set_verify_callback(asio::ssl::host_name_verification(u.host));
    }
    // Connecting and the time limit belong to the TCP layer, so both schemes share the code that
    // uses it.
    beast::tcp_stream& tcp = u.tls ? beast::get_lowest_layer(*secure) : plain;
    auto fail = [&](beast::error_code ec) {
        if (!failure) failure = std::make_exception_ptr(beast::system_error(ec));
    };
    auto on_read = [&](beast::error_code ec, std::size_t) {
        if (ec) return fail(ec);
        result.emplace(res->result_int(), res->body());
    };
    auto on_written = [&](beast::error_code ec, std::size_t) {
        if (ec) return fail(ec);
        if (u.tls)
            http::async_read(*secure, buffer, *res, on_read);
        else
            http::async_read(plain, buffer, *res, on_read);
    };
    auto send = [&] {
        if (u.tls)
            http::async_write(*secure, req, on_written);
        else
            http::async_write(plain, req, on_written);
    };
    auto on_connect = [&](beast::error_code ec, const asio::ip::tcp::endpoint&) {
        if (ec) return fail(ec);
        if (u.tls) {
            secure->async_handshake(asio::ssl::stream_base::client, [&](beast::error_code hec) {
                if (hec) return fail(hec);
                send();
            });
        } else {
            send();
        }
    };
    // The stream's expiry ends a pending operation with an error, and run_until stops the loop at
    // the same deadline. Handlers still pending then are destroyed without running, so their
    // references to these locals are not used.
    tcp.expires_at(deadline);
    tcp.async_connect(endpoints, on_connect);
    ioc.run_until(deadline);
    // A recorded error wins; neither an error nor a result means the loop ran out of time.
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("index request timed out");
    return *result;
}

std::string module_folder() {
    // Looks up this function's own address to find the binary that contains it, so the folder
    // follows the library rather than the main program.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&module_folder), &info) == 0 || !info.dli_fname)
        throw std::runtime_error("cannot locate the kit library");
    return std::filesystem::path(info.dli_fname).parent_path().string();
}

}  // namespace

std::string version() {
    std::lock_guard lock(g_mutex);
    return g_version;
}

std::string installed_version(const std::string& package_name) {
    auto path = std::filesystem::path(module_folder()) / (package_name + "_metadata.json");
    if (!std::filesystem::is_regular_file(path))
        throw std::runtime_error("package metadata missing: " + path.string());
    norvane::Value meta = norvane::parse_json(norvane::read_file(path));
    return meta.at("version").get<std::string>();
}

void check_for_update(const std::string& package_name, const std::string& index_url, std::ostream& out,
                      std::chrono::milliseconds timeout) {
    // Read first, so missing metadata throws before any request is made.
    std::string installed = installed_version(package_name);
    auto [status, body] = http_get(parse_url(index_url), timeout);
    if (status != 200) return;
    norvane::Value doc = norvane::parse_json(body);
    std::string latest = doc.at("info").at("version").get<std::string>();
    std::string site = setting(kDocSiteSetting, kDefaultDocSite);
    // The versions are compared as text: "260101" from the index against an installed "250516"
    // takes the first branch.
    if (latest != installed) {
        out << package_name << latest << "已经发布,前往 " << site << "/nativeApi/download_" << package_name
            << ".html 查看更新说明\n\n";
    } else {
        out << package_name << "文档地址：" << site << "/nativeApi/start_now.html\n";
    }
    out.flush();
}

void check_for_update(const std::string& package_name) {
    std::string url = setting(kIndexUrlSetting, kDefaultIndexUrl);
    if (url.empty()) return;  // switched off
    check_for_update(package_name, url, std::cout);
}

void package_start() {
    // Other threads that arrive during the first run wait for it to finish. An exception leaving
    // the body would leave the flag unset and reach the caller, hence the catch-all around the
    // check.
    std::call_once(g_start_once, [] {
        g_start_count.fetch_add(1);
        {
            // The lock ends before the update check, so version() can answer while the request is
            // still waiting.
            std::lock_guard lock(g_mutex);
            g_version = std::string(kVersion);
        }
        try {
            check_for_update("brovik");
        } catch (...) {
            // The update notice never stands in the way of the kit.
        }
    });
}

namespace testkit {
int start_count() { return g_start_count.load(); }
}  // namespace testkit

}  // namespace brovik::kit
