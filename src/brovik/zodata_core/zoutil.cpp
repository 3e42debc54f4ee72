#include "brovik/zodata_core/zoutil.hpp"

#include <cstring>
#include <stdexcept>

#include "common/bson.hpp"

namespace brovik::zoutil {

std::vector<std::uint8_t> encode_document(const Value& mapping) {
    if (!mapping.is_object())
        throw std::invalid_argument("BSON document must be a mapping, got " + norvane::type_name(mapping));
    try {
        return Value::to_bson(mapping);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("cannot encode BSON document: ") + e.what());
    }
}

Value decode_document(std::span<const std::uint8_t> document) {
    try {
        // strict: the declared length must match the slice exactly, and nothing may follow.
        return norvane::parse_bson(document);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(std::string("malformed BSON document: ") + e.what());
    }
}

std::vector<Value> read_from_bson_buffer(std::span<const std::uint8_t> buffer) {
    std::vector<Value> out;
    std::size_t pos = 0;
    const std::size_t n = buffer.size();
    while (pos + 4 < n) {
        std::uint32_t raw = 0;
        for (int i = 3; i >= 0; --i) raw = (raw << 8) | buffer[pos + static_cast<std::size_t>(i)];
        std::int32_t len;
        std::memcpy(&len, &raw, sizeof len);
        if (len < 5) break;
        const auto ulen = static_cast<std::size_t>(len);
        if (ulen > n - pos) break;  // would read past the end: drop it and stop
        try {
            out.push_back(decode_document(buffer.subspan(pos, ulen)));
        } catch (const std::invalid_argument&) {
            // a broken document is dropped; its declared length still tells where the next one starts
        }
        pos += ulen;
    }
    return out;
}

std::vector<std::uint8_t> write_to_bson_buffer(const std::vector<Value>& data_list) {
    std::vector<std::uint8_t> out;
    for (const auto& item : data_list) {
        auto doc = encode_document(item);
        out.insert(out.end(), doc.begin(), doc.end());
    }
    return out;
}

}  // namespace brovik::zoutil
