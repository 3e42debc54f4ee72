// BackTestResult against the simulated engine: the result tables read as DataFrames through a
// private folder of their own that is gone afterwards on every way out, TEMP or the system's
// temporary folder, and group-result names refused before anything is sent.
#include <sys/stat.h>

#include <filesystem>

#include "brovik/plexotools/test_support.hpp"
#include "platform/datacenter_sim/sim_strategy.hpp"

namespace brovik::plexotools {
namespace {

namespace fs = std::filesystem;
using testkit::ScriptTest;
using ResultFailure = datacenter::sim::ResultFailure;

// Fixture that points TEMP at a folder of the test's own and notes, for each engine call carrying
// a savePath, the folder and its mode at that moment. The note has to be taken during the call,
// because the folder is gone by the time the script returns. A test therefore checks seen() for
// what the engine met and temp for what was left behind.
class Results : public ScriptTest {
  protected:
    norvane::testkit::TempDir temp{"norvane-temp"};

    void SetUp() override {
        ScriptTest::SetUp();
        _env = std::make_unique<norvane::testkit::ScopedEnv>("TEMP", temp.path().string());
        // The folder the engine is told to write into, as it stands when the engine is called.
        svc->set_call_sink([this](const datacenter::CallRecord& rec) {
            // Other interfaces, and callFormula commands without a savePath such as bar reports,
            // are passed over, so the size of seen() equals the number of result commands sent.
            if (rec.interface != "callFormula") return;
            const Value* p = norvane::find_key(rec.args, "param");
            const Value* path = p ? norvane::find_key(*p, "savePath") : nullptr;
            if (!path) return;
            struct stat st {};
            // The sink and seen() share _seen, so both take _mutex.
            std::lock_guard lock(_mutex);
            // The mask 07777 drops the file type and keeps the permission, set-id and sticky bits,
            // so a comparison with 0700 is exact. A failed stat is stored as -1, which no real
            // mode can equal.
            _seen.push_back({path->get<std::string>(), ::stat(path->get<std::string>().c_str(), &st) == 0
                                                           ? int(st.st_mode & 07777)
                                                           : -1});
        });
    }
    void TearDown() override {
        // The sink captures this, so it is taken out before the members it writes to are
        // destroyed. The hold on TEMP is released next, and the base fixture is torn down last.
        svc->set_call_sink(nullptr);
        _env.reset();
        ScriptTest::TearDown();
    }

    // (folder, permission bits or -1 when missing) of each result command, in order.
    std::vector<std::pair<std::string, int>> seen() {
        // Returns a copy made under the lock, so a test can walk the list without holding it.
        std::lock_guard lock(_mutex);
        return _seen;
    }

