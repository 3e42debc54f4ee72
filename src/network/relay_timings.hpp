// Waits and limits of the relay session. The defaults are the product's; tests scale the waits down
// with `wait_scale` (log lines keep the nominal seconds) or shorten the transport limits directly.
#pragma once
#include <chrono>
#include <cstddef>

namespace norvane::network {

struct RelayTimings {
    using Seconds = std::chrono::duration<double>;

    // Run loop: heartbeat period, wait after an ended connection and first wait of the back-off,
    // growth of the wait after each failed attempt, its cap.
    Seconds heartbeat_interval{30.0};
    Seconds retry_interval{3.0};
    double retry_factor = 1.5;
    Seconds max_retry_interval{60.0};
    // Receive loop: pause after a failure that is not a read error.
    Seconds receive_error_wait{1.0};
    // Every wait above really lasts nominal × wait_scale.
    double wait_scale = 1.0;

    // Transport: TCP connect + TLS + opening (and closing) handshake; silence after which a peer that
    // does not answer keep-alive pings counts as gone; the whole authentication exchange.
    Seconds handshake_timeout{10.0};
    Seconds idle_timeout{40.0};
    Seconds auth_timeout{30.0};
    // Largest frame accepted; a larger one ends the connection.
    std::size_t read_message_max = 16u * 1024u * 1024u;
    // Largest authentication answer body accepted.
    std::size_t auth_body_max = 1024u * 1024u;
};

}  // namespace norvane::network
