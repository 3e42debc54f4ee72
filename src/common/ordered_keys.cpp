#include "common/ordered_keys.hpp"

#include <functional>
#include <string_view>

namespace norvane::detail {

Value& ObjectFill::member(std::string&& key) {
    auto& entries = *_entries;
    if (_slots.empty()) {
        for (auto& e : entries)
            if (e.first == key) return e.second;
        entries.emplace_back(std::move(key), nullptr);
        if (entries.size() > kScanned) {
            _hashes.reserve(entries.size() * 2);
            for (const auto& e : entries) _hashes.push_back(std::hash<std::string_view>{}(e.first));
            rehash(entries.size() * 4);
        }
        return entries.back().second;
    }
    const std::size_t h = std::hash<std::string_view>{}(key);
    const std::size_t mask = _slots.size() - 1;
    std::size_t i = h & mask;
    for (; _slots[i] != 0; i = (i + 1) & mask) {
        const std::size_t at = _slots[i] - 1;
        if (_hashes[at] == h && entries[at].first == key) return entries[at].second;
    }
    entries.emplace_back(std::move(key), nullptr);
    _hashes.push_back(h);
    _slots[i] = static_cast<std::uint32_t>(entries.size());
    if (entries.size() * 2 > _slots.size()) rehash(_slots.size() * 2);
    return entries.back().second;
}

void ObjectFill::rehash(std::size_t wanted) {
    std::size_t n = 64;
    while (n < wanted) n *= 2;
    _slots.assign(n, 0);
    const std::size_t mask = n - 1;
    for (std::size_t at = 0; at < _hashes.size(); ++at) {
        std::size_t i = _hashes[at] & mask;
        while (_slots[i] != 0) i = (i + 1) & mask;
        _slots[i] = static_cast<std::uint32_t>(at + 1);
    }
}

}  // namespace norvane::detail
