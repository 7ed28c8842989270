// The absorption table of a Markov analysis: how the analysis fills it, the
// factory from stored arrays, and the queries.
#include "analysis/markov_table.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessara {

using markov::unassigned;

AbsorptionTable::AbsorptionTable(MarkovAnalysis& result, u32 cells) : r_(result)
{
    r_.entryStart_.assign(cells, 0);
    r_.entryCount_.assign(cells, 0);
    r_.groupOf_.assign(cells, MarkovAnalysis::noGroup);
    r_.target_.reserve(cells + cells / 4);
    r_.probability_.reserve(cells + cells / 4);
    r_.weightedTime_.reserve(cells + cells / 4);
}

AbsorptionTable::Entries AbsorptionTable::entries(u32 cell) const
{
    const std::size_t s = static_cast<std::size_t>(r_.entryStart_[cell]);
    return {r_.target_.data() + s, r_.probability_.data() + s, r_.weightedTime_.data() + s,
            r_.entryCount_[cell]};
}

// Room for extra more entries. The three arrays grow together by a quarter at a
// time, not by doubling: their growth sets the peak memory of the analysis.
void AbsorptionTable::reserveEntries(std::size_t extra)
{
    const std::size_t needed = r_.target_.size() + extra;
    if (needed <= r_.target_.capacity())
        return;
    const std::size_t capacity = std::max(needed, r_.target_.capacity() + r_.target_.capacity() / 4);
    r_.target_.reserve(capacity);
    r_.probability_.reserve(capacity);
    r_.weightedTime_.reserve(capacity);
}

void AbsorptionTable::storeCell(u32 cell, const std::vector<u32>& targets, const double* x, const double* b)
{
    reserveEntries(targets.size());
    r_.entryStart_[cell] = r_.target_.size();
    u32 count = 0;
    for (std::size_t k = 0; k < targets.size(); ++k) {
        if (!(x[k] > 0.0))
            continue;
        r_.target_.push_back(targets[k]);
        r_.probability_.push_back(x[k]);
        r_.weightedTime_.push_back(b[k]);
        ++count;
    }
    r_.entryCount_[cell] = count;
}

void AbsorptionTable::storeGroupCell(u32 cell, u32 target)
{
    reserveEntries(1);
    r_.entryStart_[cell] = r_.target_.size();
    r_.entryCount_[cell] = 1;
    r_.target_.push_back(target);
    r_.probability_.push_back(1.0);
    r_.weightedTime_.push_back(0.0);
    r_.groupOf_[cell] = target;
}

void AbsorptionTable::addPersistentGroup(const u32* cells, u32 m, u64 period)
{
    const u32 target = persistentCount();
    r_.persistentGroups_.emplace_back(cells, cells + m);
    r_.periods_.push_back(period);
    for (u32 l = 0; l < m; ++l)
        storeGroupCell(cells[l], target);
}

AbsorptionTable::u32 AbsorptionTable::addQuasiGroup(QuasiPersistentGroup group)
{
    const u32 target = targetCount();
    quasiFirstCell_.push_back(static_cast<u32>(group.cells.front()));
    r_.quasiGroups_.push_back(std::move(group));
    for (const unsigned long long c : r_.quasiGroups_.back().cells)
        storeGroupCell(static_cast<u32>(c), target);
    return target;
}

void AbsorptionTable::setLargest(unsigned long long size, std::string solver)
{
    r_.largestComponent_ = size;
    r_.largestSolver_ = std::move(solver);
}

