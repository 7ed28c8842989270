// The simple-mapping solve and the merge of adjacent groups over flat arrays, on all cores.
#include "core/cellmap_core.hpp"

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace tessara::core {

namespace {

// Inside the parallel passes a cell's group and step are read and written by
// several threads; these are the only accessors there. Threads that write one
// cell write the same value, and a step is written before its group.
std::uint32_t loadAcquire(const std::uint32_t* p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
std::uint32_t loadRelaxed(const std::uint32_t* p)
{
    return __atomic_load_n(p, __ATOMIC_RELAXED);
}
void storeRelease(std::uint32_t* p, std::uint32_t value)
{
    __atomic_store_n(p, value, __ATOMIC_RELEASE);
}
void storeRelaxed(std::uint32_t* p, std::uint32_t value)
{
    __atomic_store_n(p, value, __ATOMIC_RELAXED);
}

// During the solve the step of an unvisited cell first counts its unvisited
// predecessors; a cell whose count has run out is marked peeled (it lies on no
// cycle). A count never reaches 2^32 - 1.
constexpr std::uint32_t peeled = 0xFFFFFFFFu;

// While the solve runs, new cycles carry the numbers 0, 1, ... in the order
// found, and the groups of cells finished on entry are numbered down from here.
constexpr std::uint32_t finishedTop = 0xFFFFFFFDu;

int teamSize(unsigned threads)
{
    return threads != 0 ? static_cast<int>(threads) : omp_get_max_threads();
}

// Atomically lowers *p to value if it is larger.
void lowerTo(std::uint32_t* p, std::uint32_t value)
{
    std::uint32_t current = loadRelaxed(p);
    while (value < current &&
           !__atomic_compare_exchange_n(p, &current, value, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
    }
}

// Takes one predecessor off a count; true when it was the last one.
bool releasePredecessor(std::uint32_t* count)
{
    std::uint32_t current = loadRelaxed(count);
    std::uint32_t next = 0;
    do {
        next = current == 1 ? peeled : current - 1;
    } while (!__atomic_compare_exchange_n(count, &current, next, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
    return next == peeled;
}

}  // namespace

void solve(const std::uint32_t* image, std::uint32_t* group, std::uint32_t* step, std::uint64_t count,
           std::uint32_t firstGroup, std::vector<std::uint32_t>& periodicity,
           std::vector<std::vector<std::uint32_t>>& periodicCells, unsigned threads)
{
    const int team = teamSize(threads);
    const std::int64_t n = static_cast<std::int64_t>(count);
    // Cell 0 mapped to itself (the sink) is the target of most escapes; its
    // count is left at its own loop so that no thread waits for that line.
    const bool sinkLoop = count > 0 && group[0] == unvisited && image[0] == 0;

    // 1. Count each unvisited cell's unvisited predecessors into its step.
    std::uint64_t finished = 0;
#pragma omp parallel for num_threads(team) schedule(static) reduction(+ : finished)
    for (std::int64_t i = 0; i < n; ++i) {
        if (group[i] != unvisited) {
            ++finished;
            continue;
        }
        const std::uint32_t y = image[i];
        if (group[y] == unvisited && !(sinkLoop && y == 0 && i != 0))
            __atomic_add_fetch(&step[y], 1u, __ATOMIC_RELAXED);
    }

    // Cells finished on entry keep their groups, renumbered for the solve from
    // the top down so that they stay apart from the new cycles' numbers.
    std::vector<std::uint32_t> finishedGroups;
    if (finished > 0) {
        for (std::uint64_t i = 0; i < count; ++i)
            if (group[i] != unvisited)
                finishedGroups.push_back(group[i]);
        std::sort(finishedGroups.begin(), finishedGroups.end());
        finishedGroups.erase(std::unique(finishedGroups.begin(), finishedGroups.end()), finishedGroups.end());
        for (std::uint64_t i = 0; i < count; ++i)
            if (group[i] != unvisited) {
                const auto at = std::lower_bound(finishedGroups.begin(), finishedGroups.end(), group[i]);
                group[i] = finishedTop - static_cast<std::uint32_t>(at - finishedGroups.begin());
            }
    }

    // 2. Peel the trees: from every cell without predecessors, release its
    // image, and go on from an image whose last predecessor that was. What
    // keeps a count is on a cycle.
#pragma omp parallel for num_threads(team) schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        if (group[i] != unvisited || loadRelaxed(&step[i]) != 0)
            continue;
        std::uint32_t x = static_cast<std::uint32_t>(i);
        for (;;) {
            const std::uint32_t y = image[x];
            if (group[y] != unvisited || (sinkLoop && y == 0) || !releasePredecessor(&step[y]))
                break;
            x = y;
        }
    }

    // 3. Number the cycles by their smallest cell: the threads list the cycle
    // cells of their blocks (no more than the periodic cells the result
    // lists), one thread walks each new cycle round.
    std::vector<std::uint32_t> cycleStart;
    std::vector<std::uint32_t> cyclePeriod;
    std::vector<std::vector<std::uint32_t>> candidates(static_cast<std::size_t>(team));
#pragma omp parallel num_threads(team)
    {
        std::vector<std::uint32_t>& mine = candidates[static_cast<std::size_t>(omp_get_thread_num())];
#pragma omp for schedule(static)
        for (std::int64_t i = 0; i < n; ++i)
            if (group[i] == unvisited && step[i] != 0 && step[i] != peeled)
                mine.push_back(static_cast<std::uint32_t>(i));
    }
    for (const std::vector<std::uint32_t>& list : candidates)
        for (std::uint32_t c : list) {
            if (group[c] != unvisited)
                continue;
            const std::uint32_t id = static_cast<std::uint32_t>(cycleStart.size());
            std::uint32_t period = 0;
            std::uint32_t x = c;
            do {
                group[x] = id;
                step[x] = 0;
                x = image[x];
                ++period;
            } while (x != c);
            cycleStart.push_back(c);
            cyclePeriod.push_back(period);
        }
    const std::uint32_t cycles = static_cast<std::uint32_t>(cycleStart.size());
    std::vector<std::vector<std::uint32_t>>().swap(candidates);

    // 4. Every other cell walks to a finished cell or a cycle and retraces its
    // walk with the group and the steps. Walks that meet write the same
    // values. Each new cycle's smallest cell is kept.
    std::vector<std::uint32_t> smallest(cycles, 0xFFFFFFFFu);
#pragma omp parallel for num_threads(team) schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        std::uint32_t g = loadAcquire(&group[i]);
        if (g == unvisited) {
            std::uint32_t length = 0;
            std::uint32_t c = static_cast<std::uint32_t>(i);
            while ((g = loadAcquire(&group[c])) == unvisited) {
                c = image[c];
                ++length;
            }
            const std::uint32_t s = loadRelaxed(&step[c]);
            std::uint32_t x = static_cast<std::uint32_t>(i);
            for (std::uint32_t t = 0; t < length; ++t) {
                const std::uint32_t following = image[x];
                storeRelaxed(&step[x], s + (length - t));
                storeRelease(&group[x], g);
                x = following;
            }
        }
        if (g < cycles && static_cast<std::uint32_t>(i) < loadRelaxed(&smallest[g]))
            lowerTo(&smallest[g], static_cast<std::uint32_t>(i));
    }

    // 5. New groups in the order of their smallest cells; every cell relabelled.
    std::vector<std::uint32_t> order(cycles);
    for (std::uint32_t k = 0; k < cycles; ++k)
        order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t p, std::uint32_t q) { return smallest[p] < smallest[q]; });
    std::vector<std::uint32_t> renumbered(cycles);
    for (std::uint32_t k = 0; k < cycles; ++k)
        renumbered[order[k]] = firstGroup + k;
#pragma omp parallel for num_threads(team) schedule(static)
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t g = group[i];
        group[i] = g < cycles ? renumbered[g] : finishedGroups[finishedTop - g];
    }

    // 6. Each new cycle's cells from the cell its smallest cell enters it by.
    const std::size_t before = periodicity.size();
    periodicity.resize(before + cycles);
    periodicCells.resize(before + cycles);
    const std::int64_t newGroups = static_cast<std::int64_t>(cycles);
#pragma omp parallel for num_threads(team) schedule(dynamic, 64) if (cycles > 1024)
    for (std::int64_t k = 0; k < newGroups; ++k) {
        const std::uint32_t id = order[static_cast<std::size_t>(k)];
        const std::uint32_t period = cyclePeriod[id];
        std::uint32_t entry = smallest[id];
        const std::uint32_t distance = step[entry];
        for (std::uint32_t t = 0; t < distance; ++t)
            entry = image[entry];
        std::vector<std::uint32_t>& members = periodicCells[before + static_cast<std::size_t>(k)];
        members.resize(period);
        std::uint32_t x = entry;
        for (std::uint32_t t = period; t-- > 0;) {
            members[t] = x;
            x = image[x];
        }
        periodicity[before + static_cast<std::size_t>(k)] = period;
    }
}

