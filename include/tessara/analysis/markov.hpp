/// @file
/// Markov-chain analysis of a generalized cell map: persistent groups, absorption probabilities and times.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include <tessara/core/transitions.hpp>

namespace tessara {

/// Settings of analyzeMarkovChain.
struct MarkovOptions {
    /// A transient component whose expected exit time (steps, see
    /// QuasiPersistentGroup::expectedExitTime) exceeds this is reported as a
    /// quasi-persistent group and treated as absorbing. Infinity gives the
    /// exact analysis: no quasi-persistent groups at all.
    double quasiPersistentThreshold = 1e6;
    /// Transient components, named by their smallest cell, that are solved as
    /// ordinary transient components whatever their exit time: those the true
    /// dynamics showed not to be attractors (the pipeline's second pass).
    std::vector<unsigned long long> notQuasiPersistent;
    /// |sum of a row - 1| allowed by the validation of the matrix.
    double rowSumTolerance = 1e-9;
    /// Components up to this many cells are solved dense (LU with partial
    /// pivoting, one factorisation for the probabilities and the times), larger
    /// ones sparse (SuperLU through Armadillo's spsolve).
    unsigned long long denseLimit = 256;
    /// Largest accepted relative residual of a component's solve and largest
    /// deviation of its probabilities from [0, 1] and of their sums from 1.
    double solveTolerance = 1e-9;
    /// Gauss-Seidel sweeps for the escape rate of a component larger than
    /// denseLimit: at most maxSweeps, until both the relative change of the
    /// distribution (1-norm) in a sweep and that of the rate over a forward and
    /// a backward sweep fall below sweepTolerance.
    /// @{
    unsigned maxSweeps = 20000;
    double sweepTolerance = 1e-10;
    /// @}
};

/// Which numbering an absorption target belongs to.
enum class TargetKind { Persistent = 0, QuasiPersistent = 1 };

/// One nonzero absorption entry of a cell.
struct AbsorptionEntry {
    TargetKind kind;           ///< persistent or quasi-persistent group
    unsigned long long group;  ///< index into persistentGroups or quasiPersistentGroups
    double probability;        ///< probability of ending in that group
    double conditionalTime;    ///< expected steps until entering it, given that it is the one
};

/// A transient component from which escape is so rare that it behaves as an
/// attractor of the discretised chain (expected exit time above the threshold).
struct QuasiPersistentGroup {
    std::vector<unsigned long long> cells;  ///< increasing
    unsigned long long period = 1;          ///< gcd of its internal cycle lengths
    double escapeRate = 0.0;        ///< probability per step of leaving, in its (quasi-)stationary regime
    double expectedExitTime = 0.0;  ///< 1 / escapeRate
    /// Where the mass goes on leaving (from the quasi-stationary regime): the
    /// groups it ends in with their probabilities, persistent or quasi-persistent
    /// (finalExitDistributions follows the latter on to persistent groups).
    std::vector<AbsorptionEntry> exitDistribution;
};

/// A component solve that did not pass its checks.
struct SolveFailure {
    unsigned long long firstCell;  ///< smallest cell of the component
    unsigned long long size;       ///< cells in the component
    std::string solver;            ///< "single", "dense" or "sparse"
    double residual;               ///< relative residual of the solve
    std::string reason;            ///< which check failed
};

/// What a file keeps of an analysis (the HDF5 layout, docs/hdf5-layout.md),
/// from which MarkovAnalysis::fromStored rebuilds it.
struct StoredMarkovArrays {
    /// @{
    /// Absorption entries in compressed rows over the cells: cell i's are
    /// rowStart[i] up to rowStart[i+1] (excluded) of the three arrays. A target below the
    /// number of persistent groups P is that persistent group, otherwise
    /// quasi-persistent group target - P; targets increase within a row.
    std::vector<std::uint64_t> rowStart;
    std::vector<std::uint32_t> target;
    /// @}
    std::vector<double> probability;        ///< positive
    std::vector<double> conditionalTime;    ///< expected steps, given that target
    std::vector<std::uint64_t> groupStart;  ///< persistent groups: P + 1 offsets into groupCells
    std::vector<std::uint32_t> groupCells;  ///< the cells of each persistent group, increasing
    std::vector<std::uint64_t> periods;  ///< per persistent group
    /// The number of quasi-persistent groups.
    std::uint64_t quasiPersistentGroups = 0;
    /// @{
    /// Their cells, periods and rates (files of layout 4 on): quasiStart holds
    /// quasiPersistentGroups + 1 offsets into quasiCells, or is empty when the
    /// file knows them by number only.
    std::vector<std::uint64_t> quasiStart;
    std::vector<std::uint32_t> quasiCells;
    std::vector<std::uint64_t> quasiPeriods;
    std::vector<double> quasiEscapeRates;
    /// @}
    /// @{
    /// Their exit distributions (files of layout 5 on): group q's entries are
    /// exitStart[q] up to exitStart[q+1] (excluded) of the three arrays, targets
    /// numbered as `target` above. exitStart is empty when the file has none.
    std::vector<std::uint64_t> exitStart;
    std::vector<std::uint32_t> exitTarget;
    std::vector<double> exitProbability;
    std::vector<double> exitConditionalTime;
    /// @}
};

/// Result of analyzeMarkovChain. Cells are the matrix rows 0..cellCount()-1.
///
/// Persistent groups are the closed communicating classes; quasi-persistent
/// groups (see MarkovOptions::quasiPersistentThreshold) are transient
/// components treated as absorbing. The two are numbered separately; the
/// absorption results of a cell cover both, and an entry's TargetKind tells
/// which numbering its group index belongs to. absorptionProbability and
/// conditionalAbsorptionTime take a persistent group; their quasi* siblings a
/// quasi-persistent one. A cell's probabilities over both kinds sum to 1.
///
/// Made by analyzeMarkovChain, or by fromStored from what a file keeps; read-only after.
class MarkovAnalysis {
public:
    /// No cells: what a default-constructed analysis holds until assigned.
    MarkovAnalysis() = default;

