// Sector membership, the user's sectors in the terminal and sector descriptions from the sector files.
#include <filesystem>
#include <stdexcept>

#include "brovik/refdata/numbers.hpp"
#include "brovik/refdata/refdata.hpp"
#include "columnar/ipc.hpp"
#include "common/utf8.hpp"

namespace brovik::zodata {
namespace {

namespace fs = std::filesystem;
namespace col = norvane::columnar;

// Starting from Value::array() makes an empty list travel as an empty array and not as a null.
Value list_of(const std::vector<std::string>& items) {
    Value out = Value::array();
    for (const auto& s : items) out.push_back(s);
    return out;
}

// Sends one named command over the client's common control. The sector commands below differ only
// in name and parameters, and errors of the call pass on to their callers.
Value command(const std::string& name, const Value& param) {
    ClientPtr client = get_client();
    Value reply = _BSON_call_common(common_control(client), name, param);
    // The field is copied out while the reply is still alive; a reply without it becomes a null
    // Value, not an error.
    const Value* result = norvane::find_key(reply, "result");
    return result ? *result : Value();
}

// The name becomes a file name: anything that could leave the folder gives no file at all.
bool plain_file_name(const std::string& name) {
    // The two dot names hold no separator, so the character search below would let them through.
    if (name.empty() || name == "." || name == "..") return false;
    // The explicit length 3 makes the NUL byte part of the searched set; a plain literal would end
    // before it.
    return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

struct SectorRow {
    std::string sector, category;
};

// One sector's row; none when the file cannot be read or its metadata is no UTF-8 text.
std::optional<SectorRow> read_sector(const fs::path& folder, const std::string& name) {
    if (!plain_file_name(name)) return std::nullopt;
    col::SchemaInfo schema;
    try {
        schema = col::read_file_schema(folder / (name + ".fe"));
    } catch (const std::exception&) {
        return std::nullopt;  // missing, unreadable or damaged
    }
    // A null pointer here means that the key is absent, which is allowed; only a present value
    // with broken text costs the row.
    const std::string* original = col::find_metadata(schema.metadata, "original_name");
    const std::string* category = col::find_metadata(schema.metadata, "category");
    if ((original && !norvane::utf8::is_valid(*original)) ||
        (category && !norvane::utf8::is_valid(*category)))
        return std::nullopt;
    SectorRow row;
    // A missing or empty original name falls back to the file's own name: bank.fe with an empty
    // original_name gives the sector "bank".
    row.sector = original && !original->empty() ? *original : name;
    row.category = category ? *category : std::string();
    return row;
}

Frame table_of(const std::vector<SectorRow>& rows) {
    std::vector<std::string> sectors, categories;
    sectors.reserve(rows.size());
    categories.reserve(rows.size());
    for (const auto& r : rows) {
        sectors.push_back(r.sector);
        categories.push_back(r.category);
    }
    // Both columns are set even without rows, so an empty table still has its two headings.
    Frame f;
    f.set_column("sector", col::Column::texts(sectors));
    f.set_column("category", col::Column::texts(categories));
    return f;
}

}  // namespace

Value get_sector_list() { return get_client()->get_sector_list(); }

// Drops the nine characters instead of replacing them, so "沪深/300" becomes "沪深300". Working byte
// by byte is enough for UTF-8: the nine are ASCII, and no byte of a multi-byte character has an
// ASCII value.
std::string clean_sector_name(const std::string& sector_name) {
    std::string out;
    out.reserve(sector_name.size());
    for (char c : sector_name)
        if (std::string_view("\\/:*?\"<>|").find(c) == std::string_view::npos) out.push_back(c);
    return out;
}

// Turns the caller's time into what the client expects: null and the empty text give -1, the
// current membership; whole numbers pass unchanged; a text is read as year, month and day, so
// "20171209" gives 1512748800000. Anything else throws.
std::int64_t sector_timetag(const Value& real_timetag) {
    if (real_timetag.is_null()) return -1;
    if (auto n = detail::integral(real_timetag)) return *n;
    if (real_timetag.is_string()) {
        const std::string text = real_timetag.get<std::string>();
        if (text.empty()) return -1;
        return static_cast<std::int64_t>(datetime_to_timetag(text, "%Y%m%d"));
    }
    throw std::invalid_argument("real_timetag must be a time tag or a date text");
}

Value get_stock_list_in_sector(const std::string& sector_name, const Value& real_timetag) {
    // The time is converted before the client is fetched, so a bad date throws without a request
    // being made.
    const std::int64_t timetag = sector_timetag(real_timetag);
    ClientPtr client = get_client();
    return client->get_stock_list_in_sector(clean_sector_name(sector_name), timetag);
}

// A given name yields one row or none and keeps an empty category. Without a name the folder is
// listed, rows without a category are left out, and the order is that of the directory iterator,
// which is unspecified. A missing folder gives an empty table for a name but throws for the
// listing.
Frame sector_info_in(const std::string& folder, const std::string& sector_name) {
    std::vector<SectorRow> rows;
    if (!sector_name.empty()) {
        if (auto row = read_sector(folder, sector_name)) rows.push_back(std::move(*row));
        return table_of(rows);
    }
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string file = entry.path().filename().string();
        // The length test skips a file called just ".fe", which would leave an empty name.
        if (file.size() <= 3 || !file.ends_with(".fe")) continue;
        // Cuts the extension that read_sector appends again: "hs300.fe" has 8 characters, and the
        // first 5 are passed on.
        if (auto row = read_sector(folder, file.substr(0, file.size() - 3)); row && !row->category.empty())
            rows.push_back(std::move(*row));
    }
    return table_of(rows);
}

Frame get_sector_info(const std::string& sector_name) {
    ClientPtr client = get_client();
    const fs::path folder = fs::path(client->get_data_dir()) / "SectorData" / "latest";
    return sector_info_in(folder.string(), sector_name);
}

// The result is the name the service settled on. With overwrite off it can differ from the one
// asked for: a second "自选" comes back as "自选1" in the tests.
Value create_sector_folder(const std::string& parent_node, const std::string& folder_name, bool overwrite) {
    return command("createsectorfolder",
                   Value{{"parent", parent_node}, {"foldername", folder_name}, {"overwrite", overwrite}});
}

Value create_sector(const std::string& parent_node, const std::string& sector_name, bool overwrite) {
    return command("createsector",
                   Value{{"parent", parent_node}, {"sectorname", sector_name}, {"overwrite", overwrite}});
}

Value add_sector(const std::string& sector_name, const std::vector<std::string>& stock_list) {
    return command("addsector", Value{{"sectorname", sector_name}, {"stocklist", list_of(stock_list)}});
}

Value remove_stock_from_sector(const std::string& sector_name, const std::vector<std::string>& stock_list) {
    return command("removestockfromsector",
                   Value{{"sectorname", sector_name}, {"stocklist", list_of(stock_list)}});
}

Value remove_sector(const std::string& sector_name) {
    return command("removesector", Value{{"sectorname", sector_name}});
}

// Takes the complete new membership, not a change to it: after a reset to one stock, that stock is
// the only member left.
Value reset_sector(const std::string& sector_name, const std::vector<std::string>& stock_list) {
    return command("resetsector", Value{{"sectorname", sector_name}, {"stocklist", list_of(stock_list)}});
}

}  // namespace brovik::zodata
