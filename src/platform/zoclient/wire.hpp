#pragma once
// Frames between the stand-in library and the loopback terminal process: a 4-byte big-endian
// length, then one CBOR-encoded Value (binary BSON documents survive as binary). Also the
// file in the user-data folder that tells the library where the terminal listens.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/zoclient/zoclient.hpp"

namespace zoclient::wire {

inline constexpr std::uint32_t kMaxFrame = 64u << 20;
// The file, in the terminal's user-data folder, holding the loopback port as decimal text.
inline constexpr const char* kPortFile = "simterm.port";

// False when the peer is gone. Never raises SIGPIPE.
bool write_frame(int fd, const Value& frame);
// None on end of stream, a read error, an oversized or undecodable frame.
std::optional<Value> read_frame(int fd);

// The port written in `user_data_dir` (UTF-8 path), or none.
std::optional<int> read_port(const std::string& user_data_dir);

// Sender and slot from their library names ("orderStockWithSeq", "bindOnStockOrderCallback").
std::optional<Sender> sender_of(std::string_view name);
std::optional<Slot> slot_of(std::string_view name);

// The request fields with every password replaced, for anything that is printed.
Value redacted(const Value& fields);

}  // namespace zoclient::wire
