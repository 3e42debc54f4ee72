// Row labels: building, reading, take and concat.
#include "columnar/index.hpp"

#include <stdexcept>

#include "columnar/column.hpp"

namespace norvane::columnar {

// The kind is already Range by default, and positions are computed from the row, so only the count
// is stored.
Index Index::range(size_t n) {
    Index i;
    i._size = n;
    return i;
}

Index Index::labels(std::vector<std::string> labels) {
    Index i;
    i._kind = Kind::Labels;
    i._size = labels.size();
    i._labels = std::move(labels);
    return i;
}

Index Index::labels(std::vector<std::string> labels, std::vector<bool> valid) {
    // label_valid looks up the flag by row number, so the two lists must have the same length.
    if (valid.size() != labels.size()) throw ColumnarError("label validity must match the labels");
    Index i = Index::labels(std::move(labels));
    // Flags are kept only when some label is missing. All-true flags leave the list empty, which
    // label_valid reads as every label present.
    if (std::find(valid.begin(), valid.end(), false) != valid.end()) i._valid = std::move(valid);
    return i;
}

Index Index::times(std::vector<int64_t> ms) {
    Index i;
    i._kind = Kind::Time;
    i._size = ms.size();
    i._times = std::move(ms);
    return i;
}

size_t Index::size() const noexcept { return _size; }

Value Index::value(size_t row) const {
    switch (_kind) {
        case Kind::Range:
            return row;
        case Kind::Labels:
            // A missing label still has a text in the list, so the flag must be asked first or
            // that text would show up instead of null.
            if (!label_valid(row)) return nullptr;
            return _labels.at(row);
        case Kind::Time:
            return _times.at(row);
    }
    return nullptr;
}

Index Index::take(std::span<const size_t> rows) const {
    switch (_kind) {
        case Kind::Range:
            // Only the number of rows matters here: the result counts from 0 again and the row
            // values are not checked.
            return range(rows.size());
        case Kind::Labels: {
            std::vector<std::string> out;
            std::vector<bool> valid;
            for (size_t r : rows) {
                out.push_back(_labels.at(r));
                // The flag travels with its text, so a missing label stays missing at its new
                // place.
                valid.push_back(label_valid(r));
            }
            return labels(std::move(out), std::move(valid));
        }
        case Kind::Time: {
            std::vector<int64_t> out;
            for (size_t r : rows) out.push_back(_times.at(r));
            return times(std::move(out));
        }
    }
    return {};
}

Index Index::concat(std::span<const Index> parts) {
    // Labels or times stack when every part has that kind; otherwise positions start again at 0.
    size_t total = 0;
    // Both start false when there are no parts, so an empty list falls through to a Range index of
    // size 0.
    bool all_labels = !parts.empty(), all_times = !parts.empty();
    for (const auto& p : parts) {
        total += p.size();
        all_labels = all_labels && p._kind == Kind::Labels;
        all_times = all_times && p._kind == Kind::Time;
    }
    if (all_labels) {
        std::vector<std::string> out;
        std::vector<bool> valid;
        for (const auto& p : parts) {
            out.insert(out.end(), p._labels.begin(), p._labels.end());
            // Asking row by row fills in true for parts that store no flags. Two present labels
            // followed by a missing one give true, true, false, in line with the joined texts.
            for (size_t r = 0; r < p.size(); ++r) valid.push_back(p.label_valid(r));
        }
        return labels(std::move(out), std::move(valid));
    }
    if (all_times) {
        std::vector<int64_t> out;
        for (const auto& p : parts) out.insert(out.end(), p._times.begin(), p._times.end());
        return times(std::move(out));
    }
    // One part of another kind is enough to end here: three times and one position become 0 to 3,
    // and the times are dropped.
    return range(total);
}

}  // namespace norvane::columnar
