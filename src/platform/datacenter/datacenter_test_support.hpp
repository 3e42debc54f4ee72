#pragma once
// What the data-service stand-in's tests share, norvane-simdata's too: wire bounds, BSON, market days.

#include <cstdint>

#include "platform/datacenter/datacenter.hpp"
#include "platform/datacenter_sim/sim_service.hpp"

namespace datacenter::testkit {

// Connect and handshake bounds of every client made from now on; a ping every 100 ms, so a
// silent peer is found within a test's wait.
inline void set_short_wire(int connect_timeout_ms, int handshake_timeout_ms) {
    WireSettings ws;
    ws.connect_timeout_ms = connect_timeout_ms;
    ws.handshake_timeout_ms = handshake_timeout_ms;
    ws.keepalive_ms = 100;
    set_wire_settings(ws);
}

inline Value decode(const Bson& b) { return from_bson(b); }
inline Bson encode(const Value& v) { return to_bson(v); }

inline constexpr std::int64_t kDay = 86400000;
inline constexpr std::int64_t kJan2 = 1704124800000;  // 2024-01-02 00:00 market time
inline constexpr int kBuy = 23, kSell = 24;           // the order types of a buy and a sell

}  // namespace datacenter::testkit
