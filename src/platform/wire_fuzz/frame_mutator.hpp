// A structure-aware mutation for the fuzzers of both loopback wires (the data wire and the terminal
// wire frame alike): the input is read as its frames (a 4-byte big-endian length, then one CBOR
// value), a number inside one frame is replaced with an edge value or a field the side under test
// reads a number from is added with one, and the frames are written back. Byte mutations alone
// seldom keep the length and the CBOR intact while they change a number deep in a request.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "common/value.hpp"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t max_size);

namespace norvane::fuzzing {

inline Value edge_number(std::minstd_rand& rng) {
    const double inf = std::numeric_limits<double>::infinity();
    switch (rng() % 14) {
        case 0:
            return 1e300;
        case 1:
            return -1e300;
        case 2:
            return std::nan("");
        case 3:
            return inf;
        case 4:
            return -inf;
        case 5:
            return 9223372036854775808.0;  // 2^63
        case 6:
            return -9223372036854775808.0;
        case 7:
            return std::numeric_limits<std::uint64_t>::max();
        case 8:
            return std::numeric_limits<std::int64_t>::max();
        case 9:
            return std::numeric_limits<std::int64_t>::min();
        case 10:
            return 1e-300;
        case 11:
            return -1;
        case 12:
            return 0;
        default:
            return 0.5;
    }
}

// The fields a wire's peers read numbers from; those in `lists` hold a list of numbers.
struct NumberFields {
    std::span<const char* const> names;
    std::span<const char* const> lists;
};

inline constexpr const char* kDataWireNumbers[] = {
    "start", "end",  "count",  "timetag",  "number",    "token",    "seq",       "id",
    "date",  "code", "period", "timelist", "view_type", "group_id", "periodnum", "historycallback"};
inline constexpr const char* kDataWireLists[] = {"timelist"};
inline constexpr NumberFields kDataWire{kDataWireNumbers, kDataWireLists};

// Requests' fields, the control commands' arguments, and the frame's own numbers (the library
// client reads "id", "code" and "seq").
inline constexpr const char* kTerminalWireNumbers[] = {
    "seq",         "id",           "session",      "code",           "m_nOrderVolume",
    "m_dPrice",    "m_nOrderType", "m_nPriceType", "m_nOrderID",     "m_nAccountType",
    "m_nMarket",   "m_nAmount",    "m_nDate",      "m_nOccurAmount", "m_dApplyRate",
    "balance",     "direction",    "volume",       "can_use_volume", "cost_price",
    "price",       "order_id",     "cash",         "ratio",          "status",
    "account_type"};
inline constexpr NumberFields kTerminalWire{kTerminalWireNumbers, {}};

inline bool is_list_field(const NumberFields& fields, std::string_view name) {
    for (const char* l : fields.lists)
        if (name == l) return true;
    return false;
}

inline void collect(Value& v, std::vector<Value*>& numbers, std::vector<Value*>& maps) {
    if (v.is_number()) numbers.push_back(&v);
    if (v.is_object()) {
        maps.push_back(&v);
        for (auto& [k, e] : v.items()) collect(e, numbers, maps);
    } else if (v.is_array()) {
        for (auto& e : v) collect(e, numbers, maps);
    }
}

inline size_t mutate_frames(uint8_t* data, size_t size, size_t max_size, unsigned int seed,
                            const NumberFields& fields) {
    std::minstd_rand rng(seed);
    std::vector<Value> frames;
    size_t pos = 0;
    while (pos + 4 <= size) {
        const size_t n = (size_t{data[pos]} << 24) | (size_t{data[pos + 1]} << 16) |
                         (size_t{data[pos + 2]} << 8) | size_t{data[pos + 3]};
        if (n > size - pos - 4) break;
        Value v = decode_cbor(data + pos + 4, data + pos + 4 + n);  // depth-limited, unlike from_cbor
        if (v.is_discarded()) break;
        frames.push_back(std::move(v));
        pos += 4 + n;
    }
    if (frames.empty() || rng() % 4 == 0) return LLVMFuzzerMutate(data, size, max_size);
    Value& frame = frames[rng() % frames.size()];
    std::vector<Value*> numbers, maps;
    collect(frame, numbers, maps);
    if (!numbers.empty() && (maps.empty() || rng() % 2 == 0)) {
        *numbers[rng() % numbers.size()] = edge_number(rng);
    } else if (!maps.empty()) {
        Value& m = *maps[rng() % maps.size()];
        const char* field = fields.names[rng() % fields.names.size()];
        m[field] = is_list_field(fields, field) ? Value::array({edge_number(rng)}) : edge_number(rng);
    } else {
        return LLVMFuzzerMutate(data, size, max_size);
    }
    std::vector<uint8_t> out;
    for (const auto& f : frames) {
        const auto body = Value::to_cbor(f);
        const auto n = static_cast<std::uint32_t>(body.size());
        out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                               static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
        out.insert(out.end(), body.begin(), body.end());
    }
    out.insert(out.end(), data + pos, data + size);  // what follows the frames stays as it was
    if (out.size() > max_size) return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, out.data(), out.size());
    return out.size();
}

}  // namespace norvane::fuzzing
