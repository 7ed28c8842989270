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

// Writes straight into result, which must outlive the table. Each cell has one slot word that says
// where its entries are: nowhere, a single target at probability 1, the group it belongs to, or
// the number of a row in the three parallel list arrays.
AbsorptionTable::AbsorptionTable(MarkovAnalysis& result, std::vector<u32>&& chain) : r_(result)
{
    // The passed vector's memory becomes the slots, so whatever it holds for a cell stays there
    // until one of the store methods overwrites it.
    r_.slot_ = std::move(chain);
    const std::size_t cells = r_.slot_.size();
    r_.weightedTime_.assign(cells, 0.0);
    // The leading 0 lets row r span listStart_[r] to listStart_[r + 1], and makes the number of
    // rows the size minus one.
    r_.listStart_.assign(1, 0);
    reserveList(cells / 4);
}

// Starts each cell at noEntry, so a cell that is never stored reads as one without targets.
AbsorptionTable::AbsorptionTable(MarkovAnalysis& result, u32 cells)
    : AbsorptionTable(result, std::vector<u32>(cells, MarkovAnalysis::noEntry))
{
}

// Room for extra more listed entries. The three arrays grow together by a
// quarter at a time, not by doubling: their growth sets the peak memory of the
// analysis.
void AbsorptionTable::reserveList(std::size_t extra)
{
    const std::size_t needed = r_.listTarget_.size() + extra;
    // One capacity stands for all three arrays, which are filled in step and reserved together.
    if (needed <= r_.listTarget_.capacity())
        return;
    // With 100 entries in a capacity of 100, a request for 3 more gives max(103, 125) = 125; a
    // request for 40 gives 140.
    const std::size_t capacity = std::max(needed, r_.listTarget_.capacity() + r_.listTarget_.capacity() / 4);
    r_.listTarget_.reserve(capacity);
    r_.listProbability_.reserve(capacity);
    r_.listWeightedTime_.reserve(capacity);
}

// x[k] is the probability of ending in targets[k] and b[k] that probability times the conditional
// time. Targets must increase, because findEntry() searches them by bisection. With x = {0.25,
// 0.75} and b = {1, 6} the cell takes a row of two entries, whose conditional times read back as 4
// and 8.
void AbsorptionTable::storeCell(u32 cell, const std::vector<u32>& targets, const double* x, const double* b)
{
    std::size_t count = 0;
    std::size_t only = 0;
    // The test drops zeros and negative values, and NaN as well, since a comparison with NaN is
    // false.
    for (std::size_t k = 0; k < targets.size(); ++k)
        if (x[k] > 0.0) {
            ++count;
            only = k;
        }
    if (count == 0) {
        r_.slot_[cell] = MarkovAnalysis::noEntry;
        return;
    }
    // The comparison is exact because this form has no room for a probability: a lone target at
    // 0.999 has to take a list row. At probability 1 the weighted time is also the conditional
    // time.
    if (count == 1 && x[only] == 1.0) {
        r_.slot_[cell] = MarkovAnalysis::single | targets[only];
        r_.weightedTime_[cell] = b[only];
        return;
    }
    // The new row's number is the count of rows so far. It is checked before anything is appended,
    // so a throw leaves the list arrays as they were.
    const std::size_t r = r_.listStart_.size() - 1;
    if (r > MarkovAnalysis::valueBits)
        throw std::length_error("Markov analysis: more than " + std::to_string(MarkovAnalysis::valueBits + 1) +
                                " cells end in several groups or in one with a probability below 1");
    // Reserving here keeps the push_backs below from growing the arrays by the library's own rule.
    reserveList(count);
    for (std::size_t k = 0; k < targets.size(); ++k)
        if (x[k] > 0.0) {
            r_.listTarget_.push_back(targets[k]);
            r_.listProbability_.push_back(x[k]);
            r_.listWeightedTime_.push_back(b[k]);
        }
    r_.slot_[cell] = MarkovAnalysis::listed | static_cast<u32>(r);
    // Closes the row; its end is also the start of the next one.
    r_.listStart_.push_back(r_.listTarget_.size());
}

// A member of a group is already there, hence time 0. Its kind differs from single so that
// groupOf() can tell members from outside cells that end in the group with certainty.
void AbsorptionTable::storeGroupCell(u32 cell, u32 target)
{
    r_.slot_[cell] = MarkovAnalysis::groupCell | target;
    r_.weightedTime_[cell] = 0.0;
}

