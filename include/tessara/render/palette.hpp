/// @file
/// The palettes: qualitative ones for attractors and basins, the neutral tones, and the ramp of continuous quantities.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <tessara/render/colour.hpp>

namespace tessara {

/// A qualitative palette: colour k for attractor k (0-based, in table order).
struct Palette {
    std::string name;          ///< as findPalette knows it
    std::vector<Rgb> colours;  ///< in order
};

/// The default palette, "distinct". The palettes by name:
///  - "distinct" (the default): 20 colours chosen so that every pair, and every
///    colour against the sink's and the boundary's tones and white, differ by at
///    least 9.6 in CIEDE2000 for normal vision and under the full protanopia,
///    deuteranopia and tritanopia simulations of Machado, Oliveira and Fernandes
///    (2009); picked greedily (farthest point first) from a grid of sRGB colours of
///    lightness 28 to 88 and chroma above 20, so the first colours are the most distinct.
///  - "okabe-ito": the 7 colours of Okabe and Ito (2008) without its black.
///  - "tableau": Tableau 10 without its grey (tessara-map's first palette).
///  - "category10": the pictures' first palette (matplotlib's tab10 without its grey).
const Palette& defaultPalette();
/// nullptr for an unknown name.
const Palette* findPalette(const std::string& name);
std::vector<std::string> paletteNames();  ///< in the order above

/// Beyond the palette's n colours, attractor k takes colour k mod n, lightened
/// toward white by 45 % in the second round, darkened toward black by 35 % in the
/// third, and so on in turn: ids and the legend tell such basins apart.
Rgb basinColour(const Palette& palette, std::size_t k);
/// Attractor cells: their basin's colour, darkened 55 % toward black.
Rgb attractorColour(const Palette& palette, std::size_t k);

/// @{
/// Neutral tones, the same in every palette: the sink's basin light grey, cells
/// of uncertain fate (boundary cells of a GCM result) mid grey.
Rgb sinkColour();
Rgb boundaryColour();
/// @}
/// A cell of uncertain fate whose most probable basin is `basin` (1-based; 0:
/// the sink's or none): that basin's colour greyed 60 % toward the boundary
/// tone, so that the basins still show where most cells are uncertain.
Rgb uncertainColour(const Palette& palette, std::size_t basin);

/// The ramp of continuous quantities, t in [0, 1] (clamped; NaN gives the sink's
/// tone): matplotlib's viridis (van der Walt and Smith, 2015), perceptually
/// uniform and readable under the common colour-vision deficiencies, from 17
/// samples with linear interpolation between them.
Rgb rampColour(double t);

}  // namespace tessara