    /// Rebuilds an analysis from stored arrays: the one way besides the
    /// analysis itself. Throws std::invalid_argument, naming the problem, for
    /// arrays that do not fit together, a target or a cell out of range,
    /// targets that do not increase within a row, a probability that is not
    /// positive, or a cell in two groups. Quasi-persistent groups known by
    /// number only have no cells (quasiPersistentGroupOf is -1 there), period 0
    /// and NaN rates; without stored exit distributions theirs are empty. The
    /// solve failures and the largest component are not stored: none and 0.
    static MarkovAnalysis fromStored(const StoredMarkovArrays& stored);

    /// Ordered by smallest cell, each increasing.
    const std::vector<std::vector<unsigned long long>>& persistentGroups() const { return persistentGroups_; }
    const std::vector<unsigned long long>& periods() const { return periods_; }  ///< per persistent group
    /// Ordered by smallest cell.
    const std::vector<QuasiPersistentGroup>& quasiPersistentGroups() const { return quasiGroups_; }
    /// Solves that failed their checks (also reported on the message stream);
    /// their cells' results are the solver's output and not to be trusted.
    const std::vector<SolveFailure>& failures() const { return failures_; }
    bool ok() const { return failures_.empty(); }  ///< no solve failed

    /// @{
    /// Size of the largest transient component and the solver that took it.
    unsigned long long largestTransientComponent() const { return largestComponent_; }
    const std::string& largestComponentSolver() const { return largestSolver_; }
    /// @}

    unsigned long long cellCount() const { return slot_.size(); }  ///< rows of the matrix analysed
    long long persistentGroupOf(unsigned long long cell) const;       ///< -1 for a transient cell
    long long quasiPersistentGroupOf(unsigned long long cell) const;  ///< -1 outside quasi-persistent groups