// The next target's number; throws where the slots could not hold it.
AbsorptionTable::u32 AbsorptionTable::nextTarget() const
{
    const u32 target = targetCount();
    if (target > MarkovAnalysis::valueBits)
        throw std::length_error("Markov analysis: more than " + std::to_string(MarkovAnalysis::valueBits + 1) +
                                " persistent and quasi-persistent groups");
    return target;
}

// All persistent groups must be added before the first quasi-persistent one: finish() and the
// queries take the targets below the persistent count as persistent and the rest as
// quasi-persistent.
void AbsorptionTable::addPersistentGroup(const u32* cells, u32 m, u64 period)
{
    const u32 target = nextTarget();
    r_.persistentGroups_.emplace_back(cells, cells + m);
    r_.periods_.push_back(period);
    for (u32 l = 0; l < m; ++l)
        storeGroupCell(cells[l], target);
}

// The returned number is provisional, as finish() renumbers these groups. Until then the exit
// distributions and stored cells refer to groups by such target numbers.
AbsorptionTable::u32 AbsorptionTable::addQuasiGroup(QuasiPersistentGroup group)
{
    const u32 target = nextTarget();
    // Read before group is moved from. The list must not be empty, and its first cell must be its
    // smallest for the order made in finish() to hold.
    quasiFirstCell_.push_back(static_cast<u32>(group.cells.front()));
    r_.quasiGroups_.push_back(std::move(group));
    // Walks the stored group, since the parameter has given up its cells.
    for (const unsigned long long c : r_.quasiGroups_.back().cells)
        storeGroupCell(static_cast<u32>(c), target);
    return target;
}

void AbsorptionTable::setLargest(unsigned long long size, std::string solver)
{
    r_.largestComponent_ = size;
    r_.largestSolver_ = std::move(solver);
}

// Call once, after the last group and cell are stored. A second call would go wrong, because exit
// entries change here from target numbers to numbers within their kind, and quasiFirstCell_ keeps
// the old order.
void AbsorptionTable::finish()
{
    // Quasi-persistent groups ordered by smallest cell; entries re-sorted.
    const u32 q = static_cast<u32>(r_.quasiGroups_.size());
    const u32 persistent = persistentCount();
    // order[k] is the old number of the quasi-persistent group that comes k-th.
    std::vector<u32> order(q);
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(),
              [&](u32 a, u32 b) { return quasiFirstCell_[a] < quasiFirstCell_[b]; });
    std::vector<u32> rename(static_cast<std::size_t>(persistent) + q);
    for (u32 t = 0; t < persistent; ++t)
        rename[t] = t;
    // Inverts order, to lead from old target to new. With 2 persistent groups and quasi-persistent
    // ones starting at cells 40 and 7, order is {1, 0} and rename becomes {0, 1, 3, 2}.
    for (u32 k = 0; k < q; ++k)
        rename[persistent + order[k]] = persistent + k;
    std::vector<QuasiPersistentGroup> sorted;
    sorted.reserve(q);
    for (u32 k = 0; k < q; ++k)
        sorted.push_back(std::move(r_.quasiGroups_[order[k]]));
    r_.quasiGroups_ = std::move(sorted);
    for (QuasiPersistentGroup& group : r_.quasiGroups_) {
        for (AbsorptionEntry& e : group.exitDistribution) {
            // In that example an exit to target 2 is renamed to 3 and ends up as quasi-persistent
            // group 1.
            const u32 t = rename[e.group];
            e.kind = t < persistent ? TargetKind::Persistent : TargetKind::QuasiPersistent;
            e.group = t < persistent ? t : t - persistent;
        }
        // The kind is compared first, because group numbers of the two kinds now overlap.
        std::sort(group.exitDistribution.begin(), group.exitDistribution.end(),
                  [](const AbsorptionEntry& a, const AbsorptionEntry& b) {
                      return a.kind != b.kind ? a.kind < b.kind : a.group < b.group;
                  });
    }
    // Without quasi-persistent groups the renaming changes nothing, so slots and lists are already
    // final.
    if (q == 0)
        return;
    const u32 n = static_cast<u32>(r_.slot_.size());
    for (u32 c = 0; c < n; ++c) {
        u32& slot = r_.slot_[c];
        const u32 kind = slot & MarkovAnalysis::kindBits;
        // Only single and groupCell slots carry a target. A listed slot carries a row number, and
        // noEntry is a marker whose bits must stay whole.
        if (slot != MarkovAnalysis::noEntry && kind != MarkovAnalysis::listed)
            slot = kind | rename[slot & MarkovAnalysis::valueBits];
    }
    for (u32& t : r_.listTarget_)
        t = rename[t];
    // The entries of a listed cell, back in order of their targets.
    std::vector<MarkovAnalysis::Stored> entries;
    const std::size_t listedCells = r_.listStart_.size() - 1;
    for (std::size_t l = 0; l < listedCells; ++l) {
        const std::size_t first = static_cast<std::size_t>(r_.listStart_[l]);
        const std::size_t end = static_cast<std::size_t>(r_.listStart_[l + 1]);
        // Renaming can break the order within a row: {0, 2, 3} becomes {0, 3, 2} in the example
        // above. Rows still in order are left alone.
        if (std::is_sorted(r_.listTarget_.begin() + static_cast<std::ptrdiff_t>(first),
                           r_.listTarget_.begin() + static_cast<std::ptrdiff_t>(end)))
            continue;
        entries.clear();
        // Gathers the row from the three arrays so that one sort moves target, probability and
        // time together.
        for (std::size_t e = first; e < end; ++e)
            entries.push_back({r_.listTarget_[e], r_.listProbability_[e], r_.listWeightedTime_[e]});
        std::sort(entries.begin(), entries.end(),
                  [](const MarkovAnalysis::Stored& a, const MarkovAnalysis::Stored& b) { return a.target < b.target; });
        for (std::size_t e = first; e < end; ++e) {
            r_.listTarget_[e] = entries[e - first].target;
            r_.listProbability_[e] = entries[e - first].probability;
            r_.listWeightedTime_[e] = entries[e - first].weightedTime;
        }
    }
}

