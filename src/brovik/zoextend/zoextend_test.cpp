// The extend-data folder lock and reader over real files, with the lock held by real child processes.
#include "brovik/zoextend/zoextend.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "brovik/zodata_core/test_support.hpp"
#include "brovik/zodata_core/timetag.hpp"
#include "brovik/zoextend/extend_builder.hpp"
#include "testing/terminal_folders.hpp"

namespace brovik::zoextend {
namespace {
namespace fs = std::filesystem;
using norvane::testkit::HeldLock;
using norvane::testkit::LockKind;
using norvane::testkit::TempDir;

// A file that cannot be opened yields an empty string here, not an error, so a comparison with
// known text also fails when the file is gone.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The result is in milliseconds. Tests divide it by 1000 to get the seconds form of the same date.
std::int64_t day(const char* yyyymmdd) {
    return static_cast<std::int64_t>(zodata::datetime_to_timetag(yyyymmdd));
}

// ---- FileLock ----

TEST(FileLock, LockTwiceAndUnlockWithoutLockRaise) {
    TempDir dir;
    FileLock lock(dir.path() / "filelock");
    // A new object has no descriptor, so unlock() throws before it touches the path; the file does
    // not even exist yet.
    EXPECT_THROW(lock.unlock(), std::logic_error);
    EXPECT_TRUE(lock.lock());
    // The check on the descriptor comes before any open, so the failed second call leaves the
    // first lock in place and the unlock() below still succeeds.
    EXPECT_THROW(lock.lock(), std::logic_error);
    EXPECT_TRUE(lock.unlock());
    EXPECT_THROW(lock.unlock(), std::logic_error);
}

// Each FileLock opens the file for itself, and an open-file-description lock belongs to that open.
// Ordinary per-process record locks would let both objects succeed here.
TEST(FileLock, ExcludesAnotherObjectOfThisProcess) {
    TempDir dir;
    const fs::path p = dir.path() / "filelock";
    FileLock a(p, /*auto_lock=*/true);
    ASSERT_TRUE(a.held());
    FileLock b(p);
    EXPECT_TRUE(b.is_lock());
    EXPECT_FALSE(b.lock());
    EXPECT_EQ(b.last_error(), EAGAIN);
    // clean() goes through its own descriptor and must win the lock before it unlinks, so while
    // `a` holds the file it returns false and leaves it there.
    EXPECT_FALSE(b.clean());
    EXPECT_TRUE(fs::exists(p));
    a.unlock();
    EXPECT_FALSE(b.is_lock());
    EXPECT_TRUE(b.lock());
}

TEST(FileLock, DestructorReleases) {
    TempDir dir;
    const fs::path p = dir.path() / "filelock";
    { FileLock a(p, true); }
    // The file itself outlives `a`; only the lock went when the destructor closed the descriptor.
    // A second lock() therefore finds an existing but free file.
    FileLock b(p);
    EXPECT_TRUE(b.lock());
}

// The parameter is the way the child process takes its lock. FileLock uses open-file-description
// locks, and these have to conflict with both kinds in the same manner.
class FileLockAgainstProcess : public ::testing::TestWithParam<LockKind> {};

TEST_P(FileLockAgainstProcess, HeldByAnotherProcessIsNeverTakenTruncatedOrDeleted) {
    TempDir dir;
    const fs::path p = dir.path() / "filelock";
    norvane::testkit::write_file(p, "terminal");
    auto holder = std::make_unique<HeldLock>(p, GetParam());
    FileLock lock(p);
    // is_lock() only asks whether a write lock would conflict, so it takes nothing and changes
    // nothing in the file.
    EXPECT_TRUE(lock.is_lock());
    EXPECT_FALSE(lock.lock());
    EXPECT_FALSE(lock.clean());
    ASSERT_TRUE(fs::exists(p));
    EXPECT_EQ(read_text(p), "terminal");  // opened without truncating while another holds it
    // The very next line expects a free file, so destroying the holder has to end the child's lock
    // before reset() returns.
    holder.reset();
    EXPECT_FALSE(lock.is_lock());
    // Now that the lock is won, lock() does empty the file: its size is 8 bytes, not 0, so
    // ftruncate runs.
    EXPECT_TRUE(lock.lock());
    // Without this unlock() the clean() below would return false, because it refuses while its own
    // object holds the lock.
    lock.unlock();
    EXPECT_TRUE(lock.clean());
    EXPECT_FALSE(fs::exists(p));
}

INSTANTIATE_TEST_SUITE_P(Kinds, FileLockAgainstProcess, ::testing::Values(LockKind::lockf, LockKind::fcntl));

// Being held is a matter of the lock and not of the file's existence: a file left behind by an
// earlier holder counts as free, and asking about it does not delete it.
TEST(FileLock, StaleFileIsNotHeldAndStays) {
    TempDir dir;
    const fs::path p = dir.path() / "filelock";
    norvane::testkit::write_file(p, "");
    FileLock lock(p);
    EXPECT_FALSE(lock.is_lock());
    EXPECT_TRUE(fs::exists(p));
}

TEST(FileLock, CleanCases) {
    TempDir dir;
    // lstat fails with ENOENT, and a file that is already absent counts as cleaned.
    EXPECT_TRUE(FileLock(dir.path() / "absent").clean());
    fs::create_directory(dir.path() / "folder");
    // Anything but a regular file is refused before it is opened or unlinked.
    EXPECT_FALSE(FileLock(dir.path() / "folder").clean());
    EXPECT_TRUE(fs::exists(dir.path() / "folder"));
    // `own` must stay alive through both checks, since its destructor would release the lock that
    // makes clean() refuse.
    FileLock own(dir.path() / "own", true);
    EXPECT_FALSE(own.clean());  // held by this very object
    EXPECT_TRUE(fs::exists(dir.path() / "own"));
}

TEST(FileLock, UnopenableFileFailsWithItsError) {
    TempDir dir;
    // O_CREAT makes the file but not its parent folder, so open fails with ENOENT. is_lock() reads
    // that as free, while lock() returns false and keeps the errno.
    FileLock lock(dir.path() / "missing-folder" / "filelock");
    EXPECT_FALSE(lock.is_lock());
    EXPECT_FALSE(lock.lock());
    EXPECT_EQ(lock.last_error(), ENOENT);
}

// ---- rounding ----

TEST(Round3, MatchesRoundToThreeDecimals) {
    struct Case {
        // The input must be a float, because the rounding acts on the exact single-precision
        // value: 1.0005f is slightly below 1.0005 and gives 1.0, while 0.0005f is slightly above
        // 0.0005 and gives 0.001.
        float in;
        double out;
    };
    // Expected values are round(float32 value, 3) of the dynamic language.
    const Case cases[] = {
        {1.23456f, 1.235},  {2.675f, 2.675},           {1.0005f, 1.0},      {0.0625f, 0.062},
        {0.1875f, 0.188},   {-0.0625f, -0.062},        {-1.23456f, -1.235}, {0.0f, 0.0},
        {1e20f, 1e20f},     {123456.789f, 123456.789}, {0.0004999f, 0.0},   {0.0005f, 0.001},
        {-0.0005f, -0.001}, {3.14159274f, 3.142},
    };
    // Exact ties go to the even neighbour: 0.0625 * 1000 = 62.5 becomes 62 and so 0.062, while
    // 0.1875 * 1000 = 187.5 becomes 188 and so 0.188.
    for (const auto& c : cases) EXPECT_EQ(round3(c.in), c.out) << c.in;
    // NaN and infinity both fail the `mag < kShift` test, so they skip the add-and-subtract step,
    // which would turn infinity into NaN.
    EXPECT_TRUE(std::isnan(round3(std::nanf(""))));
    EXPECT_EQ(round3(INFINITY), INFINITY);
}

// ---- Extender ----

class ExtendTest : public ::testing::Test {
  protected:
    TempDir base;
    // Kept in ascending order, so position -1 is 20240105 and -4 is 20240102. Tests rely on these
    // four dates when they count from the end.
    std::vector<std::int64_t> dates{day("20240102"), day("20240103"), day("20240104"), day("20240105")};
    // Instruments are numbered through the markets in this order: 0 is 600000.SH, 1 is 600001.SH
    // and 2 is 000001.SZ. That number is the `i` given to cell().
    testkit::ExtendLayout layout{{{"SH", {"600000", "600001"}}, {"SZ", {"000001"}}}, dates};
    // value = date index + stock / 8 + 0.0001234, rank = -(stock + 1) * (date + 1)
    static std::pair<float, std::int16_t> cell(std::size_t t, std::size_t i) {
        // For date 1 and instrument 2 this gives 1 + 0.25 + 0.0001234 = 1.2501234 and rank -(3 *
        // 2) = -6. The small last term makes a reader that forgets to round fail the comparison.
        return {static_cast<float>(t) + static_cast<float>(i) / 8.0f + 0.0001234f,
                static_cast<std::int16_t>(-static_cast<int>((i + 1) * (t + 1)))};
    }
    std::vector<std::pair<std::string, int>> sleeps;

