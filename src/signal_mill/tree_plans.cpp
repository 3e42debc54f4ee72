// Tree-mode plan messages: a chat-robot text that lists plans as headings (HTML or markdown bold style),
// each followed by its stock lines. The message, every plan and every stock of a plan are stored.
#include <exception>
#include <optional>
#include <stdexcept>

#include "common/regex.hpp"
#include "common/utf8.hpp"
#include "signal_mill/mill_util.hpp"
#include "signal_mill/signal_mill.hpp"

namespace norvane::signal_mill {

namespace {

struct TreePatterns {
    Regex html_heading{"<span style=\"font-size:24px\"><b>(【Plan-[A-Z][^】]*】)</b></span>"};
    Regex markdown_heading{"<font size=\"24\">### \\*\\*(【Plan-[A-Z][^】]*】)\\*\\*</font>"};
    Regex plan_id{"Plan-[A-Z0-9-]+"};
    Regex html_stock{"<b>(\\d{6})</b>([\\x{4e00}-\\x{9fa5}]{2,4})>(.*)"};
    Regex markdown_stock{"\\*\\*(\\d{6})\\*\\*([\\x{4e00}-\\x{9fa5}]{2,4})>(.*)"};
};

// Compiled once; a compiled Regex is safe to share between threads.
const TreePatterns& patterns() {
    static const TreePatterns p;
    return p;
}

std::optional<Regex::Match> first_of(const Regex& a, const Regex& b, std::string_view line) {
    if (auto m = a.search(line)) return m;
    return b.search(line);
}

std::string replace_br(std::string_view text) {
    static constexpr std::string_view kBr = "<br>";
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
        size_t hit = text.find(kBr, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out += '\n';
        pos = hit + kBr.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

std::vector<PlanSection> SignalMill::_parse_tree_plan_sections(const Value& text) {
    const std::string& source = _require_text(text, "text");
    const TreePatterns& p = patterns();

    std::vector<PlanSection> sections;
    std::optional<PlanSection> open;
    for (const std::string& raw : utf8::split_lines(replace_br(source))) {
        std::string line = utf8::trim(raw);
        if (line.empty()) continue;

        if (auto heading = first_of(p.html_heading, p.markdown_heading, line)) {
            if (open) sections.push_back(std::move(*open));
            std::string bracketed = heading->str(1);
            auto id = p.plan_id.search(bracketed);
            // Group 1 starts with "【Plan-" and a capital, so the id pattern always finds something.
            open = PlanSection{"【" + (id ? id->str() : std::string()) + "】", {}};
            continue;
        }
        if (auto stock = first_of(p.html_stock, p.markdown_stock, line)) {
            if (open) open->stocks.push_back(TreeStock{stock->str(1), stock->str(2), stock->str(3)});
        }
    }
    // A trailing heading without stock lines gives no section.
    if (open && !open->stocks.empty()) sections.push_back(std::move(*open));
    return sections;
}

Value SignalMill::process_tree_message(const Value& message, const Value& category) {
    try {
        const DingtalkFields f = read_dingtalk_fields(message, *this);
        const Value date = message_date(f.timestamp, *this);
        RecordStore& store = _store();

        // The message, its plans and their stocks are kept all together or not at all.
        return _stored_together([&] {
            Value message_id = store.add_dingtalk_message(f.msgtype, f.title, f.text, f.timestamp, f.mode);
            if (!is_truthy(message_id)) return error_result("存储消息失败");

            std::vector<PlanSection> sections = _parse_tree_plan_sections(f.text);
            for (const PlanSection& section : sections) {
                Value plan_id =
                    store.add_tree_plan_category(section.plan_name, message_id, category, f.timestamp, date);
                if (!is_truthy(plan_id)) continue;
                for (const TreeStock& stock : section.stocks)
                    store.add_tree_plan_stock(plan_id, stock.stock_code, stock.stock_name, stock.strategy,
                                              date);
            }

            Value result = Value::object();
            result["status"] = "success";
            result["message_id"] = message_id;
            result["plan_count"] = static_cast<std::int64_t>(sections.size());
            return result;
        });
    } catch (const std::exception& e) {
        logger()->error("处理树状模式消息失败: " + describe(e));
        return error_result(describe(e));
    }
}

}  // namespace norvane::signal_mill