    /// Probability that the cell ends in persistent group `group`.
    double absorptionProbability(unsigned long long cell, unsigned long long group) const;
    /// Probability that the cell ends in quasi-persistent group `group`.
    double quasiAbsorptionProbability(unsigned long long cell, unsigned long long group) const;
    /// Expected steps until entering any persistent or quasi-persistent group;
    /// 0 for a cell of one.
    double expectedAbsorptionTime(unsigned long long cell) const;
    /// Expected steps until entering persistent group `group`, given that the
    /// cell ends there. NaN where the probability is 0.
    double conditionalAbsorptionTime(unsigned long long cell, unsigned long long group) const;
    /// The same for quasi-persistent group `group`.
    double quasiConditionalAbsorptionTime(unsigned long long cell, unsigned long long group) const;
    /// Number of groups (of both kinds) with positive absorption probability.
    unsigned long long domicileCount(unsigned long long cell) const;

    class EntryRange;
    /// A cell's nonzero entries, persistent groups first in increasing order,
    /// then quasi-persistent ones in increasing order:
    ///
    ///     for (const AbsorptionEntry& e : analysis.absorption(cell)) ...
    EntryRange absorption(unsigned long long cell) const;
    /// Number of the cell's nonzero entries.
    std::size_t entryCount(unsigned long long cell) const
    {
        checkCell(cell);
        return countOf(cell);
    }
    /// The cell's entry k, in the order of absorption().
    AbsorptionEntry entry(unsigned long long cell, std::size_t k) const;

    /// The persistent group of highest absorption probability (smallest index
    /// on a tie); -1 if the cell ends in quasi-persistent groups only.
    long long mostProbablePersistentGroup(unsigned long long cell) const;

private:
    /// The analysis writes its results through this (src/analysis/markov_table.hpp).
    friend class AbsorptionTable;

    std::vector<std::vector<unsigned long long>> persistentGroups_;
    std::vector<unsigned long long> periods_;
    std::vector<QuasiPersistentGroup> quasiGroups_;
    std::vector<SolveFailure> failures_;
    unsigned long long largestComponent_ = 0;
    std::string largestSolver_;

    /// @{
    /// Absorption entries: a target (below persistentGroups_.size() a
    /// persistent group, otherwise quasi-persistent group target -
    /// persistentGroups_.size()), its probability and B = probability *
    /// conditional time; targets increase within a cell. Most cells have one
    /// entry of probability 1, so a cell's slot_ holds its kind in the top two
    /// bits and beside it either that entry's target (its B in weightedTime_)
    /// or, for a listed cell, r: its entries are listStart_[r] .. listStart_[r + 1]
    /// (excluded) of the list arrays. 12 bytes per cell, more only for the listed.
    std::vector<std::uint32_t> slot_;
    std::vector<double> weightedTime_;
    std::vector<std::uint64_t> listStart_{0};
    std::vector<std::uint32_t> listTarget_;
    std::vector<double> listProbability_;
    std::vector<double> listWeightedTime_;
    /// @}
    /// @{
    /// The kinds of slot_ (top two bits) and what the rest holds: `single`, one
    /// entry of probability 1 (its target); `groupCell`, a cell of a group, whose
    /// one entry is its own group at time 0 (the target); `listed` (r);
    /// `noEntry`, no entry at all (the whole slot). Targets and listed cells are
    /// therefore fewer than 2^30.
    static constexpr std::uint32_t kindBits = 0xC0000000u;
    static constexpr std::uint32_t valueBits = 0x3FFFFFFFu;
    static constexpr std::uint32_t single = 0x00000000u;
    static constexpr std::uint32_t groupCell = 0x40000000u;
    static constexpr std::uint32_t listed = 0x80000000u;
    static constexpr std::uint32_t noEntry = 0xFFFFFFFFu;
    /// @}

