#pragma once
// The check every client of the stand-in library makes in bind: a handler of the slot's kind.
#include <stdexcept>
#include <string>
#include <variant>

#include "platform/zoclient/zoclient.hpp"

namespace zoclient {

// Throws std::invalid_argument when `handler` does not fit the kind of `slot`.
inline void require_fitting_handler(Slot slot, const Handler& handler) {
    bool fits = false;
    switch (slot_kind(slot)) {
        case SlotKind::SeqReply:
            fits = std::holds_alternative<SeqReplyHandler>(handler);
            break;
        case SlotKind::Record:
            fits = std::holds_alternative<RecordHandler>(handler);
            break;
        case SlotKind::Event:
            fits = std::holds_alternative<EventHandler>(handler);
            break;
    }
    if (!fits) throw std::invalid_argument("handler does not fit " + std::string(slot_name(slot)));
}

}  // namespace zoclient
