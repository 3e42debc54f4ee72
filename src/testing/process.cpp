/*
 * Starts a program with posix_spawn, gathers its output and turns its end into one status number.
 * The constructor sets up the environment and descriptors; afterwards wait, finish and wait_for
 * drive two helpers in turn, reap for the status and pump for the pipes. Nothing is read in the
 * background, so a child that writes much can stall on a full pipe unless one of these calls is
 * made. Once _status is set it is final and the pid is not used again.
 */
#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "testing/files.hpp"

extern char** environ;

namespace norvane::testkit {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Exit codes are 0 to 255, so a negative number can only mean a signal: exit 3 gives 3, death by
// SIGKILL gives -9.
int status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return -WTERMSIG(wait_status);
    return wait_status;
}

Child::Child(std::vector<std::string> argv, ChildOptions options) : _options(std::move(options)) {
    if (argv.empty()) return;
    // A map leaves one entry per name, so a change replaces the inherited value instead of adding
    // a second one.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        if (auto eq = kv.find('='); eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : _options.env) {
        if (v)
            vars[k] = *v;
        else
            vars.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // Pointers are taken only once env_strings is complete, as its growth would move the strings
    // and leave them dangling.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    const bool pipe_out = _options.out_file.empty() && !_options.to_our_stderr;
    const bool pipe_err = _options.err_file.empty() && !_options.err_to_out && !_options.close_stderr &&
                          !_options.keep_stderr && !_options.to_our_stderr;
    int out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, in_pipe[2] = {-1, -1};
    // O_CLOEXEC keeps these ends out of other children, where a stray write end would hold off end
    // of file. The copies dup2 makes in this child do not carry the flag.
    if ((pipe_out && ::pipe2(out_pipe, O_CLOEXEC) != 0) || (pipe_err && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
        (_options.stdin_pipe && ::pipe2(in_pipe, O_CLOEXEC) != 0)) {
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1], in_pipe[0], in_pipe[1]})
            if (fd >= 0) ::close(fd);
        return;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (_options.stdin_pipe)
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // The actions run in the order they are added. Standard output must be in place before
    // err_to_out copies descriptor 1 to 2, and to_our_stderr copies descriptor 2 while it is still
    // ours.
    if (_options.to_our_stderr)
        posix_spawn_file_actions_adddup2(&fa, 2, 1);
    else if (pipe_out)
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, _options.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    if (_options.close_stderr)
        posix_spawn_file_actions_addclose(&fa, 2);
    else if (_options.err_to_out)
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
    else if (pipe_err)
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    else if (!_options.err_file.empty())
        posix_spawn_file_actions_addopen(&fa, 2, _options.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
    // Added after the files are opened, so relative output paths count from this process's folder,
    // where out() and err() read them too.
    if (!_options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, _options.cwd.c_str());
    const int rc = ::posix_spawn(&_pid, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies of these ends. If ours stayed open, the read ends would never
    // see end of file.
    if (out_pipe[1] >= 0) ::close(out_pipe[1]);
    if (err_pipe[1] >= 0) ::close(err_pipe[1]);
    if (in_pipe[0] >= 0) ::close(in_pipe[0]);
    _in = in_pipe[1];
    _out = out_pipe[0];
    _err = err_pipe[0];
    _started = rc == 0;
    if (!_started) {
        _pid = -1;
        _status = kNotStarted;
    }
}

Child::~Child() {
    kill();
    if (_out >= 0) ::close(_out);
    if (_err >= 0) ::close(_err);
    if (_in >= 0) ::close(_in);
}

bool Child::reap(bool block) {
    // A child can be collected only once; after that the system may give its pid to another
    // process.
    if (_status) return true;
    if (_pid <= 0) return false;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(_pid, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != _pid) return false;
    _status = status_of(st);
    return true;
}

bool Child::running() { return _started && !reap(false); }

void Child::signal(int sig) {
    if (running()) ::kill(_pid, sig);
}

void Child::kill() {
    if (!running()) return;
    ::kill(_pid, SIGKILL);
    // Blocking is fine here, since SIGKILL cannot be caught or ignored.
    reap(true);
}

bool Child::pump(Clock::time_point until) {
    pollfd fds[2];
    int n = 0;
    if (_out >= 0) fds[n++] = {_out, POLLIN, 0};
    if (_err >= 0) fds[n++] = {_err, POLLIN, 0};
    if (n == 0) return false;
    // A time already past gives 0, so poll only looks: this is how out() and err() take what is
    // there without waiting.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    const int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left > 0 ? left : 0));
    if (rc <= 0) return true;
    for (int i = 0; i < n; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[4096];
        // One read per pipe and call: 10000 waiting bytes take three calls, 4096, 4096 and 1808.
        // At end of file the descriptor becomes -1 and later calls leave it out.
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        const bool is_out = fds[i].fd == _out;
        if (got > 0) {
            (is_out ? _out_text : _err_text).append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            ::close(fds[i].fd);
            (is_out ? _out : _err) = -1;
        }
    }
    return true;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!reap(false)) {
        if (Clock::now() >= deadline) return std::nullopt;
        // Output does not tell when the child ends, so that is checked again after 5 ms at most.
        // With no pipe open pump returns at once, and the sleep keeps the loop from spinning.
        const auto step = std::min(deadline, Clock::now() + std::chrono::milliseconds(5));
        // Reading keeps a child that writes much from stopping on a full pipe.
        if (!pump(step)) std::this_thread::sleep_until(step);
    }
    // What it wrote before it ended. A process it left behind may keep a pipe open: that holds this up
    // by a moment at most.
    const auto drained = std::min(deadline, Clock::now() + std::chrono::seconds(1));
    // Stops when both pipes are closed or time is up. With a limit of 10 s, a child ending at 4 s
    // is read until 5 s at most, one ending at 9.6 s until 10 s.
    while (pump(drained) && Clock::now() < drained) {
    }
    return _status;
}

Result Child::finish(std::chrono::milliseconds limit) {
    // kill also reaps, so a child that outlived the limit normally reports -9 below.
    if (!wait(limit)) kill();
    Result r;
    r.status = _status.value_or(kNotStarted);
    r.out = out();
    r.err = err();
    return r;
}

std::string Child::out() {
    if (!_options.out_file.empty()) return slurp(_options.out_file);
    pump(Clock::now());
    return _out_text;
}

std::string Child::err() {
    if (!_options.err_file.empty()) return slurp(_options.err_file);
    pump(Clock::now());
    return _err_text;
}

bool Child::wait_for(bool from_stdout, const std::string& text, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    const auto has = [&] { return (from_stdout ? out() : err()).find(text) != std::string::npos; };
    while (!has()) {
        if (Clock::now() >= deadline) return false;
        // Once it has ended and its output is all in, the text will not come.
        if (!running() && (from_stdout ? _out : _err) < 0) return has();
        const auto step = std::min(deadline, Clock::now() + std::chrono::milliseconds(5));
        if (!pump(step)) std::this_thread::sleep_until(step);
    }
    return true;
}

bool Child::wait_for_stdout(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for(true, text, limit);
}

bool Child::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
    return wait_for(false, text, limit);
}

}  // namespace norvane::testkit
