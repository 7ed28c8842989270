/// @file
/// Colours of a Markov-chain analysis: one colour per cell by its most probable group.
#pragma once

#include <vector>

#include <tessara/analysis/markov.hpp>
#include <tessara/render/palette.hpp>

namespace tessara {

/// Colouring of a result, one colour per cell (the sink included, index 0):
/// each transient cell in the colour of its most probable group (the palette's
/// colours for the persistent groups, group 0, the sink, grey; the palette's
/// colours shifted by four and lightened for the quasi-persistent ones), cells of
/// persistent groups near black, cells of quasi-persistent groups in a dark shade
/// of their own colour, and boundary cells (domicile count above 1) in a pale
/// tint of their most probable group's colour. The pictures use "category10".
std::vector<Rgb> markovColors(const MarkovAnalysis& analysis);
/// The same with the colours of another palette.
std::vector<Rgb> markovColors(const MarkovAnalysis& analysis, const Palette& palette);
/// The colour of persistent group g (of quasi-persistent group g for quasi = true).
Rgb markovGroupColor(unsigned long long group, bool quasi = false);
/// The same with the colours of another palette.
Rgb markovGroupColor(const Palette& palette, unsigned long long group, bool quasi = false);

}  // namespace tessara
