// Tests of the message helpers: control characters and broken UTF-8 escaped, valid text kept.
#include <gtest/gtest.h>

#include <string>

#include <tessara/core/output.hpp>

namespace tessara {
namespace {

// Each row pairs an input with the exact text printable must return. Escapes are two lower-case
// hex digits per byte, except a carriage return, shown as \r; newline and tab pass through.
TEST(Printable, EscapesWhatATerminalWouldActOnAndKeepsText)
{
    // The length 14 keeps the NUL inside the string. Literals split after \x9b stop the digits 31
    // from joining the hex escape.
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain text, 1.5e3 / [x]", "plain text, 1.5e3 / [x]"},
        {"e\x1b[31mred", "e\\x1b[31mred"},
        {"line\nnext\r\tend", "line\nnext\\r\tend"},
        {std::string("nul\0bell\a del\x7f", 14), "nul\\x00bell\\x07 del\\x7f"},
        {"H\xc3\xa9non \xe2\x86\x92 \xf0\x9f\x99\x82", "H\xc3\xa9non \xe2\x86\x92 \xf0\x9f\x99\x82"},
        {"csi \xc2\x9b" "31m, nel \xc2\x85", "csi \\xc2\\x9b31m, nel \\xc2\\x85"},
        {"cut \xc3", "cut \\xc3"},
        {"lone \x9b" "31m", "lone \\x9b31m"},
        {"overlong \xc0\xaf, surrogate \xed\xa0\x80", "overlong \\xc0\\xaf, surrogate \\xed\\xa0\\x80"},
        {"beyond \xf4\x90\x80\x80", "beyond \\xf4\\x90\\x80\\x80"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printable(c.text), c.shown) << c.shown;
}

}  // namespace
}  // namespace tessara
