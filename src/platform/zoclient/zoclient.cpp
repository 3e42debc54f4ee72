#include "platform/zoclient/zoclient.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/zoclient/remote_client.hpp"
#include "platform/zoclient/sim_terminal.hpp"

namespace zoclient {

namespace {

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
        for (const char* f :
             {"m_dPrice", "m_dOrderAmount", "m_dApplyRate", "m_dSubFareRate", "m_dFineRate", "balance"})
            d[f] = 0.0;
        d["m_bCanCancel"] = false;
        return d;
    }();
    return defaults;
}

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
        if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
            iconv_close(cd);
            throw std::invalid_argument("text cannot be converted to " + std::string(to));
        }
    }
    iconv_close(cd);
    return out;
}

}  // namespace

const Value& Request::fields() const {
    static const Value none = Value::object();
    return _fields ? *_fields : none;
}

Value Request::get(const std::string& field) const {
    const Value& set = fields();
    if (auto it = set.find(field); it != set.end()) return *it;
    const auto& d = field_defaults();
    if (auto it = d.find(field); it != d.end()) return it->second;
    if (field.rfind("m_str", 0) == 0) return "";
    return nullptr;
}

std::string_view sender_name(Sender sender) { return kSenderNames.at(static_cast<std::size_t>(sender)); }
std::string_view slot_name(Slot slot) { return kSlots.at(static_cast<std::size_t>(slot)).name; }
SlotKind slot_kind(Slot slot) { return kSlots.at(static_cast<std::size_t>(slot)).kind; }

std::string utf8_to_gb18030(std::string_view utf8) { return convert(utf8, "GB18030", "UTF-8"); }
std::string gb18030_to_utf8(std::string_view bytes) { return convert(bytes, "UTF-8", "GB18030"); }

std::unique_ptr<BrovikAsyncClient> make_client(const std::string& path_gb18030,
                                               const std::string& /*client_name*/, std::int64_t session) {
    auto terminal = sim::find_terminal(path_gb18030);
    // No terminal in this process: one running as its own process may announce itself in the folder.
    if (!terminal) {
        if (auto remote = remote::make_remote_client(gb18030_to_utf8(path_gb18030), session)) return remote;
    }
    return std::make_unique<sim::SimClientCore>(std::move(terminal), session);
}

}  // namespace zoclient
