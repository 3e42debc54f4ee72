/*
 * Builds request records, converts text between UTF-8 and GB18030, and makes the client for a
 * folder. Every change to a record first goes through own(), which gives it a block no other copy
 * reads, and a change to a record that already holds fields ends in settle(), which may compact
 * that block. Reads go to the block first and then, in get(), to the defaults. make_client asks
 * the registered backends, newest first, then looks for a remote terminal, and at last falls back
 * to a client that cannot connect.
 */
#include "platform/zoclient/zoclient.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/zoclient/handler_fit.hpp"
#include "platform/zoclient/remote_client.hpp"

namespace zoclient {

namespace {

// Expanded from the same list as enum Sender, so an enum value is the index of its name. A list
// longer than kSenderCount does not compile; a shorter one would leave empty names at the end.
constexpr std::array<std::string_view, kSenderCount> kSenderNames{{
#define ZOCLIENT_NAME(name) #name "WithSeq",
    ZOCLIENT_SENDERS(ZOCLIENT_NAME)
#undef ZOCLIENT_NAME
}};

struct SlotInfo {
    std::string_view name;
    SlotKind kind;
};
constexpr std::array<SlotInfo, kSlotCount> kSlots{{
#define ZOCLIENT_SLOT(name, kind) {"bindOn" #name "Callback", SlotKind::kind},
    ZOCLIENT_SLOTS(ZOCLIENT_SLOT)
#undef ZOCLIENT_SLOT
}};

// Defaults of the fields the library's records hold before they are set.
const std::map<std::string, Value>& field_defaults() {
    static const std::map<std::string, Value> defaults = [] {
        std::map<std::string, Value> d;
        for (const char* f :
             {"m_nAccountType", "m_nOrderType", "m_nOrderVolume", "m_nPriceType", "m_nOrderID", "m_nMarket",
              "m_nDate", "m_nAmount", "m_nDeferDays", "m_nDeferNum", "m_nOccurAmount",
              "m_nCreditTransferType", "direction", "account_type"})
            d[f] = 0;
        // 0.0 and not 0, since a Value keeps integers and floating-point numbers apart.
        for (const char* f :
             {"m_dPrice", "m_dOrderAmount", "m_dApplyRate", "m_dSubFareRate", "m_dFineRate", "balance"})
            d[f] = 0.0;
        d["m_bCanCancel"] = false;
        return d;
    }();
    return defaults;
}

// Converts in pieces of at most 256 bytes, so the output's length need not be known beforehand.
// Empty input gives empty output once the converter has opened.
std::string convert(std::string_view in, const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error("iconv cannot convert to " + std::string(to));
    std::string out;
    std::string input(in);
    char* src = input.data();
    std::size_t left = input.size();
    std::array<char, 256> buf{};
    while (left > 0) {
        char* dst = buf.data();
        std::size_t room = buf.size();
        std::size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buf.data(), buf.size() - room);
        // E2BIG only says that the buffer is full: its bytes are already in `out`, and iconv has
        // moved src and left past what it used, so the loop goes on. Other errors, such as an
        // invalid sequence or one cut off at the end, throw.
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            iconv_close(cd);
            throw std::invalid_argument("text cannot be converted to " + std::string(to));
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace

Request::Request(std::string class_name) : _class(std::move(class_name)) {}

// The flag decides, not the number of owners: once a record was copied, its next change copies the
// block even if the other side is gone. The new block starts without the Value made by fields(),
// which is then made afresh when asked for.
Request::Store& Request::own() {
    if (!_store || _shared.load(std::memory_order_relaxed)) {
        _store = _store ? std::make_shared<Store>(*_store) : std::make_shared<Store>();
        _shared.store(false, std::memory_order_relaxed);
    }
    return *_store;
}

// Example: a field with a 5-character name gets texts of 100, 200, 300 and 400 characters. After
// the third, 300 of 605 characters are dead, which is not yet more than half; after the fourth,
// 600 of 1005 are, and the new block holds 405.
void Request::settle() {
    if (!_store->wasteful()) return;
    // Only the live names and texts move over, each once; the Value made by fields() goes along.
    const Store& old = *_store;
    auto fresh = std::make_shared<Store>();
    fresh->entries.reserve(old.entries.size());
    std::size_t size = 0;
    for (const auto& e : old.entries) size += e.name_size + (e.is_text ? e.text_size : 0);
    fresh->chars.reserve(size);
    for (const auto& e : old.entries) {
        Store::Entry& n = fresh->append(old.name(e));
        // The text is a view into the old block, which must stay alive until _store is replaced
        // below.
        if (e.is_text)
            fresh->put(n, FieldValue(old.text(e)));
        else
            fresh->put(n, FieldValue(e.value));
    }
    // The exchange leaves null behind, so the old block's destructor does not delete the Value,
    // and a reference fields() gave out earlier survives the compaction.
    fresh->as_value.store(_store->as_value.exchange(nullptr, std::memory_order_acq_rel),
                          std::memory_order_release);
    _store = std::move(fresh);
}

Request& Request::set(const std::string& field, Value value) {
    own().set(field, FieldValue(std::move(value)));
    settle();
    return *this;
}

Request& Request::set_all(std::pair<const char*, FieldValue>* fields, std::size_t n) {
    Store& st = own();
    // Even without entries, fields() may already have made an empty Value. Only Store::set keeps
    // that Value in step, so the quick path below would leave it stale.
    if (!st.entries.empty() || st.as_value.load(std::memory_order_acquire)) {
        for (std::size_t i = 0; i < n; ++i) st.set(fields[i].first, std::move(fields[i].second));
        settle();
        return *this;
    }
    // A fresh record: names and texts go into one buffer made to size, fields at the end in turn.
    std::size_t size = 0;
    for (std::size_t i = 0; i < n; ++i) {
        size += std::char_traits<char>::length(fields[i].first);
        if (const auto text = fields[i].second.text()) size += text->size();
    }
    // Reserved up front because the arena does not take back outgrown buffers: growing step by
    // step would use up its room.
    st.entries.reserve(n);
    st.chars.reserve(size);
    for (std::size_t i = 0; i < n; ++i) st.put(st.append(fields[i].first), std::move(fields[i].second));
    return *this;
}

Request& Request::set_fields(const Value& fields) {
    // Checked before own(), so a refused call leaves the record as it was.
    if (!fields.is_object()) throw std::invalid_argument("request fields are not a mapping");
    Store& st = own();
    if (!st.entries.empty() || st.as_value.load(std::memory_order_acquire)) {
        for (auto it = fields.begin(); it != fields.end(); ++it) st.set(it.key(), FieldValue(it.value()));
        settle();
        return *this;
    }
    // Only names and texts count, as other values live in their entries: {"a": "xyz", "b": 2}
    // needs 1 + 3 + 1 = 5 characters.
    std::size_t size = 0;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        size += it.key().size();
        if (it.value().is_string()) size += it.value().get_ref<const std::string&>().size();
    }
    st.entries.reserve(fields.size());
    st.chars.reserve(size);
    for (auto it = fields.begin(); it != fields.end(); ++it)
        st.put(st.append(it.key()), FieldValue(it.value()));
    return *this;
}

bool Request::has(std::string_view field) const { return _store && _store->find(field); }

const Value& Request::fields() const {
    static const Value none = Value::object();
    if (!_store) return none;
    Store& st = *_store;
    if (Value* made = st.as_value.load(std::memory_order_acquire)) return *made;
    auto made = std::make_unique<Value>(Value::object());
    auto& members = made->get_ref<Value::object_t&>();
    members.reserve(st.entries.size());
    // Appended without looking for duplicates, which relies on the entries naming each field once.
    for (const auto& e : st.entries) members.emplace_back(std::string(st.name(e)), st.value_of(e));
    Value* first = nullptr;
    // Only the winner releases its Value to the block, which deletes it in the end. A loser's
    // Value is freed by its unique_ptr, and `first` then holds the winner's.
    if (st.as_value.compare_exchange_strong(first, made.get(), std::memory_order_acq_rel))
        return *made.release();
    return *first;  // another thread made it first
}

// A default is not stored by reading it, so has() stays false. Unset, "m_nOrderID" gives 0, a name
// starting with "m_str" gives an empty text, and an unknown name gives null.
Value Request::get(const std::string& field) const {
    if (_store)
        if (const auto* e = _store->find(field)) return _store->value_of(*e);
    const auto& d = field_defaults();
    if (auto it = d.find(field); it != d.end()) return it->second;
    if (field.rfind("m_str", 0) == 0) return "";
    return nullptr;
}

// at() throws std::out_of_range for a number cast from outside the enum.
std::string_view sender_name(Sender sender) { return kSenderNames.at(static_cast<std::size_t>(sender)); }
std::string_view slot_name(Slot slot) { return kSlots.at(static_cast<std::size_t>(slot)).name; }
SlotKind slot_kind(Slot slot) { return kSlots.at(static_cast<std::size_t>(slot)).kind; }

std::string utf8_to_gb18030(std::string_view utf8) { return convert(utf8, "GB18030", "UTF-8"); }
std::string gb18030_to_utf8(std::string_view bytes) { return convert(bytes, "UTF-8", "GB18030"); }

namespace {

struct Backends {
    std::mutex mutex;
    std::vector<std::pair<std::string, BackendFactory>> factories;  // in registration order
};

Backends& backends() {
    static auto* b = new Backends();  // lives until exit: a library unloaded late may still register
    return *b;
}

// A folder with no terminal: connect fails, requests go nowhere, nothing is delivered.
class NoTerminalClient final : public BrovikAsyncClient {
  public:
    void init() override {}
    void start() override {}
    void stop() override {}
    int connect() override { return -1; }
    void setTimeout(double) override {}
    // Counts 1, 2, 3 and so on; atomic, so threads asking at once get different numbers.
    Seq nextSeq() override { return ++_seq; }
    void send(Sender, Seq, const Request&) override {}
    // The handler is checked and then dropped, so a misfit shows up here just as with a real
    // terminal.
    void bind(Slot slot, Handler handler) override { require_fitting_handler(slot, handler); }

