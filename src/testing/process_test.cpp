// The child-process runner's one convention for how a child ended, and its output roads.
#include "testing/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "testing/files.hpp"

namespace norvane::testkit {
namespace {

TEST(Child, StatusIsTheExitCodeOrMinusTheSignal) {
    struct Case {
        const char* script;
        int status;
    };
    // In these scripts $$ is the shell's own pid, so the shell itself dies by the signal and no
    // exit code is involved.
    for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -KILL $$", -SIGKILL},
                          Case{"kill -TERM $$", -SIGTERM}}) {
        Child child({"/bin/sh", "-c", c.script});
        EXPECT_EQ(child.wait(), c.status) << c.script;
    }
    // The spawn itself fails here, so finish returns the preset status without waiting.
    Child missing({"/nonexistent/program"});
    EXPECT_FALSE(missing.started());
    EXPECT_EQ(missing.finish().status, kNotStarted);
}

TEST(Child, KilledChildIsReapedAndStillRunningIsNoStatus) {
    // exec puts sleep in the shell's place, so the kill reaches it directly and leaves no process
    // behind.
    Child child({"/bin/sh", "-c", "exec sleep 30"});
    EXPECT_EQ(child.wait(std::chrono::milliseconds(20)), std::nullopt);
    EXPECT_TRUE(child.running());
    child.kill();
    EXPECT_FALSE(child.running());
    // The status was stored when kill reaped the child, so a later wait still returns it.
    EXPECT_EQ(child.wait(), -SIGKILL);
}

TEST(Child, OutputThroughPipesOrFilesAndAnEnvironmentOfItsOwn) {
    TempDir dir;
    // read meets end of file at once, which leaves $line empty between the brackets.
    Child piped({"/bin/sh", "-c", "read line; echo \"[$line] $CHILD_VALUE\"; echo err >&2"},
                {.env = {{"CHILD_VALUE", "set"}, {"HOME", std::nullopt}}});
    Result r = piped.finish();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[] set\n");  // standard input is empty
    EXPECT_EQ(r.err, "err\n");
    Child filed({"/bin/sh", "-c", "pwd; echo err >&2"},
                {.cwd = dir.path(), .out_file = dir / "out.txt", .err_to_out = true});
    // Both streams share one open file, so err lands after the folder name rather than over it.
    EXPECT_TRUE(filed.wait_for_stdout("err"));
    EXPECT_EQ(filed.wait(), 0);
    EXPECT_EQ(slurp(dir / "out.txt"), dir.path().string() + "\nerr\n");
}

TEST(Child, AKeptStandardErrorIsOurs) {
    TempDir dir;
    // keep_stderr hands the child whatever descriptor 2 is at the spawn, so it is pointed at a
    // file for that time and put back from this copy before the results are checked.
    const int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    const int file = ::open((dir / "ours.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file, 0);
    ::dup2(file, 2);
    ::close(file);
    Child child({"/bin/sh", "-c", "echo out; echo kept >&2"}, {.keep_stderr = true});
    Result r = child.finish();
    ::dup2(saved, 2);
    ::close(saved);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "out\n");
    // No pipe was made for standard error, so the text shows up only in the file.
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(slurp(dir / "ours.txt"), "kept\n");
}

}  // namespace
}  // namespace norvane::testkit
