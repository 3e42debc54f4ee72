// "v2" results: one row-major array per field into one table per field.
#include <cstring>

#include "brovik/marketdata/results.hpp"

namespace brovik::zodata::results {

// ---- "v2" arrays ----

std::shared_ptr<const Array> as_array(const datacenter::NdArray& a) {
    // Refused before the cast, so callers can dereference the result. The returned pointer shares
    // ownership with the argument and keeps the array alive.
    if (!a) bad_reply("missing array");
    return std::static_pointer_cast<const Array>(a);
}

// One table per field: rows codes, one column per time label (a copy out of the row-major block).
Frame field_table(const Array& a, const std::vector<std::string>& codes,
                  const std::vector<std::string>& labels) {
    // The shape must be exactly codes by labels, as both the row and column loops below take their
    // bounds from those lists.
    if (a.shape.size() != 2 || a.shape[0] != static_cast<std::int64_t>(codes.size()) ||
        a.shape[1] != static_cast<std::int64_t>(labels.size()))
        bad_reply("\"v2\" array shape does not match its index");
    if (!a.dtype.is_string()) bad_reply("\"v2\" bar array has no element type");
    auto t = packed_type(a.dtype.get<std::string>());
    // The pointer step below uses the width from the type table, so it must agree with the item
    // size the array states.
    if (!t || t->type == DataType::Bool || t->width != a.item_size)
        bad_reply("\"v2\" array element type \"" + norvane::to_text(a.dtype) + "\" with item size " +
                  std::to_string(a.item_size));
    const std::size_t nrows = codes.size(), ncols = labels.size();
    // Without labels the result is a plain empty table, and the codes are not kept as its index.
    if (ncols == 0) return Frame();
    // Checked before any element is read: 2 codes by 3 labels of 8 bytes need at least 48 bytes.
    if (a.capsule.size < nrows * ncols * t->width) bad_reply("\"v2\" array larger than its block");
    Frame f;
    for (std::size_t j = 0; j < ncols; ++j) {
        std::vector<double> values(nrows);
        for (std::size_t i = 0; i < nrows; ++i) {
            // Row-major position: with 3 labels, code 1 at label 2 is element 1 * 3 + 2 = 5, at
            // byte 40 for 8-byte values. memcpy then reads it without needing alignment.
            const std::uint8_t* p = a.data() + (i * ncols + j) * t->width;
            switch (t->type) {
                case DataType::Float64: {
                    double d;
                    std::memcpy(&d, p, 8);
                    values[i] = d;
                    break;
                }
                case DataType::Float32: {
                    float x;
                    std::memcpy(&x, p, 4);
                    values[i] = x;
                    break;
                }
                default: {
                    std::int64_t x = 0;
                    std::memcpy(&x, p, t->width);  // little-endian, narrower types sign-extended below
                    // Moves the value's top bit up to bit 63 so that the shift back copies the
                    // sign. An Int16 of -2 is loaded as 65534; shifted left and right by 48 it
                    // becomes -2 again. Unsigned types stay zero-extended, and 8-byte types have a
                    // shift of 0 and are left alone.
                    const int shift = 64 - static_cast<int>(t->width * 8);
                    bool is_signed = t->type == DataType::Int8 || t->type == DataType::Int16 ||
                                     t->type == DataType::Int32 || t->type == DataType::Int64;
                    if (shift > 0)
                        x = is_signed
                                ? (static_cast<std::int64_t>(static_cast<std::uint64_t>(x) << shift) >> shift)
                                : x;
                    values[i] = static_cast<double>(x);
                }
            }
        }
        // Whatever the element type, the column is stored as Float64.
        f.set_column(labels[j], Column::of(DataType::Float64, std::move(values)));
    }
    f.set_index(Index::labels(codes));
    return f;
}

}  // namespace brovik::zodata::results
