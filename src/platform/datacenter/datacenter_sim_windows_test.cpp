// Bounded reads of the simulated service's series: fixture records, generated rows, local files.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter/datacenter_test_support.hpp"
#include "platform/datacenter_sim/sim_service.hpp"
#include "platform/datacenter_sim/sim_tabular.hpp"
#include "platform/datacenter_sim/sim_time.hpp"
#include "testing/files.hpp"

namespace datacenter {
namespace {

namespace fs = std::filesystem;

using norvane::testkit::TempDir;

std::shared_ptr<RPCClient> joined(SimDataService& svc) {
    auto c = svc.make_client();
    c->init();
    c->set_config_addr("127.0.0.1:58610");
    EXPECT_EQ(c->connect().code, 0);
    return c;
}

// A bounded read gives exactly the rows of the whole series inside [start, end], then the last
// `count` of them, whether the rows come from fixture records (given out of order, with gaps) or
// from the generator (bars and ticks), and however the bounds fall against the rows.
TEST(SimWindows, BoundedReadsAreTheWholeSeriesCut) {
    const std::int64_t t0 = 1704072600000;  // 2024-01-01 09:30 market time
    Value records = Value::array();
    for (int i : {7, 0, 3, 1, 12, 4, 9})
        records.push_back(Value{{"time", t0 + i * 60000}, {"close", 10.0 + i}});
    auto svc = SimDataService::create(Value{{"bars", {{"600000.SH", {{"1m", records}}}}},
                                            {"generator", {{"seed", 7}, {"start", t0}, {"count", 50}}}});
    auto client = joined(*svc);
    auto read = [&](const std::string& code, const std::string& period, const Value& start, const Value& end,
                    std::int64_t count) {
        auto md = client->get_market_data3({"time", "close", "lastPrice"}, {code}, period, start, end, count,
                                           "none", true, "v3", true, true, 0, "");
        return md.data.value(code, Value::array());
    };
    struct Source {
        std::string code, period;
        std::int64_t step;
    } sources[] = {{"600000.SH", "1m", 60000}, {"000001.SZ", "1m", 60000}, {"000001.SZ", "tick", 3000}};
    for (const auto& src : sources) {
        SCOPED_TRACE(src.code + " " + src.period);
        const Value all = read(src.code, src.period, "", "", -1);
        ASSERT_FALSE(all.empty());
        const std::int64_t first = all.front()["time"].get<std::int64_t>();
        const std::int64_t last = all.back()["time"].get<std::int64_t>();
        const std::int64_t step = src.step;
        struct Bounds {
            std::optional<std::int64_t> start, end;
            std::int64_t count;
        } cases[] = {
            {{}, {}, -1},
            {{}, {}, 3},
            {first, last, -1},
            {first - 1, last + 1, -1},
            {first + 1, last - 1, -1},                 // ends between rows, or on a gap
            {first + 3 * step, first + 3 * step, -1},  // one instant
            {first + 2 * step + 1, first + 3 * step - 1, -1},
            {{}, first + 4 * step, 2},
            {first + 2 * step, {}, 100},
            {last + 1, {}, -1},                        // after the last row
            {{}, first - 1, -1},                       // before the first
            {first + 5 * step, first + 2 * step, -1},  // end before start
            {std::numeric_limits<std::int64_t>::min() / 2, std::numeric_limits<std::int64_t>::max() / 2, 1},
        };
        for (const auto& b : cases) {
            SCOPED_TRACE(std::to_string(b.start.value_or(-1)) + ".." + std::to_string(b.end.value_or(-1)) +
                         " count " + std::to_string(b.count));
            Value expected = Value::array();
            for (const auto& r : all) {
                const auto t = r["time"].get<std::int64_t>();
                if ((!b.start || t >= *b.start) && (!b.end || t <= *b.end)) expected.push_back(r);
            }
            if (b.count > 0 && expected.size() > static_cast<std::size_t>(b.count))
                expected.erase(expected.begin(), expected.end() - b.count);
            const Value got = read(src.code, src.period, b.start ? Value(*b.start) : Value(""),
                                   b.end ? Value(*b.end) : Value(""), b.count);
            EXPECT_EQ(got, expected);
        }
    }
    // Text bounds in market time name the same instants.
    EXPECT_EQ(read("600000.SH", "1m", "20240101093300", "20240101093700", -1).size(), 3u);  // 3, 4, 7
}

// Generated rows lie on the market's sessions: market days only (weekends and the fixture's holidays
// skipped), intraday bars labelled by their end within 09:30-11:30 and 13:00-15:00, daily bars at
// market midnight, longer bars at midnight of their last market day; prices start near the base
// price and are multiples of 1/64.
TEST(SimWindows, GeneratedRowsFollowTheMarketsSessions) {
    const std::int64_t friday = 1704418200000;  // 2024-01-05 09:30 market time
    auto svc = SimDataService::create(
        Value{{"generator", {{"seed", 5}, {"start", friday}, {"base_price", 20.0}, {"count", 1000}}},
              {"calendars", {{"SZ", {{"holidays", {20240108, 20240131}}}}}}});
    auto client = joined(*svc);
    auto read = [&](const std::string& code, const std::string& period, std::int64_t count) {
        auto md = client->get_market_data3({}, {code}, period, "", "", count, "none", true, "v3", true, true,
                                           0, "");
        return md.data.value(code, Value::array());
    };
    auto labels = [&](const Value& rows, std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n && i < rows.size(); ++i)
            out.push_back(sim::market_text(rows[i]["time"].get<std::int64_t>(), false));
        return out;
    };
    struct Case {
        const char* period;
        std::size_t per_day;  // 0: one bar a market day or fewer
        std::vector<std::string> first;
    };
    const Case cases[] = {
        {"1m", 240, {"20240105093100", "20240105093200"}},
        {"5m", 48, {"20240105093500", "20240105094000"}},
        {"15m", 16, {"20240105094500"}},
        {"30m", 8, {"20240105100000"}},
        {"1h", 4, {"20240105103000", "20240105113000", "20240105140000", "20240105150000", "20240109103000"}},
        {"1d", 0, {"20240105000000", "20240109000000", "20240110000000"}},
        {"1w", 0, {"20240105000000", "20240112000000", "20240119000000"}},
        {"1mon", 0, {"20240130000000", "20240229000000", "20240329000000"}},
        {"1y", 0, {"20241231000000", "20251231000000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period);
        const Value rows = read("600000.SH", c.period, -1);
        ASSERT_EQ(rows.size(), 1000u);
        EXPECT_EQ(labels(rows, c.first.size()), c.first);
        std::map<std::string, std::size_t> per_day;
        std::int64_t previous = 0;
        for (const auto& r : rows) {
            const auto t = r["time"].get<std::int64_t>();
            EXPECT_GT(t, previous);
            previous = t;
            const std::string text = sim::market_text(t, false);
            const std::string day = text.substr(0, 8), clock = text.substr(8);
            EXPECT_NE(day, "20240108");
            EXPECT_NE(day, "20240131");
            const std::int64_t week_day = ((t + 8 * 3600000) / sim::kDayMs + 3) % 7;  // Monday 0
            ASSERT_LT(week_day, 5) << text;
            if (c.per_day == 0) {
                EXPECT_EQ(clock, "000000");
            } else {
                ++per_day[day];
                EXPECT_TRUE((clock > "093000" && clock <= "113000") ||
                            (clock > "130000" && clock <= "150000"))
                    << text;
            }
        }
        // Every whole day holds its full count of bars (the last day may be cut by the count).
        for (auto it = per_day.begin(); it != per_day.end(); ++it)
            if (std::next(it) != per_day.end()) EXPECT_EQ(it->second, c.per_day) << it->first;
    }
    // Ticks keep to the sessions too; a bounded read cuts them as any other rows.
    const Value ticks = read("600000.SH", "tick", 3);
    EXPECT_EQ(labels(ticks, 3),
              (std::vector<std::string>{"20240105101954", "20240105101957", "20240105102000"}))
        << "the last three of 1000 three-second ticks from 09:30";

    for (const char* code : {"600000.SH", "000001.SZ", "300750.SZ", "688981.SH"}) {
        SCOPED_TRACE(code);
        const Value rows = read(code, "1m", -1);
        const double open = rows[0]["open"].get<double>();
        EXPECT_NEAR(open, 20.0, 20.0 * 0.03);
        for (const auto& r : rows) {
            for (const char* f : {"open", "high", "low", "close", "amount"}) {
                const double v = r[f].get<double>();
                ASSERT_EQ(v * 64.0, std::floor(v * 64.0)) << f << " " << v;
                ASSERT_GT(v, 0.0) << f;
            }
            ASSERT_GE(r["high"].get<double>(), std::max(r["open"].get<double>(), r["close"].get<double>()));
            ASSERT_LE(r["low"].get<double>(), std::min(r["open"].get<double>(), r["close"].get<double>()));
            ASSERT_NEAR(r["close"].get<double>(), 20.0, 20.0 * 0.15);
        }
    }
}

// Connections reading the same series for the first time at once all get it whole, while the
// fixture is replaced under them.
TEST(SimWindows, ConcurrentFirstReadsShareOneParse) {
    Value records = Value::array();
    for (int i = 0; i < 500; ++i) records.push_back(Value{{"time", i * 60000}, {"close", 1.0 * i}});
    const Value fixture{{"bars", {{"600000.SH", {{"1m", records}}}}}};
    auto svc = SimDataService::create(fixture);
    std::vector<std::thread> readers;
    std::atomic<int> whole{0};
    for (int k = 0; k < 4; ++k)
        readers.emplace_back([&] {
            auto client = joined(*svc);
            for (int round = 0; round < 5; ++round) {
                auto md = client->get_market_data3({"close"}, {"600000.SH"}, "1m", "", "", -1, "none", true,
                                                   "v3", true, true, 0, "");
                if (md.data["600000.SH"].size() == 500) ++whole;
            }
        });
    for (int round = 0; round < 5; ++round) svc->load_fixture(fixture);
    for (auto& t : readers) t.join();
    EXPECT_EQ(whole, 20);
}

// Reads follow what they read from: a replaced fixture and a rewritten local file are read afresh,
// and a file whose records are out of order or lack a time is filtered record by record.
TEST(SimWindows, ReplacedFixturesAndRewrittenFilesAreReadAfresh) {
    TempDir dir;
    auto svc = SimDataService::create(
        Value{{"bars", {{"600000.SH", {{"1d", Value::array({Value{{"time", 1000}, {"close", 1.0}}})}}}}}});
    auto client = joined(*svc);
    auto closes = [&] {
        auto md = client->get_market_data3({"close"}, {"600000.SH"}, "1d", "", "", -1, "none", true, "v3",
                                           true, true, 0, "");
        std::vector<double> out;
        for (const auto& r : md.data.value("600000.SH", Value::array()))
            out.push_back(r["close"].get<double>());
        return out;
    };
    EXPECT_EQ(closes(), std::vector<double>{1.0});
    svc->load_fixture(Value{{"bars",
                             {{"600000.SH",
                               {{"1d", Value::array({Value{{"time", 1000}, {"close", 2.0}},
                                                     Value{{"time", 2000}, {"close", 3.0}}})}}}}}});
    EXPECT_EQ(closes(), (std::vector<double>{2.0, 3.0}));

    auto times = [&](const std::string& path, const Value& start, const Value& end, std::int64_t count) {
        std::vector<std::int64_t> out;
        for (const auto& doc : client->read_local_data(path, start, end, count)) {
            const Value rec = from_bson(doc);
            out.push_back(rec.contains("G") ? rec["G"].get<std::int64_t>() : -1);
        }
        return out;
    };
    auto write = [&](std::vector<Value> recs) {
        return sim::write_local_records(dir.path().string(), 4, 86400000, "600000.SH", recs);
    };
    std::vector<Value> recs;
    for (std::int64_t t : {100, 200, 300, 400}) recs.push_back(Value{{"G", t}, {"v", 1}});
    const std::string path = write(recs);
    EXPECT_EQ(times(path, 150, 350, -1), (std::vector<std::int64_t>{200, 300}));
    EXPECT_EQ(times(path, "", 350, 1), (std::vector<std::int64_t>{300}));
    recs.push_back(Value{{"G", 500}, {"v", 1}});
    write(recs);
    EXPECT_EQ(times(path, 150, "", -1), (std::vector<std::int64_t>{200, 300, 400, 500}));
    write({Value{{"G", 300}}, Value{{"G", 100}}, Value{{"v", 2}}, Value{{"G", 200}}});
    EXPECT_EQ(times(path, 150, 350, -1), (std::vector<std::int64_t>{300, -1, 200}));
    EXPECT_EQ(times(path, 150, 350, 2), (std::vector<std::int64_t>{-1, 200}));
    fs::remove(path);
    EXPECT_THROW(times(path, "", "", -1), Error);
}

}  // namespace
}  // namespace datacenter