  private:
    std::atomic<Seq> _seq{0};
};

}  // namespace

void register_backend(const std::string& name, BackendFactory factory) {
    auto& b = backends();
    // Destroying a factory runs the destructors of its captures; one that came back to the
    // registry would deadlock on the held mutex.
    BackendFactory replaced;  // freed outside the lock
    std::lock_guard lock(b.mutex);
    for (auto it = b.factories.begin(); it != b.factories.end(); ++it)
        if (it->first == name) {
            replaced = std::move(it->second);
            // Erased and appended again, not assigned in place, so that a name registered anew
            // counts as the latest.
            b.factories.erase(it);
            break;
        }
    if (factory) b.factories.emplace_back(name, std::move(factory));
}

std::unique_ptr<BrovikAsyncClient> make_client(const std::string& path_gb18030,
                                               const std::string& client_name, std::int64_t session) {
    // Copied so that the factories run without the lock and may use the registry themselves. A
    // factory can therefore still be called by another thread shortly after its name was removed,
    // and what it captures must outlive such calls.
    std::vector<BackendFactory> factories;
    {
        auto& b = backends();
        std::lock_guard lock(b.mutex);
        for (auto it = b.factories.rbegin(); it != b.factories.rend(); ++it) factories.push_back(it->second);
    }
    // The first client wins. Only when all decline is the path converted to UTF-8, so bytes that
    // are not GB18030 throw only then.
    for (const auto& factory : factories)
        if (auto client = factory(path_gb18030, client_name, session)) return client;
    // No terminal in this process: one running as its own process may announce itself in the folder.
    if (auto remote = remote::make_remote_client(gb18030_to_utf8(path_gb18030), session)) return remote;
    return std::make_unique<NoTerminalClient>();
}

}  // namespace zoclient
