// The trading library stand-in: names, records, path encoding and the delivery threads.
#include "platform/zoclient/zoclient.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/frame_wire.hpp"
#include "platform/zoclient/remote_client.hpp"
#include "platform/zoclient/sim_terminal.hpp"
#include "testing/loopback_socket.hpp"

using namespace zoclient;
using namespace std::chrono_literals;

// GCC ships no allocator_interface.h, though its sanitizer runtimes have the call.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(__has_feature)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

// What handlers on any thread noted, in the order noted.
class Notes {
  public:
    // Takes the text by value and moves it in; the lock is needed because request handlers and
    // slot handlers may note from different threads.
    void note(std::string s) {
        std::lock_guard lock(_m);
        _seen.push_back(std::move(s));
    }
    // Hands out a copy, not a reference, since a reference would be read after the lock is
    // released.
    std::vector<std::string> seen() {
        std::lock_guard lock(_m);
        return _seen;
    }

  private:
    // Guards _seen; both methods take it.
    std::mutex _m;
    std::vector<std::string> _seen;
};

// Walks each enum from 0 to its count, so the enum values have to stay contiguous. A duplicate
// name would shrink a set and show up in the size checks; the samples below pin the spelling and
// the slot kinds.
TEST(ZoclientNames, SendersAndSlotsAreNamedAsTheLibrary) {
    std::set<std::string_view> senders, slots;
    for (int i = 0; i < kSenderCount; ++i) senders.insert(sender_name(static_cast<Sender>(i)));
    for (int i = 0; i < kSlotCount; ++i) slots.insert(slot_name(static_cast<Slot>(i)));
    EXPECT_EQ(senders.size(), 37u);
    EXPECT_EQ(slots.size(), 40u);
    EXPECT_EQ(sender_name(Sender::orderStock), "orderStockWithSeq");
    EXPECT_EQ(sender_name(Sender::queryIPOData), "queryIPODataWithSeq");
    EXPECT_EQ(sender_name(Sender::ctpInternalTransfer), "ctpInternalTransferWithSeq");
    EXPECT_EQ(slot_name(Slot::OrderStockResp), "bindOnOrderStockRespCallback");
    EXPECT_EQ(slot_name(Slot::QueryStockAsset), "bindOnQueryStockAssetCallback");
    EXPECT_EQ(slot_kind(Slot::Disconnected), SlotKind::Event);
    EXPECT_EQ(slot_kind(Slot::StockOrder), SlotKind::Record);
    EXPECT_EQ(slot_kind(Slot::BankTransferResp), SlotKind::SeqReply);
}

// Fields come back in the order they were set, not sorted by name: sorting would put
// m_nAccountType first here. A field that was not set can still be read, while has() tells whether
// it was set.
TEST(ZoclientRequest, FieldsKeepTheirOrderAndUnsetFieldsReadAsDefaults) {
    Request r = OrderStockReq();
    r.set("m_strStockCode", "600000.SH").set("m_nOrderType", 23).set("m_nAccountType", 2);
    std::vector<std::string> keys;
    for (auto& [k, v] : r.fields().items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"m_strStockCode", "m_nOrderType", "m_nAccountType"}));
    EXPECT_EQ(r.class_name(), "OrderStockReq");
    EXPECT_EQ(r.get("m_nOrderType"), 23);
    // An unset field the record knows reads as a default of its own type, 0.0 for a number and an
    // empty text for a string.
    EXPECT_EQ(r.get("m_dSubFareRate"), 0.0);
    EXPECT_EQ(r.get("m_strOrderRemark"), "");
    // A name the record does not know gives null instead of throwing, so a misspelt field name
    // goes unnoticed by the caller.
    EXPECT_TRUE(r.get("whatever").is_null());
    EXPECT_FALSE(r.has("m_dPrice"));
    EXPECT_EQ(CtpInternalTransferReq().class_name(), "CtpInternalTransferReq");
}

// The bulk form of set must give the same record as a chain of single sets, and may be mixed with
// it.
TEST(ZoclientRequest, SeveralFieldsAtOnceKeepTheirOrderAndReplaceEarlierValues) {
    Request fresh = OrderStockReq();
    fresh.set({{"m_strStockCode", "600000.SH"}, {"m_nOrderType", 23}, {"m_dPrice", 10.5}});
    EXPECT_EQ(fresh.fields(), Request(OrderStockReq())
                                  .set("m_strStockCode", "600000.SH")
                                  .set("m_nOrderType", 23)
                                  .set("m_dPrice", 10.5)
                                  .fields());
    Request later = OrderStockReq();
    // m_nOrderType is set to 24 and then replaced by 23. It keeps the first place it got, so the
    // keys read m_nOrderType, m_strStockCode although the bulk call names them the other way
    // round.
    later.set("m_nOrderType", 24).set({{"m_strStockCode", "000001.SZ"}, {"m_nOrderType", 23}});
    std::vector<std::string> keys;
    for (auto& [k, v] : later.fields().items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"m_nOrderType", "m_strStockCode"}));
    EXPECT_EQ(later.get("m_nOrderType"), 23);
}