namespace markov {

// Puts the accumulated targets in the increasing order storeCell() needs. Targets {5, 2} with x =
// {0.3, 0.7} become {2, 5} with {0.7, 0.3}, and slot[2] = 0, slot[5] = 1.
void Accumulator::sortTouched()
{
    std::vector<u32> order(touched.begin(), touched.end());
    std::sort(order.begin(), order.end());
    std::vector<double> nx(order.size()), nb(order.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        // slot still gives the old positions here, so it may only be rewritten after both arrays
        // have been copied.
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
    // Resets just the slots in use, so the cost follows the number of entries and not of targets.
    // This has to come before touched is emptied.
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
    // Builds the exception without throwing it; each caller throws the result.
    const auto bad = [](const std::string& what) {
        return std::invalid_argument("stored Markov analysis: " + what);
    };
    const std::size_t entries = s.target.size();
    // Two row starts are the least, so an analysis without cells is refused.
    if (s.rowStart.size() < 2 || s.rowStart.front() != 0 || s.rowStart.back() != entries ||
        s.probability.size() != entries || s.conditionalTime.size() != entries)
        throw bad("the absorption rows do not fit together");
    // Together with the first start 0 and the last equal to the entry count, this keeps each index
    // of the loops below within the arrays.
    if (!std::is_sorted(s.rowStart.begin(), s.rowStart.end()))
        throw bad("the absorption rows' starts decrease");
    const std::size_t cells = s.rowStart.size() - 1;
    const std::size_t groups = s.periods.size();
    if (s.groupStart.size() != groups + 1 || s.groupStart.front() != 0 ||
        s.groupStart.back() != s.groupCells.size() ||
        !std::is_sorted(s.groupStart.begin(), s.groupStart.end()))
        throw bad("the persistent groups do not fit their cells");
    // Each group holds a cell of its own.
    if (cells >= 4294967295u || s.quasiPersistentGroups > cells || groups + s.quasiPersistentGroups > cells)
        throw bad(std::to_string(s.quasiPersistentGroups) + " quasi-persistent and " + std::to_string(groups) +
                  " persistent groups outnumber the " + std::to_string(cells) + " cells");
    const std::size_t targets = groups + static_cast<std::size_t>(s.quasiPersistentGroups);
    MarkovAnalysis a;
    // finish() is not called on this table: the stored targets are taken in their final numbering,
    // persistent groups first.
    AbsorptionTable table(a, static_cast<std::uint32_t>(cells));
    std::vector<std::uint32_t> rowTargets;
    std::vector<double> rowProbabilities, rowTimes;
    for (std::size_t c = 0; c < cells; ++c) {
        rowTargets.clear();
        rowProbabilities.clear();
        rowTimes.clear();
        for (std::uint64_t k = s.rowStart[c]; k < s.rowStart[c + 1]; ++k) {
            if (s.target[k] >= targets)
                throw bad("an absorption entry names group " + std::to_string(s.target[k]));
            // Equal neighbours are refused too, so a target occurs once per cell.
            if (k > s.rowStart[c] && s.target[k] <= s.target[k - 1])
                throw bad("the groups of cell " + std::to_string(c) +
                          "'s absorption entries do not increase");
            // Written as a negation so that NaN is refused as well.
            if (!(s.probability[k] > 0.0))
                throw bad("cell " + std::to_string(c) +
                          " has an absorption probability that is not positive");
            rowTargets.push_back(s.target[k]);
            rowProbabilities.push_back(s.probability[k]);
            // The table keeps weighted times: probability 0.25 and conditional time 8 are stored
            // as 2, and the queries divide again.
            rowTimes.push_back(s.probability[k] * s.conditionalTime[k]);
        }
        table.storeCell(static_cast<std::uint32_t>(c), rowTargets, rowProbabilities.data(), rowTimes.data());
    }
    // A group's cell is marked; its one entry is its own group.
    const auto inGroupOf = [&](std::uint32_t c, std::size_t target) {
        if (c >= cells)
            throw bad(std::string(target < groups ? "a persistent" : "a quasi-persistent") + " group lists cell " +
                      std::to_string(c));
        // Tested before the entries, because a cell marked earlier no longer has a single slot and
        // would get the less fitting message.
        if ((a.slot_[c] & kindBits) == groupCell)
            throw bad("cell " + std::to_string(c) + " is in two groups");
        if (a.slot_[c] != (single | static_cast<std::uint32_t>(target)) || a.weightedTime_[c] != 0.0)
            throw bad("cell " + std::to_string(c) + " of group " + std::to_string(target) +
                      " has absorption entries other than its own group at probability 1 and time 0");
        a.slot_[c] = groupCell | static_cast<std::uint32_t>(target);
    };
    a.persistentGroups_.resize(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        for (std::uint64_t k = s.groupStart[g]; k < s.groupStart[g + 1]; ++k) {
            inGroupOf(s.groupCells[k], g);
            a.persistentGroups_[g].push_back(s.groupCells[k]);
        }
    }
    a.periods_.assign(s.periods.begin(), s.periods.end());
    // Stands for each quasi-persistent group whose details were not stored: no cells, period 0 and
    // NaN for rate and time.
    QuasiPersistentGroup unknown;
    unknown.period = 0;
    unknown.escapeRate = NAN;
    unknown.expectedExitTime = NAN;
    a.quasiGroups_.assign(static_cast<std::size_t>(s.quasiPersistentGroups), unknown);
    // These arrays are optional; an empty quasiStart keeps the placeholders.
    if (!s.quasiStart.empty()) {
        const std::size_t Q = a.quasiGroups_.size();
        if (s.quasiStart.size() != Q + 1 || s.quasiStart.front() != 0 || s.quasiStart.back() != s.quasiCells.size() ||
            !std::is_sorted(s.quasiStart.begin(), s.quasiStart.end()) || s.quasiPeriods.size() != Q ||
            s.quasiEscapeRates.size() != Q)
            throw bad("the quasi-persistent groups do not fit their cells");
        for (std::size_t q = 0; q < Q; ++q) {
            QuasiPersistentGroup& g = a.quasiGroups_[q];
            for (std::uint64_t k = s.quasiStart[q]; k < s.quasiStart[q + 1]; ++k) {
                inGroupOf(s.quasiCells[k], groups + q);
                g.cells.push_back(s.quasiCells[k]);
            }
            g.period = s.quasiPeriods[q];
            g.escapeRate = s.quasiEscapeRates[q];
            // The mean of a geometric waiting time: a rate of 0.02 gives 50.
            g.expectedExitTime = 1.0 / g.escapeRate;
        }
    }
    // Optional too; without them the exit distributions stay empty, which finalExitDistributions()
    // takes as not known.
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
                // An exit leads out of the group, so naming the group itself is refused.
                if (t >= targets || t == groups + q)
                    throw bad("quasi-persistent group " + std::to_string(q) + "'s exit names group " +
                              std::to_string(t));
                // The upper bound leaves 1e-9 for rounding; NaN fails the test.
                if (!(s.exitProbability[k] > 0.0 && s.exitProbability[k] <= 1.0 + 1e-9))
                    throw bad("quasi-persistent group " + std::to_string(q) +
                              " has an exit probability outside (0, 1]");
                const bool quasi = t >= groups;
                // Splits the target into kind and number: with 3 persistent groups, target 4 is
                // quasi-persistent group 1.
                a.quasiGroups_[q].exitDistribution.push_back(
                    {quasi ? TargetKind::QuasiPersistent : TargetKind::Persistent, quasi ? t - groups : t,
                     s.exitProbability[k], s.exitConditionalTime[k]});
            }
    }
    return a;
}

