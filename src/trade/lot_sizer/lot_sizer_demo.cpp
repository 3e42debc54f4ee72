// The lot sizer run on its own: validates and sizes three sample settings at 25.50 yuan.
#include <iostream>
#include <string>

#include "trade/lot_sizer/lot_sizer.hpp"

int main(int argc, char** argv) {
    const std::string usage = "usage: lot_sizer_demo [-h | --help]\n";
    if (argc > 1) {
        const std::string arg = argv[1];
        // Help counts only as the sole argument. With anything after it, the call falls through to
        // the error below and ends with status 2.
        if (argc == 2 && (arg == "-h" || arg == "--help")) {
            std::cout
                << usage
                << "\nValidates three sample position settings and sizes a buy of each at 25.50 yuan:\n"
                   "金额 10 (100,000 yuan a stock), 数量 5 (five lots of 100 shares) and 比例 20 (20 % of\n"
                   "the account's total asset, which needs a connected broker desk: the demo has none).\n"
                   "\n  -h, --help  print this help and exit\n";
            return 0;
        }
        std::cerr << "lot_sizer_demo: unknown argument " << arg << "\n" << usage;
        return 2;
    }
    using norvane::Value;
    using norvane::trade::LotSizer;
    const std::string rule60(60, '='), rule40(40, '-');
    std::cout << rule60 << "\n仓位管理模块测试\n" << rule60 << "\n";
    const std::pair<const char*, const char*> samples[] = {{"金额", "10"}, {"数量", "5"}, {"比例", "20"}};
    int n = 0;
    for (const auto& [mode, value] : samples) {
        // Declared before the sizer and inside the loop, because the sizer keeps a reference to it
        // and must not outlive it.
        Value config = {{"trade", {{"position_mode", mode}, {"position_value", value}}}};
        LotSizer sizer(config);
        std::cout << "\n测试 " << ++n << ": " << mode << " 模式\n" << rule40 << "\n";
        auto [valid, message] = sizer.validate_config();
        std::cout << "配置验证: " << (valid ? "✅" : "❌") << " " << message << "\n";
        // The three samples all pass: each is above 0, 5 is a whole number and 20 is not over 100.
        if (!valid) continue;
        // At 25.50 the first sample gives 39 lots, 3900 shares, and the second 500 shares for
        // 12750 yuan. The ratio sample has no desk to ask, so it takes the failure branch and
        // prints its raw record.
        auto [ok, result] = sizer.calculate_buy_params(25.5);
        if (ok)
            std::cout << LotSizer::format_display(result) << "\n";
        else
            std::cout << "计算失败: " << norvane::repr_text(result) << "\n";
    }
    std::cout << "\n" << rule60 << "\n测试完成\n" << rule60 << "\n";
    return 0;
}