// Changing either the source or the copy, by the single or the bulk form of set, must not show in
// the other.
TEST(ZoclientRequest, CopiesAreIndependent) {
    Request a = OrderStockReq();
    a.set("m_nOrderVolume", 100);
    Request b = a;
    // Changes the source after the copy was taken: b must keep 100.
    a.set("m_nOrderVolume", 200);
    b.set({{"m_dPrice", 9.5}});
    Request c = b;
    // c was copied from b after b's own change, so it carries the volume and the price along; the
    // order type added here must not reach b.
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
    // Mixes the ways a text can arrive (literal, std::string, string_view, Value, empty) with
    // numbers, a bool, null and an array, as texts take a separate path inside the record.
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
    // Replays the same fields one by one. Here texts arrive as Value objects, so this path has to
    // recognise them as texts too.
    for (const auto& [k, v] : bulk.fields().items()) single.set(k, v);
    // Parsed from JSON text, so the expected values do not come from Request. 1099511627776 is the
    // 1 << 40 set above, too large for 32 bits.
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
        // Steps along with the expected items, which ties field_at's index to the order of
        // setting.
        std::size_t i = 0;
        for (const auto& [k, v] : expected.items()) {
            const Request::Field f = r->field_at(i++);
            EXPECT_EQ(f.name, k);
            EXPECT_EQ(r->get(k), v) << k;
            EXPECT_TRUE(r->has(k));
            // A field reports its content in one of two ways: a text has a null value pointer and
            // is read from text, anything else is read through value. Callers have to test the
            // pointer before using it.
            if (v.is_string()) {
                EXPECT_EQ(f.value, nullptr) << k;
                EXPECT_EQ(f.text, v.get<std::string>());
            } else {
                // ASSERT rather than EXPECT, because the next line dereferences the pointer.
                ASSERT_NE(f.value, nullptr) << k;
                EXPECT_EQ(*f.value, v);
            }
        }
        // Valid indexes end at field_count() - 1, so the count itself is the first one that must
        // throw.
        EXPECT_THROW(r->field_at(expected.size()), std::out_of_range);
    }
    Request none = OrderStockReq();
    EXPECT_EQ(none.field_count(), 0u);
    // A record with nothing set gives an empty object, not null.
    EXPECT_EQ(none.fields(), Value::object());
}

// The object fields() gave stays valid and follows later changes of an unshared record; a change of a
// shared one leaves the other holder's fields as they were.
TEST(ZoclientRequest, FieldsMadeOnceFollowLaterChanges) {
    Request r = OrderStockReq();
    r.set({{"m_strStockCode", "600000.SH"}});
    // Taken as a reference on purpose: the later sets have to show through it without another call
    // to fields().
    const Value& seen = r.fields();
    r.set("m_strStockCode", "000001.SZ").set("m_nOrderVolume", 300);
    r.set({{"m_dPrice", 9.5}, {"m_strOrderRemark", "later"}});
    // One field was replaced and three were added, by both forms of set, after the object had been
    // made.
    EXPECT_EQ(seen, (Value{{"m_strStockCode", "000001.SZ"},
                           {"m_nOrderVolume", 300},
                           {"m_dPrice", 9.5},
                           {"m_strOrderRemark", "later"}}));
    EXPECT_EQ(&seen, &r.fields());
    // From here the record has two holders, so the next set on r has to leave the content seen by
    // copy alone.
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
    // Fields 0, 3, 6 and so on up to 198 get a text of more than 5000 characters ending in their
    // own number, the rest get an integer. A mix-up between fields or a cut text would therefore
    // show.
    for (int i = 0; i < 200; ++i) {
        const std::string name = "m_strField" + std::to_string(i);
        const Value v = i % 3 == 0 ? Value(long_text + std::to_string(i)) : Value(i);
        r.set(name, v);
        expected[name] = v;
    }
    EXPECT_EQ(r.fields(), expected);
    Request bulk = QueryStockOrdersReq();
    // The two long texts differ just in the final "s", so an end cut off or a text read from the
    // wrong field is noticed.
    bulk.set({{"m_strOrderRemark", long_text}, {"m_strStrategyName", long_text + "s"}, {"m_nOrderID", 7}});
    EXPECT_EQ(bulk.get("m_strStrategyName"), long_text + "s");
    EXPECT_EQ(bulk.field_at(0).text, long_text);
    EXPECT_EQ(bulk.get("m_nOrderID"), 7);
}

