// The trading library stand-in's request records: field order, copies, texts and the room they hold.
#include <gtest/gtest.h>
#include <malloc.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/zoclient/zoclient.hpp"

// GCC ships no allocator_interface.h, though its sanitizer runtimes have the call.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__has_feature)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace zoclient;
using namespace std::chrono_literals;

namespace {

TEST(ZoclientRequest, FieldsKeepTheirOrderAndUnsetFieldsReadAsDefaults) {
    Request r = OrderStockReq();
    r.set("m_strStockCode", "600000.SH").set("m_nOrderType", 23).set("m_nAccountType", 2);
    std::vector<std::string> keys;
    for (auto& [k, v] : r.fields().items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"m_strStockCode", "m_nOrderType", "m_nAccountType"}));
    EXPECT_EQ(r.class_name(), "OrderStockReq");
    EXPECT_EQ(r.get("m_nOrderType"), 23);
    EXPECT_EQ(r.get("m_dSubFareRate"), 0.0);
    EXPECT_EQ(r.get("m_strOrderRemark"), "");
    EXPECT_TRUE(r.get("whatever").is_null());
    EXPECT_FALSE(r.has("m_dPrice"));
    EXPECT_EQ(CtpInternalTransferReq().class_name(), "CtpInternalTransferReq");
}

TEST(ZoclientRequest, SeveralFieldsAtOnceKeepTheirOrderAndReplaceEarlierValues) {
    Request fresh = OrderStockReq();
    fresh.set({{"m_strStockCode", "600000.SH"}, {"m_nOrderType", 23}, {"m_dPrice", 10.5}});
    EXPECT_EQ(fresh.fields(), Request(OrderStockReq())
                                  .set("m_strStockCode", "600000.SH")
                                  .set("m_nOrderType", 23)
                                  .set("m_dPrice", 10.5)
                                  .fields());
    Request later = OrderStockReq();
    later.set("m_nOrderType", 24).set({{"m_strStockCode", "000001.SZ"}, {"m_nOrderType", 23}});
    std::vector<std::string> keys;
    for (auto& [k, v] : later.fields().items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"m_nOrderType", "m_strStockCode"}));
    EXPECT_EQ(later.get("m_nOrderType"), 23);
}

TEST(ZoclientRequest, CopiesAreIndependent) {
    Request a = OrderStockReq();
    a.set("m_nOrderVolume", 100);
    Request b = a;
    a.set("m_nOrderVolume", 200);
    b.set({{"m_dPrice", 9.5}});
    Request c = b;
    c.set({{"m_nOrderType", 24}});
    EXPECT_EQ(a.fields(), (Value{{"m_nOrderVolume", 200}}));
    EXPECT_EQ(b.fields(), (Value{{"m_nOrderVolume", 100}, {"m_dPrice", 9.5}}));
    EXPECT_EQ(c.get("m_nOrderType"), 24);
    EXPECT_FALSE(b.has("m_nOrderType"));
}

// Texts are kept apart from other values inside the record; every way of reading it sees the same
// fields, whichever way they were set.
TEST(ZoclientRequest, TextsAndOtherValuesReadTheSameEveryWay) {
    const std::string code = "600000.SH";
    Request bulk = OrderStockReq();
    bulk.set({{"m_strAccountID", "8800001"},
              {"m_strStockCode", code},
              {"m_strOrderRemark", std::string_view("rem")},
              {"m_strEmpty", ""},
              {"m_nOrderType", 23},
              {"m_nOrderVolume", std::int64_t{1} << 40},
              {"m_dPrice", 10.25},
              {"m_bFlag", true},
              {"m_none", nullptr},
              {"m_list", Value::array({1, "x"})},
              {"m_text_value", Value("as value")}});
    Request single = OrderStockReq();
    for (const auto& [k, v] : bulk.fields().items()) single.set(k, v);
    const Value expected = Value::parse(R"({"m_strAccountID":"8800001","m_strStockCode":"600000.SH",
        "m_strOrderRemark":"rem","m_strEmpty":"","m_nOrderType":23,"m_nOrderVolume":1099511627776,
        "m_dPrice":10.25,"m_bFlag":true,"m_none":null,"m_list":[1,"x"],"m_text_value":"as value"})");
    // Compared as a list of pairs: the order is part of the record.
    auto pairs = [](const Value& v) {
        std::vector<std::pair<std::string, Value>> out;
        for (const auto& [k, x] : v.items()) out.emplace_back(k, x);
        return out;
    };
    for (const Request* r : {&bulk, &single}) {
        EXPECT_EQ(pairs(r->fields()), pairs(expected));
        ASSERT_EQ(r->field_count(), expected.size());
        std::size_t i = 0;
        for (const auto& [k, v] : expected.items()) {
            const Request::Field f = r->field_at(i++);
            EXPECT_EQ(f.name, k);
            EXPECT_EQ(r->get(k), v) << k;
            EXPECT_TRUE(r->has(k));
            if (v.is_string()) {
                EXPECT_EQ(f.value, nullptr) << k;
                EXPECT_EQ(f.text, v.get<std::string>());
            } else {
                ASSERT_NE(f.value, nullptr) << k;
                EXPECT_EQ(*f.value, v);
            }
        }
        EXPECT_THROW(r->field_at(expected.size()), std::out_of_range);
    }
    Request none = OrderStockReq();
    EXPECT_EQ(none.field_count(), 0u);
    EXPECT_EQ(none.fields(), Value::object());
}

