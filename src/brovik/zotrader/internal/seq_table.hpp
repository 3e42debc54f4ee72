#pragma once
// Entries under request seqs, in one array in seq order. Seqs are handed out in increasing order and
// mostly settled in that order, so a new entry goes at the end and a settled one is usually at the
// front: neither needs a search over the table nor a memory block per entry (a block that the sender
// would make and the push worker free, on every order).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace brovik::zotrader::internal {

template <class T>
class SeqTable {
  public:
    using Seq = std::int64_t;

    SeqTable() = default;
    SeqTable(SeqTable&& other) noexcept
        : _items(std::move(other._items)), _head(std::exchange(other._head, 0)) {
        other._items.clear();
    }
    SeqTable& operator=(SeqTable&& other) noexcept {
        _items = std::move(other._items);
        _head = std::exchange(other._head, 0);
        other._items.clear();
        return *this;
    }

    // Stores the entry of `seq`, replacing one already there.
    void put(Seq seq, T value) {
        if (size() == 0 || _items.back().first < seq) {
            _items.emplace_back(seq, std::move(value));
            return;
        }
        auto it = lower(seq);
        if (it != _items.end() && it->first == seq)
            it->second = std::move(value);
        else
            _items.emplace(it, seq, std::move(value));
    }
    bool contains(Seq seq) const {
        auto it = lower(seq);
        return it != _items.end() && it->first == seq;
    }
    // Removes the entry of `seq` and hands it over.
    std::optional<T> take(Seq seq) {
        auto it = lower(seq);
        if (it == _items.end() || it->first != seq) return std::nullopt;
        std::optional<T> out(std::move(it->second));
        // The gap is closed from the front, where settled entries mostly are; the front slot left
        // behind is reused at the next compaction.
        const auto first = _items.begin() + static_cast<std::ptrdiff_t>(_head);
        std::move_backward(first, it, it + 1);
        ++_head;
        if (_head == _items.size()) {
            _items.clear();
            _head = 0;
        } else if (_head >= kCompactAt && 2 * _head >= _items.size()) {
            _items.erase(_items.begin(), _items.begin() + static_cast<std::ptrdiff_t>(_head));
            _head = 0;
        }
        return out;
    }
    bool erase(Seq seq) { return take(seq).has_value(); }
    std::size_t size() const { return _items.size() - _head; }

  private:
    static constexpr std::size_t kCompactAt = 32;
    using Items = std::vector<std::pair<Seq, T>>;
    typename Items::iterator lower(Seq seq) {
        return std::lower_bound(_items.begin() + static_cast<std::ptrdiff_t>(_head), _items.end(), seq,
                                [](const auto& e, Seq s) { return e.first < s; });
    }
    typename Items::const_iterator lower(Seq seq) const {
        return std::lower_bound(_items.begin() + static_cast<std::ptrdiff_t>(_head), _items.end(), seq,
                                [](const auto& e, Seq s) { return e.first < s; });
    }
    Items _items;  // [_head, end) live, in seq order; before _head: settled slots
    std::size_t _head = 0;
};

}  // namespace brovik::zotrader::internal