void AbsorptionTable::finish()
{
    // Quasi-persistent groups ordered by smallest cell; entries re-sorted.
    const u32 q = static_cast<u32>(r_.quasiGroups_.size());
    const u32 persistent = persistentCount();
    std::vector<u32> order(q);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](u32 a, u32 b) { return quasiFirstCell_[a] < quasiFirstCell_[b]; });
    std::vector<u32> rename(static_cast<std::size_t>(persistent) + q);
    for (u32 t = 0; t < persistent; ++t)
        rename[t] = t;
    for (u32 k = 0; k < q; ++k)
        rename[persistent + order[k]] = persistent + k;
    std::vector<QuasiPersistentGroup> sorted;
    sorted.reserve(q);
    for (u32 k = 0; k < q; ++k)
        sorted.push_back(std::move(r_.quasiGroups_[order[k]]));
    r_.quasiGroups_ = std::move(sorted);
    for (QuasiPersistentGroup& group : r_.quasiGroups_) {
        for (AbsorptionEntry& e : group.exitDistribution) {
            const u32 t = rename[e.group];
            e.kind = t < persistent ? TargetKind::Persistent : TargetKind::QuasiPersistent;
            e.group = t < persistent ? t : t - persistent;
        }
        std::sort(group.exitDistribution.begin(), group.exitDistribution.end(),
                  [](const AbsorptionEntry& a, const AbsorptionEntry& b) {
                      return a.kind != b.kind ? a.kind < b.kind : a.group < b.group;
                  });
    }
    if (q == 0)
        return;
    for (u32& t : r_.target_)
        t = rename[t];
    for (u32& t : r_.groupOf_)
        if (t != MarkovAnalysis::noGroup)
            t = rename[t];
    std::vector<std::size_t> idx;
    const u32 n = static_cast<u32>(r_.entryCount_.size());
    for (u32 c = 0; c < n; ++c) {
        const u64 s = r_.entryStart_[c];
        const u32 cnt = r_.entryCount_[c];
        bool inOrder = true;
        for (u32 k = 1; k < cnt; ++k)
            inOrder = inOrder && r_.target_[s + k - 1] < r_.target_[s + k];
        if (inOrder)
            continue;
        idx.resize(cnt);
        std::iota(idx.begin(), idx.end(), std::size_t{0});
        std::sort(idx.begin(), idx.end(),
                  [&](std::size_t a, std::size_t b) { return r_.target_[s + a] < r_.target_[s + b]; });
        std::vector<u32> tt(cnt);
        std::vector<double> pp(cnt), bb(cnt);
        for (u32 k = 0; k < cnt; ++k) {
            tt[k] = r_.target_[s + idx[k]];
            pp[k] = r_.probability_[s + idx[k]];
            bb[k] = r_.weightedTime_[s + idx[k]];
        }
        for (u32 k = 0; k < cnt; ++k) {
            r_.target_[s + k] = tt[k];
            r_.probability_[s + k] = pp[k];
            r_.weightedTime_[s + k] = bb[k];
        }
    }
}

namespace markov {

void Accumulator::sortTouched()
{
    std::vector<u32> order(touched.begin(), touched.end());
    std::sort(order.begin(), order.end());
    std::vector<double> nx(order.size()), nb(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        nx[k] = x[slot[order[k]]];
        nb[k] = b[slot[order[k]]];
    }
    touched = std::move(order);
    x = std::move(nx);
    b = std::move(nb);
    for (std::size_t k = 0; k < touched.size(); ++k)
        slot[touched[k]] = static_cast<u32>(k);
}

void Accumulator::clear()
{
    for (u32 t : touched)
        slot[t] = unassigned;
    touched.clear();
    x.clear();
    b.clear();
}

}  // namespace markov

// ---- the factory from stored arrays ----