// Bytes the process holds on its heap (the sanitizers keep their own count).
std::size_t heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers replace malloc, so the C library's own figures would not include their
    // blocks.
    return __sanitizer_get_current_allocated_bytes();
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return __sanitizer_get_current_allocated_bytes();
#else
    const auto m = mallinfo2();
    // glibc counts blocks obtained straight from mmap in hblkhd, apart from uordblks. Both are
    // added so that large blocks are not missed.
    return m.uordblks + m.hblkhd;
#endif
#else
    const auto m = mallinfo2();
    // Same sum as above, for compilers that do not define __has_feature.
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
    // The patterns stress different reuse: a text that fits exactly, one that changes between 100
    // and 40, and one that grows from 1 to 3000 and then starts again at 1.
    const std::vector<Case> cases = {
        {"same size", [](int) { return std::size_t{100}; }},
        {"shorter and longer in turn", [](int i) { return std::size_t(i % 2 ? 40 : 100); }},
        {"growing", [](int i) { return std::size_t(1 + i % 3000); }},
    };
    for (const auto& c : cases) {
        Request r = OrderStockReq();
        r.set({{"m_strAccountID", "8800001"}, {"m_nOrderVolume", 100}});
        // Made before the first measurement, so its memory is part of the starting figure and the
        // 10000 sets below have to keep it up to date.
        const Value& made = r.fields();
        const std::size_t before = heap_in_use();
        std::string text;
        for (int i = 0; i < 10000; ++i) {
            // The letter changes at each step, so text left over from the step before would fail
            // the comparison at the end.
            text.assign(c.size_of(i), static_cast<char>('a' + i % 26));
            // Odd steps use the single set and even steps the bulk one, which also sets the price
            // to i. The last even step is 9998, the price expected below.
            if (i % 2)
                r.set("m_strOrderRemark", text);
            else
                r.set({{"m_strOrderRemark", text}, {"m_dPrice", i}});
        }
        const std::size_t after = heap_in_use();
        // The sizes are unsigned, so a heap that shrank counts as 0 instead of wrapping round. The
        // limit is 64 * 1024 = 65536 bytes; keeping each old text of 100 bytes would take about
        // 1000000.
        EXPECT_LT(after > before ? after - before : 0, std::size_t{64} << 10) << c.name;
        EXPECT_EQ(r.get("m_strOrderRemark"), text) << c.name;
        EXPECT_EQ(r.get("m_strAccountID"), "8800001") << c.name;
        EXPECT_EQ(r.get("m_dPrice"), 9998) << c.name;
        EXPECT_EQ(r.field_count(), 4u) << c.name;
        // Repeated sets must not move a field or add it twice: account and volume hold places 0
        // and 1, the remark 2 and the price 3.
        EXPECT_EQ(r.field_at(2).name, "m_strOrderRemark") << c.name;
        EXPECT_EQ(&made, &r.fields()) << c.name;
        EXPECT_EQ(made.at("m_strOrderRemark"), text) << c.name;
    }
    // A text set from a view of the record's own text.
    Request r = OrderStockReq();
    r.set({{"m_strOrderRemark", "手动买入: 600000"}});
    // A view into the record's own storage, not a copy.
    const std::string_view own = r.field_at(0).text;
    // The new text is the last 6 bytes of the text it replaces. The record has to copy them before
    // it overwrites or frees the old room, or it would read changed memory.
    r.set({{"m_strOrderRemark", own.substr(own.size() - 6)}});
    EXPECT_EQ(r.get("m_strOrderRemark"), "600000");
}

// Copies of one record on several threads make its object at once: all of them see one and the same.
TEST(ZoclientRequest, FieldsAskedOnSeveralThreadsAtOnceAreOneObject) {
    // A race does not show on each run, so the attempt is repeated with a fresh record.
    for (int round = 0; round < 20; ++round) {
        Request r = OrderStockReq();
        // fields() is not called on r before the copies are made, so the object does not exist yet
        // and the threads compete to make it.
        r.set({{"m_strAccountID", "8800001"}, {"m_nOrderVolume", 100 + round}});
        std::vector<Request> copies(4, r);
        // Sized beforehand so that each thread writes an element of its own and no lock is needed.
        std::vector<const Value*> seen(copies.size());
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < copies.size(); ++i)
            threads.emplace_back([&, i] { seen[i] = &copies[i].fields(); });
        // The pointers may be read only after all threads have finished writing them.
        for (auto& t : threads) t.join();
        for (const Value* v : seen) {
            // Compares addresses, not contents: equal objects made separately by two copies would
            // fail.
            EXPECT_EQ(v, seen[0]);
            EXPECT_EQ(v->at("m_nOrderVolume"), 100 + round);
        }
    }
}

