/*
 * Checks the field-name lookup against metaInfo.json files written into a temporary kit folder.
 * The table outlives a single test because it is cached for the process, so the fixture clears it
 * before and after each one.
 */
#include "brovik/zodata_core/field_list.hpp"

#include <gtest/gtest.h>

#include "brovik/zodata_core/kit_folder.hpp"
#include "testing/terminal_folders.hpp"

namespace brovik::zodata {
namespace {
using norvane::Value;

class FieldList : public ::testing::Test {
  protected:
    norvane::testkit::KitFolder kit;
    void SetUp() override {
        zodatacenter::testkit::set_kit_folder(kit.path());
        testkit::reset_field_list();
    }
    void TearDown() override {
        // Undo the override before the temporary folder goes away, so later tests do not read from
        // it.
        zodatacenter::testkit::set_kit_folder(std::nullopt);
        testkit::reset_field_list();
    }
};

TEST_F(FieldList, NamesFromDescWithTimeAndStock) {
    kit.write_meta_info(Value::parse(R"({
        "3001": {"fields": {"open": {"desc": "开盘价"}, "close": {"desc": "收盘价"}, "amount": {}}},
        "2": {"fields": {"G": {"desc": "原时间"}, "x": {"desc": "X"}}},
        "9": {"name": "no fields"}
    })"));
    EXPECT_EQ(get_field_list(3001).dump(),
              Value::parse(R"({"open":"开盘价","close":"收盘价","amount":"amount","G":"time","S":"stock"})")
                  .dump());
    // Text and integer ids are reduced to the same key, so both reach one entry.
    EXPECT_EQ(get_field_list("3001"), get_field_list(3001));
    // A table's own G is replaced, in place.
    EXPECT_EQ(get_field_list(2).dump(), R"({"G":"time","x":"X","S":"stock"})");
    EXPECT_EQ(get_field_list(9).dump(), R"({"G":"time","S":"stock"})");
    EXPECT_EQ(get_field_list(4242), Value::object());
}

TEST_F(FieldList, CachedForTheProcess) {
    kit.write_meta_info(Value::parse(R"({"1": {"fields": {"a": {"desc": "A"}}}})"));
    EXPECT_EQ(get_field_list(1)["a"], "A");
    kit.write_meta_info(Value::parse(R"({"1": {"fields": {"a": {"desc": "changed"}}}})"));
    // Still "A": the filled table answers and the rewritten file is not opened.
    EXPECT_EQ(get_field_list(1)["a"], "A");
}

TEST_F(FieldList, EmptyTableIsReadAgainNextTime) {
    kit.write_meta_info(Value::object());
    EXPECT_EQ(get_field_list(1), Value::object());
    kit.write_meta_info(Value::parse(R"({"1": {"fields": {}}})"));
    EXPECT_EQ(get_field_list(1).dump(), R"({"G":"time","S":"stock"})");
}

TEST_F(FieldList, MissingOrInvalidFileRaises) {
    EXPECT_THROW(get_field_list(1), std::runtime_error);
    kit.write_meta_info_text("{\"1\": ");
    // The first failure stored nothing, so this call reads again and meets the truncated text.
    EXPECT_THROW(get_field_list(1), std::runtime_error);
}

}  // namespace
}  // namespace brovik::zodata
