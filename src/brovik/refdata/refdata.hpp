// The reference-data side of the market-data module: instrument records and types, sector
// membership, index weights, the user's sectors in the terminal, sector descriptions from the
// terminal's sector files, financial statements, ETF lists and market lists. Every call runs on the
// caller's thread and starts with get_client (which raises when no data service can be reached,
// except get_markets); the service's errors reach the caller unchanged.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "brovik/marketdata/marketdata.hpp"
#include "columnar/frame.hpp"
#include "common/value.hpp"

namespace brovik::zodata {

using norvane::Value;
using norvane::columnar::Frame;

// ---- instruments ----

// The 31 keys of the short instrument record, in order.
const std::vector<std::string>& instrument_detail_keys();

// The option-type correction of one service record, in place: only a record whose ExtendInfo is a
// mapping with OptionType -1, 0 or absent is touched. Returns the OptionType written (or left).
int correct_option_type(Value& record);

// The service's record buffer of one code made into a record: none for anything but exactly one
// document, else the record with its option type corrected.
Value record_from_buffer(std::span<const std::uint8_t> buffer);
// A corrected service record in the short (31 keys) or complete form; none for an empty record.
Value instrument_detail_from_record(const Value& record, bool iscomplete);

// The corrected service record of one code, or none when the code is unknown.
Value _get_instrument_detail(const std::string& stock_code);
// InstrumentDetail of one code ("600000.SH"), or none when the code is unknown.
Value get_instrument_detail(const std::string& stock_code, bool iscomplete = false);
// code -> InstrumentDetail (none for unknown codes); a repeated code appears once.
Value get_instrument_detail_list(const std::vector<std::string>& stock_list, bool iscomplete = false);

// type name -> bool: without a list only the true types, with one the listed names the service
// knows, in the list's order.
Value get_instrument_type(const std::string& stock_code,
                          const std::optional<std::vector<std::string>>& variety_list = std::nullopt);
inline Value get_stock_type(const std::string& stock_code,
                            const std::optional<std::vector<std::string>>& variety_list = std::nullopt) {
    return get_instrument_type(stock_code, variety_list);
}
bool is_stock_type(const std::string& stock, const std::string& tag);

// member code -> weight, as the service gives it.
Value get_index_weight(const std::string& index_code);

// ---- sectors ----

Value get_sector_list();
// Member codes. `real_timetag`: -1 (current), a time tag in ms, or a date text "YYYYMMDD" (local
// midnight; "" = -1). Throws std::invalid_argument for any other text.
Value get_stock_list_in_sector(const std::string& sector_name, const Value& real_timetag = -1);
inline Value gsl(const std::string& sector_name, const Value& real_timetag = -1) {
    return get_stock_list_in_sector(sector_name, real_timetag);
}
// The sector name as it is sent: without \ / : * ? " < > |.
std::string clean_sector_name(const std::string& sector_name);
// A time tag argument as it is sent (see get_stock_list_in_sector).
std::int64_t sector_timetag(const Value& real_timetag);

// Table with the texts columns "sector" and "category": one sector's file (named form) or every
// sector file with a category (listing form). A file that cannot be read, or a name that is not a
// plain file name, gives no row; a missing folder raises std::filesystem::filesystem_error in the
// listing form.
Frame get_sector_info(const std::string& sector_name = "");
// The rows of get_sector_info over one folder (the part that does not ask the service).
Frame sector_info_in(const std::string& folder, const std::string& sector_name = "");

// The user's sectors in the terminal; each returns the reply's "result" (none when absent).
Value create_sector_folder(const std::string& parent_node, const std::string& folder_name,
                           bool overwrite = true);
Value create_sector(const std::string& parent_node, const std::string& sector_name, bool overwrite = true);
Value add_sector(const std::string& sector_name, const std::vector<std::string>& stock_list);
Value remove_stock_from_sector(const std::string& sector_name, const std::vector<std::string>& stock_list);
Value remove_sector(const std::string& sector_name);
Value reset_sector(const std::string& sector_name, const std::vector<std::string>& stock_list);

// ---- financial data ----

// The service table of a statement name: an alias (any case) or the name itself.
std::string financial_table_of(const std::string& name);

// code -> service table -> [row mappings], as the service gave them (batches of 20 codes merged).
Value get_financial_data_ori(const std::vector<std::string>& stock_list,
                             const std::vector<std::string>& table_list = {},
                             const std::string& start_time = "", const std::string& end_time = "",
                             const std::string& report_type = "report_time");
// code -> (the caller's table name -> table of rows with the date keys as "YYYYMMDD").
using FinancialData = std::vector<std::pair<std::string, FrameMap>>;
FinancialData get_financial_data(const std::vector<std::string>& stock_list,
                                 const std::vector<std::string>& table_list = {},
                                 const std::string& start_time = "", const std::string& end_time = "",
                                 const std::string& report_type = "report_time");
// The date keys of one row converted (m_anntime, m_timetag, declareDate, endDate).
void convert_financial_dates(Value& row);

// ---- ETF lists and markets ----

// fund code with suffix -> creation/redemption record.
Value get_etf_info();
// code -> display name, the fixed list.
Value get_markets();
Value get_wp_market_list();
Value get_authorized_market_list();

}  // namespace brovik::zodata