// A sender that changes its record right after sending it: the terminal handles what was sent, on
// its own thread while the sender goes on.
TEST(ZoclientSim, ARecordChangedAfterSendingIsHandledAsSent) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    // Needed for the requests() check at the end, since a behavioural terminal does not record by
    // default.
    term->set_recording(true);
    term->attach("/tmp/zoclient-sim-resend");
    term->set_fill_mode(sim::FillMode::None);
    term->add_account("8800001", 2, 1e9);
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-resend"), "brovik", 3);
    c->start();
    Request r = OrderStockReq();
    r.set({{"m_nAccountType", 2},
           {"m_strAccountID", "8800001"},
           {"m_strStockCode", "600000.SH"},
           {"m_nOrderType", 23},
           {"m_nPriceType", 11},
           {"m_dPrice", 10.0}});
    // One record is reused for five sends, each with its own volume. Seeing all five values in
    // order proves that a waiting request keeps the content it had when sent.
    for (int volume = 100; volume <= 500; volume += 100) {
        r.set("m_nOrderVolume", volume);
        c->orderStockWithSeq(c->nextSeq(), r);
    }
    // Set after the last send, so it must appear neither in the orders nor in the recorded
    // requests.
    r.set("m_nOrderVolume", 900);
    term->flush();
    std::vector<std::int64_t> volumes;
    for (const auto& o : term->order_records("8800001"))
        volumes.push_back(o["order_volume"].get<std::int64_t>());
    EXPECT_EQ(volumes, (std::vector<std::int64_t>{100, 200, 300, 400, 500}));
    auto sent = term->requests();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].request.get("m_nOrderVolume"), 100);
    c->stop();
    term->detach();
}

// A behavioural terminal (the one a process serves all day) keeps no request unless asked to; a
// scripted one keeps them for the script to take.
TEST(ZoclientSim, OnlyAScriptedTerminalOrOneAskedToRecordsRequests) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    term->attach("/tmp/zoclient-sim-record");
    term->add_account("8800001", 2, 1e9);
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-record"), "brovik", 3);
    c->start();
    Request q = QueryStockAssetReq();
    q.set({{"m_nAccountType", 2}, {"m_strAccountID", "8800001"}});
    for (int i = 0; i < 100; ++i) c->queryStockAssetWithSeq(c->nextSeq(), q);
    // Waits for the hundred queries to be handled; an empty list before that would prove nothing.
    term->flush();
    EXPECT_TRUE(term->requests().empty());
    term->set_recording(true);
    c->queryStockAssetWithSeq(c->nextSeq(), q);
    term->flush();
    ASSERT_EQ(term->requests().size(), 1u);
    EXPECT_EQ(term->requests()[0].sender_name, "queryStockAssetWithSeq");
    c->stop();
    term->detach();

    auto scripted = sim::SimTerminal::create(sim::Mode::Scripted);
    // Uses the same folder again, which the detach above made free.
    scripted->attach("/tmp/zoclient-sim-record");
    auto s = make_client(utf8_to_gb18030("/tmp/zoclient-sim-record"), "brovik", 4);
    s->start();
    s->queryStockAssetWithSeq(s->nextSeq(), q);
    // Read straight after the send with no flush: in scripted mode the request is kept during the
    // call itself.
    EXPECT_EQ(scripted->requests().size(), 1u);
    EXPECT_TRUE(scripted->next_request(std::chrono::milliseconds(0)));
    s->stop();
    scripted->detach();
}

// The converted path must differ from the UTF-8 one, keep its ASCII start and convert back to the
// same text.
TEST(ZoclientPath, Gb18030RoundTripAndBadInput) {
    std::string path = "C:/国金证券QMT交易端/userdata_mini";
    std::string bytes = utf8_to_gb18030(path);
    EXPECT_NE(bytes, path);
    EXPECT_EQ(bytes.substr(0, 3), "C:/");
    EXPECT_EQ(gb18030_to_utf8(bytes), path);
    // Malformed UTF-8 is reported to the caller as invalid_argument instead of being replaced or
    // dropped.
    EXPECT_THROW(utf8_to_gb18030("\xff\xfe"), std::invalid_argument);
}

