// The absorption table of a Markov analysis as the analysis fills it, and sparse rows over its targets.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <tessara/analysis/markov.hpp>

#include "analysis/markov_graph.hpp"

namespace tessara {

// Writes a MarkovAnalysis: per cell its absorption entries over targets (the
// persistent groups 0..P-1, then the quasi-persistent groups in the order they
// are found), the groups themselves, the failures. finish() puts the
// quasi-persistent groups in order of their smallest cell and renumbers.
class AbsorptionTable {
public:
    using u32 = markov::u32;
    using u64 = markov::u64;

    // The table of the cells the components' chain (Components::next) runs
    // through: the chain becomes the cells' slots, link() reads it until each
    // cell's results replace it, so that the two do not take memory side by side.
    AbsorptionTable(MarkovAnalysis& result, std::vector<u32>&& chain);
    // The table of that many cells, none stored.
    AbsorptionTable(MarkovAnalysis& result, u32 cells);
    // The cell after `cell` in the chain, before `cell` is stored.
    u32 link(u32 cell) const { return r_.slot_[cell]; }

    // Calls f(target, probability, weighted time) for each entry of a cell
    // already stored, in order.
    template <class F>
    void forEachEntry(u32 cell, const F& f) const
    {
        const u32 count = r_.countOf(cell);
        for (u32 k = 0; k < count; ++k) {
            const MarkovAnalysis::Stored e = r_.at(cell, k);
            f(e.target, e.probability, e.weightedTime);
        }
    }
    // Stores the targets with positive probability x[k], and b[k] with them.
    void storeCell(u32 cell, const std::vector<u32>& targets, const double* x, const double* b);
    // A cell of a group: target with probability 1, time 0.
    void storeGroupCell(u32 cell, u32 target);

    void addPersistentGroup(const u32* cells, u32 m, u64 period);
    u32 persistentCount() const { return static_cast<u32>(r_.persistentGroups_.size()); }
    // Adds the group (its exit distribution over provisional targets) and
    // stores its cells; returns its provisional target.
    u32 addQuasiGroup(QuasiPersistentGroup group);
    u32 targetCount() const { return persistentCount() + static_cast<u32>(r_.quasiGroups_.size()); }
    void addFailure(SolveFailure failure) { r_.failures_.push_back(std::move(failure)); }
    std::size_t failureCount() const { return r_.failures_.size(); }

    // The largest transient component so far and the solver that took it.
    unsigned long long largestComponent() const { return r_.largestComponent_; }
    const std::string& largestSolver() const { return r_.largestSolver_; }
    void setLargest(unsigned long long size, std::string solver);

    void finish();

private:
    MarkovAnalysis& r_;
    std::vector<u32> quasiFirstCell_;  // per provisional quasi target
    void reserveList(std::size_t extra);
    u32 nextTarget() const;
};

namespace markov {

// Accumulates sparse rows over targets.
struct Accumulator {
    std::vector<u32> slot;  // per target: position in touched, or unassigned
    std::vector<u32> touched;
    std::vector<double> x, b;

    void grow(std::size_t targets) { slot.resize(targets, unassigned); }
    void add(u32 t, double px, double pb)
    {
        if (slot[t] == unassigned) {
            slot[t] = static_cast<u32>(touched.size());
            touched.push_back(t);
            x.push_back(0.0);
            b.push_back(0.0);
        }
        x[slot[t]] += px;
        b[slot[t]] += pb;
    }
    // Targets in increasing order.
    void sortTouched();
    void clear();
};

}  // namespace markov

}  // namespace tessara