MarkovAnalysis MarkovAnalysis::fromStored(const StoredMarkovArrays& s)
{
    const auto bad = [](const std::string& what) {
        return std::invalid_argument("stored Markov analysis: " + what);
    };
    const std::size_t entries = s.target.size();
    if (s.rowStart.size() < 2 || s.rowStart.front() != 0 || s.rowStart.back() != entries ||
        s.probability.size() != entries || s.conditionalTime.size() != entries)
        throw bad("the absorption rows do not fit together");
    if (!std::is_sorted(s.rowStart.begin(), s.rowStart.end()))
        throw bad("the absorption rows' starts decrease");
    const std::size_t cells = s.rowStart.size() - 1;
    const std::size_t groups = s.periods.size();
    if (s.groupStart.size() != groups + 1 || s.groupStart.front() != 0 ||
        s.groupStart.back() != s.groupCells.size() ||
        !std::is_sorted(s.groupStart.begin(), s.groupStart.end()))
        throw bad("the persistent groups do not fit their cells");
    // Each group holds a cell of its own.
    if (cells >= noGroup || s.quasiPersistentGroups > cells || groups + s.quasiPersistentGroups > cells)
        throw bad(std::to_string(s.quasiPersistentGroups) + " quasi-persistent and " + std::to_string(groups) +
                  " persistent groups outnumber the " + std::to_string(cells) + " cells");
    const std::size_t targets = groups + static_cast<std::size_t>(s.quasiPersistentGroups);
    MarkovAnalysis a;
    a.groupOf_.assign(cells, noGroup);
    a.persistentGroups_.resize(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        for (std::uint64_t k = s.groupStart[g]; k < s.groupStart[g + 1]; ++k) {
            const std::uint32_t c = s.groupCells[k];
            if (c >= cells)
                throw bad("a persistent group lists cell " + std::to_string(c));
            if (a.groupOf_[c] != noGroup)
                throw bad("cell " + std::to_string(c) + " is in two groups");
            a.groupOf_[c] = static_cast<std::uint32_t>(g);
            a.persistentGroups_[g].push_back(c);
        }
    }
    a.periods_.assign(s.periods.begin(), s.periods.end());
    QuasiPersistentGroup unknown;
    unknown.period = 0;
    unknown.escapeRate = NAN;
    unknown.expectedExitTime = NAN;
    a.quasiGroups_.assign(static_cast<std::size_t>(s.quasiPersistentGroups), unknown);
    if (!s.quasiStart.empty()) {
        const std::size_t Q = a.quasiGroups_.size();
        if (s.quasiStart.size() != Q + 1 || s.quasiStart.front() != 0 || s.quasiStart.back() != s.quasiCells.size() ||
            !std::is_sorted(s.quasiStart.begin(), s.quasiStart.end()) || s.quasiPeriods.size() != Q ||
            s.quasiEscapeRates.size() != Q)
            throw bad("the quasi-persistent groups do not fit their cells");
        for (std::size_t q = 0; q < Q; ++q) {
            QuasiPersistentGroup& g = a.quasiGroups_[q];
            for (std::uint64_t k = s.quasiStart[q]; k < s.quasiStart[q + 1]; ++k) {
                const std::uint32_t c = s.quasiCells[k];
                if (c >= cells)
                    throw bad("a quasi-persistent group lists cell " + std::to_string(c));
                if (a.groupOf_[c] != noGroup)
                    throw bad("cell " + std::to_string(c) + " is in two groups");
                a.groupOf_[c] = static_cast<std::uint32_t>(groups + q);
                g.cells.push_back(c);
            }
            g.period = s.quasiPeriods[q];
            g.escapeRate = s.quasiEscapeRates[q];
            g.expectedExitTime = 1.0 / g.escapeRate;
        }
    }
    if (!s.exitStart.empty()) {
        const std::size_t Q = a.quasiGroups_.size();
        const std::size_t exits = s.exitTarget.size();
        if (s.exitStart.size() != Q + 1 || s.exitStart.front() != 0 || s.exitStart.back() != exits ||
            !std::is_sorted(s.exitStart.begin(), s.exitStart.end()) || s.exitProbability.size() != exits ||
            s.exitConditionalTime.size() != exits)
            throw bad("the exit distributions do not fit the quasi-persistent groups");
        for (std::size_t q = 0; q < Q; ++q)
            for (std::uint64_t k = s.exitStart[q]; k < s.exitStart[q + 1]; ++k) {
                const std::uint32_t t = s.exitTarget[k];
                if (t >= targets || t == groups + q)
                    throw bad("quasi-persistent group " + std::to_string(q) + "'s exit names group " +
                              std::to_string(t));
                if (!(s.exitProbability[k] > 0.0 && s.exitProbability[k] <= 1.0 + 1e-9))
                    throw bad("quasi-persistent group " + std::to_string(q) +
                              " has an exit probability outside (0, 1]");
                const bool quasi = t >= groups;
                a.quasiGroups_[q].exitDistribution.push_back(
                    {quasi ? TargetKind::QuasiPersistent : TargetKind::Persistent, quasi ? t - groups : t,
                     s.exitProbability[k], s.exitConditionalTime[k]});
            }
    }
    a.entryStart_.assign(s.rowStart.begin(), s.rowStart.end() - 1);
    a.entryCount_.resize(cells);
    for (std::size_t c = 0; c < cells; ++c) {
        a.entryCount_[c] = static_cast<std::uint32_t>(s.rowStart[c + 1] - s.rowStart[c]);
        for (std::uint64_t k = s.rowStart[c]; k < s.rowStart[c + 1]; ++k) {
            if (s.target[k] >= targets)
                throw bad("an absorption entry names group " + std::to_string(s.target[k]));
            if (k > s.rowStart[c] && s.target[k] <= s.target[k - 1])
                throw bad("the groups of cell " + std::to_string(c) +
                          "'s absorption entries do not increase");
            if (!(s.probability[k] > 0.0))
                throw bad("cell " + std::to_string(c) +
                          " has an absorption probability that is not positive");
        }
    }
    a.target_ = s.target;
    a.probability_ = s.probability;
    a.weightedTime_.resize(entries);
    for (std::size_t k = 0; k < entries; ++k)
        a.weightedTime_[k] = s.probability[k] * s.conditionalTime[k];
    return a;
}