// A client whose folder has no terminal can still be made, started, used and stopped; the missing
// terminal shows as -1 from connect.
TEST(ZoclientClient, WithoutATerminalConnectFailsAndSendsGoNowhere) {
    auto c = make_client(utf8_to_gb18030("/no/such/terminal"), "brovik", 1);
    c->init();
    c->start();
    EXPECT_EQ(c->connect(), -1);
    // The two calls run from left to right, so b is the later number and must be the greater.
    Seq a = c->nextSeq(), b = c->nextSeq();
    EXPECT_GT(a, 0);
    EXPECT_GT(b, a);
    // With no terminal to take it, a send is dropped without an exception; the caller learns of it
    // from connect, not from here.
    EXPECT_NO_THROW(c->orderStockWithSeq(a, OrderStockReq()));
    // Disconnected is an event slot and takes a handler without arguments. A record handler
    // wrapped in Handler compiles, so bind has to check the kind at run time and refuse it.
    EXPECT_THROW(c->bind(Slot::Disconnected, Handler(RecordHandler([](const Value&) {}))),
                 std::invalid_argument);
    c->stop();
}

// A terminal stand-in on loopback that takes the client's hello and answers with `bytes`, then holds
// the connection open until the test ends.
class HostileTerminal {
  public:
    // Listens on a loopback port picked by the system, since sa leaves the port at 0, and starts a
    // thread that serves a single connection.
    explicit HostileTerminal(std::string bytes) : _bytes(std::move(bytes)) {
        _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        // getsockname fills in the port that was chosen. If any of the three calls fails, _port
        // stays 0.
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
            ::listen(_listener, 4) == 0 &&
            ::getsockname(_listener, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
            _port = ntohs(sa.sin_port);
        _thread = std::thread([this] {
            int fd = ::accept(_listener, nullptr, nullptr);
            if (fd < 0) return;
            // Reads the client's first frame before answering, and sends nothing if that frame
            // cannot be read.
            if (norvane::frame_wire::read_frame(fd)) norvane::testkit::send_all(fd, _bytes);
            std::unique_lock lock(_m);
            // Keeps the socket open after the answer, so a client that gives up does so because of
            // the bytes it got and not because the other side hung up.
            _cv.wait(lock, [&] { return _done; });
            ::close(fd);
        });
    }
    // Ends both places where the thread can wait: _done releases the one holding a connection, and
    // shutting down the listener wakes one still in accept. The listener is closed after the join,
    // so the thread cannot use a descriptor that is already closed.
    ~HostileTerminal() {
        {
            // _done is changed under the lock, so the thread cannot miss the wake-up between
            // testing it and going to sleep.
            std::lock_guard lock(_m);
            _done = true;
        }
        _cv.notify_all();
        ::shutdown(_listener, SHUT_RDWR);
        _thread.join();
        ::close(_listener);
    }
    int port() const { return _port; }

  private:
    std::string _bytes;
    // _port remains 0 when the listener could not be set up.
    int _listener = -1, _port = 0;
    std::mutex _m;
    std::condition_variable _cv;
    bool _done = false;
    std::thread _thread;
};

using norvane::testkit::length_prefixed;

// Bad input from the other side, whether broken encoding or a well-formed message of the wrong
// shape, has to end in a failed connect and a Disconnected event, with no crash and no long wait.
TEST(ZoclientClient, AHostileTerminalEndsTheConnectionNotTheProcess) {
    // Each 0x81 opens a CBOR array of one element, so a million of them nest a million deep around
    // the final 0. A decoder that calls itself for each level could run out of stack.
    std::vector<std::uint8_t> deep(1'000'000, 0x81);
    deep.push_back(0x00);
    // The first two cases attack the decoder: one claims a huge array in nine bytes, so room must
    // not be reserved by the claimed count. The other three decode well but carry a list instead
    // of a mapping, or a field of the wrong type.
    const std::pair<const char*, std::string> cases[] = {
        {"CBOR array of 2^64 - 2^60 elements",
         length_prefixed(std::vector<std::uint8_t>{0x9b, 0xf0, 0, 0, 0, 0, 0, 0, 0})},
        {"CBOR nested a million deep", length_prefixed(deep)},
        {"not a mapping", length_prefixed(Value::to_cbor(Value::array({"connected", 1, 0})))},
        {"op of the wrong type", length_prefixed(Value::to_cbor(Value{{"op", 3}, {"id", 1}, {"code", 0}}))},
        {"text id", length_prefixed(Value::to_cbor(Value{{"op", "connected"}, {"id", "1"}, {"code", 0}}))},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        // A fresh terminal for each case, as one serves a single connection.
        HostileTerminal terminal(bytes);
        remote::RemoteClient client(terminal.port(), 1);
        std::promise<void> gone;
        // Bound before start, so the event cannot come before there is a handler for it.
        client.bind(Slot::Disconnected, Handler(EventHandler([&] { gone.set_value(); })));
        client.setTimeout(10);
        client.start();
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(client.connect(), -1);  // at the bad frame, not at the time-out
        // Tells a quick refusal of the frame from a connect that waited until its time-out ran
        // out.
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        EXPECT_EQ(gone.get_future().wait_for(5s), std::future_status::ready);
        // The handler holds a reference to gone, which is destroyed before client at the end of
        // the round, so the client is stopped first.
        client.stop();
    }
}

// The test plays the terminal's part by hand: it takes the sent request, makes three deliveries of
// different kinds and checks that they run in that order on one thread that is not its own.
TEST(ZoclientSim, DeliveriesRunInOrderOnTheClientsOwnThread) {
    auto term = sim::SimTerminal::create(sim::Mode::Scripted);
    term->attach("/tmp/zoclient-sim-order");
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-order"), "brovik", 9);
    std::mutex m;
    std::vector<std::string> got;
    std::set<std::thread::id> threads;
    auto note = [&](std::string s) {
        std::lock_guard lock(m);
        got.push_back(std::move(s));
        threads.insert(std::this_thread::get_id());
    };
    c->bindOnOrderStockRespCallback([&](Seq seq, const Value&) { note("reply " + std::to_string(seq)); });
    c->bindOnStockOrderCallback([&](const Value& r) { note("order " + norvane::to_text(r)); });
    c->bindOnDisconnectedCallback([&] { note("disconnected"); });
    c->start();
    EXPECT_EQ(c->connect(), 0);
    Seq seq = c->nextSeq();
    c->orderStockWithSeq(seq, OrderStockReq().set("m_nOrderVolume", 100));
    // Waits up to 1 s and removes the request from the queue, which is why the later call with no
    // wait finds nothing.
    auto sent = term->next_request(1s);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->seq, seq);
    EXPECT_EQ(sent->session, 9);
    EXPECT_EQ(sent->request.fields()["m_nOrderVolume"], 100);
    EXPECT_FALSE(term->next_request(0ms));
    term->push(Slot::StockOrder, 1);
    term->reply(Slot::OrderStockResp, seq, Value::object());
    term->disconnect();
    // push, reply and disconnect only queue their deliveries, so the results are read after this
    // wait.
    term->flush();
    EXPECT_EQ(got, (std::vector<std::string>{"order 1", "reply " + std::to_string(seq), "disconnected"}));
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
    // Rebinding replaces the handler.
    c->bindOnStockOrderCallback([&](const Value&) { note("rebound"); });
    // Runs the handler before returning: the result is checked at once, without a flush.
    term->push_now(Slot::StockOrder, 2);
    EXPECT_EQ(got.back(), "rebound");
    c->stop();
    EXPECT_FALSE(term->has_client());
    // After stop the terminal has no client, and a push is refused with logic_error rather than
    // lost in silence.
    EXPECT_THROW(term->push(Slot::StockOrder, 3), std::logic_error);
    term->detach();
}

