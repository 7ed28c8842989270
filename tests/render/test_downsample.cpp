// Majority downsampling of basin pictures: each block becomes the colour most
// of its pixels have, ties to the colour met first, edge blocks partial.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <tessara/render/figures.hpp>

namespace tessara {
namespace {

// Pictures written as strings, one letter per pixel and colour.
std::vector<Rgb> picture(const std::string& letters)
{
    std::vector<Rgb> pixels;
    for (char c : letters)
        pixels.push_back({static_cast<std::uint8_t>(c), 0, 0});
    return pixels;
}

// Reads back only the red channel, the one picture() fills, so a difference in green or blue would
// not show in the compared strings.
std::string letters(const std::vector<Rgb>& pixels)
{
    std::string text;
    for (const Rgb& p : pixels)
        text += static_cast<char>(p.r);
    return text;
}

TEST(MajorityDownsampled, BlocksTakeTheirMajorityColour)
{
    struct Case {
        const char* what;
        std::string pixels;
        std::uint32_t width, height, maxSide;
        std::string expected;
        std::uint32_t expectedWidth, expectedHeight;
    };
    // Pixels run row by row from the top, width times height letters. In the 3 x 3 case a side of
    // 2 needs blocks of 2, so the right column, the bottom row and the corner form blocks of 2, 2
    // and 1 pixels, giving b, c and d. In the streak case the left block holds two a and two b, so
    // a wins only because it is met first.
    const std::vector<Case> cases{
        {"fits already", "abcd", 2, 2, 2, "abcd", 2, 2},
        {"2 x 2 blocks", "aabb"
                         "abbb"
                         "ccdd"
                         "cddc",
         4, 4, 2, "abcd", 2, 2},
        {"a tie goes to the colour met first", "ab"
                                               "ba",
         2, 2, 1, "a", 1, 1},
        {"partial blocks at the right and bottom edges", "aab"
                                                         "aab"
                                                         "ccd",
         3, 3, 2, "abcd", 2, 2},
        {"the longer side decides the factor", "aaabbbccc", 9, 1, 3, "abc", 3, 1},
        {"a thin streak loses to its block", "abaa"
                                             "abaa",
         4, 2, 2, "aa", 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The call takes the size by reference and replaces it with the reduced one, so it gets
        // copies and the case stays const.
        std::uint32_t w = c.width;
        std::uint32_t h = c.height;
        const std::vector<Rgb> out = majorityDownsampled(picture(c.pixels), w, h, c.maxSide);
        EXPECT_EQ(letters(out), c.expected);
        EXPECT_EQ(w, c.expectedWidth);
        EXPECT_EQ(h, c.expectedHeight);
    }
}

// An indexed picture gives the same PNG bytes and the same downsampled
// picture as its colours, however its palette is ordered and even with a
// colour listed twice.
TEST(IndexedPicture, EncodesAndDownsamplesAsItsColours)
{
    // Entries 1 and 3 are the same colour, so pixels with either index must count together when a
    // block's majority is taken.
    const std::vector<Rgb> colours{{9, 9, 9}, {200, 10, 10}, {10, 200, 10}, {200, 10, 10}};
    IndexedPicture indexed{5, 3, {2, 2, 1, 0, 0,  //
                                  3, 1, 1, 0, 2,  //
                                  0, 0, 3, 3, 2},
                           colours};
    const std::vector<Rgb> pixels = pixelsOf(indexed);
    // Fatal on failure, because the next check reads element 5.
    ASSERT_EQ(pixels.size(), 15u);
    // Pixel 5 starts the second row and has index 3, the repeated entry.
    EXPECT_EQ(pixels[5], (Rgb{200, 10, 10}));
    EXPECT_EQ(encodePng(indexed), encodePng(pixels, 5, 3));

    IndexedPicture back;
    ASSERT_TRUE(indexedPicture(pixels, 5, 3, back));
    EXPECT_EQ(back.colours, (std::vector<Rgb>{{10, 200, 10}, {200, 10, 10}, {9, 9, 9}}));  // in order of first appearance
    EXPECT_EQ(pixelsOf(back), pixels);
    for (std::uint32_t side : {1u, 2u, 3u, 5u}) {
        // Reset for each side, since the call below overwrites both.
        std::uint32_t w = 5, h = 3;
        const std::vector<Rgb> small = majorityDownsampled(pixels, w, h, side);
        const IndexedPicture smallIndexed = majorityDownsampled(back, side);
        EXPECT_EQ(smallIndexed.width, w) << side;
        EXPECT_EQ(smallIndexed.height, h) << side;
        EXPECT_EQ(pixelsOf(smallIndexed), small) << side;
    }

    // All 300 colours differ: k = 256 gives {0, 1, 0} where k = 0 gave {0, 0, 0}. That is more
    // than 256 palette entries, so the conversion reports false.
    std::vector<Rgb> many(300);
    for (std::size_t k = 0; k < many.size(); ++k)
        many[k] = {static_cast<std::uint8_t>(k % 256), static_cast<std::uint8_t>(k / 256), 0};
    EXPECT_FALSE(indexedPicture(many, 300, 1, back));
    // Index 5 lies outside the four-entry palette.
    EXPECT_THROW(encodePng(IndexedPicture{2, 1, {0, 5}, colours}), std::invalid_argument);
    // Two indices cannot fill 2 x 2 pixels.
    EXPECT_THROW(encodePng(IndexedPicture{2, 2, {0, 0}, colours}), std::invalid_argument);
}

}  // namespace
}  // namespace tessara