// ---- queries ----

std::vector<std::vector<ExitShare>> finalExitDistributions(const MarkovAnalysis& markov)
{
    // Follows exits through other quasi-persistent groups until only persistent ones remain. An
    // empty list in the result means that the distribution is not known.
    const std::vector<QuasiPersistentGroup>& quasi = markov.quasiPersistentGroups();
    const std::size_t Q = quasi.size();
    std::vector<std::vector<ExitShare>> result(Q);
    // The groups an exit leads to form no cycle (the chain enters them in
    // topological order): a depth-first walk finishes each after those it leads
    // to. State 0 unseen, 1 on the stack, 2 done; 3 done but not known.
    std::vector<char> state(Q, 0);
    std::vector<std::size_t> stack;
    // Scratch shared by all groups and indexed by persistent group; touched records which places
    // to reset after each one.
    std::vector<double> share(markov.persistentGroups().size(), 0.0);
    std::vector<char> seen(share.size(), 0);
    std::vector<unsigned long long> touched;
    for (std::size_t root = 0; root < Q; ++root) {
        if (state[root] != 0)
            continue;
        stack.push_back(root);
        while (!stack.empty()) {
            const std::size_t q = stack.back();
            // On the first visit the group stays on the stack below those it leads to, and is
            // summed up when it surfaces again.
            if (state[q] == 0) {
                state[q] = 1;
                for (const AbsorptionEntry& e : quasi[q].exitDistribution)
                    if (e.kind == TargetKind::QuasiPersistent && e.group < Q && state[e.group] == 0)
                        stack.push_back(e.group);
                continue;
            }
            stack.pop_back();
            // A group can be pushed by several others before it is visited; the copies left over
            // are dropped here.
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
            // Say group 0 exits to persistent group 0 at 0.6 and to quasi-persistent group 1 at
            // 0.4, which itself ends in persistent groups 0 and 1 at 0.5 each. The shares become
            // 0.6 + 0.2 = 0.8 and 0.2. One exit to a group that is out of range, unknown or still
            // on the stack makes the whole distribution unknown.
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
            // The scratch is reset even when the sums are discarded, or they would leak into the
            // next group.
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

void MarkovAnalysis::cellOutOfRange(unsigned long long cell) const
{
    throw std::out_of_range("MarkovAnalysis: cell " + std::to_string(cell) + " is out of range for " +
                                std::to_string(cellCount()) + " cells");
}

// Position of target t among the cell's entries, or -1. For targets {1, 4, 6} and t = 4 the bounds
// go from [0, 3) to [0, 1) to [1, 1), and position 1 matches.
long long MarkovAnalysis::findEntry(unsigned long long cell, std::uint32_t t) const
{
    checkCell(cell);
    // Targets increase within a cell.
    std::size_t lo = 0;
    std::size_t hi = countOf(cell);
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (at(cell, mid).target < t)
            lo = mid + 1;
        else
            hi = mid;
    }
    // lo equals the count when all targets are smaller, so it is tested before the entry is read.
    return lo < countOf(cell) && at(cell, lo).target == t ? static_cast<long long>(lo) : -1;
}

// Target number of the group the cell belongs to, in the joint numbering of both kinds. A cell
// that merely ends in a group gets -1.
long long MarkovAnalysis::groupOf(unsigned long long cell) const
{
    checkCell(cell);
    const std::uint32_t s = slot_[cell];
    return (s & kindBits) == groupCell ? static_cast<long long>(s & valueBits) : -1;
}

long long MarkovAnalysis::persistentGroupOf(unsigned long long cell) const
{
    const long long t = groupOf(cell);
    return t >= 0 && static_cast<std::size_t>(t) < persistentGroups_.size() ? t : -1;
}

long long MarkovAnalysis::quasiPersistentGroupOf(unsigned long long cell) const
{
    const long long t = groupOf(cell);
    return t >= 0 && static_cast<std::size_t>(t) >= persistentGroups_.size()
               ? t - static_cast<long long>(persistentGroups_.size())
               : -1;
}

// The range check also keeps a number past the persistent groups from being read as a
// quasi-persistent target. A group the cell has no entry for gives 0, not an error.
double MarkovAnalysis::absorptionProbability(unsigned long long cell, unsigned long long group) const
{
    if (group >= persistentGroups_.size())
        throw std::out_of_range("MarkovAnalysis: persistent group " + std::to_string(group) +
                                " does not exist");
    const long long k = findEntry(cell, static_cast<std::uint32_t>(group));
    return k < 0 ? 0.0 : at(cell, static_cast<std::size_t>(k)).probability;
}

// Quasi-persistent targets follow the persistent ones, hence the offset.
double MarkovAnalysis::quasiAbsorptionProbability(unsigned long long cell, unsigned long long group) const
{
    if (group >= quasiGroups_.size())
        throw std::out_of_range("MarkovAnalysis: quasi-persistent group " + std::to_string(group) +
                                " does not exist");
    const long long k = findEntry(cell, static_cast<std::uint32_t>(persistentGroups_.size() + group));
    return k < 0 ? 0.0 : at(cell, static_cast<std::size_t>(k)).probability;
}

// Weighted times add up directly: 0.25 at time 8 and 0.75 at time 4 give 2 + 3 = 5. Nothing is
// divided by the total probability, and quasi-persistent targets count as ends too.
double MarkovAnalysis::expectedAbsorptionTime(unsigned long long cell) const
{
    checkCell(cell);
    double sum = 0.0;
    for (std::size_t k = 0; k < countOf(cell); ++k)
        sum += at(cell, k).weightedTime;
    return sum;
}

double MarkovAnalysis::conditionalAbsorptionTime(unsigned long long cell, unsigned long long group) const
{
    if (group >= persistentGroups_.size())
        throw std::out_of_range("MarkovAnalysis: persistent group " + std::to_string(group) +
                                " does not exist");
    const long long k = findEntry(cell, static_cast<std::uint32_t>(group));
    // Without an entry there is no probability to condition on, so the answer is NaN. Otherwise
    // the divisor is positive, because storeCell() keeps positive probabilities only.
    if (k < 0)
        return NAN;
    const Stored e = at(cell, static_cast<std::size_t>(k));
    return e.weightedTime / e.probability;
}

double MarkovAnalysis::quasiConditionalAbsorptionTime(unsigned long long cell, unsigned long long group) const
{
    if (group >= quasiGroups_.size())
        throw std::out_of_range("MarkovAnalysis: quasi-persistent group " + std::to_string(group) +
                                " does not exist");
    const long long k = findEntry(cell, static_cast<std::uint32_t>(persistentGroups_.size() + group));
    if (k < 0)
        return NAN;
    const Stored e = at(cell, static_cast<std::size_t>(k));
    return e.weightedTime / e.probability;
}

// Counts targets of both kinds.
unsigned long long MarkovAnalysis::domicileCount(unsigned long long cell) const
{
    checkCell(cell);
    return countOf(cell);
}

MarkovAnalysis::EntryRange MarkovAnalysis::absorption(unsigned long long cell) const
{
    checkCell(cell);
    return EntryRange(this, cell);
}

// Converts a stored entry to its public form, with the group numbered within its kind and the time
// conditional instead of weighted.
AbsorptionEntry MarkovAnalysis::entry(unsigned long long cell, std::size_t k) const
{
    checkCell(cell);
    if (k >= countOf(cell))
        throw std::out_of_range("MarkovAnalysis: cell " + std::to_string(cell) + " has no entry " +
                                std::to_string(k));
    const Stored e = at(cell, k);
    const bool quasi = e.target >= persistentGroups_.size();
    return {quasi ? TargetKind::QuasiPersistent : TargetKind::Persistent,
            quasi ? e.target - persistentGroups_.size() : e.target, e.probability, e.weightedTime / e.probability};
}

// Considers persistent groups only: the result is -1 for a cell that has none among its targets,
// and a quasi-persistent group is passed over even where it is more probable.
long long MarkovAnalysis::mostProbablePersistentGroup(unsigned long long cell) const
{
    checkCell(cell);
    long long best = -1;
    double largest = 0.0;
    for (std::size_t k = 0; k < countOf(cell); ++k) {
        const Stored e = at(cell, k);
        // Persistent targets come first in a cell's entries, so the first quasi-persistent one
        // ends the search.
        if (e.target >= persistentGroups_.size())
            break;
        // Being strict, the comparison gives a tie to the lower group number: 0.4, 0.4 and 0.2
        // yield the first.
        if (e.probability > largest) {
            largest = e.probability;
            best = e.target;
        }
    }
    return best;
}

}  // namespace tessara
