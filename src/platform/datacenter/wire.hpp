#pragma once
// The loopback wire's hello: frames of platform/frame_wire, a hello with magic and version, calls with
// request ids, replies, pushes, ping/pong.

namespace datacenter::wire {
inline constexpr const char* kMagic = "norvane-datacenter";
inline constexpr int kVersion = 1;
}  // namespace datacenter::wire
