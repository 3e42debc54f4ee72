/*
 * Reads a Feather file whole through the columnar library and returns its frame paired with an
 * empty object.
 */
#include "brovik/zodata_core/zoutil.hpp"
#include "columnar/ipc.hpp"

namespace brovik::zoutil {

std::pair<Value, norvane::columnar::Frame> read_from_feather_file(const std::filesystem::path& file) {
    return {Value::object(), norvane::columnar::read_file(file)};
}

void write_to_feather_file(const Value&, const std::filesystem::path&, const Value&) {}

}  // namespace brovik::zoutil