// ---- queries ----

std::vector<std::vector<ExitShare>> finalExitDistributions(const MarkovAnalysis& markov)
{
    const std::vector<QuasiPersistentGroup>& quasi = markov.quasiPersistentGroups();
    const std::size_t Q = quasi.size();
    std::vector<std::vector<ExitShare>> result(Q);
    // The groups an exit leads to form no cycle (the chain enters them in
    // topological order): a depth-first walk finishes each after those it leads
    // to. State 0 unseen, 1 on the stack, 2 done; 3 done but not known.
    std::vector<char> state(Q, 0);
    std::vector<std::size_t> stack;
    std::vector<double> share(markov.persistentGroups().size(), 0.0);
    std::vector<char> seen(share.size(), 0);
    std::vector<unsigned long long> touched;
    for (std::size_t root = 0; root < Q; ++root) {
        if (state[root] != 0)
            continue;
        stack.push_back(root);
        while (!stack.empty()) {
            const std::size_t q = stack.back();
            if (state[q] == 0) {
                state[q] = 1;
                for (const AbsorptionEntry& e : quasi[q].exitDistribution)
                    if (e.kind == TargetKind::QuasiPersistent && e.group < Q && state[e.group] == 0)
                        stack.push_back(e.group);
                continue;
            }
            stack.pop_back();
            if (state[q] != 1)
                continue;
            bool known = !quasi[q].exitDistribution.empty();
            const auto add = [&](unsigned long long g, double p) {
                if (!seen[g]) {
                    seen[g] = 1;
                    touched.push_back(g);
                }
                share[g] += p;
            };
            for (const AbsorptionEntry& e : quasi[q].exitDistribution) {
                if (e.kind == TargetKind::Persistent && e.group < share.size())
                    add(e.group, e.probability);
                else if (e.kind == TargetKind::QuasiPersistent && e.group < Q && state[e.group] == 2)
                    for (const ExitShare& f : result[e.group])
                        add(f.group, e.probability * f.probability);
                else
                    known = false;
            }
            std::sort(touched.begin(), touched.end());
            for (unsigned long long g : touched) {
                if (known)
                    result[q].push_back({g, share[g]});
                share[g] = 0.0;
                seen[g] = 0;
            }
            touched.clear();
            state[q] = known ? 2 : 3;
        }
    }
    return result;
}

void MarkovAnalysis::checkCell(unsigned long long cell) const
{
    if (cell >= cellCount())
        throw std::out_of_range("MarkovAnalysis: cell " + std::to_string(cell) + " is out of range for " +
                                std::to_string(cellCount()) + " cells");
}

long long MarkovAnalysis::findEntry(unsigned long long cell, std::uint32_t t) const
{
    checkCell(cell);
    const std::uint64_t s = entryStart_[cell];
    const auto begin = target_.begin() + static_cast<std::ptrdiff_t>(s);
    const auto end = begin + entryCount_[cell];
    const auto it = std::lower_bound(begin, end, t);
    return it != end && *it == t ? static_cast<long long>(it - target_.begin()) : -1;
}

unsigned long long MarkovAnalysis::cellCount() const
{
    return entryCount_.size();
}

long long MarkovAnalysis::persistentGroupOf(unsigned long long cell) const
{
    checkCell(cell);
    const std::uint32_t t = groupOf_[cell];
    return t != noGroup && t < persistentGroups_.size() ? static_cast<long long>(t) : -1;
}