    // Writes the folder from the current `layout`, so a test may change the layout and call this
    // again to replace the files under the same name.
    fs::path build(const std::string& name = "factor") {
        return testkit::write_extend_folder(base.path(), name, layout, cell);
    }
    // Fits only the three-instrument layout. It rounds with round3 itself, so it checks the
    // reader's bytes and order; the rounding has its own test with literal values.
    static std::vector<ExtendValue> expected(std::size_t t) {
        std::vector<ExtendValue> out;
        for (std::size_t i = 0; i < 3; ++i) out.push_back({round3(cell(t, i).first), cell(t, i).second});
        return out;
    }
    static const ExtendData& data(const ExtendResult& r) {
        // The failure is recorded first because std::get then throws on the text alternative. The
        // returned reference points into `r`, so a caller that keeps it must keep the result in a
        // variable; a temporary lasts only to the end of its statement.
        if (const auto* s = std::get_if<std::string>(&r)) ADD_FAILURE() << "got text " << *s;
        return std::get<ExtendData>(r);
    }
    static std::vector<std::int64_t> tags(const ExtendData& d) {
        std::vector<std::int64_t> out;
        for (const auto& [t, _] : d.data) out.push_back(t);
        return out;
    }
};

TEST_F(ExtendTest, ReadsInstrumentsAndBlocksOfAllDates) {
    build();
    Extender ext(base.path());
    auto r = ext.show_extend_data("factor");
    const auto& d = data(r);
    EXPECT_EQ(*d.stocks, (StockList{"600000.SH", "600001.SH", "000001.SZ"}));
    ASSERT_EQ(tags(d), dates);
    for (std::size_t t = 0; t < dates.size(); ++t) EXPECT_EQ(d.data[t].second, expected(t)) << t;
    // Literal numbers, worked out by hand from the formula of cell(), so this check does not lean
    // on expected() or round3.
    EXPECT_EQ(d.data[1].second[2].value, 1.25);
    EXPECT_EQ(d.data[1].second[2].rank, -6);
    EXPECT_EQ(*ext.stock_list(), *d.stocks);
    EXPECT_EQ(ext.date_list(), dates);
}

TEST_F(ExtendTest, RequestedDateForms) {
    build();
    Extender ext(base.path());
    // In milliseconds as it stands; `d3 / 1000` below is the same midnight in seconds. The reader
    // has to tell the two apart by size alone.
    const std::int64_t d3 = dates[2];
    struct Case {
        const char* what;
        Value times;
        std::vector<std::int64_t> want;
    };
    const Case cases[] = {
        {"none", nullptr, dates},
        {"empty list", Value::array(), dates},
        {"empty text", "", dates},
        {"last", -1, {dates[3]}},
        {"first from the end", -4, {dates[0]}},
        {"date text", "20240104", {d3}},
        {"date text not listed", "20240106", {}},
        {"seconds", d3 / 1000, {d3}},
        {"milliseconds", d3, {d3}},
        {"list in the order asked, each once",
         Value::array({"20240105", -4, "20240105", d3 / 1000, "19990101"}),
         {dates[3], dates[0], d3}},
    };
    // In the list case five entries shrink to three: the second 20240105 is a repeat, 19990101 is
    // not in the date list, and the seconds value is dates[2].
    for (const auto& c : cases) {
        auto r = ext.show_extend_data("factor", c.times);
        EXPECT_EQ(tags(data(r)), c.want) << c.what;
    }
    // A position outside the list is an error, unlike a well-formed date that is merely not
    // listed, which gives an empty result above. With four dates, -4 is the last position allowed.
    EXPECT_THROW(ext.show_extend_data("factor", -5), std::out_of_range);
    EXPECT_THROW(ext.show_extend_data("factor", "2024-01-04"), std::invalid_argument);
    // Eight digits are not enough: 30 February is refused as a date instead of being treated as
    // one that is not listed.
    EXPECT_THROW(ext.show_extend_data("factor", "20240230"), std::invalid_argument);
    EXPECT_THROW(ext.show_extend_data("factor", Value{{"a", 1}}), std::invalid_argument);
}

TEST_F(ExtendTest, MissingFolderAndNamesThatAreNotOnePathComponent) {
    build();
    // A valid folder outside EP that a climbing name would reach.
    testkit::write_extend_folder(base.path() / "outside", "evil", layout, cell);
    // With this folder present, "sub/../factor" would lead to the real factor folder on disk, so
    // only a check of the name itself can turn it into a missing one.
    fs::create_directories(base.path() / "EP" / "sub");
    Extender ext(base.path());
    for (const char* name :
         {"absent", "../outside/EP/evil", "sub/../factor", "", "/etc/passwd", "fac\0tor"}) {
        auto r = ext.show_extend_data(name);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << name;
        EXPECT_EQ(std::get<std::string>(r), "No such file");
    }
    // The explicit length of 7 keeps the zero byte inside the name. In the loop above the same
    // literal is a C string and ends at "fac".
    EXPECT_EQ(std::get<std::string>(ext.show_extend_data(std::string("fac\0tor", 7))), "No such file");
}

TEST_F(ExtendTest, WaitsWhileAnotherProcessHoldsTheLock) {
    const fs::path dir = build();
    auto holder = std::make_unique<HeldLock>(dir / "filelock", LockKind::fcntl);
    int slept = 0;
    WaitSettings wait{std::chrono::milliseconds(1000), std::chrono::milliseconds(60000),
                      [&](std::chrono::milliseconds ms) {
                          EXPECT_EQ(ms.count(), 1000);
                          // Releasing on the second wait makes the third try succeed. The hook
                          // stands in for real sleeping, so the test takes no seconds.
                          if (++slept == 2) holder.reset();
                      }};
    Extender ext(base.path(), wait);
    ::testing::internal::CaptureStdout();
    auto r = ext.show_extend_data("factor", -1);
    // The message comes before each wait and not after the successful try, so two waits print
    // exactly two lines.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "文件被占用\n文件被占用\n");
    EXPECT_EQ(slept, 2);
    EXPECT_EQ(tags(data(r)), std::vector<std::int64_t>{dates[3]});
    // Released afterwards.
    FileLock after(dir / "filelock");
    // `ext` is still alive and may keep the lock file open, so this shows that the lock itself is
    // dropped at the end of a read.
    EXPECT_TRUE(after.lock());
}

TEST_F(ExtendTest, WaitIsBoundedAndEndsWithAClearError) {
    const fs::path dir = build();
    HeldLock holder(dir / "filelock", LockKind::lockf);
    int slept = 0;
    Extender ext(base.path(), WaitSettings{std::chrono::milliseconds(10), std::chrono::milliseconds(30),
                                           [&](std::chrono::milliseconds) { ++slept; }});
    ::testing::internal::CaptureStdout();
    try {
        ext.show_extend_data("factor");
        ADD_FAILURE() << "no error";
    } catch (const ExtendBusy& e) {
        EXPECT_NE(std::string(e.what()).find((dir / "filelock").string()), std::string::npos) << e.what();
    }
    ::testing::internal::GetCapturedStdout();
    // 30 ms at 10 ms a wait makes three waits. The hook returns at once, so the limit must be
    // counted in intervals; elapsed time would not give an exact number.
    EXPECT_EQ(slept, 3);
}

TEST_F(ExtendTest, ShortDataFileNamesFileAndDateWhileOtherDatesStillRead) {
    const fs::path dir = build();
    // One date takes 3 instruments * 6 bytes (a float and a 16-bit rank) = 18 bytes. Three whole
    // blocks are 54, so the file ends at byte 64 while the fourth block would need 72.
    fs::resize_file(dir / "data", 6 * 3 * 3 + 10);  // the last block is cut
    Extender ext(base.path());
    try {
        ext.show_extend_data("factor", -1);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("20240105"), std::string::npos) << what;
        EXPECT_NE(what.find((dir / "data").string()), std::string::npos) << what;
    }
    // Positions -2 and -3 are dates 2 and 1, whose blocks end at bytes 54 and 36, inside the
    // shortened file. The first pair is date 2 because the order asked is kept.
    EXPECT_EQ(data(ext.show_extend_data("factor", Value::array({-2, -3}))).data[0].second, expected(2));
    // The lock went with the failure.
    FileLock after(dir / "filelock");
    EXPECT_TRUE(after.lock());
}

TEST_F(ExtendTest, HostileConfigsRaiseAndReleaseTheLock) {
    const fs::path dir = build();
    // The cases go inwards: not JSON at all, the wrong top-level type, a missing list, then wrong
    // types or an odd count inside the lists. Each must give an error that names the config file.
    const std::string configs[] = {
        "",
        "not json",
        "[1, 2]",
        R"({"tradedatelist": []})",
        R"({"stocklist": ["SH"], "tradedatelist": []})",
        R"({"stocklist": [1, ["600000"]], "tradedatelist": []})",
        R"({"stocklist": ["SH", "600000"], "tradedatelist": []})",
        R"({"stocklist": ["SH", [600000]], "tradedatelist": []})",
        R"({"stocklist": ["SH", ["600000"]], "tradedatelist": ["20240102"]})",
        R"({"stocklist": ["SH", ["600000"]]})",
    };
    Extender ext(base.path());
    for (const auto& text : configs) {
        testkit::write_text(dir / "config", text);
        try {
            ext.show_extend_data("factor");
            ADD_FAILURE() << "no error for " << text;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find((dir / "config").string()), std::string::npos) << e.what();
        }
        // Declared inside the loop so that its destructor frees the lock before the next read;
        // otherwise that read would find the folder busy.
        FileLock after(dir / "filelock");
        EXPECT_TRUE(after.lock()) << text;
    }
    fs::remove(dir / "config");
    // A folder without its config is an error, whereas a missing folder is the text "No such
    // file".
    EXPECT_THROW(ext.show_extend_data("factor"), std::runtime_error);
}

