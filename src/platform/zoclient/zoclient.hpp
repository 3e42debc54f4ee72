#pragma once
// The trading library of the broker terminal, as the kit uses it: the asynchronous client with
// its senders <Name>WithSeq, its slots bindOn<Name>Callback and its request record classes.
// Records are Values with the library's field names. The library's own delivery threads call the
// bound handlers; binding a slot again replaces its handler.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <memory_resource>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/value.hpp"

namespace zoclient {

using norvane::Value;
using Seq = std::int64_t;

// A value handed to a request record: a text (kept as a view until the record copies it) or any
// other Value.
class FieldValue {
  public:
    FieldValue(const char* text) : _text(text), _is_text(true) {}
    FieldValue(const std::string& text) : _text(text), _is_text(true) {}
    FieldValue(std::string_view text) : _text(text), _is_text(true) {}
    FieldValue(Value value) : _value(std::move(value)) {}
    template <class T>
    requires(std::is_arithmetic_v<T> || std::is_null_pointer_v<T>) FieldValue(T value) : _value(value) {}
    // The text, also of a Value that holds one; nullopt for any other value.
    std::optional<std::string_view> text() const {
        if (_is_text) return _text;
        if (_value.is_string()) return std::string_view(_value.get_ref<const std::string&>());
        return std::nullopt;
    }
    Value& value() { return _value; }

  private:
    std::string_view _text;
    Value _value;
    bool _is_text = false;
};

// A request record: its class name and the fields in the order they were set. Fields never set
// read as the class's defaults. The fields live in one block with their names and texts (a record is
// made and freed for every order); copies share that block until one of them is changed, so a request
// handed over (to the terminal, to another thread) costs no copy of its fields; fields that were ever
// shared are never changed in place (the record changed first gets a copy of its own).
class Request {
  public:
    // One set field, read in place: a text (`value` null) or another value. Valid until the record
    // is changed or goes away.
    struct Field {
        std::string_view name;
        std::string_view text;
        const Value* value = nullptr;
    };