long long MarkovAnalysis::quasiPersistentGroupOf(unsigned long long cell) const
{
    checkCell(cell);
    const std::uint32_t t = groupOf_[cell];
    return t != noGroup && t >= persistentGroups_.size()
               ? static_cast<long long>(t - persistentGroups_.size())
               : -1;
}

double MarkovAnalysis::absorptionProbability(unsigned long long cell, unsigned long long group) const
{
    if (group >= persistentGroups_.size())
        throw std::out_of_range("MarkovAnalysis: persistent group " + std::to_string(group) +
                                " does not exist");
    const long long k = findEntry(cell, static_cast<std::uint32_t>(group));
    return k < 0 ? 0.0 : probability_[static_cast<std::size_t>(k)];
}

double MarkovAnalysis::quasiAbsorptionProbability(unsigned long long cell, unsigned long long group) const
{
    if (group >= quasiGroups_.size())
        throw std::out_of_range("MarkovAnalysis: quasi-persistent group " + std::to_string(group) +
                                " does not exist");
    const long long k = findEntry(cell, static_cast<std::uint32_t>(persistentGroups_.size() + group));
    return k < 0 ? 0.0 : probability_[static_cast<std::size_t>(k)];
}

double MarkovAnalysis::expectedAbsorptionTime(unsigned long long cell) const
{
    checkCell(cell);
    double sum = 0.0;
    for (std::uint64_t k = entryStart_[cell]; k < entryStart_[cell] + entryCount_[cell]; ++k)
        sum += weightedTime_[k];
    return sum;
}

double MarkovAnalysis::conditionalAbsorptionTime(unsigned long long cell, unsigned long long group) const
{
    if (group >= persistentGroups_.size())
        throw std::out_of_range("MarkovAnalysis: persistent group " + std::to_string(group) +
                                " does not exist");
    const long long k = findEntry(cell, static_cast<std::uint32_t>(group));
    return k < 0 ? NAN
                 : weightedTime_[static_cast<std::size_t>(k)] / probability_[static_cast<std::size_t>(k)];
}

double MarkovAnalysis::quasiConditionalAbsorptionTime(unsigned long long cell, unsigned long long group) const
{
    if (group >= quasiGroups_.size())
        throw std::out_of_range("MarkovAnalysis: quasi-persistent group " + std::to_string(group) +
                                " does not exist");
    const long long k = findEntry(cell, static_cast<std::uint32_t>(persistentGroups_.size() + group));
    return k < 0 ? NAN
                 : weightedTime_[static_cast<std::size_t>(k)] / probability_[static_cast<std::size_t>(k)];
}

unsigned long long MarkovAnalysis::domicileCount(unsigned long long cell) const
{
    checkCell(cell);
    return entryCount_[cell];
}

MarkovAnalysis::EntryRange MarkovAnalysis::absorption(unsigned long long cell) const
{
    checkCell(cell);
    return EntryRange(this, cell);
}

std::size_t MarkovAnalysis::entryCount(unsigned long long cell) const
{
    checkCell(cell);
    return entryCount_[cell];
}

AbsorptionEntry MarkovAnalysis::entry(unsigned long long cell, std::size_t k) const
{
    checkCell(cell);
    if (k >= entryCount_[cell])
        throw std::out_of_range("MarkovAnalysis: cell " + std::to_string(cell) + " has no entry " +
                                std::to_string(k));
    const std::size_t s = static_cast<std::size_t>(entryStart_[cell]) + k;
    const std::uint32_t t = target_[s];
    const bool quasi = t >= persistentGroups_.size();
    return {quasi ? TargetKind::QuasiPersistent : TargetKind::Persistent,
            quasi ? t - persistentGroups_.size() : t, probability_[s], weightedTime_[s] / probability_[s]};
}

long long MarkovAnalysis::mostProbablePersistentGroup(unsigned long long cell) const
{
    checkCell(cell);
    long long best = -1;
    double largest = 0.0;
    for (std::uint64_t k = entryStart_[cell]; k < entryStart_[cell] + entryCount_[cell]; ++k) {
        if (target_[k] >= persistentGroups_.size())
            break;
        if (probability_[k] > largest) {
            largest = probability_[k];
            best = target_[k];
        }
    }
    return best;
}

}  // namespace tessara
