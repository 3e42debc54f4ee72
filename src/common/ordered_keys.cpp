#include "common/ordered_keys.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace norvane::detail {

Value& ObjectFill::member(std::string&& key) {
    auto& entries = *_entries;
    if (!_unmerged) {
        for (auto& e : entries)
            if (e.first == key) return e.second;
        _unmerged = entries.size() + 1 > kScanned;
    }
    entries.emplace_back(std::move(key), nullptr);
    return entries.back().second;
}

void ObjectFill::add(std::string&& key, Value&& value) {
    if (!_unmerged) {
        member(std::move(key)) = std::move(value);
        return;
    }
    _entries->emplace_back(std::move(key), std::move(value));
}

void ObjectFill::finish() {
    if (!_unmerged) return;
    _unmerged = false;
    auto& entries = *_entries;
    const std::size_t n = entries.size();
    struct Keyed {
        std::uint32_t hash;
        std::uint32_t at;
    };
    std::vector<Keyed> keyed(n), sorted(n < 512 ? 0 : n);
    for (std::size_t i = 0; i < n; ++i)
        keyed[i] = {static_cast<std::uint32_t>(std::hash<std::string_view>{}(entries[i].first)),
                    static_cast<std::uint32_t>(i)};
    // Equal hashes together, in member order: a plain sort for a few hundred members, else a radix
    // sort, 11 bits a pass from the lowest, each pass stable.
    if (n < 512) {
        std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
            return a.hash != b.hash ? a.hash < b.hash : a.at < b.at;
        });
    } else {
        for (int shift = 0; shift < 32; shift += 11) {
            std::vector<std::size_t> count(2049, 0);
            for (const auto& k : keyed) ++count[((k.hash >> shift) & 0x7FF) + 1];
            for (int b = 0; b < 2048; ++b) count[b + 1] += count[b];
            for (const auto& k : keyed) sorted[count[(k.hash >> shift) & 0x7FF]++] = k;
            keyed.swap(sorted);
        }
    }
    std::vector<bool> gone(n, false);
    bool any = false;
    for (std::size_t run = 0; run < n;) {
        std::size_t end = run + 1;
        while (end < n && keyed[end].hash == keyed[run].hash) ++end;
        if (end - run > 1) {
            // Within a run of one hash, members ordered by key, then place: equal keys side by side,
            // so keys made to collide cost a sort, not a comparison of every pair.
            std::sort(keyed.begin() + static_cast<std::ptrdiff_t>(run),
                      keyed.begin() + static_cast<std::ptrdiff_t>(end), [&](const Keyed& a, const Keyed& b) {
                          const int c = entries[a.at].first.compare(entries[b.at].first);
                          return c != 0 ? c < 0 : a.at < b.at;
                      });
            for (std::size_t a = run; a < end;) {
                std::size_t b = a + 1;
                while (b < end && entries[keyed[b].at].first == entries[keyed[a].at].first) ++b;
                if (b - a > 1) {
                    // The first place takes the last value; the later places go.
                    for (std::size_t d = a + 1; d < b; ++d) gone[keyed[d].at] = true;
                    entries[keyed[a].at].second = std::move(entries[keyed[b - 1].at].second);
                    any = true;
                }
                a = b;
            }
        }
        run = end;
    }
    if (!any) return;
    Value::object_t::Container kept;
    kept.reserve(n);
    for (std::size_t i = 0; i < n; ++i)
        if (!gone[i]) kept.emplace_back(entries[i].first, std::move(entries[i].second));
    entries.swap(kept);
}

}  // namespace norvane::detail
