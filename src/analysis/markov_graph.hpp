// The graph of a transition matrix: its validation, strongly connected components and periods.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include <tessara/analysis/markov.hpp>

namespace tessara::markov {

using u32 = std::uint32_t;
using u64 = std::uint64_t;

constexpr u32 unassigned = std::numeric_limits<u32>::max();

// Checks the matrix and the options as analyzeMarkovChain documents; returns
// the number of rows.
u32 validate(const TransitionMatrix& P, const MarkovOptions& options);

// The strongly connected components of the chain (entries of probability 0 are
// no edges), in completion order of Pearce's algorithm: an edge between two
// components goes to one found earlier. Kept as the cells alone, component by
// component, with a bit marking where each begins: 4 bytes per cell; whether a
// cell belongs to a component is asked of the component's (sorted) cells.
struct Components {
    u32 count = 0;
    std::vector<u32> members;  // the cells by component, the first found first; increasing within one
    std::vector<bool> begins;  // per position in members: a component begins there

    // Calls f(cells, m) for each component in order, with its m cells.
    template <class F>
    void forEach(const F& f) const
    {
        const std::size_t n = members.size();
        for (std::size_t p = 0; p < n;) {
            std::size_t q = p + 1;
            while (q < n && !begins[q])
                ++q;
            f(members.data() + p, static_cast<u32>(q - p));
            p = q;
        }
    }

    // The position of cell j among a component's m cells (increasing), or
    // unassigned outside it: a scan for the many small components, bisection
    // for the others.
    static u32 find(const u32* cells, u32 m, u32 j)
    {
        if (m <= 16) {
            for (u32 l = 0; l < m; ++l)
                if (cells[l] == j)
                    return l;
            return unassigned;
        }
        const u32 l = static_cast<u32>(std::lower_bound(cells, cells + m, j) - cells);
        return l < m && cells[l] == j ? l : unassigned;
    }
    // Whether cell j is one of a component's m cells.
    static bool contains(const u32* cells, u32 m, u32 j) { return find(cells, m, j) != unassigned; }
};
Components stronglyConnectedComponents(const TransitionMatrix& P, u32 n);

// Whether no edge leaves the component of these m cells (a persistent group).
bool isClosed(const TransitionMatrix& P, const u32* cells, u32 m);

// Period of the strongly connected component of cells[0], whose m cells are
// cells[0..m): gcd over its internal edges (u, v) of level(u) + 1 - level(v),
// levels from a breadth-first search.
u64 componentPeriod(const TransitionMatrix& P, const u32* cells, u32 m);

}  // namespace tessara::markov