TEST_F(ExtendTest, HugeInstrumentCountAgainstASmallFile) {
    const fs::path dir = build();
    // Many instruments, few bytes: each block is far beyond the file; nothing is allocated for it.
    std::string codes;
    // 20000 codes make a block of 20000 * 6 = 120000 bytes, while the data file from build() has
    // only 72.
    for (int i = 0; i < 20000; ++i) codes += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    testkit::write_text(dir / "config", R"({"stocklist": ["SH", [)" + codes + R"(]], "tradedatelist": [)" +
                                            std::to_string(dates[0]) + "," + std::to_string(dates[1]) + "]}");
    Extender ext(base.path());
    EXPECT_THROW(ext.show_extend_data("factor", -1), std::runtime_error);
    // This date is not in the list, so no block is needed and the short data file does not matter.
    EXPECT_EQ(data(ext.show_extend_data("factor", "20240110")).data.size(), 0u);
}

TEST_F(ExtendTest, UnopenableLockFileFailsAtOnce) {
    const fs::path dir = build();
    fs::create_directory(dir / "filelock");  // cannot be opened for writing, whoever we are
    int slept = 0;
    Extender ext(base.path(), WaitSettings{std::chrono::milliseconds(10), std::chrono::milliseconds(1000),
                                           [&](std::chrono::milliseconds) { ++slept; }});
    try {
        ext.show_extend_data("factor");
        ADD_FAILURE() << "no error";
    } catch (const ExtendBusy&) {
        // ExtendBusy derives from std::runtime_error, so its handler has to stand first; after the
        // general one it would never be reached.
        ADD_FAILURE() << "read as busy";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("cannot open"), std::string::npos) << e.what();
    }
    // Waiting helps only against another holder. A lock file that cannot be opened must fail on
    // the first try, without a sleep.
    EXPECT_EQ(slept, 0);
}

