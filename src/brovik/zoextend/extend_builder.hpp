// Builds the terminal's extend-data folders (EP/<name>_Xdat with config, data and filelock) for tests
// and benchmarks.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace brovik::zoextend::testkit {

struct ExtendLayout {
    std::vector<std::pair<std::string, std::vector<std::string>>> markets;  // ("SH", codes), ...
    std::vector<std::int64_t> dates;                                        // time tags, ms
};

// Value and rank of instrument `stock` (index in the instrument list) at date index `date`.
using ExtendCell = std::function<std::pair<float, std::int16_t>(std::size_t date, std::size_t stock)>;

// Writes <base>/EP/<name>_Xdat/{config, data} (data streamed block by block) and returns the folder.
std::filesystem::path write_extend_folder(const std::filesystem::path& base, const std::string& name,
                                          const ExtendLayout& layout, const ExtendCell& cell);

// `count` instruments: codes 000001, 000002, ... alternating between the markets SH and SZ in two
// groups; `days` consecutive days from 2020-01-02 (market midnight).
ExtendLayout generated_spec(std::size_t count, std::size_t days);

void write_text(const std::filesystem::path& file, const std::string& text);

}  // namespace brovik::zoextend::testkit
