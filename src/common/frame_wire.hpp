#pragma once
// Frames between a stand-in library and its loopback service process: a 4-byte big-endian length,
// then one CBOR-encoded Value (binary values such as BSON documents survive untouched).

#include <sys/types.h>

#include <cstdint>
#include <optional>

#include "common/value.hpp"

namespace norvane::frame_wire {

inline constexpr std::uint32_t kMaxFrame = 64u << 20;

// False when the peer is gone or the frame is larger than `max_frame`. Never raises SIGPIPE.
bool write_frame(int fd, const Value& frame, std::uint32_t max_frame = kMaxFrame);
// None on end of stream, a read error (also a receive time-out), a frame declared larger than
// `max_frame` (nothing is allocated for it) or an undecodable frame.
std::optional<Value> read_frame(int fd, std::uint32_t max_frame = kMaxFrame);

}  // namespace norvane::frame_wire
