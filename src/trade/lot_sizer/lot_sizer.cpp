/*
 * Converts a position setting and a share price into a buy of whole 100-share lots, or into a
 * record that says why none is possible. calculate_buy_params reads the setting through _config at
 * each call, checks value and price, and hands over to the calculation for the mode. Amount and
 * ratio round through whole_lots, and a successful result starts from success_record. Problems
 * with the setting, price or account come back as a false flag with an "error" text, while a
 * configuration of the wrong type throws. format_display and calculate_buy_volume turn these
 * records into text or a plain pair.
 */
#include "trade/lot_sizer/lot_sizer.hpp"

#include <cmath>
#include <stdexcept>

#include "common/numtext.hpp"
#include "common/utf8.hpp"

namespace norvane::trade {

namespace {

// Relative to the quotient, so the slack grows with the number of lots. At 10 lots it is 1e-8 of a
// lot, far above rounding noise and far below a real shortfall.
constexpr double kRelativeTolerance = 1e-9;
// Whole lots times 100 must still fit a signed 64-bit volume.
constexpr double kMaxLots = 9.2e16;

// Null passes because the constructors replace it with an empty mapping.
void require_mapping_or_null(const Value& config) {
    if (!config.is_null() && !config.is_object())
        throw std::invalid_argument("LotSizer: config must be a mapping, not " +
                                    std::string(config.type_name()));
}

// Truncates a non-negative quotient to whole lots. A quotient a hair below a whole number is the
// rounding error of the divisions, not a missing lot: 0.11万 at 1.10 is 10 lots, not 9.
std::optional<std::int64_t> whole_lots(double x) {
    // The range check has to precede the cast, since converting a NaN or an out-of-range double to
    // an integer is undefined. Callers turn nullopt into value_overflow.
    if (!std::isfinite(x) || x < 0 || x >= kMaxLots) return std::nullopt;
    double t = std::floor(x);
    // A quotient of 9.999999999999998 has floor 9 and a gap of about 2e-15 to 10, within the
    // tolerance, so it becomes 10. At 9.99 the gap is 0.01 and the result stays 9.
    if ((t + 1.0) - x <= kRelativeTolerance * x) t += 1.0;
    return static_cast<std::int64_t>(t);
}

// Keeps two cases apart: a missing section or key yields `absent`, while null, a list or a mapping
// yields nullopt. Strings are returned untrimmed, so callers deal with surrounding blanks
// themselves.
std::optional<std::string> text_setting(const Value& config, const char* key, std::string_view absent) {
    const Value* trade = find_key(config, "trade");
    const Value* v = trade ? find_key(*trade, key) : nullptr;
    if (!v) return std::string(absent);
    if (v->is_null()) return std::nullopt;
    if (v->is_string()) return v->get<std::string>();
    if (v->is_number() || v->is_boolean()) return to_text(*v);  // a hand-edited file may hold 10 unquoted
    return std::nullopt;
}

BuyResult failure(std::string error) {
    Value r = Value::object();
    r["error"] = std::move(error);
    return {false, std::move(r)};
}

BuyResult failure(std::string error, std::string suggestion) {
    Value r = Value::object();
    r["error"] = std::move(error);
    r["suggestion"] = std::move(suggestion);
    return {false, std::move(r)};
}

// Shares its wording with the unparsable case in calculate_buy_params, so a number too large to
// size reads to the user like any other invalid value.
BuyResult value_overflow(double value) { return failure("仓位配置值无效: " + float_repr(value)); }

// A missing key counts as 0, but a key that is present with a non-number, null included, throws.
double number_of(const Value& result, const char* key) {
    const Value* v = find_key(result, key);
    if (!v) return 0.0;
    if (!v->is_number())
        throw std::invalid_argument(std::string("format_display: ") + key + " is not a number");
    return v->get<double>();
}

std::string text_of(const Value& result, const char* key) {
    const Value* v = find_key(result, key);
    return v ? to_text(*v) : std::string();
}

}  // namespace

// White space goes first, so " 10 " reads as 10.
std::optional<double> parse_decimal(std::string_view text) {
    // Only digits, a point and an exponent count here: no "inf" or "nan", and nothing infinite.
    auto v = parse_double(utf8::trim(text), false);
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// Relies on _own being declared before _config: members are initialised in declaration order, and
// _config takes its pointer from _own.
LotSizer::LotSizer() : _own(std::make_shared<const Value>(Value::object())), _config(_own.get()) {}

LotSizer::LotSizer(const Value& config, AccountInfoProvider* broker_desk) : _broker_desk(broker_desk) {
    require_mapping_or_null(config);
    // An empty configuration is replaced, not referenced, so keys the caller adds to it later are
    // not seen by this sizer.
    if (config.is_null() || config.empty()) {
        _own = std::make_shared<const Value>(Value::object());
        _config = _own.get();
    } else {
        // Nothing is copied here, so the caller's object must outlive the sizer and any copy of
        // it.
        _config = &config;
    }
}

LotSizer::LotSizer(Value&& config, AccountInfoProvider* broker_desk) : _broker_desk(broker_desk) {
    require_mapping_or_null(config);
    // The type check comes first because `config` is moved from here. Shared ownership lets a
    // copied sizer, whose _config points to the same object, stay valid after the first one is
    // gone.
    _own = std::make_shared<const Value>(config.is_null() ? Value::object() : std::move(config));
    _config = _own.get();
}

std::optional<std::string> LotSizer::get_position_mode() const {
    return text_setting(*_config, "position_mode", MODE_AMOUNT);
}

std::optional<std::string> LotSizer::get_position_value() const {
    return text_setting(*_config, "position_value", "");
}

// Checks run in a fixed order, value, then price, then mode, and the first failure is the one
// reported. An unknown mode therefore shows up only once value and price are good.
BuyResult LotSizer::calculate_buy_params(double stock_price, std::string_view /*ts_code*/) const {
    std::optional<std::string> mode = get_position_mode();
    // A null setting and one of blanks only both end as empty text and are reported as not set.
    std::string value_text = utf8::trim(get_position_value().value_or(""));
    if (value_text.empty()) return failure("未设置仓位配置");
    std::optional<double> value = parse_decimal(value_text);
    if (!value) return failure("仓位配置值无效: " + value_text);
    if (*value <= 0) return failure("仓位配置值必须大于0: " + float_repr(*value));
    // Written as !(price > 0) so that NaN fails as well, since every ordered comparison with it is
    // false. Infinity needs the second test.
    if (!(stock_price > 0) || !std::isfinite(stock_price))
        return failure("股票价格无效: " + float_repr(stock_price));
    // A null mode is an empty optional that equals none of the three names, so it reaches the last
    // line and prints as None. A missing mode was already replaced by MODE_AMOUNT.
    if (mode == MODE_AMOUNT) return _calculate_by_amount(*value, stock_price);
    if (mode == MODE_VOLUME) return _calculate_by_volume(*value, stock_price);
    if (mode == MODE_RATIO) return _calculate_by_ratio(*value, stock_price);
    return failure("不支持的仓位模式: " + (mode ? *mode : std::string("None")));
}

// The keys every successful calculation starts with, in their order.
static Value success_record(std::string_view mode, const char* label, const Value& original, const char* unit,
                            double price, std::int64_t volume) {
    // Computed from the rounded volume, so it is the cost of the order and not the configured sum:
    // 10万 at 25.50 gives 3900 shares and 99450 yuan.
    double amount = static_cast<double>(volume) * price;
    Value r = Value::object();
    r["mode"] = std::string(mode);
    r["mode_label"] = label;
    r["original_value"] = original;
    r["original_unit"] = unit;
    r["price"] = price;
    r["volume"] = volume;
    r["amount"] = amount;
    r["amount_wan"] = round2(amount / 10000.0);
    return r;
}

BuyResult LotSizer::_calculate_by_amount(double amount_wan, double price) const {
    // From 万 to yuan, then shares, then lots: 10 at 25.50 is 100000 yuan, about 3921.6 shares,
    // 39.2 lots, so 39.
    std::optional<std::int64_t> lots = whole_lots(amount_wan * 10000.0 / price / 100.0);
    if (!lots) return value_overflow(amount_wan);
    std::int64_t volume = *lots * 100;
    // The volume is a multiple of 100, so this means zero lots. min_amount is the price of one lot
    // in 万, for example 26 at 2600 yuan a share.
    if (volume < 100) {
        Value r = Value::object();
        r["error"] = "金额 " + float_repr(amount_wan) + "万 不足以购买1手(100股)";
        r["min_amount"] = price * 100.0 / 10000.0;
        return {false, std::move(r)};
    }
    Value r = success_record(MODE_AMOUNT, "金额", amount_wan, "万/只", price, volume);
    double amount = r["amount"].get<double>();
    r["message"] = "按金额 " + float_repr(amount_wan) + "万 买入，单价 " + fixed2(price) + " 元，可买 " +
                   std::to_string(volume) + " 股 (" + std::to_string(volume / 100) + " 手)，总金额 " +
                   fixed2(amount) + " 元";
    return {true, std::move(r)};
}

BuyResult LotSizer::_calculate_by_volume(double volume_shou, double price) const {
    // Must stay ahead of the cast below and of the multiplication by 100, which could otherwise
    // overflow.
    if (!std::isfinite(volume_shou) || std::fabs(volume_shou) >= kMaxLots) return value_overflow(volume_shou);
    // The lot count is the user's own figure, not a quotient: its fraction is simply dropped.
    auto lots = static_cast<std::int64_t>(std::trunc(volume_shou));
    std::int64_t volume = lots * 100;
    if (volume_shou <= 0) return failure("数量必须大于0: " + float_repr(volume_shou));
    // Passes the truncated count, so the record shows the lots really used: a setting of 5.7
    // appears as 5 with 500 shares.
    Value r = success_record(MODE_VOLUME, "数量", lots, "手/只", price, volume);
    double amount = r["amount"].get<double>();
    r["message"] = "按数量 " + std::to_string(lots) + "手 买入，单价 " + fixed2(price) + " 元，共 " +
                   std::to_string(volume) + " 股，总金额 " + fixed2(amount) + " 元";
    return {true, std::move(r)};
}

BuyResult LotSizer::_calculate_by_ratio(double ratio_percent, double price) const {
    if (!_broker_desk || !_broker_desk->connected())
        return failure("交易客户端未连接，无法获取账户资产", "请先连接Plexo或使用其他模式");
    Value info;
    try {
        // Queried anew for each calculation, so the ratio applies to the current assets and
        // nothing is cached here.
        info = _broker_desk->get_account_info();
    } catch (const std::exception&) {
        info = nullptr;  // the desk reports its own failures; here it only means "no record"
    }
    if (!info.is_object() || info.empty()) return failure("无法获取账户资产信息", "请检查Plexo连接状态");
    // Starts at 0 so that a record without total_asset fails the check below and is reported as an
    // invalid total.
    Value total_asset = 0;
    if (const Value* v = find_key(info, "total_asset")) total_asset = *v;
    // is_number has to stand first: the && stops there, and get<double> runs only on a number.
    bool usable =
        total_asset.is_number() && std::isfinite(total_asset.get<double>()) && total_asset.get<double>() > 0;
    if (!usable) return failure("账户总资产无效: " + to_text(total_asset), "请检查账户余额");
    double total = total_asset.get<double>();

    double ratio_amount = total * (ratio_percent / 100.0);
    // With assets of 250000, 10% at 12.50 gives 25000 yuan, 2000 shares and 20 lots.
    std::optional<std::int64_t> lots = whole_lots(ratio_amount / price / 100);
    if (!lots) return value_overflow(ratio_percent);
    std::int64_t volume = *lots * 100;
    if (volume < 100) {
        // The share of the assets that one lot costs. It can exceed 100, as 2600 yuan a share
        // against 250000 gives 104%, and then no ratio up to 100 buys a lot.
        double min_ratio = (price * 100.0 / total) * 100;
        Value r = Value::object();
        r["error"] = "比例 " + float_repr(ratio_percent) + "% 对应的金额不足以购买1手(100股)";
        r["total_asset"] = total_asset;
        r["available_amount"] = ratio_amount;
        r["min_ratio"] = round2(min_ratio);
        r["suggestion"] = "当前总资产 " + fixed2(total) + " 元，最小比例需 " + fixed2(min_ratio) + "%";
        return {false, std::move(r)};
    }
    Value r = success_record(MODE_RATIO, "比例", ratio_percent, "%/只", price, volume);
    // The presence of this key makes format_display add its line for total assets. The other modes
    // leave it out.
    r["total_asset"] = total_asset;
    r["ratio_amount"] = ratio_amount;
    r["message"] = "按比例 " + float_repr(ratio_percent) + "% 买入，总资产 " + fixed2(total) + " 元，可用 " +
                   fixed2(ratio_amount) + " 元，可买 " + std::to_string(volume) + " 股 (" +
                   std::to_string(volume / 100) + " 手)";
    return {true, std::move(r)};
}

// Checks the setting alone, without price or account, and calculate_buy_params doesn't call it.
// Its limits are stricter: 5.5 lots is refused here but sized as 5 there.
std::pair<bool, std::string> LotSizer::validate_config() const {
    std::optional<std::string> mode = get_position_mode();
    std::optional<std::string> value_text = get_position_value();
    if (!mode || mode->empty()) return {false, "未选择仓位模式"};
    if (!value_text || value_text->empty()) return {false, "未设置仓位值"};
    std::optional<double> value = parse_decimal(*value_text);
    if (!value) return {false, "仓位值格式错误: " + *value_text};
    if (*value <= 0) return {false, "仓位值必须大于0: " + float_repr(*value)};
    if (*mode == MODE_RATIO && *value > 100) return {false, "比例不能超过100%: " + float_repr(*value)};
    if (*mode == MODE_VOLUME && *value != std::trunc(*value))
        return {false, "数量必须为整数: " + float_repr(*value)};
    return {true, "仓位配置有效: 模式=" + *mode + ", 值=" + float_repr(*value)};
}

std::string LotSizer::format_display(const Value& result) {
    if (!result.is_object()) throw std::invalid_argument("format_display: result must be a mapping");
    // The "error" key alone selects the failure layout, because the success flag isn't part of the
    // record.
    if (const Value* error = find_key(result, "error")) {
        std::string out = "❌ 计算失败\n" + to_text(*error);
        if (const Value* suggestion = find_key(result, "suggestion")) out += "\n" + to_text(*suggestion);
        return out;
    }
    std::string volume_text = "0", lots_text = "0";
    if (const Value* v = find_key(result, "volume")) {
        if (v->is_number_integer()) {
            std::int64_t n = v->get<std::int64_t>();
            volume_text = std::to_string(n);
            // Integer division truncates towards zero, so negative volumes need the adjustment:
            // -150 gives -((150 + 99) / 100) = -2, the same as the floor of -1.5 in the branch for
            // doubles.
            lots_text = std::to_string(n >= 0 ? n / 100 : -((-n + 99) / 100));  // floor division
        } else if (v->is_number()) {
            double d = v->get<double>();
            volume_text = float_repr(d);
            lots_text = float_repr(std::floor(d / 100));
        } else {
            throw std::invalid_argument("format_display: volume is not a number");
        }
    }
    std::string out =
        "📊 仓位模式: " + text_of(result, "mode_label") + "\n" +
        "💰 配置值: " + text_of(result, "original_value") + " " + text_of(result, "original_unit") + "\n" +
        "📈 股票价格: " + fixed2(number_of(result, "price")) + " 元\n" + "📦 买入数量: " + volume_text +
        " 股 (" + lots_text + " 手)\n" + "💵 总金额: " + fixed2(number_of(result, "amount")) + " 元\n" + "\n" +
        text_of(result, "message");
    if (find_key(result, "total_asset"))
        out += "\n💼 总资产: " + fixed2(number_of(result, "total_asset")) + " 元";
    return out;
}

std::pair<std::int64_t, std::string> calculate_buy_volume(const Value& config, double stock_price,
                                                          AccountInfoProvider* broker_desk,
                                                          std::string_view ts_code) {
    // The constructor would accept null as an empty configuration, so it is refused here first.
    // Other non-mappings throw from the constructor.
    if (config.is_null()) throw std::invalid_argument("calculate_buy_volume: config is required");
    // The sizer only refers to `config`, which is fine because it lives no longer than this call.
    LotSizer sizer(config, broker_desk);
    auto [ok, record] = sizer.calculate_buy_params(stock_price, ts_code);
    if (ok) {
        const Value* volume = find_key(record, "volume");
        const Value* message = find_key(record, "message");
        return {volume ? volume->get<std::int64_t>() : 0, message ? to_text(*message) : std::string()};
    }
    const Value* error = find_key(record, "error");
    return {0, error ? to_text(*error) : std::string("计算失败")};
}

}  // namespace norvane::trade
