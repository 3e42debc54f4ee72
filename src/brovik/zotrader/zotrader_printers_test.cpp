// The kit's console printers.
#include <gtest/gtest.h>

#include <string>

#include "brovik/zotrader/zotrader.hpp"

using namespace brovik::zotrader;

namespace {

// Captures standard output and looks for fragments of it: 33 dashes on both sides of a title, and
// a quoted title-and-line head before cp's text. TestBody is the method gtest generates, so the
// caller's name is printed.
TEST(TraderPrinters, TitleAndCpFrameTheirText) {
    ::testing::internal::CaptureStdout();
    title("hello");
    title();
    cp("x");
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string dashes(33, '-');
    EXPECT_NE(out.find(dashes + "hello" + dashes + "\n"), std::string::npos);
    EXPECT_NE(out.find("TestBody"), std::string::npos);
    EXPECT_NE(out.find("{'title': '"), std::string::npos);
    EXPECT_NE(out.find("', 'line': "), std::string::npos);
    EXPECT_NE(out.find("}, x" + dashes), std::string::npos);
}

}  // namespace
