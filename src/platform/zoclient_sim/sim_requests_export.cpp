// The behavioural terminal's export of the day's deals, orders or positions to a CSV file, and the
// deals it is given from outside. Run with the terminal's mutex held.
#include <fstream>
#include <string>
#include <vector>

#include "common/bson.hpp"
#include "platform/zoclient/bson_senders.hpp"
#include "platform/zoclient_sim/sim_fields.hpp"
#include "platform/zoclient_sim/sim_requests.hpp"

namespace zoclient::sim {

using H = RequestKinds::Handlers;

namespace {

// Writes an account's deals, orders or positions to a CSV file and stores deals handed in from
// outside. Both handlers read their parameters from a BSON document in the request and answer with
// JSON text that holds either an error or a success record. For an export, the account is checked
// first, export_table then builds header and rows, and the file is opened only after that. Deals
// from outside go into the shared Extra under their account and don't enter the terminal's orders,
// so the exports here don't show them.
std::string csv_cell(const Value& v) {
    // Dumping a string would add JSON quotes and escapes, so strings are taken raw and only other
    // values are dumped.
    std::string s = v.is_string() ? v.get<std::string>() : v.dump();
    if (s.find_first_of(",\"\n\r") == std::string::npos) return s;
    std::string q = "\"";
    // A quote inside the cell is doubled: a"b,c is written as "a""b,c".
    for (char ch : s) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return q + "\"";
}

}  // namespace

Value H::export_table(const SimTerminal& t, const std::string& account_id, const std::string& type,
                      std::vector<std::string>& header) {
    Value rows = Value::array();
    if (type == "deal") {
        // Header and rows are matched by position alone, so a column added to one must go in at
        // the same place in the other.
        header = {"account_id",   "stock_code",    "order_id",     "traded_id",
                  "traded_price", "traded_volume", "traded_amount"};
        for (const Value& r : H::trade_records(t, account_id))
            rows.push_back(Value::array({r["account_id"], r["stock_code"], r["order_id"], r["traded_id"],
                                         r["traded_price"], r["traded_volume"], r["traded_amount"]}));
    } else if (type == "order") {
        header = {"account_id", "stock_code",   "order_id",      "order_sysid", "order_type",
                  "price",      "order_volume", "traded_volume", "order_status"};
        // Orders in every state are listed, including those without fills, which the deal table
        // leaves out.
        for (const auto& o : t._orders)
            if (o.account_id == account_id)
                rows.push_back(Value::array({o.account_id, o.stock_code, o.id, o.sysid, o.order_type, o.price,
                                             o.volume, o.traded, o.status}));
    } else if (type == "position") {
        header = {"account_id", "stock_code", "volume", "can_use_volume", "cost_price"};
        // at() throws for an unknown account, so the caller must check that the account exists
        // first, as export_data does.
        for (const auto& [code, p] : t._accounts.at(account_id).positions)
            rows.push_back(Value::array({account_id, code, p.volume, p.can_use, p.cost_price}));
    } else {
        // Null is kept apart from an empty array: an account without orders still exports a file
        // with the header line and count 0.
        return nullptr;
    }
    return rows;
}

void H::export_data(Ctx& c) {
    const SimTerminal& t = c.terminal();
    Value doc = bson_document(c.request().request, "document");
    auto answer = [&](const Value& v) { c.reply(Slot::ExportDataResp, v.dump()); };
    std::string account_id = doc.value("accountID", "");
    std::string path = doc.value("resultPath", "");
    std::string type = doc.value("dataType", "");
    if (!t._accounts.contains(account_id)) return answer(Value{{"error", "资金账号不存在"}});
    std::vector<std::string> header;
    Value rows = export_table(t, account_id, type, header);
    if (rows.is_null()) return answer(Value{{"error", "不支持的数据类型：" + type}});
    // Opening truncates an existing file, so it waits until account and type are accepted; a
    // refused request leaves the old file as it was.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return answer(Value{{"error", "无法写入文件：" + path}});
    for (std::size_t i = 0; i < header.size(); ++i) out << (i ? "," : "") << header[i];
    out << "\n";
    for (const Value& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) out << (i ? "," : "") << csv_cell(row[i]);
        out << "\n";
    }
    out.close();
    // Buffered output may fail only when close flushes it, so the stream is tested again before
    // success is reported.
    if (!out) return answer(Value{{"error", "无法写入文件：" + path}});
    answer(Value{{"success", true}, {"resultPath", path}, {"count", rows.size()}});
}

void H::external_deals(Extra& x, Ctx& c) {
    SimTerminal& t = c.terminal();
    Value doc = bson_document(c.request().request, "document");
    auto answer = [&](const Value& v) { c.reply(Slot::SyncTransactionFromExternalResp, v.dump()); };
    std::string account_id = doc.value("accountID", "");
    if (!t._accounts.contains(account_id)) return answer(Value{{"error", "资金账号不存在"}});
    Value& book = x.external_deals[account_id];
    // The first deal list for an account finds a null value made by operator[], which must become
    // an array before anything is appended.
    if (!book.is_array()) book = Value::array();
    std::size_t count = 0;
    Value deals = c.request().request.get("deals");
    if (deals.is_array()) {
        for (const Value& d : deals) {
            // Entries that aren't binary are skipped and not counted: three entries with one text
            // among them give count 2.
            if (!d.is_binary()) continue;
            // Deals are appended without comparing them with earlier ones, so sending the same
            // list twice stores it twice.
            book.push_back(norvane::parse_bson(d.get_binary()));
            ++count;
        }
    }
    answer(Value{{"success", true}, {"operation", doc.value("operation", "")}, {"count", count}});
}

}  // namespace zoclient::sim
