// Set-up of the tabular-table tests: the market-data test state, a service that describes a few tables
// (among them items that fail to register), fresh lookup maps, and builders for the tables' feather
// files. The time limits are market time (UTC+8) in any zone the test runs in.
#pragma once
#include <gtest/gtest.h>

#include "brovik/marketdata/test_support.hpp"
#include "brovik/metatable/meta_config.hpp"
#include "columnar/ipc.hpp"
#include "platform/datacenter_sim/sim_tabular.hpp"

namespace brovik::testkit {

// 2024-01-02 00:00:00 at UTC+8, in ms.
inline constexpr std::int64_t kJan2 = 1704124800000;
inline constexpr std::int64_t kDay = 86400000;

inline Value table_descriptions() {
    return Value::parse(R"([
      {"I": 2001, "modelName": "bond_call_info", "tableNameCn": "可转债赎回", "desc": "赎回公告",
       "fields": {"G": {"modelName": "time", "fieldNameCn": "时间", "type": "long", "unit": "ms"},
                  "S": {"modelName": "code", "fieldNameCn": "代码", "type": "string", "unit": ""},
                  "0": {"modelName": "call_price", "fieldNameCn": "赎回价", "type": "double", "unit": "元"},
                  "1": {"modelName": "notice", "fieldNameCn": "公告", "type": "string", "unit": ""}}},
      {"I": 2002, "modelName": "bond_rating", "tableNameCn": "债券评级",
       "fields": {"G": {"modelName": "time", "fieldNameCn": "时间", "type": "long", "unit": "ms"},
                  "S": {"modelName": "code", "fieldNameCn": "代码", "type": "string", "unit": ""},
                  "0": {"modelName": "rating", "fieldNameCn": "评级", "type": "string", "unit": ""},
                  "1": {"modelName": "score", "fieldNameCn": "得分", "type": "int", "unit": ""},
                  "2": {"modelName": "blob", "fieldNameCn": "附件", "type": "binary", "unit": ""}}},
      {"modelName": "no_id", "tableNameCn": "无编号", "fields": {}},
      7,
      {"I": 2003, "modelName": "half_table",
       "fields": {"0": {"modelName": "a", "type": "int"}, "1": {"type": "int"}, "2": {"modelName": "c", "type": "int"}}},
      {"I": 2004, "fields": {}},
      {"I": 2005, "modelName": "weird", "tableNameCn": "",
       "fields": {"0": {"modelName": "x", "type": "decimal"}}},
      {"I": 2006, "modelName": "escape", "tableNameCn": "../bond_call_info",
       "fields": {"0": {"modelName": "call_price", "type": "double"}}}
    ])");
}

class TabularTest : public MarketDataTest {
  protected:
    void SetUp() override {
        MarketDataTest::SetUp();
        metatable::testkit::reset();
        serve_tables(table_descriptions());
    }
    void TearDown() override {
        metatable::testkit::reset();
        MarketDataTest::TearDown();
    }

    void serve_tables(const Value& tables) { serve(Value{{"tables", tables}}); }

    std::size_t description_loads() const { return svc->calls("commonControl", "getmetatabledatas").size(); }

    // A feather file of `table`: one row per (time, code) with the given extra columns.
    std::string write_feather(const std::string& table, const norvane::columnar::Frame& frame,
                              norvane::columnar::Compression c = norvane::columnar::Compression::None) {
        norvane::columnar::WriteOptions o;
        o.compression = c;
        return datacenter::sim::write_tabular_feather(data.path().string(), table, frame, o);
    }
};

}  // namespace brovik::testkit