// Shows how a kind of request gets an answer: set a handler for its sender, and let it reply
// through the context to the slot the client has bound.
TEST(ZoclientSim, ExtraRequestKindsPlugIntoTheTable) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    term->attach("/tmp/zoclient-sim-kinds");
    term->set_request_handler(Sender::queryIPOData, [](sim::RequestContext& ctx) {
        ctx.reply(Slot::QueryIPOData, Value::array({Value{{"m_strIPOCode", "787001.SH"}}}));
    });
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-kinds"), "brovik", 1);
    std::promise<Value> reply;
    c->bindOnQueryIPODataCallback([&](Seq, const Value& v) { reply.set_value(v); });
    c->start();
    c->queryIPODataWithSeq(c->nextSeq(), QueryIPODataReq());
    auto f = reply.get_future();
    // Fails after 5 s if no reply comes, where a plain get would block for ever.
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get()[0]["m_strIPOCode"], "787001.SH");
    c->stop();
    term->detach();
}

// The behavioural terminal handles requests away from the sender: a send never waits for the
// handling, requests in flight are handled in the order sent, and flush waits for them and their replies.
TEST(ZoclientSim, BehaviouralRequestsAreHandledOffTheSenderInSendOrder) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    term->attach("/tmp/zoclient-sim-pipeline");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    term->set_request_handler(Sender::queryIPOData, [released](sim::RequestContext& ctx) {
        // Ends by itself after 5 s if the test fails early. The sends below are allowed 4 s, so
        // one that waited for this handler would exceed its limit.
        if (ctx.request().seq == 1) released.wait_for(5s);  // the first one holds the terminal
        ctx.reply(Slot::QueryIPOData, Value::array());
    });
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-pipeline"), "brovik", 1);
    std::mutex m;
    std::vector<Seq> order;
    c->bindOnQueryIPODataCallback([&](Seq seq, const Value&) {
        std::lock_guard lock(m);
        order.push_back(seq);
    });
    c->start();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 8; ++i) c->queryIPODataWithSeq(c->nextSeq(), QueryIPODataReq());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);  // no send waited for the held handler
    {
        std::lock_guard lock(m);
        EXPECT_TRUE(order.empty());
    }
    // Lets request 1 finish; flush on the next line waits for it and the seven behind it.
    release.set_value();
    term->flush();
    {
        std::lock_guard lock(m);
        // A new client counts from 1, so eight sends carry the numbers 1 to 8.
        EXPECT_EQ(order, (std::vector<Seq>{1, 2, 3, 4, 5, 6, 7, 8}));
    }
    c->stop();
    term->detach();
}

