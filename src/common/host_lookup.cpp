/*
 * Runs the resolver on a detached thread and hands its outcome back through a State that the
 * thread and the HostLookup own jointly. The thread resolves without a lock, then stores the
 * outcome, wakes waiters and calls on_done under the state's mutex. The destructor takes the same
 * mutex to mark the lookup abandoned, so it can wait for that short last step but not for the
 * resolver.
 */
#include "common/host_lookup.hpp"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace norvane {

namespace {

std::mutex g_fn_mutex;
LookupFunction g_fn;

// Returns a copy, so a lookup already started keeps its resolver when set_lookup_function installs
// another.
LookupFunction current_function() {
    std::lock_guard lock(g_fn_mutex);
    return g_fn ? g_fn : LookupFunction(&system_lookup);
}

}  // namespace

struct HostLookup::State {
    mutable std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    bool abandoned = false;
    std::vector<SocketAddress> addresses;
    std::exception_ptr failure;
    // Called with mu held. It must not use or destroy the same HostLookup, since mu is not
    // recursive and the thread would lock itself out.
    std::function<void()> on_done;
};

std::vector<SocketAddress> system_lookup(const std::string& host, const std::string& port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (rc != 0) throw std::runtime_error(std::string("名称解析失败: ") + ::gai_strerror(rc));
    std::vector<SocketAddress> out;
    for (addrinfo* a = list; a; a = a->ai_next) {
        // Keeps the copy below within the bounds of storage.
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress s;
        std::memcpy(&s.storage, a->ai_addr, a->ai_addrlen);
        s.size = static_cast<socklen_t>(a->ai_addrlen);
        out.push_back(s);
    }
    ::freeaddrinfo(list);
    // A returned list therefore has at least one address.
    if (out.empty()) throw std::runtime_error("名称解析失败: 没有可用地址");
    return out;
}

HostLookup::HostLookup(std::string host, std::string port, std::function<void()> on_done)
    : _state(std::make_shared<State>()) {
    _state->on_done = std::move(on_done);
    std::thread([state = _state, fn = current_function(), host = std::move(host), port = std::move(port)] {
        std::vector<SocketAddress> addresses;
        std::exception_ptr failure;
        try {
            addresses = fn(host, port);
        } catch (...) {
            // An exception leaving a thread's function would end the process, so it is kept for
            // result() to rethrow.
            failure = std::current_exception();
        }
        std::lock_guard lock(state->mu);
        state->addresses = std::move(addresses);
        state->failure = failure;
        state->finished = true;
        state->cv.notify_all();
        // Under the lock, so that a destructor that has returned is never called back.
        if (!state->abandoned && state->on_done) state->on_done();
    }).detach();
}

HostLookup::~HostLookup() {
    std::lock_guard lock(_state->mu);
    _state->abandoned = true;
    _state->on_done = nullptr;
}

bool HostLookup::done() const {
    std::lock_guard lock(_state->mu);
    return _state->finished;
}

bool HostLookup::wait_until(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(_state->mu);
    // The predicate covers spurious wake-ups and a lookup that finished before the wait began.
    return _state->cv.wait_until(lock, deadline, [&] { return _state->finished; });
}

std::vector<SocketAddress> HostLookup::result() const {
    std::lock_guard lock(_state->mu);
    if (!_state->finished) throw std::logic_error("lookup still running");
    if (_state->failure) std::rethrow_exception(_state->failure);
    return _state->addresses;
}

namespace testkit {
void set_lookup_function(LookupFunction fn) {
    std::lock_guard lock(g_fn_mutex);
    g_fn = std::move(fn);
}
}  // namespace testkit

}  // namespace norvane
