// Colours of a Markov-chain analysis: one RGB triple per cell by its most probable group.
#pragma once

#include <array>
#include <vector>

#include <tessara/analysis/markov.hpp>

namespace tessara {

// Colouring of a result, one RGB triple per cell (the sink included, index 0):
// each transient cell in the colour of its most probable group (a qualitative
// palette for the persistent groups, group 0, the sink, grey; lighter hues for
// the quasi-persistent ones), cells of persistent groups near black, cells of
// quasi-persistent groups in a dark shade of their own colour, and boundary
// cells (domicile count above 1) in a pale tint of their most probable group's
// colour.
std::vector<std::array<unsigned char, 3>> markovColors(const MarkovAnalysis& analysis);
// The palette colour of persistent group g (of quasi-persistent group g for quasi = true).
std::array<unsigned char, 3> markovGroupColor(unsigned long long group, bool quasi = false);

}  // namespace tessara
