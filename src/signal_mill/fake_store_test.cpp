// The call-recording store the factory's tests rely on: recorded arguments, ids, injected answers and
// failures.
#include "testing/fake_store.hpp"

#include <gtest/gtest.h>

namespace norvane::testkit {
namespace {

// The stock call gets id 1 although two messages were added before it, so the counters are
// separate per operation. The dumped arguments pin the recorded names and their order.
TEST(FakeStoreTest, RecordsNamedArgumentsAndCountsIdsPerOperation) {
    FakeStore store;
    EXPECT_EQ(store.add_dingtalk_message("markdown", "t", "x", Value(), "relay"), 1);
    EXPECT_EQ(store.add_dingtalk_message("markdown", "t", "y", "ts", "relay"), 2);
    EXPECT_EQ(store.add_tree_plan_stock(9, "600000", "甲", "", "d"), 1);
    // A read with no answer set returns an empty list, not null and not an id.
    EXPECT_EQ(store.get_tree_structure(Value()), Value::array());
    EXPECT_EQ(store.ops(), (std::vector<std::string>{"add_dingtalk_message", "add_dingtalk_message",
                                                     "add_tree_plan_stock", "get_tree_structure"}));
    EXPECT_EQ(store.calls("add_dingtalk_message")[0].args.dump(),
              R"({"msgtype":"markdown","title":"t","text":"x","timestamp":null,"mode":"relay"})");
    EXPECT_EQ(store.calls("add_tree_plan_stock")[0].args.dump(),
              R"({"plan_id":9,"stock_code":"600000","stock_name":"甲","strategy":"","date":"d"})");
}

TEST(FakeStoreTest, AnswersAndFailuresApplyFromTheirCallOn) {
    FakeStore store;
    // The last number is the first call that the setting applies to: call 1 returns its id, calls
    // 2 and 3 return null, and from call 4 on the failure takes over from the answer.
    store.answer("add_tree_plan_category", Value(), 2);
    store.fail("add_tree_plan_category", "disk full", 4);
    // Only call 2 fails. It still uses up an id, so the third call returns 3.
    store.fail_once("add_selection_result", "busy", 2);
    EXPECT_EQ(store.add_tree_plan_category("p", 1, "c", "t", "d"), 1);
    EXPECT_EQ(store.add_tree_plan_category("p", 1, "c", "t", "d"), Value());
    EXPECT_EQ(store.add_tree_plan_category("p", 1, "c", "t", "d"), Value());
    EXPECT_THROW(store.add_tree_plan_category("p", 1, "c", "t", "d"), std::runtime_error);
    EXPECT_EQ(store.calls("add_tree_plan_category").size(), 4u);  // a raising call is still recorded

    EXPECT_EQ(store.add_selection_result("a", "b", "c", "d", "e", "f"), 1);
    EXPECT_THROW(store.add_selection_result("a", "b", "c", "d", "e", "f"), std::runtime_error);
    EXPECT_EQ(store.add_selection_result("a", "b", "c", "d", "e", "f"), 3);

    // Without a call number the answer applies from the first call.
    store.answer("get_selection_plans", Value::array({"P1"}));
    EXPECT_EQ(store.get_selection_plans(), Value::array({"P1"}));
}

TEST(FakeStoreTest, InitCanBeLeftOut) {
    EXPECT_TRUE(FakeStore().has_init_database());
    EXPECT_FALSE(FakeStore(false).has_init_database());
}

}  // namespace
}  // namespace norvane::testkit
