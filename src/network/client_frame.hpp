// The text form of every frame the relay client sends: one line of JSON with ", " and ": " separators
// and every character outside printable ASCII written as a \u escape, so a frame is pure ASCII.
#pragma once
#include <string>

#include "common/time_util.hpp"
#include "common/value.hpp"

namespace norvane::network {

// Writes `v` in the frame text form. Throws std::invalid_argument for what JSON cannot carry
// (binary values, non-finite numbers, texts that are not valid UTF-8).
std::string frame_json(const Value& v);

// The envelope {"type": ..., "data": ..., "timestamp": ...} written in the frame text form;
// `built_at` becomes the local ISO time without a fraction when its microseconds are 0.
std::string client_frame(const std::string& message_type, const Value& data,
                         timeutil::SystemClock::time_point built_at);

}  // namespace norvane::network
