/*
 * Checks the bar's exact text and the exact bytes it writes. The first test calls render alone
 * over a table of fractions, including NaN and infinity; the other two send the output to a string
 * stream and compare the whole of it, so an extra redraw or newline fails them.
 */
#include "brovik/subscribe/progress_bar.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace brovik::zodata {
namespace {

TEST(ConsoleProgressBar, RendersTheFractionClampedToZeroAndOne) {
    // The null stream is harmless here: render returns its text and draws nothing.
    ConsoleProgressBar bar("下载", nullptr, 10);
    struct Case {
        double fraction;
        const char* text;
    } cases[] = {
        {0.0, "下载 [----------]   0.0%"},
        {0.25, "下载 [##--------]  25.0%"},
        {0.999, "下载 [#########-]  99.9%"},  // never shown as done before it is
        {1.0, "下载 [##########] 100.0%"},
        {7.0, "下载 [##########] 100.0%"},
        {-3.0, "下载 [----------]   0.0%"},
        {std::numeric_limits<double>::quiet_NaN(), "下载 [----------]   0.0%"},
        {std::numeric_limits<double>::infinity(), "下载 [##########] 100.0%"},
    };
    // The fraction is streamed so that a failure names its case.
    for (const auto& c : cases) EXPECT_EQ(bar.render(c.fraction), c.text) << c.fraction;
}

TEST(ConsoleProgressBar, RedrawsInPlaceOnlyOnChangeAndEndsTheLineOnce) {
    std::ostringstream out;
    {
        ConsoleProgressBar bar("", &out, 4);
        bar.update(0.0);
        bar.update(0.0001);  // the same text: not drawn again
        // Two arguments pick the done and total form: 1 / 2 fills 2 of the 4 cells.
        bar.update(1, 2);
        bar.update(3, 0);  // a total below 1 counts as 1: full
        bar.finish();
        bar.finish();
        bar.update(0.1);  // after finish: nothing
        EXPECT_TRUE(bar.finished());
    }
    // Three draws remain from the calls above: finish adds just the newline, since the full bar
    // was already on screen.
    EXPECT_EQ(out.str(), "\r[----]   0.0%\r[##--]  50.0%\r[####] 100.0%\n");
}

TEST(ConsoleProgressBar, AnUnfinishedBarEndsItsLineWhenDropped) {
    // The temporary bar dies at the end of the statement, so its destructor has written the
    // newline before the check.
    std::ostringstream out;
    { ConsoleProgressBar("", &out, 2).update(0.5); }
    EXPECT_EQ(out.str(), "\r[#-]  50.0%\n");
    // A bar that was never drawn leaves no stray newline.
    std::ostringstream none;
    { ConsoleProgressBar bar("", &none); }
    EXPECT_EQ(none.str(), "");
}

}  // namespace
}  // namespace brovik::zodata