    /// One entry as stored.
    struct Stored {
        std::uint32_t target;  ///< target index
        double probability;    ///< its probability
        double weightedTime;   ///< probability * conditional time
    };
    /// The group (target index) of a cell, or -1 for an ordinary transient cell.
    long long groupOf(unsigned long long cell) const;
    /// The number of a cell's entries, unchecked.
    std::uint32_t countOf(unsigned long long cell) const
    {
        const std::uint32_t s = slot_[cell];
        if (s == noEntry)
            return 0;
        if ((s & kindBits) != listed)
            return 1;
        const std::uint32_t r = s & valueBits;
        return static_cast<std::uint32_t>(listStart_[r + 1] - listStart_[r]);
    }
    /// Entry k of a cell, unchecked.
    Stored at(unsigned long long cell, std::size_t k) const
    {
        const std::uint32_t s = slot_[cell];
        const std::uint32_t kind = s & kindBits;
        if (kind == single)
            return {s & valueBits, 1.0, weightedTime_[cell]};
        if (kind == groupCell)
            return {s & valueBits, 1.0, 0.0};
        const std::size_t e = static_cast<std::size_t>(listStart_[s & valueBits]) + k;
        return {listTarget_[e], listProbability_[e], listWeightedTime_[e]};
    }

    /// Position of target t among cell's entries, or -1.
    long long findEntry(unsigned long long cell, std::uint32_t t) const;
    /// Throws std::out_of_range for a cell past the last (inline: the writer asks for every entry).
    void checkCell(unsigned long long cell) const
    {
        if (cell >= slot_.size())
            cellOutOfRange(cell);
    }
    [[noreturn]] void cellOutOfRange(unsigned long long cell) const;  ///< throws for checkCell
};

/// The nonzero absorption entries of one cell, as MarkovAnalysis::absorption returns them.
class MarkovAnalysis::EntryRange {
public:
    /// An input iterator over the entries, yielding them by value.
    class iterator {
    public:
        /// @{
        /// Iterator traits.
        using iterator_category = std::input_iterator_tag;
        using value_type = AbsorptionEntry;
        using difference_type = std::ptrdiff_t;
        using pointer = const AbsorptionEntry*;
        using reference = AbsorptionEntry;
        /// @}
        /// At entry k of cell c of analysis a.
        iterator(const MarkovAnalysis* a, unsigned long long c, std::size_t k) : a_(a), c_(c), k_(k) {}
        AbsorptionEntry operator*() const { return a_->entry(c_, k_); }  ///< the current entry
        /// The next entry.
        iterator& operator++()
        {
            ++k_;
            return *this;
        }
        bool operator!=(const iterator& o) const { return k_ != o.k_; }  ///< at another entry
        bool operator==(const iterator& o) const { return k_ == o.k_; }  ///< at the same entry

    private:
        const MarkovAnalysis* a_;
        unsigned long long c_;
        std::size_t k_;
    };
    /// The entries of cell c of analysis a.
    EntryRange(const MarkovAnalysis* a, unsigned long long c) : a_(a), c_(c) {}
    iterator begin() const { return iterator(a_, c_, 0); }  ///< the first entry
    iterator end() const { return iterator(a_, c_, a_->entryCount(c_)); }  ///< past the last entry
    std::size_t size() const { return a_->entryCount(c_); }  ///< number of entries

private:
    const MarkovAnalysis* a_;
    unsigned long long c_;
};

/// One persistent group a quasi-persistent group's mass finally ends in.
struct ExitShare {
    unsigned long long group = 0;  ///< index into persistentGroups (the sink's group included)
    double probability = 0.0;      ///< share of the group's escaping mass that ends there
};

/// Where the mass of each quasi-persistent group finally goes once it leaves:
/// its exit distribution with every quasi-persistent group in it followed on
/// through that group's own, so that only persistent groups remain. Row q lists
/// them by increasing group, the probabilities summing to 1; it is empty where
/// an exit distribution on the way is not known (a stored analysis without them).
std::vector<std::vector<ExitShare>> finalExitDistributions(const MarkovAnalysis& markov);

/// The analysis of a row-stochastic matrix. Throws std::invalid_argument,
/// naming the problem, for an empty matrix, a rowStart that does not fit the
/// arrays, a column out of range, a probability that is negative or not finite,
/// or a row whose sum differs from 1 by more than options.rowSumTolerance.
/// Entries of probability 0 are ignored; repeated columns in a row add up.
MarkovAnalysis analyzeMarkovChain(const TransitionMatrix& P, const MarkovOptions& options = {});

}  // namespace tessara
