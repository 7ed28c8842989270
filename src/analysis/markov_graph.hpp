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
// no edges), numbered in completion order of Pearce's algorithm: an edge
// between two components goes to one of smaller number.
struct Components {
    u32 count = 0;
    std::vector<u32> of;       // per cell: its component
    std::vector<u32> members;  // the cells by component, component 0 first; increasing within one

    // The position of cell j among a component's m cells (increasing), by
    // bisection: no per-cell array, and a component's solve looks its cells up
    // only while it sets up.
    static u32 localOf(const u32* cells, u32 m, u32 j)
    {
        return static_cast<u32>(std::lower_bound(cells, cells + m, j) - cells);
    }

    // Calls f(k, cells, m) for each component k in increasing order, with its
    // m cells: the runs of members. No array of the runs' starts is kept: most
    // components are single cells.
    template <class F>
    void forEach(const F& f) const
    {
        const std::size_t n = members.size();
        for (std::size_t p = 0; p < n;) {
            const u32 k = of[members[p]];
            std::size_t q = p + 1;
            while (q < n && of[members[q]] == k)
                ++q;
            f(k, members.data() + p, static_cast<u32>(q - p));
            p = q;
        }
    }
};
Components stronglyConnectedComponents(const TransitionMatrix& P, u32 n);

// Per component: true if no edge leaves it (a persistent group).
std::vector<bool> closedComponents(const TransitionMatrix& P, const Components& c);

// Period of the strongly connected component of cells[0], whose m cells are
// cells[0..m): gcd over its internal edges (u, v) of level(u) + 1 - level(v),
// levels from a breadth-first search.
u64 componentPeriod(const TransitionMatrix& P, const Components& c, const u32* cells, u32 m);

}  // namespace tessara::markov
