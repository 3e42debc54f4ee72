// Chat-robot markdown text to stock signals.
#include "common/regex.hpp"
#include "common/utf8.hpp"
#include "signal_mill/mill_util.hpp"
#include "signal_mill/signal_mill.hpp"

namespace norvane::signal_mill {

namespace {

// The id takes ASCII capitals, digits and hyphens and must run straight into a half-width colon:
// "【Plan-C-3: x】" captures "C-3", while "【Plan-a1:" does not match.
const Regex& plan_header() {
    static const Regex re("【Plan-([A-Z0-9-]+):");
    return re;
}
// Decides only whether a line joins the block. It asks for no ">", so it is looser than
// code_and_name(): "**600000**甲" passes here and later yields no record.
const Regex& stock_line() {
    static const Regex re(R"(\*\*(\d{6})\*\*)");
    return re;
}
// The lazy second group stops at the first ">" or line feed after the code. A split line holds no
// line feed, so there ">" must be present; in the whole-text search a line feed can end the name
// as well.
const Regex& code_and_name() {
    static const Regex re(R"(\*\*(\d{6})\*\*(.*?)[>\n])");
    return re;
}
const Regex& monitor_text() {
    static const Regex re(">(.*?)$");
    return re;
}

constexpr std::string_view kStrategyPrefix = "Plan-";
constexpr std::string_view kReminderPlan = "E0-1";
constexpr std::string_view kReminderKeyword = "PlanReminder";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// The tests run in a fixed order and the first hit returns, so a text with both "取关信号" and "建仓信号"
// gives "buy" wherever the words stand.
std::string signal_type_of(std::string_view text) {
    if (contains(text, "建仓信号")) return "buy";
    if (contains(text, "取关信号")) return "sell";
    if (contains(text, "监控继续")) return "monitor";
    return "";
}

std::string mode_time(const Value& mode) {
    if (!mode.is_string()) return "";
    const auto& m = mode.get_ref<const std::string&>();
    if (m == "auction") return "09:25:00";
    if (m == "relay") return "09:30:00";
    if (m == "halfboard") return "10:30:00";
    return "";
}

// Time of the timestamp's "T" part without "Z" and fraction, or the mode's time.
std::string message_time(const Value& timestamp, const Value& mode) {
    // A false value (null, "", 0) falls through to the mode, whereas a true value that is not text
    // makes _require_text throw.
    if (is_truthy(timestamp)) {
        const std::string& ts = SignalMill::_require_text(timestamp, "timestamp");
        size_t t = ts.find('T');
        if (t != std::string::npos) {
            size_t end = ts.find('T', t + 1);
            std::string part = ts.substr(t + 1, end == std::string::npos ? std::string::npos : end - t - 1);
            std::string time;
            for (char c : part)
                if (c != 'Z') time += c;
            // "09:31:05.250Z" has lost its "Z" by now and is cut to "09:31:05". Without a dot an
            // offset stays: "09:31:05+08:00" is returned whole.
            if (size_t dot = time.find('.'); dot != std::string::npos) time.resize(dot);
            return time;
        }
    }
    return mode_time(mode);
}

std::string monitor_of(std::string_view subject) {
    auto m = monitor_text().search(subject);
    return m ? utf8::trim(m->str(1)) : std::string();
}

// ">(.*?)$" on a line (lines are split at line feeds) is simply the rest after the first ">".
std::string monitor_of_line(std::string_view line) {
    // This is the line's first ">", even when it stands before the code: "> **600000**甲>乙" gives
    // "**600000**甲>乙".
    size_t gt = line.find('>');
    return gt == std::string_view::npos ? std::string() : utf8::trim(line.substr(gt + 1));
}

// Literal parts of the patterns: a line without them cannot match, so the search is skipped.
constexpr std::string_view kHeaderLiteral = "【Plan-";
constexpr std::string_view kBold = "**";

}  // namespace

// Turns one block into records in line order, all sharing the plan, signal type and time passed
// in. Lines that code_and_name() does not match are dropped without a log entry, so the result can
// be shorter than the block.
std::vector<ParsedStock> SignalMill::_process_stock_lines(const std::vector<std::string>& stock_lines,
                                                          const std::string& current_plan,
                                                          const std::string& signal_type,
                                                          const std::string& time, const std::string& title) {
    const std::string strategy =
        current_plan.empty() ? std::string() : std::string(kStrategyPrefix) + current_plan;
    const bool reminder = !title.empty() && contains(title, kReminderKeyword);
    std::vector<ParsedStock> out;
    for (const auto& line : stock_lines) {
        auto m = code_and_name().search(line);
        if (!m) continue;
        ParsedStock s;
        s.code = m->str(1);
        s.name = utf8::trim(m->str(2));
        s.signal_type = signal_type;
        s.strategy = strategy;
        s.monitor_content = monitor_of_line(line);
        // Under a reminder title the code stays empty and the text survives in monitor_content
        // alone; otherwise both fields hold the same text.
        s.strategy_code = reminder ? std::string() : s.monitor_content;
        s.time = time;
        out.push_back(std::move(s));
    }
    return out;
}

// One pass over the lines collects stock lines into a block and hands it to _process_stock_lines
// when the next header or the end of the text arrives. Time and signal type are worked out once,
// so each record of a message carries the same ones.
std::vector<ParsedStock> SignalMill::_parse_stocks_from_message(const Value& text_v, const Value& mode,
                                                                const Value& timestamp,
                                                                const Value& title_v) {
    const std::string time = message_time(timestamp, mode);
    const std::string& text = _require_text(text_v, "text");
    const std::string signal_type = signal_type_of(text);
    const std::string& title = _require_text(title_v, "title");
    auto log = logger();
    log_info(log, [&] {
        return "开始解析股票信息，text长度=" + std::to_string(utf8::length(text)) + "，title=" + title;
    });

    std::vector<ParsedStock> result;
    auto take = [&](std::vector<ParsedStock> records) {
        for (auto& r : records) result.push_back(std::move(r));
    };
    std::string plan;
    std::vector<std::string> block;
    // The bound includes text.size() so that an empty text or a final line feed gives one last
    // empty line, which is skipped. Without a final line feed, nl becomes size and pos size + 1,
    // which ends the loop.
    for (size_t pos = 0; pos <= text.size();) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        std::string line = utf8::trim(std::string_view(text).substr(pos, nl - pos));
        pos = nl + 1;
        if (line.empty()) continue;
        std::optional<Regex::Match> h;
        if (line.find(kHeaderLiteral) != std::string::npos) h = plan_header().search(line);
        if (h) {
            // The block belongs to the plan before this header, so it must be flushed before plan
            // changes. While no plan is known the block is kept, and early stock lines join the
            // first plan.
            if (!plan.empty() && !block.empty()) {
                take(_process_stock_lines(block, plan, signal_type, time, title));
                block.clear();
            }
            plan = h->str(1);
        } else if (line.find(kBold) != std::string::npos && stock_line().search(line)) {
            block.push_back(std::move(line));
        }
    }

    const bool reminder = contains(title, kReminderKeyword);
    // A non-empty block without a plan is discarded unless the title marks a reminder.
    if (!plan.empty() && !block.empty()) {
        take(_process_stock_lines(block, plan, signal_type, time, title));
    } else if (reminder && !block.empty()) {
        log->info("PlanReminder消息，没有策略类别但有股票行，直接处理");
        take(_process_stock_lines(block, std::string(kReminderPlan), signal_type, time, title));
    } else if (reminder) {
        log->info("PlanReminder消息，没有股票行，直接从文本中提取");
        // Reached when the block is empty at the end, even if earlier plans already gave records.
        // The first match alone is used, so this adds at most one record.
        if (auto m = code_and_name().search(text)) {
            ParsedStock s;
            s.code = m->str(1);
            s.name = utf8::trim(m->str(2));
            s.signal_type = signal_type;
            s.strategy = std::string(kStrategyPrefix) + std::string(kReminderPlan);
            s.strategy_code = "";
            s.monitor_content = monitor_of(text);
            s.time = time;
            log->info("从PlanReminder消息中提取股票: " + s.code + " " + s.name);
            result.push_back(std::move(s));
        }
    }
    return result;
}

}  // namespace norvane::signal_mill