TEST_F(ExtendTest, MissingOrEmptyDataFile) {
    const fs::path dir = build();
    Extender ext(base.path());
    testkit::write_text(dir / "data", "");
    EXPECT_THROW(ext.show_extend_data("factor", -1), std::runtime_error);
    EXPECT_EQ(data(ext.show_extend_data("factor", "19990101")).data.size(), 0u);  // no block asked
    fs::remove(dir / "data");
    // The same request passed with an empty data file above. A missing one fails even when no
    // block is asked for, so the file has to be opened whatever the dates are.
    EXPECT_THROW(ext.show_extend_data("factor", "19990101"), std::runtime_error);
}

TEST_F(ExtendTest, EveryValueOfAWideBlockIsRoundedAsRound3) {
    // Wide enough for the block to be read in whole vectors (and a remainder); the special values
    // sit in every lane.
    const float special[] = {1.0005f, -1.0005f, 2.675f,    0.0005f, -0.0005f,  0.0f,
                             -0.0f,   1e20f,    -3e38f,    9e15f,   8388609.f, 123456.789f,
                             NAN,     INFINITY, -INFINITY, 1e-30f,  0.0625f};
    constexpr std::size_t kSpecial = sizeof special / sizeof special[0];
    auto wide = [&](std::size_t t, std::size_t i) {
        // Every third instrument takes the next of the 17 special values, so the pattern repeats
        // after 51 instruments. Since 51 is odd, a value lands in another lane each time round:
        // index 0 is lane 0 of 8, index 51 is lane 3.
        const float v = i % 3 == 0 ? special[(i / 3) % kSpecial]
                                   : static_cast<float>(i) * 0.0137f - 5.0f + static_cast<float>(t);
        return std::pair<float, std::int16_t>{v, static_cast<std::int16_t>(static_cast<int>(i) - 500)};
    };
    // An odd count leaves a remainder for any even vector width; with 8 lanes, 1003 = 125 * 8 + 3.
    const testkit::ExtendLayout many = testkit::generated_spec(1003, 2);
    testkit::write_extend_folder(base.path(), "wide", many, wide);
    Extender ext(base.path());
    const auto r = ext.show_extend_data("wide", -1);
    const auto& values = data(r).data.at(0).second;
    ASSERT_EQ(values.size(), 1003u);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Position -1 of two dates is date index 1, hence wide(1, i).
        const double want = round3(wide(1, i).first);
        // NaN never equals itself, so it is tested by kind. All other values are compared by their
        // bits, which also tells -0.0 from 0.0; a plain == would not.
        if (std::isnan(want))
            EXPECT_TRUE(std::isnan(values[i].value)) << i;
        else
            EXPECT_EQ(std::bit_cast<std::uint64_t>(values[i].value), std::bit_cast<std::uint64_t>(want))
                << i << ": " << values[i].value << " against " << want;
        EXPECT_EQ(values[i].rank, wide(1, i).second) << i;
    }
}

