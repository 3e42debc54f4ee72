// A program run as a child process by a test: its own environment, working folder and output, standard
// input from /dev/null. One object owns one child; it is killed (SIGKILL) and reaped if still running
// when the object goes. Not thread-safe: one thread drives a Child.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/waiting.hpp"

namespace norvane::testkit {

// Variables to set (a value) or remove (nullopt) on top of this process's environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ChildOptions {
    EnvChanges env{};
    std::filesystem::path cwd{};  // empty: this process's
    // Where standard output and error go; empty: collected through pipes (out(), err(), finish()).
    std::filesystem::path out_file{};
    std::filesystem::path err_file{};
    bool err_to_out = false;    // standard error joins standard output (file or pipe)
    bool close_stderr = false;  // the child starts without a standard error
    bool keep_stderr = false;   // standard error stays this process's (not collected)
    // Both go to this process's standard error, collected by nobody (a long-running service whose
    // output only matters when a test fails); this process's standard output stays its own report's.
    bool to_our_stderr = false;
    // Standard input is a pipe the Child keeps open and never writes, so that a wait for a line lasts;
    // otherwise /dev/null.
    bool stdin_pipe = false;
};

// A child's exit status, or -N when signal N ended it (the one convention of these tests).
int status_of(int wait_status);

// Status of a child that could not be started (as a shell reports a missing command).
inline constexpr int kNotStarted = 127;

struct Result {
    int status = kNotStarted;
    std::string out;
    std::string err;
};

class Child {
  public:
    // argv[0] is the program's path.
    explicit Child(std::vector<std::string> argv, ChildOptions options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return _started; }
    pid_t pid() const { return _pid; }
    bool running();
    void signal(int sig);
    // SIGKILL, then reaped.
    void kill();

    // The status once it has ended; nullopt when it is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = kPatience);
    // Everything it wrote and its status; killed when it outlives `limit`.
    Result finish(std::chrono::milliseconds limit = kPatience);

    // Until `text` shows in its standard output (error); false when it ends or `limit` passes first.
    bool wait_for_stdout(const std::string& text, std::chrono::milliseconds limit = kPatience);
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds limit = kPatience);

    // What it has written so far (from its pipe or its file).
    std::string out();
    std::string err();

  private:
    bool wait_for(bool from_stdout, const std::string& text, std::chrono::milliseconds limit);
    // Reads what the pipes hold, waiting at most until `until`; false when no pipe is open.
    bool pump(std::chrono::steady_clock::time_point until);
    bool reap(bool block);

    ChildOptions _options;
    bool _started = false;
    pid_t _pid = -1;
    std::optional<int> _status;
    int _out = -1;
    int _err = -1;
    int _in = -1;
    std::string _out_text;
    std::string _err_text;
};

}  // namespace norvane::testkit
