// The installed tree (cmake --install into a temporary prefix) as a user runs it: the commands in bin/,
// the kit folder with zodata.ini and config/metaInfo.json, a broker desk that finds stock names through
// the installed norvane-simdata, and a strategy script that reads table periods and "v2" arrays (the
// module's own import step registers the array factory).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "brovik/marketdata/periods.hpp"
#include "common/value.hpp"
#include "platform/datacenter_sim/sim_tabular.hpp"
#include "testing/build_dir.hpp"
#include "testing/process.hpp"
#include "testing/terminal_folders.hpp"
#include "testing/waiting.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using norvane::Value;

using norvane::testkit::build_dir;
using norvane::testkit::Child;
using norvane::testkit::eventually;
using norvane::testkit::slurp;

using norvane::testkit::in_profile;

// The install runs once and its prefix is shared, so tests must not alter the tree. What a test
// writes goes to its own dir, including the profile in which the service announces itself.
class InstalledTree : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // Held by pointer so that the folder goes away in TearDownTestSuite and does not wait for
        // static destruction.
        prefix_ = new norvane::testkit::TempDir("norvane-install");
        // The single quotes keep a path with blanks in one shell word. Only standard output is
        // dropped, so install errors stay visible.
        const std::string cmd = "'" + norvane::testkit::cmake_command() + "' --install '" +
                                build_dir().string() + "' --prefix '" + prefix_->path().string() +
                                "' > /dev/null";
        // The status is only stored here; SetUp asserts it, so a failed install fails each test
        // with a clear message.
        install_status_ = std::system(cmd.c_str());
        // The desk probe is a test program, not part of the tree: it runs from the tree's bin/.
        if (install_status_ == 0)
            fs::copy_file(build_dir() / "bin" / "zodata_install_desk_probe",
                          prefix_->path() / "bin" / "zodata_install_desk_probe");
    }
    static void TearDownTestSuite() {
        delete prefix_;
        prefix_ = nullptr;
    }
    void SetUp() override {
        ASSERT_EQ(install_status_, 0) << "cmake --install failed";
        ::setenv("NORVANE_BROVIK_INDEX_URL", "", 1);  // no update check
        fs::create_directories(profile);
        fs::create_directories(data);
    }
    fs::path bin(const std::string& name) const { return prefix_->path() / "bin" / name; }
    fs::path kit() const { return prefix_->path() / "lib" / "norvane"; }

    // norvane-simdata from the tree, announced as a running terminal in `profile`; its port.
    int serve(const Value& fixture) {
        // Writes the fixture, starts the service on it and waits for its files. Returns -1 if the
        // process does not start, the files do not appear in time or no port is recorded, so
        // callers check for a value above 0.
        norvane::testkit::write_file(dir.path() / "fixture.json", fixture.dump());
        // Kept in a member because the process has to outlive this call and serve the rest of the
        // test.
        service = std::make_unique<Child>(
            std::vector<std::string>{bin("norvane-simdata").string(), "--userprofile", profile.string(),
                                     "--instance", "plexo", "--fixture",
                                     (dir.path() / "fixture.json").string()},
            in_profile(profile, dir.path() / "simdata.out", dir.path() / "simdata.err"));
        // The path follows from the arguments above: the profile folder, then the instance name
        // plexo.
        const fs::path cfg = profile / ".brovik" / "plexo" / "zodata.cfg";
        if (!service->started() ||
            // The address file is written after the marker is in place.
            !eventually([&] {
                return fs::exists(profile / ".brovik" / "plexo" / "running_status") && fs::exists(cfg);
            }))
            return -1;
        return norvane::parse_json(slurp(cfg)).value("port", -1);
    }

    // Members are initialised in declaration order, and profile and data are derived from dir, so
    // dir must stay first. Destruction runs in reverse, so service is gone before its folder.
    norvane::testkit::TempDir dir{"norvane-installed-run"};
    fs::path profile = dir.path() / "profile";
    fs::path data = dir.path() / "data";
    std::unique_ptr<Child> service;
    static norvane::testkit::TempDir* prefix_;
    static int install_status_;
};

norvane::testkit::TempDir* InstalledTree::prefix_ = nullptr;
// Starts as a failure, so SetUp cannot pass unless the install has really run.
int InstalledTree::install_status_ = -1;

TEST_F(InstalledTree, CarriesTheCommandsAndTheKitFiles) {
    for (const char* name :
         {"norvane", "relay_link", "norvane-strategy", "norvane-simdata", "norvane-simterm"})
        EXPECT_EQ(::access(bin(name).c_str(), X_OK), 0) << name;
    EXPECT_EQ(slurp(kit() / "zodata.ini"), slurp(build_dir() / "lib" / "zodata.ini"));
    // Two empty files would also compare equal, so a known section is looked for as well.
    EXPECT_NE(slurp(kit() / "zodata.ini").find("[client_zodata]"), std::string::npos);
    // The field-name table describes every table period and converted period, as the build's copy does.
    const Value table = norvane::parse_json(slurp(kit() / "config" / "metaInfo.json"));
    // The installed table is held against both the simulator's own definition and the build's
    // copy, so a stale file in either place shows up.
    EXPECT_EQ(table, datacenter::sim::table_fields());
    EXPECT_EQ(table, norvane::parse_json(slurp(build_dir() / "lib" / "config" / "metaInfo.json")));
    // Two ids are added by hand to those of TUPLE_PERIODS. The table is keyed by the id as decimal
    // text, so 3004 is looked up as "3004".
    std::vector<int> metaids{3004, 4011};
    for (const auto& row : brovik::zodata::TUPLE_PERIODS()) metaids.push_back(row.metaid);
    for (int metaid : metaids) {
        const Value* info = norvane::find_key(table, std::to_string(metaid));
        // Stops before info is dereferenced when the id has no entry.
        ASSERT_TRUE(info) << metaid;
        EXPECT_FALSE(info->value("fields", Value::object()).empty()) << metaid;
    }
    // A command started from the tree finds its libraries there.
    Child help({bin("norvane-simterm").string(), "--help"},
               in_profile(profile, dir.path() / "o", dir.path() / "e"));
    const auto status = help.wait();
    // wait gives a negative number for a process ended by a signal, so any ordinary exit code is
    // accepted here. A program whose libraries are not found also exits with an ordinary code,
    // which is why the error text is searched next.
    EXPECT_TRUE(status && *status >= 0) << slurp(dir.path() / "e");
    EXPECT_EQ(slurp(dir.path() / "e").find("error while loading shared libraries"), std::string::npos);
}