TEST_F(ExtendTest, ARewrittenConfigIsReadAgain) {
    const fs::path dir = build();
    Extender ext(base.path());
    EXPECT_EQ(data(ext.show_extend_data("factor")).data.size(), 4u);
    // Both lists shrink: two dates remain, and 600001 leaves the SH market. The same Extender must
    // drop the config it kept from the first read, or it would still report four dates.
    layout.dates.resize(2);
    layout.markets[0].second.pop_back();
    build();
    auto r = ext.show_extend_data("factor");
    EXPECT_EQ(data(r).data.size(), 2u);
    EXPECT_EQ(*data(r).stocks, (StockList{"600000.SH", "000001.SZ"}));
}

// One Extender keeps the folder's files open between reads: whatever the terminal does to them
// between two reads, each read locks the lock file at the path and reads the data file at the path.
TEST_F(ExtendTest, EachReadLocksAndReadsTheFilesNowAtThePaths) {
    const fs::path dir = build();
    int slept = 0;
    // With the limit equal to the interval, a blocked read sleeps exactly once before it gives up,
    // which makes `slept` a count of the blocked reads.
    Extender ext(base.path(), WaitSettings{std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                                           [&](std::chrono::milliseconds) { ++slept; }});
    auto busy = [&] {
        ::testing::internal::CaptureStdout();
        bool thrown = false;
        try {
            ext.show_extend_data("factor", -1);
        } catch (const ExtendBusy&) {
            thrown = true;
        }
        ::testing::internal::GetCapturedStdout();
        return thrown;
    };
    EXPECT_EQ(data(ext.show_extend_data("factor", -1)).data.at(0).second, expected(3));

    // Between reads nothing is held: another process takes the unchanged file, and the read waits.
    {
        HeldLock holder(dir / "filelock", LockKind::fcntl);
        EXPECT_TRUE(busy());
    }
    // A lock file deleted and made anew, held by another process: the read waits for that one.
    EXPECT_EQ(data(ext.show_extend_data("factor", -1)).data.size(), 1u);
    // This succeeds only if the Extender, which may still have the file open, holds no lock on it
    // between reads.
    ASSERT_TRUE(FileLock(dir / "filelock").clean());
    {
        norvane::testkit::write_file(dir / "filelock", "");
        // The new file has another inode. A lock on the old, deleted file would be granted at once
        // and exclude nobody, so the read has to notice the change to be blocked here.
        HeldLock holder(dir / "filelock", LockKind::lockf);
        EXPECT_TRUE(busy());
    }
    // Deleted and not made again: the read makes it.
    EXPECT_EQ(data(ext.show_extend_data("factor", -1)).data.size(), 1u);
    ASSERT_TRUE(FileLock(dir / "filelock").clean());
    EXPECT_EQ(data(ext.show_extend_data("factor", -1)).data.at(0).second, expected(3));
    EXPECT_TRUE(fs::exists(dir / "filelock"));

    // A data file written beside and renamed over the old one is the one read.
    auto next = [](std::size_t t, std::size_t i) {
        auto c = cell(t, i);
        // The shifts make the two data files impossible to confuse: for date 3 and instrument 0
        // the old file reads 3.0 with rank -4, this one 103.0 with rank 3.
        return std::pair<float, std::int16_t>{c.first + 100.0f, static_cast<std::int16_t>(c.second + 7)};
    };
    const fs::path beside = testkit::write_extend_folder(base.path(), "next", layout, next);
    // The rename gives the path another inode, while a descriptor opened earlier would go on
    // reading the old bytes. It also leaves `beside` without a data file.
    fs::rename(beside / "data", dir / "data");
    std::vector<ExtendValue> want;
    for (std::size_t i = 0; i < 3; ++i) want.push_back({round3(next(3, i).first), next(3, i).second});
    EXPECT_EQ(data(ext.show_extend_data("factor", -1)).data.at(0).second, want);

    // The whole folder replaced by another: its files are the ones locked and read.
    fs::rename(dir, base.path() / "EP" / "old_Xdat");
    fs::rename(beside, dir);
    // The folder moved in lost its data file to the earlier rename, so that file is brought back
    // from the old folder. The values expected are therefore still those in `want`.
    fs::rename(base.path() / "EP" / "old_Xdat" / "data", dir / "data");
    {
        HeldLock holder(dir / "filelock", LockKind::fcntl);
        EXPECT_TRUE(busy());
    }
    EXPECT_EQ(data(ext.show_extend_data("factor", -1)).data.at(0).second, want);
    // One sleep for each of the three blocked reads; the successful reads did not wait at all.
    EXPECT_EQ(slept, 3);
    FileLock after(dir / "filelock");
    EXPECT_TRUE(after.lock());
}

