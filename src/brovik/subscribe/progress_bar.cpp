/*
 * Draws a text progress bar on one console line. Both update forms end in the single-fraction one,
 * which clamps the value, renders the text and writes it after a carriage return if it differs
 * from the last text drawn. The finished flag makes later updates and a second finish do nothing,
 * and the destructor uses it to decide whether the line still needs its newline.
 */
#include "brovik/subscribe/progress_bar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace brovik::zodata {
namespace {

// NaN is tested first because std::clamp would pass it through, and converting it to int in render
// is undefined.
double clamp_fraction(double f) {
    if (std::isnan(f)) return 0.0;
    return std::clamp(f, 0.0, 1.0);
}

}  // namespace

// A width below 1 becomes 1, so render never computes a negative cell count.
ConsoleProgressBar::ConsoleProgressBar(std::string label, std::ostream* out, int width)
    : _label(std::move(label)), _out(out ? out : &std::cout), _width(std::max(width, 1)) {}

ConsoleProgressBar::~ConsoleProgressBar() {
    if (_drawn && !_finished) *_out << '\n' << std::flush;
}

std::string ConsoleProgressBar::render(double fraction) const {
    const double f = clamp_fraction(fraction);
    // Rounding down keeps the last cell open until the fraction is 1: 0.999 of 10 cells fills 9.
    const int filled = static_cast<int>(std::floor(f * _width));
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.append(static_cast<std::size_t>(_width - filled), '-');
    std::string text = _label.empty() ? std::string() : _label + " ";
    // Also rounded down, to a tenth: 0.9996 shows 99.9%, where plain formatting would round to
    // 100.0%.
    text += fmt::format("[{}] {:5.1f}%", bar, std::floor(f * 1000.0) / 10.0);
    return text;
}

void ConsoleProgressBar::update(double fraction) {
    if (_finished) return;
    _fraction = clamp_fraction(fraction);
    std::string text = render(_fraction);
    if (_drawn && text == _last) return;
    *_out << '\r' << text << std::flush;
    _last = std::move(text);
    _drawn = true;
}

void ConsoleProgressBar::update(double done, double total) { update(done / std::max(total, 1.0)); }

void ConsoleProgressBar::finish() {
    if (_finished) return;
    // Must precede setting _finished, since update returns at once after that.
    update(1.0);
    *_out << '\n' << std::flush;
    _finished = true;
}

}  // namespace brovik::zodata