TEST_F(InstalledTree, ADeskFindsStockNamesThroughTheInstalledDataService) {
    ASSERT_GT(serve(Value{
                  {"instruments",
                   {{"600000.SH",
                     {{"ExchangeID", "SH"}, {"InstrumentID", "600000"}, {"InstrumentName", "浦发银行"}}}}}}),
              0)
        << slurp(dir.path() / "simdata.err");
    const fs::path terminal = dir.path() / "terminal";
    fs::create_directories(terminal);
    Child simterm({bin("norvane-simterm").string(), "--user-data", terminal.string(), "--account", "8800001"},
                  in_profile(profile, dir.path() / "simterm.out", dir.path() / "simterm.err"));
    // The probe connects once and exits with 3 if that fails, so it must not start before the
    // terminal has written its port file.
    ASSERT_TRUE(eventually([&] { return fs::exists(terminal / "simterm.port"); }))
        << slurp(dir.path() / "simterm.err");
    // The account has to be the one given to the terminal above; the last argument is the code
    // whose name is printed.
    Child desk({bin("zodata_install_desk_probe").string(), terminal.string(), "8800001", "600000"},
               in_profile(profile, dir.path() / "desk.out", dir.path() / "desk.err"));
    ASSERT_EQ(desk.wait(), 0) << slurp(dir.path() / "desk.err");
    // The banner of the first connection, then the name.
    const std::string out = slurp(dir.path() / "desk.out");
    EXPECT_NE(out.find("***** zodata连接成功 "), std::string::npos) << out;
    // The line break in front makes the name a whole line, so a name with blanks left around it
    // would not match.
    EXPECT_TRUE(out.ends_with("\n浦发银行\n")) << out << slurp(dir.path() / "desk.err");
}

TEST_F(InstalledTree, AScriptReadsTablePeriods) {
    // The record is stored under 2012 and 86400000, the same pair the script later passes as a
    // tuple period. It is written before the service starts on this folder.
    datacenter::sim::write_table_records(data.string(), 2012, 86400000, "600000.SH",
                                         {Value{{"time", 1704124800000},
                                                {"板块代码", "000300.SH"},
                                                {"成份股代码", "600000.SH"},
                                                {"变动类型", 1}}});
    // Table records are read from data_dir, while the single 1d bar comes straight from the
    // fixture.
    const int port =
        serve(Value{{"folders", {{"data_dir", data.string()}}},
                    {"bars", {{"600000.SH", {{"1d", {{{"time", 1704124800000}, {"close", 10.5}}}}}}}}});
    ASSERT_GT(port, 0) << slurp(dir.path() / "simdata.err");
    const fs::path script = dir.path() / "tables.py";
    // The port is known only at run time, so it is spliced in between two raw strings. The reads
    // stand at the top level of the script and run as it loads; handlebar does nothing.
    norvane::testkit::write_file(script, R"(
import zodata
zodata.connect(port=)" + std::to_string(port) +
                                             R"()
for period in ("stocklistchange", (2012, 86400000)):
    df = zodata.get_market_data_ex([], ["600000.SH"], period)["600000.SH"]
    print("TABLE", df["成份股代码"].tolist(), df["变动类型"].tolist(), flush=True)
print("EMPTY", zodata.get_market_data_ex([], [], "stocklistchange"), flush=True)
index, data = zodata.get_market_data_ori(["close"], ["600000.SH"], "1d")
print("ORI", data["close"].tolist(), flush=True)
def handlebar(C):
    pass
)");
    Child run({bin("norvane-strategy").string(), script.string(), "--param",
               R"({"stock_code": "600000.SH", "period": "1d"})"},
              in_profile(profile, dir.path() / "run.out", dir.path() / "run.err"));
    ASSERT_EQ(run.wait(), 0) << slurp(dir.path() / "run.err");
    const std::string out = slurp(dir.path() / "run.out");
    // One unbroken string is searched for, so the order counts too. The two equal TABLE lines show
    // that the period name and the tuple reach the same record, an empty code list gives {}, and
    // ORI holds the one bar of the one code.
    EXPECT_NE(out.find("TABLE ['600000.SH'] [1]\nTABLE ['600000.SH'] [1]\nEMPTY {}\nORI [[10.5]]\n"),
              std::string::npos)
        << out;
}

}  // namespace
