// Test helpers: run a program as a child process with its own environment, working folder and
// stdin, collecting stdout, stderr and the exit status; and temporary Norvane trees to run it from.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace norvane::shell_test {

namespace fs = std::filesystem;

struct Result {
    int status = -1;  // exit status, or -signal
    std::string out;
    std::string err;
};

class Child {
  public:
    // env: variables to set (value) or remove (nullopt) on top of this process's environment.
    // stdin_pipe: the standard input is a pipe this object keeps open (and never writes), so that a
    // wait for a line lasts; otherwise /dev/null.
    Child(const fs::path& program, const std::vector<std::string>& args,
          const std::map<std::string, std::optional<std::string>>& env, const fs::path& cwd,
          bool close_stderr = false, bool stdin_pipe = false) {
        int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
        if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
            (stdin_pipe && pipe2(in_pipe, O_CLOEXEC) != 0))
            throw std::runtime_error("pipe");
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v)
                vars[k] = *v;
            else
                vars.erase(k);
        }
        std::vector<std::string> env_strings;
        for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_strings) envp.push_back(s.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_strings{program.string()};
        argv_strings.insert(argv_strings.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& s : argv_strings) argv.push_back(s.data());
        argv.push_back(nullptr);

        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (stdin_pipe)
            posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
        else
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
        if (close_stderr)
            posix_spawn_file_actions_addclose(&fa, 2);
        else
            posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
        posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        int rc = posix_spawn(&_pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        if (stdin_pipe) {
            ::close(in_pipe[0]);
            _in = in_pipe[1];
        }
        _out = out_pipe[0];
        _err = err_pipe[0];
        if (rc != 0) throw std::runtime_error("posix_spawn failed");
    }
    ~Child() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            int st;
            ::waitpid(_pid, &st, 0);
        }
        if (_out >= 0) ::close(_out);
        if (_err >= 0) ::close(_err);
        if (_in >= 0) ::close(_in);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // Reads output until `text` shows on stdout (true) or the child ends / the limit passes (false).
    bool wait_for_stdout(const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (_result.out.find(text) == std::string::npos) {
            if (!pump(deadline)) return _result.out.find(text) != std::string::npos;
        }
        return true;
    }

    // Collects everything and the status; kills the child when it outlives the limit.
    Result finish(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (pump(deadline)) {
        }
        if (_pid > 0) {
            if (std::chrono::steady_clock::now() >= deadline) ::kill(_pid, SIGKILL);
            int st = 0;
            ::waitpid(_pid, &st, 0);
            _pid = -1;
            _result.status = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
        }
        return _result;
    }

    void kill_now() { send(SIGKILL); }
    void send(int sig) {
        if (_pid > 0) ::kill(_pid, sig);
    }

  private:
    // One round of reading; false when both pipes are closed or the deadline passed.
    bool pump(std::chrono::steady_clock::time_point deadline) {
        pollfd fds[2];
        int n = 0;
        if (_out >= 0) fds[n++] = {_out, POLLIN, 0};
        if (_err >= 0) fds[n++] = {_err, POLLIN, 0};
        if (n == 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int rc = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(left.count()));
        if (rc <= 0) return rc < 0 && errno == EINTR;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[4096];
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            int& fd = fds[i].fd == _out ? _out : _err;
            std::string& sink = fds[i].fd == _out ? _result.out : _result.err;
            if (got > 0) {
                sink.append(buf, static_cast<size_t>(got));
            } else {
                ::close(fd);
                fd = -1;
            }
        }
        return true;
    }

    pid_t _pid = -1;
    int _out = -1;
    int _err = -1;
    int _in = -1;
    Result _result;
};

// Compiled in: the test environment list does not always reach the test processes.
inline fs::path build_dir() { return NORVANE_TEST_BUILD_DIR; }

inline fs::path variant(const std::string& name, const std::string& module) {
    return build_dir() / "test_modules" / name / ("lib" + module + ".so");
}

// A temporary Norvane: bin/norvane (a copy, so its folder is ours), the modules linked in from the
// build, a home, a temporary folder and a working folder. Development layout by default
// (modules in lib/); packaged layout puts the marker in bin/ and the modules in lib/norvane/.
class Tree {
  public:
    explicit Tree(bool packaged = false) {
        root = fs::temp_directory_path() /
               ("norvane-tree-" + std::to_string(::getpid()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        bin = root / "bin";
        modules = packaged ? root / "lib" / "norvane" : root / "lib";
        home = root / "home";
        tmp = root / "tmp";
        work = root / "work";
        for (const auto& d : {bin, modules, home, tmp, work}) fs::create_directories(d);
        fs::copy_file(build_dir() / "bin" / "norvane", bin / "norvane");
        for (const char* m :
             {"libnorvane_common.so", "libfront_shell.so", "libprimary_view.so", "libself_refresh.so"})
            fs::create_symlink(build_dir() / "lib" / m, modules / m);
        if (packaged) {
            std::ofstream(bin / "norvane.packaged") << "test\n";
            fs::create_directories(bin / "gui");
            fs::create_symlink(build_dir() / "lib" / "gui" / "icon", bin / "gui" / "icon");
        } else {
            fs::create_symlink(build_dir() / "lib" / "gui", modules / "gui");
        }
        // libnorvane_common must be found from bin/ by the copied executable in both layouts.
        if (packaged) {
            fs::create_directories(root / "lib");
            fs::create_symlink(build_dir() / "lib" / "libnorvane_common.so",
                               root / "lib" / "libnorvane_common.so");
        }
    }
    ~Tree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    void remove_module(const std::string& module) { fs::remove(modules / ("lib" + module + ".so")); }
    // Drops a test variant into the executable folder, where it wins over the module folder.
    void drop_variant(const std::string& name, const std::string& module) {
        fs::copy_file(variant(name, module), bin / ("lib" + module + ".so"),
                      fs::copy_options::overwrite_existing);
    }
    fs::path lock_file() const { return tmp / "front_shell.lock"; }

    std::map<std::string, std::optional<std::string>> env(
        std::map<std::string, std::optional<std::string>> extra = {}) const {
        std::map<std::string, std::optional<std::string>> e = {
            {"HOME", home.string()},           {"TMPDIR", tmp.string()},
            {"QT_QPA_PLATFORM", "offscreen"},  {"FRONT_SHELL_KEY", std::nullopt},
            {"XDG_RUNTIME_DIR", std::nullopt}, {"NORVANE_TEST_QUIT_CODE", std::nullopt},
        };
        for (auto& [k, v] : extra) e[k] = v;
        return e;
    }

    Result run(std::map<std::string, std::optional<std::string>> extra = {},
               std::vector<std::string> args = {}, bool close_stderr = false) const {
        Child c(bin / "norvane", args, env(std::move(extra)), work, close_stderr);
        return c.finish();
    }

    fs::path root, bin, modules, home, tmp, work;
};

}  // namespace norvane::shell_test