  private:
    std::unique_ptr<norvane::testkit::ScopedEnv> _env;
    std::mutex _mutex;
    std::vector<std::pair<std::string, int>> _seen;
};

TEST_F(Results, TablesComeBackAsFramesAndTheirFolderGoes) {
    datacenter::sim::set_backtest_index(*svc, Value::parse(R"({"columns": ["日期", "net"],
        "data": [["20240102", 1.0], ["20240103", 1.025]]})"));
    datacenter::sim::set_group_table(*svc, "order", Value::parse(R"({"columns": ["code", "volume"],
        "data": [["600000.SH", 100]]})"));
    // Two tables without rows: they must still come back under their names in the group result.
    datacenter::sim::set_group_table(*svc, "deal", Value::parse(R"({"columns": ["code"], "data": []})"));
    datacenter::sim::set_group_table(*svc, "position", Value::parse(R"({"columns": ["code"], "data": []})"));
    datacenter::sim::set_group_table(*svc, "custom",
                                     Value::parse(R"({"columns": ["x"], "data": [[1], [2]]})"));
    Value out = run(R"(
from plexotools.stgframe import BackTestResult
r = BackTestResult("_rid")
f = r.get_backtest_index()
g = r.get_group_result()
h = r.get_group_result(["custom"])
out = {"type": type(f).__name__, "columns": list(f.columns), "rows": f.values.tolist(),
       "group": list(g.keys()), "order": g["order"].values.tolist(), "custom": {k: v["x"].tolist() for k, v in h.items()}}
)");
    EXPECT_EQ(out["type"], "DataFrame");
    EXPECT_EQ(out["columns"], Value::parse(R"(["日期", "net"])"));
    // The dates were set as strings and arrive as integers, "20240102" as 20240102, while
    // "600000.SH" in the order table stays text.
    EXPECT_EQ(out["rows"], Value::parse(R"([[20240102, 1.0], [20240103, 1.025]])"));
    // A call without names gives these three in this order. The "custom" table is set as well but
    // comes back only when it is asked for by name.
    EXPECT_EQ(out["group"], Value::parse(R"(["order", "deal", "position"])"));
    EXPECT_EQ(out["order"], Value::parse(R"([["600000.SH", 100]])"));
    EXPECT_EQ(out["custom"], Value::parse(R"({"custom": [1, 2]})"));

    auto calls = svc->calls("callFormula", "groupresult");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].args["request_id"], "_rid");
    // Without names an empty list is sent; the three names are not spelled out in the request.
    EXPECT_EQ(calls[0].args["param"]["fields"], Value::array());
    EXPECT_EQ(calls[1].args["param"]["fields"], Value::parse(R"(["custom"])"));
    auto folders = seen();
    // One index command and two group commands, each with a folder of its own.
    ASSERT_EQ(folders.size(), 3u);
    for (const auto& [path, mode] : folders) {
        EXPECT_EQ(fs::path(path).parent_path(), temp.path());
        EXPECT_EQ(fs::path(path).filename().string().rfind("backtest_", 0), 0u) << path;
        // The folder already exists with owner-only access when the engine is told to write there.
        EXPECT_EQ(mode, 0700) << path;
    }
    EXPECT_NE(folders[0].first, folders[1].first);
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

// Three kinds of failure crossed with three calls. Each error must keep its own Python type, and
// the folder must be gone although no frame was returned.
TEST_F(Results, NoFolderLeftWhenTheFetchFails) {
    const std::vector<std::pair<ResultFailure, const char*>> cases{
        {ResultFailure::engine_error, "RuntimeError"},
        {ResultFailure::missing_file, "FileNotFoundError"},
        {ResultFailure::damaged_file, "ParserError"},
    };
    for (const auto& [failure, type] : cases) {
        SCOPED_TRACE(type);
        datacenter::sim::fail_results(*svc, failure);
        for (const char* call :
             {"get_backtest_index()", "get_group_result()", "get_group_result(['order'])"}) {
            SCOPED_TRACE(call);
            // Written with this-> because the loop's binding named failure hides the fixture
            // method of that name.
            std::string error =
                this->failure(std::string("from plexotools.stgframe import BackTestResult\n") +
                              "BackTestResult('_rid')." + call);
            EXPECT_EQ(error.rfind(type, 0), 0u) << error;
            EXPECT_TRUE(fs::is_empty(temp.path()));
        }
    }
    datacenter::sim::fail_results(*svc, ResultFailure::none);
    // 3 failures x 3 calls = 9, which shows that each call got as far as the engine and did not
    // fail earlier.
    EXPECT_EQ(seen().size(), 9u);
}

TEST_F(Results, WithoutTempTheSystemTemporaryFolderServes) {
    // Declared before the two environment overrides, so it is destroyed after them and TMPDIR does
    // not outlive its folder.
    norvane::testkit::TempDir system{"norvane-tmpdir"};
    norvane::testkit::ScopedEnv no_temp("TEMP", std::nullopt);
    norvane::testkit::ScopedEnv tmpdir("TMPDIR", system.path().string());
    run("from plexotools.stgframe import BackTestResult\nBackTestResult('_rid').get_backtest_index()");
    auto folders = seen();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(fs::path(folders[0].first).parent_path(), system.path());
    EXPECT_EQ(folders[0].second, 0700);
    EXPECT_TRUE(fs::is_empty(system.path()));
}

TEST_F(Results, GroupNamesThatAreNoFileNameAreRefusedBeforeSending) {
    // The strings are raw, so Python resolves the escapes: "..\\x" becomes ..\x and "a\0b" holds a
    // NUL character. The last two are wrong in type: a number inside the list, and a bare string
    // in place of a list. In ["order", "a/b"] one bad name is enough to refuse the whole call.
    for (const char* names : {R"([""])", R"(["."])", R"([".."])", R"(["order", "a/b"])", R"(["..\\x"])",
                              R"(["a\0b"])", R"([3])", R"("order")"}) {
        SCOPED_TRACE(names);
        // Appended, not joined with +: GCC 12 at -O3 reports a false array-bounds on that operator+.
        std::string script = "from plexotools.stgframe import BackTestResult\n";
        script += "BackTestResult('_rid').get_group_result(";
        script += names;
        script += ")";
        std::string error = failure(script);
        // Either type is accepted, since the cases mix bad values with bad types.
        EXPECT_TRUE(error.rfind("ValueError", 0) == 0 || error.rfind("TypeError", 0) == 0) << error;
    }
    EXPECT_TRUE(svc->calls("callFormula", "groupresult").empty());
    // Nothing was sent and no savePath was seen, so the names are checked ahead of the engine
    // call.
    EXPECT_TRUE(seen().empty());
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

}  // namespace
}  // namespace brovik::plexotools
