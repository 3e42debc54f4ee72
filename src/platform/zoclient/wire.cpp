/*
 * Reads the terminal's port from disk, turns library names back into enum values by searching the
 * forward name functions, and masks password fields in a copy; the lookups report failure as
 * nullopt.
 */
#include "platform/zoclient/wire.hpp"

#include <cctype>
#include <fstream>

namespace zoclient::wire {

std::optional<int> read_port(const std::string& user_data_dir) {
    std::ifstream in(user_data_dir + "/" + kPortFile);
    if (!in) return std::nullopt;
    long port = 0;
    // Text, an empty file, 0 and 70000 all give none.
    if (!(in >> port) || port <= 0 || port > 65535) return std::nullopt;
    return static_cast<int>(port);
}

std::optional<Sender> sender_of(std::string_view name) {
    // Relies on enumerators running from 0 to kSenderCount - 1 without gaps.
    for (int i = 0; i < kSenderCount; ++i)
        if (sender_name(static_cast<Sender>(i)) == name) return static_cast<Sender>(i);
    return std::nullopt;
}

std::optional<Slot> slot_of(std::string_view name) {
    for (int i = 0; i < kSlotCount; ++i)
        if (slot_name(static_cast<Slot>(i)) == name) return static_cast<Slot>(i);
    return std::nullopt;
}

Value redacted(const Value& fields) {
    if (!fields.is_object()) return fields;
    Value out = fields;
    for (auto it = out.begin(); it != out.end(); ++it) {
        std::string key = it.key();
        // tolower is undefined for negative char values, hence the unsigned cast.
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key.find("pwd") != std::string::npos || key.find("password") != std::string::npos)
            it.value() = "***";
    }
    return out;
}

}  // namespace zoclient::wire
