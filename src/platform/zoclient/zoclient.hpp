#pragma once
// The trading library of the broker terminal, as the kit uses it: the asynchronous client with
// its senders <Name>WithSeq, its slots bindOn<Name>Callback and its request record classes.
// Records are Values with the library's field names. The library's own delivery threads call the
// bound handlers; binding a slot again replaces its handler.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/value.hpp"

namespace zoclient {

using norvane::Value;
using Seq = std::int64_t;

// A request record: its class name and the fields in the order they were set. Fields never set
// read as the class's defaults. Copies share the fields until one of them is changed, so a request
// handed over (to the terminal, to another thread) costs no copy of its fields; fields that were ever
// shared are never changed in place (the record changed first gets a copy of its own).
class Request {
  public:
    explicit Request(std::string class_name)
        : _class(std::move(class_name)), _fields(std::make_shared<Value>(Value::object())) {}
    Request(const Request& other) : _class(other._class), _fields(other._fields), _shared(true) {
        other._shared.store(true, std::memory_order_relaxed);
    }
    // A moved-from record reads as one with no field set.
    Request(Request&& other) noexcept
        : _class(std::move(other._class)),
          _fields(std::move(other._fields)),
          _shared(other._shared.load(std::memory_order_relaxed)) {}
    Request& operator=(const Request& other) {
        if (this == &other) return *this;
        other._shared.store(true, std::memory_order_relaxed);
        _class = other._class;
        _fields = other._fields;
        _shared.store(true, std::memory_order_relaxed);
        return *this;
    }
    Request& operator=(Request&& other) noexcept {
        if (this == &other) return *this;
        _class = std::move(other._class);
        _fields = std::move(other._fields);
        _shared.store(other._shared.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
    ~Request() = default;
    const std::string& class_name() const { return _class; }
    Request& set(const std::string& field, Value value) {
        own()[field] = std::move(value);
        return *this;
    }
    // Sets several fields, each named once, in this order: on a record with none set yet, in one
    // list made to size without searching for earlier values (records built for every order). The
    // values are moved out of the list (an initializer list could only be copied from).
    template <std::size_t N>
    Request& set(std::pair<const char*, Value> (&&fields)[N]) {
        auto& members = own().get_ref<Value::object_t&>();
        if (!members.empty()) {
            for (auto& [field, value] : fields) set(field, std::move(value));
            return *this;
        }
        members.reserve(N);
        for (auto& [field, value] : fields) members.emplace_back(field, std::move(value));
        return *this;
    }
    bool has(const std::string& field) const { return _fields && _fields->contains(field); }
    // The set value, else the class default (null when the class has none).
    Value get(const std::string& field) const;
    const Value& fields() const;

  private:
    // The fields, copied first when they were ever shared: a copy elsewhere (maybe on another thread)
    // may still read them, also one that is about to go away.
    Value& own() {
        if (!_fields || _shared.load(std::memory_order_relaxed)) {
            _fields = std::make_shared<Value>(_fields ? *_fields : Value::object());
            _shared.store(false, std::memory_order_relaxed);
        }
        return *_fields;
    }
    std::string _class;
    std::shared_ptr<Value> _fields;
    // Set on both sides of a copy; atomic because copies of one const record may be made on several threads.
    mutable std::atomic<bool> _shared{false};
};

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

// UTF-8 text to GB18030 bytes and back (glibc iconv); throws std::invalid_argument on bad input.
std::string utf8_to_gb18030(std::string_view utf8);
std::string gb18030_to_utf8(std::string_view bytes);

}  // namespace zoclient