// The object fields() gave stays valid and follows later changes of an unshared record; a change of a
// shared one leaves the other holder's fields as they were.
TEST(ZoclientRequest, FieldsMadeOnceFollowLaterChanges) {
    Request r = OrderStockReq();
    r.set({{"m_strStockCode", "600000.SH"}});
    const Value& seen = r.fields();
    r.set("m_strStockCode", "000001.SZ").set("m_nOrderVolume", 300);
    r.set({{"m_dPrice", 9.5}, {"m_strOrderRemark", "later"}});
    EXPECT_EQ(seen, (Value{{"m_strStockCode", "000001.SZ"},
                           {"m_nOrderVolume", 300},
                           {"m_dPrice", 9.5},
                           {"m_strOrderRemark", "later"}}));
    EXPECT_EQ(&seen, &r.fields());
    Request copy = r;
    r.set("m_nOrderVolume", 400);
    EXPECT_EQ(copy.fields().at("m_nOrderVolume"), 300);
    EXPECT_EQ(r.fields().at("m_nOrderVolume"), 400);
}

// A record larger than the room kept for an order's fields, and long texts, read back whole.
TEST(ZoclientRequest, LargeRecordsAndLongTextsReadBackWhole) {
    Request r = QueryStockOrdersReq();
    Value expected = Value::object();
    const std::string long_text(5000, 'x');
    for (int i = 0; i < 200; ++i) {
        const std::string name = "m_strField" + std::to_string(i);
        const Value v = i % 3 == 0 ? Value(long_text + std::to_string(i)) : Value(i);
        r.set(name, v);
        expected[name] = v;
    }
    EXPECT_EQ(r.fields(), expected);
    Request bulk = QueryStockOrdersReq();
    bulk.set({{"m_strOrderRemark", long_text}, {"m_strStrategyName", long_text + "s"}, {"m_nOrderID", 7}});
    EXPECT_EQ(bulk.get("m_strStrategyName"), long_text + "s");
    EXPECT_EQ(bulk.field_at(0).text, long_text);
    EXPECT_EQ(bulk.get("m_nOrderID"), 7);
}

// Bytes the process holds on its heap (the sanitizers keep their own count).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
#else
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
#endif
}

// One record whose fields are set again and again (a record reused for a stream of requests) holds
// about what its last values need, whatever the sizes of the texts set over time.
TEST(ZoclientRequest, SettingAFieldAgainReusesOrFreesItsRoom) {
    struct Case {
        const char* name;
        std::function<std::size_t(int)> size_of;  // the text's size at step i
    };
    const std::vector<Case> cases = {
        {"same size", [](int) { return std::size_t{100}; }},
        {"shorter and longer in turn", [](int i) { return std::size_t(i % 2 ? 40 : 100); }},
        {"growing", [](int i) { return std::size_t(1 + i % 3000); }},
    };
    for (const auto& c : cases) {
        Request r = OrderStockReq();
        r.set({{"m_strAccountID", "8800001"}, {"m_nOrderVolume", 100}});
        const Value& made = r.fields();
        const std::size_t before = heap_in_use();
        std::string text;
        for (int i = 0; i < 10000; ++i) {
            text.assign(c.size_of(i), static_cast<char>('a' + i % 26));
            if (i % 2)
                r.set("m_strOrderRemark", text);
            else
                r.set({{"m_strOrderRemark", text}, {"m_dPrice", i}});
        }
        const std::size_t after = heap_in_use();
        EXPECT_LT(after > before ? after - before : 0, std::size_t{64} << 10) << c.name;
        EXPECT_EQ(r.get("m_strOrderRemark"), text) << c.name;
        EXPECT_EQ(r.get("m_strAccountID"), "8800001") << c.name;
        EXPECT_EQ(r.get("m_dPrice"), 9998) << c.name;
        EXPECT_EQ(r.field_count(), 4u) << c.name;
        EXPECT_EQ(r.field_at(2).name, "m_strOrderRemark") << c.name;
        EXPECT_EQ(&made, &r.fields()) << c.name;
        EXPECT_EQ(made.at("m_strOrderRemark"), text) << c.name;
    }
    // A text set from a view of the record's own text.
    Request r = OrderStockReq();
    r.set({{"m_strOrderRemark", "手动买入: 600000"}});
    const std::string_view own = r.field_at(0).text;
    r.set({{"m_strOrderRemark", own.substr(own.size() - 6)}});
    EXPECT_EQ(r.get("m_strOrderRemark"), "600000");
}

// Copies of one record on several threads make its object at once: all of them see one and the same.
TEST(ZoclientRequest, FieldsAskedOnSeveralThreadsAtOnceAreOneObject) {
    for (int round = 0; round < 20; ++round) {
        Request r = OrderStockReq();
        r.set({{"m_strAccountID", "8800001"}, {"m_nOrderVolume", 100 + round}});
        std::vector<Request> copies(4, r);
        std::vector<const Value*> seen(copies.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < copies.size(); ++i)
            threads.emplace_back([&, i] { seen[i] = &copies[i].fields(); });
        for (auto& t : threads) t.join();
        for (const Value* v : seen) {
            EXPECT_EQ(v, seen[0]);
            EXPECT_EQ(v->at("m_nOrderVolume"), 100 + round);
        }
    }
}

}  // namespace
