// Data export to a comma-separated file, reading it back as a table, and deals from outside
// systems. The documents go to the terminal as BSON; its answers are JSON texts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "brovik/zotrader/internal/requests_support.hpp"
#include "common/numtext.hpp"
#include "common/regex.hpp"
#include "platform/zoclient/bson_senders.hpp"

namespace brovik::zotrader {

using namespace internal;

namespace {

// Both calls in this file that reach the terminal end here. An answer that is not a string is
// rejected outright, and a string that is not JSON fails in the parser, so neither is returned as
// data.
Value parse_reply(const Value& reply) {
    if (!reply.is_string()) throw std::runtime_error("the terminal's answer is not JSON text");
    return norvane::parse_json(reply.get<std::string>());
}

// What identifies one version of a file: an export that wrote the file changes at least one.
struct FileMark {
    bool exists = false;
    bool regular = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
};

// Takes the mark with lstat, so a link is described as itself and not as its target; that is what
// lets query_data refuse links.
FileMark mark_of(const std::string& path) {
    FileMark m;
    struct stat st {};
    // A failure for whatever reason counts as a missing file.
    if (::lstat(path.c_str(), &st) != 0) return m;
    m.exists = true;
    m.regular = S_ISREG(st.st_mode);
    m.dev = st.st_dev;
    m.ino = st.st_ino;
    m.size = st.st_size;
    m.mtime = st.st_mtim;
    return m;
}

// Two missing files are never the same version. A file that first appears during the export
// therefore counts as written, because its earlier mark has exists false.
bool same_version(const FileMark& a, const FileMark& b) {
    return a.exists && b.exists && a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

// Reads the file the export wrote without following a link put in its place meanwhile.
std::string read_exported(const std::string& path, const FileMark& expected) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a link by now, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open the exported file " + path + ": " + std::strerror(errno));
    struct stat st {};
    // Checks the opened descriptor and not the path, so what is compared is the very file about to
    // be read. Size and time are not compared here, only type, device and inode.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != expected.dev ||
        st.st_ino != expected.ino) {
        ::close(fd);
        throw std::runtime_error("the exported file changed while being read: " + path);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        // A read interrupted by a signal is repeated and not treated as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw std::runtime_error("cannot read the exported file " + path + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// One record per line, fields split at commas, double quotes around fields that hold commas,
// quotes or line breaks ("" inside is one quote).
std::vector<std::vector<std::string>> split_csv(std::string_view text) {
    // A UTF-8 byte order mark would otherwise become part of the first column's name.
    if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string cell;
    // `any` records that the current line held something, even if the cell is empty now. It tells
    // a blank line, which is skipped, from a line such as `a,,`, which gives the three cells "a",
    // "" and "".
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    cell += '"';
                    // Steps over the second quote of the pair; without this it would be taken as
                    // the closing quote.
                    ++i;
                } else {
                    // This ends the quoted part, not the cell: text up to the next comma is still
                    // appended, so `"a"b` reads as ab.
                    quoted = false;
                }
            } else {
                cell += c;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            // A line consisting of `""` must still give a row with one empty cell.
            any = true;
        } else if (c == ',') {
            row.push_back(std::move(cell));
            // A moved-from string has no guaranteed content, so it is cleared before the next cell
            // is collected.
            cell.clear();
            any = true;
        } else if (c == '\n' || c == '\r') {
            // Consumes the \n of a \r\n pair so that it counts as one line break; a lone \r ends
            // the line too.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
            if (any || !cell.empty()) {
                row.push_back(std::move(cell));
                rows.push_back(std::move(row));
            }
            row.clear();
            cell.clear();
            any = false;
        } else {
            cell += c;
            any = true;
        }
    }
    // An open quote at the end means the text was cut short or is malformed, so no partial table
    // is returned.
    if (quoted) throw std::runtime_error("exported file ends inside a quoted field");
    // Stores the last line when the text does not end in a line break.
    if (any || !cell.empty()) {
        row.push_back(std::move(cell));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Cells read as numbers where they are numbers; empty cells are missing values.
Value cell_value(const std::string& s) {
    // Eighteen digits always fit in a 64-bit integer, whose largest value has nineteen. Longer
    // runs of digits go on to the real pattern and come back as doubles.
    static const norvane::Regex int_re(R"(^[+-]?\d{1,18}$)");
    // Accepts forms such as 5., .5 and -2.25e1. Words like nan or inf match neither pattern and
    // stay text.
    static const norvane::Regex real_re(R"(^[+-]?(\d+\.?\d*([eE][+-]?\d+)?|\.\d+([eE][+-]?\d+)?)$)");
    if (s.empty()) return nullptr;
    // Codes with leading zeros ("000001") stay texts: as numbers they would lose their digits.
    bool leading_zero = s.size() > 1 && s[0] == '0' && s[1] != '.';
    // "0" and "0.5" do not count as having a leading zero, so they still become the numbers 0 and
    // 0.5.
    if (!leading_zero && int_re.match(s))
        if (auto n = norvane::parse_int64(s)) return *n;
    if (!leading_zero && real_re.match(s))
        if (auto d = norvane::parse_double(s, false)) return *d;
    return s;
}

// Takes the first row as column names, which stay text even when they look like numbers, and
// converts the cells of the remaining rows.
Value table_of(const std::string& text) {
    auto rows = split_csv(text);
    Value columns = Value::array();
    Value data = Value::array();
    if (rows.empty()) return Value{{"columns", columns}, {"data", data}};
    for (const auto& name : rows.front()) columns.push_back(name);
    for (std::size_t r = 1; r < rows.size(); ++r) {
        // Each line is fitted to the header's width: with three columns, a row of two cells gets a
        // null at the end, and a row of four loses its last.
        Value line = Value::array();
        for (std::size_t c = 0; c < columns.size(); ++c)
            line.push_back(c < rows[r].size() ? cell_value(rows[r][c]) : Value());
        data.push_back(std::move(line));
    }
    return Value{{"columns", columns}, {"data", data}};
}

}  // namespace

Value BrovikTrader::export_data(const StockAccount& account, const std::string& result_path,
                                const std::string& data_type, const Value& start_time, const Value& end_time,
                                const Value& user_param) {
    // The tests compare a text dump of this document, so the order in which the keys are set
    // matters to them.
    Value fixed = Value::object();
    fixed["accountID"] = account.account_id;
    fixed["accountType"] = account.account_type;
    fixed["resultPath"] = result_path;
    fixed["dataType"] = data_type;
    fixed["startTime"] = start_time;
    fixed["endTime"] = end_time;
    zoclient::Bson fixed_doc = Value::to_bson(fixed);
    // Without user parameters an empty document is sent, so the terminal still receives two
    // documents.
    zoclient::Bson user_doc = Value::to_bson(user_param.is_null() ? Value::object() : user_param);
    auto& c = core(*this);
    auto& client = c.async_client();
    // The seq is drawn first because the wait and the send must use the same number.
    Seq seq = client.nextSeq();
    Value reply = c.common_op_sync_with_seq(
        seq, [&] { zoclient::export_data_with_seq(client, seq, fixed_doc, user_doc); });
    return parse_reply(reply);
}

// Runs export_data, then reads the file it produced into a table and deletes it. The path is
// marked before and after the export, and the two marks decide whether the file belongs to this
// export. If reading or parsing throws, the file stays in place.
Value BrovikTrader::query_data(const StockAccount& account, const std::string& result_path,
                               const std::string& data_type, const Value& start_time, const Value& end_time,
                               const Value& user_param) {
    // Must be taken before the export starts; otherwise an old file could not be told from a new
    // one.
    const FileMark before = mark_of(result_path);
    Value result = export_data(account, result_path, data_type, start_time, end_time, user_param);
    // A reported error is returned as it is, before the path is looked at, so an existing file
    // there stays untouched.
    if (result.is_object() && result.contains("error")) return result;
    const FileMark after = mark_of(result_path);
    if (!after.exists) throw std::runtime_error("the export wrote no file at " + result_path);
    // Only a regular file that this export wrote is read and removed: never a link, a folder or a
    // file that was there before and that the export left alone.
    if (!after.regular) throw std::runtime_error("the export result is not a regular file: " + result_path);
    if (same_version(before, after)) throw std::runtime_error("the export did not write " + result_path);
    Value table = table_of(read_exported(result_path, after));
    // The path is marked again just before deletion, so a file replaced or changed since the
    // export's mark is left in place.
    if (same_version(after, mark_of(result_path))) ::unlink(result_path.c_str());
    return table;
}

Value BrovikTrader::sync_transaction_from_external(const std::string& operation, const std::string& data_type,
                                                   const StockAccount& account, const Value& deal_list) {
    Value fixed = Value::object();
    fixed["operation"] = operation;
    fixed["dataType"] = data_type;
    fixed["accountID"] = account.account_id;
    fixed["accountType"] = account.account_type;
    zoclient::Bson fixed_doc = Value::to_bson(fixed);
    std::vector<zoclient::Bson> deals;
    // A null list is accepted and sends no deals; another value that is not a list throws before a
    // seq is drawn or a request sent.
    if (!deal_list.is_null()) {
        if (!deal_list.is_array()) throw std::invalid_argument("deal_list must be a list of deal mappings");
        // Each deal becomes a BSON document of its own, in list order.
        for (const Value& d : deal_list) deals.push_back(Value::to_bson(d));
    }
    auto& c = core(*this);
    auto& client = c.async_client();
    Seq seq = c.async_client().nextSeq();
    Value reply = c.common_op_sync_with_seq(
        seq, [&] { zoclient::sync_transaction_from_external_with_seq(client, seq, fixed_doc, deals); });
    return parse_reply(reply);
}

}  // namespace brovik::zotrader
