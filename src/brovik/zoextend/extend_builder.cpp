/*
 * Writes extend-data folders in the layout the extend reader expects: a JSON config naming
 * instruments and dates, and a binary data file with one fixed-size block per date. generated_spec
 * makes a layout of any size, and write_extend_folder asks the cell callback for each value and
 * rank.
 */
#include "brovik/zoextend/extend_builder.hpp"

#include <cstring>
#include <ctime>
#include <fstream>
#include <stdexcept>

#include "common/market_time.hpp"
#include "common/value.hpp"

namespace brovik::zoextend::testkit {
namespace fs = std::filesystem;

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

fs::path write_extend_folder(const fs::path& base, const std::string& name, const ExtendLayout& layout,
                             const ExtendCell& cell) {
    const fs::path dir = base / "EP" / (name + "_Xdat");
    fs::create_directories(dir);
    // One flat list alternating market and codes; n counts the instruments across all markets and
    // fixes the block size.
    norvane::Value stocklist = norvane::Value::array();
    std::size_t n = 0;
    for (const auto& [market, codes] : layout.markets) {
        stocklist.push_back(market);
        stocklist.push_back(codes);
        n += codes.size();
    }
    norvane::Value config{{"stocklist", stocklist}, {"tradedatelist", layout.dates}};
    write_text(dir / "config", norvane::json_text(config));

    std::ofstream data(dir / "data", std::ios::binary | std::ios::trunc);
    // A block holds all floats first, then all ranks: with 3 instruments it is 18 bytes, and the
    // ranks start at byte 12.
    std::vector<char> block(6 * n);
    for (std::size_t t = 0; t < layout.dates.size(); ++t) {
        for (std::size_t i = 0; i < n; ++i) {
            auto [value, rank] = cell(t, i);
            std::memcpy(block.data() + 4 * i, &value, 4);
            std::memcpy(block.data() + 4 * n + 2 * i, &rank, 2);
        }
        data.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    if (!data) throw std::runtime_error("cannot write " + (dir / "data").string());
    return dir;
}

ExtendLayout generated_spec(std::size_t count, std::size_t days) {
    ExtendLayout layout;
    layout.markets = {{"SH", {}}, {"SZ", {}}};
    for (std::size_t i = 0; i < count; ++i) {
        char code[32];
        std::snprintf(code, sizeof code, "%06zu", i + 1);
        // The first half, rounded up, goes to SH and the rest to SZ: of 5 instruments, 000001 to
        // 000003 are SH, and 000004 and 000005 are SZ.
        layout.markets[i < (count + 1) / 2 ? 0 : 1].second.push_back(code);
    }
    const std::int64_t first = norvane::market_time::parse("20200102", "%Y%m%d");  // market midnight
    for (std::size_t d = 0; d < days; ++d)
        layout.dates.push_back(first + static_cast<std::int64_t>(d) * norvane::market_time::kDayMs);
    return layout;
}

}  // namespace brovik::zoextend::testkit