    explicit Request(std::string class_name);
    Request(const Request& other) : _class(other._class), _store(other._store), _shared(true) {
        other._shared.store(true, std::memory_order_relaxed);
    }
    // A moved-from record reads as one with no field set.
    Request(Request&& other) noexcept
        : _class(std::move(other._class)),
          _store(std::move(other._store)),
          _shared(other._shared.load(std::memory_order_relaxed)) {}
    Request& operator=(const Request& other) {
        if (this == &other) return *this;
        other._shared.store(true, std::memory_order_relaxed);
        _class = other._class;
        _store = other._store;
        _shared.store(true, std::memory_order_relaxed);
        return *this;
    }
    Request& operator=(Request&& other) noexcept {
        if (this == &other) return *this;
        _class = std::move(other._class);
        _store = std::move(other._store);
        _shared.store(other._shared.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    ~Request() = default;
    const std::string& class_name() const { return _class; }
    Request& set(const std::string& field, Value value);
    // Sets several fields, each named once, in this order: on a record with none set yet, appended
    // without searching for earlier values (records built for every order).
    template <std::size_t N>
    Request& set(std::pair<const char*, FieldValue> (&&fields)[N]) {
        return set_all(fields, N);
    }
    // Sets every member of a mapping, in its order. A mapping's names are distinct, so on a record with
    // none set yet they are appended without a search: a wide one costs time linear in its size.
    Request& set_fields(const Value& fields);
    bool has(std::string_view field) const;
    // The set value, else the class default (null when the class has none).
    Value get(const std::string& field) const;
    // The set fields as one object, made on first use.
    const Value& fields() const;
    std::size_t field_count() const;
    Field field_at(std::size_t i) const;

  private:
    struct Store;  // the fields' block
    Request& set_all(std::pair<const char*, FieldValue>* fields, std::size_t n);
    // The fields, copied first when they were ever shared: a copy elsewhere (maybe on another thread)
    // may still read them, also one that is about to go away.
    Store& own();
    // After a change: a store grown by texts set again is replaced by a compacted copy.
    void settle();
    std::string _class;
    std::shared_ptr<Store> _store;
    // Set on both sides of a copy; atomic because copies of one const record may be made on several threads.
    mutable std::atomic<bool> _shared{false};
};

// The fields' block: entries in the order set, their names and texts in one buffer.
struct Request::Store {
    struct Entry {
        std::uint32_t name_at = 0, name_size = 0;
        std::uint32_t text_at = 0, text_size = 0;
        std::uint32_t text_room = 0;  // the text's slot, which a shorter text set later reuses
        bool is_text = false;
        Value value;  // when not a text
    };

    Store() = default;
    Store(const Store& other) {
        entries.reserve(other.entries.size());
        entries.assign(other.entries.begin(), other.entries.end());
        chars.reserve(other.chars.size());
        chars.assign(other.chars);
        dead_chars = other.dead_chars;
    }
    Store& operator=(const Store&) = delete;
    ~Store() { delete as_value.load(std::memory_order_acquire); }

    std::string_view name(const Entry& e) const { return {chars.data() + e.name_at, e.name_size}; }
    std::string_view text(const Entry& e) const { return {chars.data() + e.text_at, e.text_size}; }
    Value value_of(const Entry& e) const { return e.is_text ? Value(std::string(text(e))) : e.value; }

    Entry* find(std::string_view field) {
        for (auto& e : entries)
            if (name(e) == field) return &e;
        return nullptr;
    }
    const Entry* find(std::string_view field) const { return const_cast<Store*>(this)->find(field); }

    std::uint32_t add_chars(std::string_view text) {
        if (chars.size() + text.size() > std::numeric_limits<std::uint32_t>::max())
            throw std::length_error("request record too large");
        auto at = static_cast<std::uint32_t>(chars.size());
        chars.append(text);
        return at;
    }
    void put(Entry& e, FieldValue&& v) {
        if (const auto text = v.text()) {
            if (e.is_text && text->size() <= e.text_room) {
                // Set again: the text goes where the last one was (it may be a view of that very text).
                std::char_traits<char>::move(chars.data() + e.text_at, text->data(), text->size());
                e.text_size = static_cast<std::uint32_t>(text->size());
                return;
            }
            retire_text(e);
            e.text_at = add_chars(*text);
            e.text_size = e.text_room = static_cast<std::uint32_t>(text->size());
            e.is_text = true;
            e.value = nullptr;
        } else {
            retire_text(e);
            e.value = std::move(v.value());
            e.is_text = false;
        }
    }
    void retire_text(Entry& e) {
        if (e.is_text) dead_chars += e.text_room;
        e.text_room = 0;
    }
    // Room left behind by texts set again: worth a compacted copy once it outweighs what is live.
    bool wasteful() const { return dead_chars > kRoomBytes / 4 && 2 * dead_chars > chars.size(); }
    Entry& append(std::string_view field) {
        Entry& e = entries.emplace_back();
        e.name_at = add_chars(field);
        e.name_size = static_cast<std::uint32_t>(field.size());
        return e;
    }
    // Sets one field, searching for an earlier value; a Value made by fields() follows.
    void set(std::string_view field, FieldValue&& v) {
        Entry* e = find(field);
        if (!e) e = &append(field);
        put(*e, std::move(v));
        if (Value* made = as_value.load(std::memory_order_acquire))
            (*made)[std::string(field)] = value_of(*e);
    }

    // An order's fields with their names and texts fit here: such a record is one block. The arena
    // never frees, so a record whose texts are set again and again is compacted into a new block.
    static constexpr std::size_t kRoomBytes = 1024;
    std::array<std::byte, kRoomBytes> room;
    std::pmr::monotonic_buffer_resource arena{room.data(), room.size()};
    std::pmr::vector<Entry> entries{&arena};
    std::pmr::string chars{&arena};
    std::size_t dead_chars = 0;  // in `chars`, of texts replaced by longer ones or by other values
    // The fields as one Value, made by the first fields() (several threads may ask at once).
    std::atomic<Value*> as_value{nullptr};
};

inline std::size_t Request::field_count() const { return _store ? _store->entries.size() : 0; }

inline Request::Field Request::field_at(std::size_t i) const {
    if (i >= field_count()) throw std::out_of_range("request field " + std::to_string(i));
    const auto& e = _store->entries[i];
    if (e.is_text) return {_store->name(e), _store->text(e), nullptr};
    return {_store->name(e), {}, &e.value};
}

// The 35 record classes.
// clang-format off
#define ZOCLIENT_REQUEST_CLASSES(X) \
    X(SubscribeReq) \
    X(UnsubscribeReq) \
    X(OrderStockReq) \
    X(CancelOrderStockReq) \
    X(QueryAccountInfosReq) \
    X(QueryAccountStatusReq) \
    X(QueryStockAssetReq) \
    X(QueryStockOrdersReq) \
    X(QueryStockTradesReq) \
    X(QueryStockPositionsReq) \
    X(QueryCreditDetailReq) \
    X(QueryStkCompactsReq) \
    X(QueryCreditSubjectsReq) \
    X(QueryCreditSloCodeReq) \
    X(QueryCreditAssureReq) \
    X(QueryNewPurchaseLimitReq) \
    X(QueryIPODataReq) \
    X(TransferParam) \
    X(QueryComFundReq) \
    X(QueryComPositionReq) \
    X(SmtQueryQuoterReq) \
    X(SmtQueryOrderReq) \
    X(SmtQueryCompactReq) \
    X(SmtNegotiateOrderReq) \
    X(SmtAppointmentOrderReq) \
    X(SmtAppointmentCancelReq) \
    X(SmtCompactRenewalReq) \
    X(SmtCompactReturnReq) \
    X(QueryPositionStatisticsReq) \
    X(BankTransferReq) \
    X(QueryBankInfoReq) \
    X(QuerySecuAccountReq) \
    X(QueryBankAmountReq) \
    X(QueryBankTransferStreamReq) \
    X(CtpInternalTransferReq)
// clang-format on

#define ZOCLIENT_DECLARE_CLASS(name) \
    inline Request name() { return Request(#name); }
ZOCLIENT_REQUEST_CLASSES(ZOCLIENT_DECLARE_CLASS)
#undef ZOCLIENT_DECLARE_CLASS

// The 37 senders, each <name>WithSeq(seq, record).
// clang-format off
#define ZOCLIENT_SENDERS(X) \
    X(subscribe) \
    X(unsubscribe) \
    X(orderStock) \
    X(cancelOrderStock) \
    X(queryAccountInfos) \
    X(queryAccountStatus) \
    X(queryStockAsset) \
    X(queryStockOrders) \
    X(queryStockTrades) \
    X(queryStockPositions) \
    X(queryCreditDetail) \
    X(queryStkCompacts) \
    X(queryCreditSubjects) \
    X(queryCreditSloCode) \
    X(queryCreditAssure) \
    X(queryNewPurchaseLimit) \
    X(queryIPOData) \
    X(transfer) \
    X(queryComFund) \
    X(queryComPosition) \
    X(smtQueryQuoter) \
    X(smtQueryOrder) \
    X(smtQueryCompact) \
    X(smtNegotiateOrder) \
    X(smtAppointmentOrder) \
    X(smtAppointmentCancel) \
    X(smtCompactRenewal) \
    X(smtCompactReturn) \
    X(queryPositionStatistics) \
    X(exportData) \
    X(syncTransactionFromExternal) \
    X(bankTransfer) \
    X(queryBankInfo) \
    X(querySecuAccount) \
    X(queryBankAmount) \
    X(queryBankTransferStream) \
    X(ctpInternalTransfer)
// clang-format on

enum class Sender {
#define ZOCLIENT_ENUM(name) name,
    ZOCLIENT_SENDERS(ZOCLIENT_ENUM)
#undef ZOCLIENT_ENUM
};
inline constexpr int kSenderCount = 37;
// "orderStockWithSeq" for Sender::orderStock.
std::string_view sender_name(Sender sender);

// What the library passes to a slot's handler.
enum class SlotKind { SeqReply, Record, Event };
using SeqReplyHandler = std::function<void(Seq seq, const Value& reply)>;
// A record comes by value: the library hands it over, so a handler may keep it without a copy.
using RecordHandler = std::function<void(Value record)>;
using EventHandler = std::function<void()>;
using Handler = std::variant<SeqReplyHandler, RecordHandler, EventHandler>;

// The 40 slots, each bindOn<name>Callback(handler), with what they pass.
// clang-format off
#define ZOCLIENT_SLOTS(X) \
    X(SubscribeResp, SeqReply) \
    X(UnsubscribeResp, SeqReply) \
    X(QueryStockAsset, SeqReply) \
    X(QueryStockOrders, SeqReply) \
    X(QueryStockTrades, SeqReply) \
    X(QueryStockPositions, SeqReply) \
    X(QueryCreditDetailResp, SeqReply) \
    X(QueryStkCompactsResp, SeqReply) \
    X(QueryCreditSubjectsResp, SeqReply) \
    X(QueryCreditSloCodeResp, SeqReply) \
    X(QueryCreditAssureResp, SeqReply) \
    X(QueryNewPurchaseLimit, SeqReply) \
    X(QueryIPOData, SeqReply) \
    X(TransferResp, SeqReply) \
    X(QueryComFundResp, SeqReply) \
    X(SmtQueryQuoterResp, SeqReply) \
    X(SmtQueryOrderResp, SeqReply) \
    X(SmtQueryCompactResp, SeqReply) \
    X(QueryPositionStatisticsResp, SeqReply) \
    X(ExportDataResp, SeqReply) \
    X(SyncTransactionFromExternalResp, SeqReply) \
    X(BankTransferResp, SeqReply) \
    X(QueryBankInfoResp, SeqReply) \
    X(QueryBankAmountResp, SeqReply) \
    X(QueryBankTransferStreamResp, SeqReply) \
    X(QuerySecuAccountResp, SeqReply) \
    X(CtpInternalTransferResp, SeqReply) \
    X(QueryAccountInfos, SeqReply) \
    X(QueryAccountStatus, SeqReply) \
    X(OrderStockResp, SeqReply) \
    X(CancelOrderStockResp, SeqReply) \
    X(Disconnected, Event) \
    X(UpdateAccountStatus, Record) \
    X(StockAsset, Record) \
    X(StockOrder, Record) \
    X(StockTrade, Record) \
    X(StockPosition, Record) \
    X(OrderError, Record) \
    X(CancelError, Record) \
    X(SmtAppointmentResp, SeqReply)
// clang-format on

enum class Slot {
#define ZOCLIENT_ENUM(name, kind) name,
    ZOCLIENT_SLOTS(ZOCLIENT_ENUM)
#undef ZOCLIENT_ENUM
};
inline constexpr int kSlotCount = 40;
// "bindOnOrderStockRespCallback" for Slot::OrderStockResp.
std::string_view slot_name(Slot slot);
SlotKind slot_kind(Slot slot);

class BrovikAsyncClient {
  public:
    virtual ~BrovikAsyncClient() = default;

    virtual void init() = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    // 0 when connected to the terminal.
    virtual int connect() = 0;
    virtual void setTimeout(double timeout) = 0;
    // A new positive integer on every call.
    virtual Seq nextSeq() = 0;

    // The request leaves; its reply comes later to the slot of the same name with the same seq.
    virtual void send(Sender sender, Seq seq, const Request& request) = 0;
    // Throws std::invalid_argument when the handler does not fit the slot's kind.
    virtual void bind(Slot slot, Handler handler) = 0;

#define ZOCLIENT_SENDER_METHOD(name) \
    void name##WithSeq(Seq seq, const Request& request) { send(Sender::name, seq, request); }
    ZOCLIENT_SENDERS(ZOCLIENT_SENDER_METHOD)
#undef ZOCLIENT_SENDER_METHOD

#define ZOCLIENT_HANDLER_SeqReply SeqReplyHandler
#define ZOCLIENT_HANDLER_Record RecordHandler
#define ZOCLIENT_HANDLER_Event EventHandler
#define ZOCLIENT_SLOT_METHOD(name, kind)                           \
    void bindOn##name##Callback(ZOCLIENT_HANDLER_##kind handler) { \
        bind(Slot::name, Handler(std::move(handler)));             \
    }
    ZOCLIENT_SLOTS(ZOCLIENT_SLOT_METHOD)
#undef ZOCLIENT_SLOT_METHOD
#undef ZOCLIENT_HANDLER_SeqReply
#undef ZOCLIENT_HANDLER_Record
#undef ZOCLIENT_HANDLER_Event
};

// The library's client for a terminal's user-data folder; the path comes as GB18030 bytes. A
// folder with no terminal behind it gives a client whose connect fails with -1.
std::unique_ptr<BrovikAsyncClient> make_client(const std::string& path_gb18030,
                                               const std::string& client_name, std::int64_t session);

// The one place make_client reaches a terminal. Each registered backend is asked in turn, the latest
// first, for a client of the folder; one that does not serve the folder returns null. Then comes the
// loopback client of a terminal announced in the folder, then a client with no terminal. The
// simulated terminal registers itself when its library is loaded; a real terminal's adapter registers
// the same way.
using BackendFactory = std::function<std::unique_ptr<BrovikAsyncClient>(
    const std::string& path_gb18030, const std::string& client_name, std::int64_t session)>;
// Registers `factory` under `name`, replacing one of that name; an empty function removes the name.
void register_backend(const std::string& name, BackendFactory factory);

// UTF-8 text to GB18030 bytes and back (glibc iconv); throws std::invalid_argument on bad input.
std::string utf8_to_gb18030(std::string_view utf8);
std::string gb18030_to_utf8(std::string_view bytes);

}  // namespace zoclient
