// Row labels of a frame: positions, texts or times. Immutable once built.
#pragma once
#include <common/value.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace norvane::columnar {

// Row labels: positions 0..n-1, texts, or times in ms.
class Index {
  public:
    enum class Kind : uint8_t { Range, Labels, Time };
    Index() = default;
    static Index range(size_t n);
    static Index labels(std::vector<std::string> labels);
    // Labels some of which are missing (`valid` false): those rows read as null.
    static Index labels(std::vector<std::string> labels, std::vector<bool> valid);
    static Index times(std::vector<int64_t> ms);

    Kind kind() const noexcept { return _kind; }
    size_t size() const noexcept;
    const std::vector<std::string>& label_list() const noexcept { return _labels; }
    bool label_valid(size_t row) const noexcept { return _valid.empty() || _valid[row]; }
    const std::vector<int64_t>& time_list() const noexcept { return _times; }
    Value value(size_t row) const;
    Index take(std::span<const size_t> rows) const;
    static Index concat(std::span<const Index> parts);

  private:
    Kind _kind = Kind::Range;
    size_t _size = 0;
    std::vector<std::string> _labels;
    std::vector<bool> _valid;  // Labels only; empty = every label present
    std::vector<int64_t> _times;
};

}  // namespace norvane::columnar
