// Ctrl+C in a Python this library did not start (a plain python3 that imported the modules): while a
// run or a download is in progress on the main thread, the first one asks it to stop, as
// norvane-strategy does; a later one goes to the handler it stood in for (Python's: KeyboardInterrupt).
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "brovik/plexotools/internal/py.hpp"

namespace brovik::plexotools {
namespace {

// Changed by the main thread only; the handler reads them.
int g_depth = 0;
struct sigaction g_replaced {};
std::atomic<std::uint64_t> g_scope{0};     // odd while a scope is open; bumped at each open and close
std::atomic<std::uint64_t> g_asked_in{0};  // the scope whose first Ctrl+C has been taken
sem_t g_wake;

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

void on_interrupt(int sig, siginfo_t* info, void* context) {
    const std::uint64_t scope = g_scope.load();
    if (g_asked_in.exchange(scope) != scope) {
        sem_post(&g_wake);
        return;
    }
    if (g_replaced.sa_flags & SA_SIGINFO) {
        g_replaced.sa_sigaction(sig, info, context);
    } else if (g_replaced.sa_handler == SIG_DFL) {
        sigaction(sig, &g_replaced, nullptr);
        raise(sig);  // delivered with the default action once this handler returns
    } else if (g_replaced.sa_handler != SIG_IGN) {
        g_replaced.sa_handler(sig);
    }
}

void say(const char* text) {
    for (std::size_t left = std::strlen(text); left > 0;) {
        const ssize_t n = ::write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

// Asks again until the scope closes, so a download that the run starts after the request (in its
// stop hook) ends too. A request that races with the scope's close reaches only what is ending.
[[noreturn]] void watch() {
    for (;;) {
        while (sem_wait(&g_wake) != 0) {
        }
        const std::uint64_t scope = g_asked_in.load();
        if (g_scope.load() != scope) continue;
        request_stop();  // before it is said: a bar that ends after the notice is the last one
        say("stop requested: the run or download ends (press Ctrl+C again to interrupt at once)\n");
        while (g_scope.load() == scope) {
            request_stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

}  // namespace

StopOnInterrupt::StopOnInterrupt() {
    if (!interpreter_adopted() || ::gettid() != ::getpid())
        return;  // the host's signals, or not Python's thread
    if (g_depth > 0) {
        ++g_depth;
        _open = true;
        return;
    }
    struct sigaction current {};
    if (sigaction(SIGINT, nullptr, &current) != 0 ||
        (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN))
        return;  // Ctrl+C is ignored here (nohup): keep it so
    static std::once_flag started;
    std::call_once(started, [] {
        sem_init(&g_wake, 0, 0);
        std::thread(watch).detach();
    });
    g_replaced = current;
    g_scope.fetch_add(1);
    struct sigaction ours {};
    ours.sa_sigaction = on_interrupt;
    ours.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    sigaction(SIGINT, &ours, nullptr);
    g_depth = 1;
    _open = true;
}

StopOnInterrupt::~StopOnInterrupt() {
    if (!_open || --g_depth > 0) return;
    sigaction(SIGINT, &g_replaced, nullptr);
    g_scope.fetch_add(1);
}

}  // namespace brovik::plexotools
