#pragma once
// Frames between the stand-in library and the loopback terminal process (common/frame_wire), and
// the file in the user-data folder that tells the library where the terminal listens.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/frame_wire.hpp"
#include "platform/zoclient/zoclient.hpp"

namespace zoclient::wire {

inline constexpr std::uint32_t kMaxFrame = norvane::frame_wire::kMaxFrame;
// The file, in the terminal's user-data folder, holding the loopback port as decimal text.
inline constexpr const char* kPortFile = "simterm.port";

using norvane::frame_wire::read_frame;
using norvane::frame_wire::write_frame;

// The port written in `user_data_dir` (UTF-8 path), or none.
std::optional<int> read_port(const std::string& user_data_dir);

// Sender and slot from their library names ("orderStockWithSeq", "bindOnStockOrderCallback").
std::optional<Sender> sender_of(std::string_view name);
std::optional<Slot> slot_of(std::string_view name);

// The request fields with every password replaced, for anything that is printed.
Value redacted(const Value& fields);

}  // namespace zoclient::wire