// Requests that waited together are answered one by one: each reply reaches the client before the
// next request is handled. Deliveries run in the order they were made, whichever thread made them.
TEST(ZoclientSim, EachReplyFollowsItsRequestAtOnceAndDeliveriesKeepTheirOrder) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    term->attach("/tmp/zoclient-sim-interleave");
    Notes notes;
    auto note = [&](std::string s) { notes.note(std::move(s)); };
    term->set_request_handler(Sender::queryIPOData, [&](sim::RequestContext& ctx) {
        note("handle " + std::to_string(ctx.request().seq));
        ctx.reply(Slot::QueryIPOData, Value::array());
    });
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-interleave"), "brovik", 1);
    std::promise<void> held, release;
    std::shared_future<void> released = release.get_future().share();
    c->bindOnQueryIPODataCallback([&](Seq seq, const Value&) { note("reply " + std::to_string(seq)); });
    c->bindOnStockOrderCallback([&, released](const Value& r) {
        note("push " + norvane::to_text(r));
        if (r == 1) {
            held.set_value();
            released.wait_for(5s);  // holds the delivery thread: the requests below wait together
        }
    });
    c->start();
    term->push(Slot::StockOrder, 1);
    // Makes sure the delivery thread is blocked in push 1 before any request is sent; the expected
    // order depends on it.
    ASSERT_EQ(held.get_future().wait_for(5s), std::future_status::ready);
    for (int i = 0; i < 3; ++i) c->queryIPODataWithSeq(c->nextSeq(), QueryIPODataReq());
    // Comes out before "handle 1" although it is made after the sends, since it is a finished
    // delivery and the requests have not been handled yet.
    term->push(Slot::StockOrder, 2);
    release.set_value();
    term->flush();
    EXPECT_EQ(notes.seen(), (std::vector<std::string>{"push 1", "push 2", "handle 1", "reply 1", "handle 2",
                                                      "reply 2", "handle 3", "reply 3"}));
    c->stop();
    term->detach();
}

// A delivery made on another thread while a request is being handled runs between the handler's
// deliveries made before it and those made after it.
TEST(ZoclientSim, ADeliveryMadeElsewhereDuringARequestKeepsItsPlace) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    // Used directly instead of through a client, so that the test decides when the request is
    // queued and when the push is made.
    auto link = std::make_shared<sim::ClientLink>(1);
    Notes notes;
    auto note = [&](std::string s) { notes.note(std::move(s)); };
    link->bind(Slot::QueryIPOData,
               SeqReplyHandler([&](Seq, const Value& v) { note("reply " + norvane::to_text(v)); }));
    link->bind(Slot::StockOrder, RecordHandler([&](Value v) { note("push " + norvane::to_text(v)); }));
    std::promise<void> first_made, pushed;
    std::shared_future<void> pushed_done = pushed.get_future().share();
    // Stops between its two replies until the test has made the push, which gives the push a known
    // place in the order.
    term->set_request_handler(Sender::queryIPOData, [&, pushed_done](sim::RequestContext& ctx) {
        ctx.reply(Slot::QueryIPOData, 1);
        first_made.set_value();
        pushed_done.wait_for(5s);
        ctx.reply(Slot::QueryIPOData, 2);
    });
    sim::SentRequest sent;
    sent.sender = Sender::queryIPOData;
    sent.seq = 1;
    sent.request = QueryIPODataReq();
    link->queue_request(std::move(sent), term);
    // Returns once reply 1 has been made; pushing earlier could put 9 in front of it.
    ASSERT_EQ(first_made.get_future().wait_for(5s), std::future_status::ready);
    link->deliver_record(Slot::StockOrder, 9);
    // Comes after the push, as it lets the handler go on to reply 2.
    pushed.set_value();
    ASSERT_TRUE(link->flush());
    EXPECT_EQ(notes.seen(), (std::vector<std::string>{"reply 1", "push 9", "reply 2"}));
    link->stop();
}

