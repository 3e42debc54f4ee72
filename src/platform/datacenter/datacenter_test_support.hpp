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

// A BSON document nested `levels` deep through binary members: {"a": binary({"a": binary(...{})})},
// 13 bytes a level.
inline Bson nested_through_binary(std::size_t levels) {
    Bson doc;
    auto put32 = [&](std::size_t n) {
        for (int i = 0; i < 4; ++i) doc.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    };
    // Level k from the outside: its length, the member's type and key, the binary's length and subtype.
    for (std::size_t k = 0; k < levels; ++k) {
        const std::size_t outer = 5 + 13 * (levels - k);
        put32(outer);
        doc.insert(doc.end(), {0x05, 'a', 0});
        put32(outer - 13);
        doc.push_back(0);
    }
    doc.insert(doc.end(), {5, 0, 0, 0, 0});          // the innermost: an empty document
    doc.insert(doc.end(), levels, std::uint8_t{0});  // each level's end
    return doc;
}

inline constexpr std::int64_t kDay = 86400000;
inline constexpr std::int64_t kJan2 = 1704124800000;  // 2024-01-02 00:00 market time
inline constexpr int kBuy = 23, kSell = 24;           // the order types of a buy and a sell

}  // namespace datacenter::testkit