bool mergePass(const geometry::Shape& topology, std::uint32_t* group, const std::uint32_t* step,
               std::uint64_t count, std::vector<std::uint32_t>& periodicity,
               std::vector<std::vector<std::uint32_t>>& periodicCells, std::vector<std::uint32_t>* cycleGroup,
               unsigned threads, const bool* periodic)
{
    const int team = teamSize(threads);
    const std::size_t K = periodicity.size();
    std::vector<std::uint64_t> memberStart(K + 1, 0);
    for (std::size_t j = 0; j < K; ++j)
        memberStart[j + 1] = memberStart[j] + periodicCells[j].size();
    const std::uint64_t members = memberStart[K];

    // The pairs (j, other): a periodic cell of group other > j next to one of
    // j's (group 0, the sink's, is never joined). Each thread takes a
    // contiguous run of the periodic cells, so its pairs come in increasing j
    // and the threads' lists in turn are in the order of the serial scan.
    const std::vector<int> offsets = geometry::neighbourOffsets(topology.dim);
    std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> touching(static_cast<std::size_t>(team));
#pragma omp parallel num_threads(team) if (members > 65536)
    {
        const std::uint64_t parts = static_cast<std::uint64_t>(omp_get_num_threads());
        const std::uint64_t part = static_cast<std::uint64_t>(omp_get_thread_num());
        const std::uint64_t first = members * part / parts;
        const std::uint64_t last = members * (part + 1) / parts;
        std::vector<std::pair<std::uint32_t, std::uint32_t>>& mine = touching[part];
        std::vector<std::uint32_t> coord(topology.dim);
        std::vector<std::uint32_t> candidate(topology.dim);
        std::size_t j = static_cast<std::size_t>(
            std::upper_bound(memberStart.begin(), memberStart.end(), first) - memberStart.begin() - 1);
        for (std::uint64_t m = first; m < last; ++m) {
            while (memberStart[j + 1] <= m)
                ++j;
            const std::uint32_t member = periodicCells[j][m - memberStart[j]];
            if (j == 0 || member == 0)
                continue;  // the sink has no neighbours
            geometry::coordFromIndex(topology, member, coord.data());
            geometry::forEachNeighbour(topology, coord.data(), offsets, candidate.data(), [&](std::uint64_t c) {
                const std::uint32_t other = group[c];
                if (step[c] == 0 && other > j && (mine.empty() || mine.back() != std::make_pair(
                                                                       static_cast<std::uint32_t>(j), other)))
                    mine.emplace_back(static_cast<std::uint32_t>(j), other);
            }, periodic);
        }
    }

    // Labels only decrease and groups hand theirs on in increasing order, so a
    // chain of groups touching in increasing order joins in one pass.
    std::vector<std::uint32_t> label(K);
    for (std::size_t j = 0; j < K; ++j)
        label[j] = static_cast<std::uint32_t>(j);
    bool changed = false;
    for (const auto& pairs : touching)
        for (const auto& [j, other] : pairs)
            if (label[j] < label[other]) {
                label[other] = label[j];
                changed = true;
            }
    if (!changed)
        return false;

    // Dense renumbering in increasing order of the labels, so group 0 stays 0.
    std::vector<char> used(K, 0);
    for (std::size_t j = 0; j < K; ++j)
        used[label[j]] = 1;
    std::vector<std::uint32_t> renumbered(K);
    std::uint32_t groups = 0;
    for (std::size_t v = 0; v < K; ++v)
        if (used[v])
            renumbered[v] = groups++;
    for (std::size_t j = 0; j < K; ++j)
        label[j] = renumbered[label[j]];

    std::vector<std::vector<std::uint32_t>> cells(groups);
    std::vector<std::uint32_t> periods(groups, 0);
    for (std::size_t j = 0; j < K; ++j) {
        cells[label[j]].insert(cells[label[j]].end(), periodicCells[j].begin(), periodicCells[j].end());
        periods[label[j]] += periodicity[j];
    }

    // Relabelling is one pass over memory: below some 16 million cells, waking
    // the threads costs more than it saves.
    const std::int64_t n = static_cast<std::int64_t>(count);
#pragma omp parallel for num_threads(team) schedule(static) if (n > (std::int64_t{1} << 24))
    for (std::int64_t i = 0; i < n; ++i)
        group[i] = label[group[i]];
    if (cycleGroup != nullptr)
        for (std::uint32_t& g : *cycleGroup)
            g = label[g];

    periodicCells = std::move(cells);
    periodicity = std::move(periods);
    return true;
}

}  // namespace tessara::core
