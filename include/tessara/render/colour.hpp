/// @file
/// The one colour type of the pictures and figures: 8-bit sRGB.
#pragma once

#include <cstdint>
#include <string>

namespace tessara {

/// An 8-bit sRGB colour.
struct Rgb {
    std::uint8_t r = 0;  ///< red
    std::uint8_t g = 0;  ///< green
    std::uint8_t b = 0;  ///< blue
    /// Same components.
    friend bool operator==(Rgb p, Rgb q) { return p.r == q.r && p.g == q.g && p.b == q.b; }
    friend bool operator!=(Rgb p, Rgb q) { return !(p == q); }  ///< some component differs
};

/// "#rrggbb"
std::string hexColour(Rgb c);

/// Each component moved the fraction `amount` of the way to `level` (0 black, 255 white), rounded.
Rgb towards(Rgb c, double level, double amount);

}  // namespace tessara