// Binding a slot again, on any thread and also from its own handler, takes effect for the next delivery.
TEST(ZoclientSim, ASlotBoundAgainTakesTheNextDelivery) {
    auto link = std::make_shared<sim::ClientLink>(1);
    Notes notes;
    auto note = [&](std::string s) { notes.note(std::move(s)); };
    link->bind(Slot::StockOrder, RecordHandler([&](Value v) {
                   note("first " + norvane::to_text(v));
                   // Binds the slot from inside its own handler, so bind has to work while that
                   // handler is still being called.
                   link->bind(Slot::StockOrder,
                              RecordHandler([&](Value w) { note("second " + norvane::to_text(w)); }));
               }));
    link->deliver_record(Slot::StockOrder, 1);
    link->deliver_record(Slot::StockOrder, 2);
    // Lets the rebinding inside the first handler finish before the test binds "third"; in the
    // other order "second" could win.
    ASSERT_TRUE(link->flush());
    link->bind(Slot::StockOrder, RecordHandler([&](Value v) { note("third " + norvane::to_text(v)); }));
    link->deliver_record(Slot::StockOrder, 3);
    ASSERT_TRUE(link->flush());
    EXPECT_EQ(notes.seen(), (std::vector<std::string>{"first 1", "second 2", "third 3"}));
    link->stop();
}

// A slot handler that throws loses only its own delivery.
TEST(ZoclientSim, AThrowingSlotHandlerLosesOnlyItsOwnDelivery) {
    auto term = sim::SimTerminal::create(sim::Mode::Scripted);
    term->attach("/tmp/zoclient-sim-throwing-slot");
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-throwing-slot"), "brovik", 1);
    std::mutex m;
    std::vector<int> got;
    c->bindOnStockOrderCallback([&](const Value& r) {
        // Leaves the handler before 2 is stored. The delivery thread has to survive this, as 3 and
        // 4 come after it.
        if (r == 2) throw std::runtime_error("listener fault");
        std::lock_guard lock(m);
        got.push_back(r.get<int>());
    });
    c->start();
    for (int i = 1; i <= 4; ++i) term->push(Slot::StockOrder, i);
    term->flush();
    {
        std::lock_guard lock(m);
        EXPECT_EQ(got, (std::vector<int>{1, 3, 4}));
    }
    c->stop();
    term->detach();
}

// A request whose handler throws gets no reply, while those queued with it and those sent
// afterwards are answered as usual.
TEST(ZoclientSim, AFailingHandlerLeavesOnlyItsOwnRequestUnanswered) {
    auto term = sim::SimTerminal::create(sim::Mode::Behavioural);
    term->attach("/tmp/zoclient-sim-failing");
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    term->set_request_handler(Sender::queryIPOData, [released](sim::RequestContext& ctx) {
        // The first holds the terminal, so the rest wait and are handled together.
        if (ctx.request().seq == 1) released.wait_for(5s);
        if (ctx.request().seq == 3) throw std::runtime_error("terminal fault");
        ctx.reply(Slot::QueryIPOData, Value::array());
    });
    auto c = make_client(utf8_to_gb18030("/tmp/zoclient-sim-failing"), "brovik", 1);
    std::mutex m;
    std::vector<Seq> answered;
    c->bindOnQueryIPODataCallback([&](Seq seq, const Value&) {
        std::lock_guard lock(m);
        answered.push_back(seq);
    });
    c->start();
    for (int i = 0; i < 6; ++i) c->queryIPODataWithSeq(c->nextSeq(), QueryIPODataReq());
    release.set_value();
    term->flush();
    // Carries number 7 and is sent when the queue is empty again, so its reply proves that the
    // terminal goes on working after the exception.
    c->queryIPODataWithSeq(c->nextSeq(), QueryIPODataReq());  // the terminal still answers
    term->flush();
    {
        std::lock_guard lock(m);
        EXPECT_EQ(answered, (std::vector<Seq>{1, 2, 4, 5, 6, 7}));
    }
    c->stop();
    term->detach();
}

// The lookup by folder finds a terminal from attach until detach or until the object is destroyed.
TEST(ZoclientSim, DetachedTerminalIsNoLongerFound) {
    auto term = sim::SimTerminal::create(sim::Mode::Scripted);
    term->attach("/tmp/zoclient-sim-detach");
    EXPECT_EQ(sim::find_terminal(utf8_to_gb18030("/tmp/zoclient-sim-detach")), term);
    term->detach();
    EXPECT_EQ(sim::find_terminal(utf8_to_gb18030("/tmp/zoclient-sim-detach")), nullptr);
    auto gone = sim::SimTerminal::create(sim::Mode::Scripted);
    gone->attach("/tmp/zoclient-sim-gone");
    // No detach comes first: dropping the last reference must be enough, so the lookup may not own
    // the terminal.
    gone.reset();
    EXPECT_EQ(sim::find_terminal(utf8_to_gb18030("/tmp/zoclient-sim-gone")), nullptr);
}

}  // namespace