// ---- the module function, beside the market-data module's data folder ----

class ExtendModuleTest : public brovik::testkit::ZodataTest {};

TEST_F(ExtendModuleTest, ReadsTheDatadirBesideTheDataFolder) {
    TempDir root;
    // The folder name matters: the module function looks for "datadir" beside the data folder that
    // the service reports, and takes no path from the caller.
    const fs::path datadir = root.path() / "userdata_mini" / "datadir";
    testkit::ExtendLayout layout{{{"SZ", {"000001"}}}, {day("20240102")}};
    testkit::write_extend_folder(datadir, "vol", layout, [](std::size_t, std::size_t) {
        return std::pair<float, std::int16_t>{2.5f, 7};
    });
    // This has to come before show_extend_data, which asks the service for its data folder. The
    // path given ends in a slash and is itself named datadir, and the lookup must still arrive at
    // that same folder.
    use_service(
        Value{{"folders", {{"data_dir", (root.path() / "userdata_mini" / "datadir").string() + "/"}}}});
    auto r = show_extend_data("vol", "20240102");
    ASSERT_TRUE(std::holds_alternative<ExtendData>(r));
    const auto& d = std::get<ExtendData>(r);
    EXPECT_EQ(*d.stocks, StockList{"000001.SZ"});
    ASSERT_EQ(d.data.size(), 1u);
    EXPECT_EQ(d.data[0].second, (std::vector<ExtendValue>{{2.5, 7}}));
    EXPECT_EQ(std::get<std::string>(show_extend_data("other")), "No such file");
}

}  // namespace
}  // namespace brovik::zoextend
