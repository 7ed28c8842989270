// The simple-mapping solve and the merge of adjacent groups over flat arrays, on all cores.
#include "core/cellmap_core.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace tessara::core {

namespace {

// Inside the parallel passes a cell's group and step are read and written by
// several threads; these are the only accessors there. Threads that write one
// cell write the same values, and a step is written before its group.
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

// The group mark of a cycle's smallest cell while one thread writes the cycle.
constexpr std::uint32_t claimed = 0xFFFFFFFEu;

// While the solve runs, new cycles carry the numbers 0, 1, ... in the order
// found, and the groups of cells finished on entry are numbered down from here.
constexpr std::uint32_t finishedTop = 0xFFFFFFFDu;

bool isFinished(std::uint32_t g)
{
    return g < claimed;
}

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

// Thrown within one thread's part of a parallel pass once another thread ran
// out of memory: the pass is given up, and std::bad_alloc thrown after it.
struct Abandoned {};

// Whether a thread of a parallel pass could not allocate. An exception cannot
// leave a parallel region, so each thread catches its own and marks it here.
class Failure {
public:
    bool happened() const { return failed_.load(std::memory_order_relaxed); }

    // Runs work(), keeping a failed allocation as a mark.
    template <class Work>
    void guard(const Work& work)
    {
        try {
            work();
        } catch (const std::bad_alloc&) {
            failed_.store(true, std::memory_order_relaxed);
        } catch (const Abandoned&) {
        }
    }

    // After the parallel region.
    void rethrow() const
    {
        if (happened())
            throw std::bad_alloc();
    }

private:
    std::atomic<bool> failed_{false};
};

// Waits for another thread that is writing a cycle (a short wait, since the
// writer waits for nothing; yields the core on a busy machine). Gives up if a
// thread has failed: the writer may have stopped.
template <class Ready>
void waitFor(const Ready& ready, const Failure& failure)
{
    for (unsigned spins = 0; !ready(); ++spins)
        if (spins >= 64) {
            if (failure.happened())
                throw Abandoned{};
            std::this_thread::yield();
        }
}

// A new cycle as the thread that wrote it found it: its number and period.
struct FoundCycle {
    std::uint32_t id;
    std::uint32_t period;
};

// Whether each new cycle is written completely, and the smallest cell given
// its number so far, shared by the threads while the solve runs. Cycles are
// numbered as they are found, so the records come in blocks, each allocated
// by the first thread that needs it.
class CompleteCycles {
public:
    explicit CompleteCycles(std::uint64_t cells) : blocks_((cells >> blockBits) + 1) {}
    CompleteCycles(const CompleteCycles&) = delete;
    CompleteCycles& operator=(const CompleteCycles&) = delete;
    ~CompleteCycles()
    {
        for (std::atomic<std::uint32_t*>& b : blocks_)
            delete[] b.load(std::memory_order_relaxed);
    }

    // Called by the thread that numbers cycle `id`, before any cell shows the
    // number; throws std::bad_alloc.
    void add(std::uint32_t id)
    {
        std::atomic<std::uint32_t*>& b = blocks_[id >> blockBits];
        if (b.load(std::memory_order_acquire) != nullptr)
            return;
        constexpr std::size_t size = std::size_t{1} << blockBits;
        std::uint32_t* fresh = new std::uint32_t[2 * size]();
        std::fill(fresh + size, fresh + 2 * size, unvisited);
        std::uint32_t* expected = nullptr;
        if (!b.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel))
            delete[] fresh;
    }

    // After all of cycle id's cells are written.
    void finish(std::uint32_t id) { storeRelease(flag(id), 1); }

    // Once a cell with group id has been read.
    bool complete(std::uint32_t id) { return loadAcquire(flag(id)) != 0; }

    // Cell `cell` is given number id.
    void lowerSmallest(std::uint32_t id, std::uint32_t cell) { lowerTo(flag(id) + (1u << blockBits), cell); }

    // Once the walks have ended: the smallest cell with number id.
    std::uint32_t smallest(std::uint32_t id) { return loadRelaxed(flag(id) + (1u << blockBits)); }

private:
    static constexpr unsigned blockBits = 14;

    // The completion flag of cycle id; its smallest cell lies a block's length on.
    std::uint32_t* flag(std::uint32_t id)
    {
        return blocks_[id >> blockBits].load(std::memory_order_acquire) + (id & ((1u << blockBits) - 1));
    }

    std::vector<std::atomic<std::uint32_t*>> blocks_;
};

// Which new cycles' numbers the cells of each block of 2^16 cells carry, as
// bits of the numbers modulo 64: when the cycles are renumbered, the blocks
// whose cells all keep their numbers are not read again.
class BlockGroups {
public:
    static constexpr unsigned blockBits = 16;

    explicit BlockGroups(std::uint64_t cells) : bits_((cells >> blockBits) + 1) {}

    static std::uint64_t bit(std::uint32_t g) { return std::uint64_t{1} << (g & 63u); }

    // Cell `cell` is given group g.
    void note(std::uint32_t cell, std::uint32_t g) { noteBits(cell >> blockBits, bit(g)); }

    void noteBits(std::size_t block, std::uint64_t bits)
    {
        std::atomic<std::uint64_t>& b = bits_[block];
        if ((b.load(std::memory_order_relaxed) & bits) != bits)
            b.fetch_or(bits, std::memory_order_relaxed);
    }

    // Once the walks have ended.
    std::uint64_t of(std::size_t block) const { return bits_[block].load(std::memory_order_relaxed); }

private:
    std::vector<std::atomic<std::uint64_t>> bits_;
};

// Renumbers the groups of the cells finished on entry from finishedTop down,
// in increasing order; returns the groups they had.
std::vector<std::uint32_t> renumberFinished(std::uint32_t* group, std::uint64_t count)
{
    std::vector<std::uint32_t> groups;
    for (std::uint64_t i = 0; i < count; ++i)
        if (group[i] != unvisited)
            groups.push_back(group[i]);
    std::sort(groups.begin(), groups.end());
    groups.erase(std::unique(groups.begin(), groups.end()), groups.end());
    for (std::uint64_t i = 0; i < count; ++i)
        if (group[i] != unvisited) {
            const auto at = std::lower_bound(groups.begin(), groups.end(), group[i]);
            group[i] = finishedTop - static_cast<std::uint32_t>(at - groups.begin());
        }
    return groups;
}

// One thread's walks. A walk follows the images from a cell to the first
// finished one and writes the cells before it; it marks nothing on the way,
// so walks of several threads may cover the same cells and then write the
// same values. Only the cycles need care: each is written by the one thread
// that claims its smallest cell, and a walk ends on a cycle's cell only once
// the whole cycle is written.
//
// Each step of a long walk jumps to a cell that is rarely in any cache, so a
// thread keeps several walks in flight and steps them in turn, each step
// prefetching the cell the walk goes to next.
class Walker {
public:
    Walker(const std::uint32_t* image, std::uint32_t* group, std::uint32_t* step, std::uint32_t firstFinished,
           CompleteCycles& complete, std::atomic<std::uint32_t>& nextCycle, std::vector<FoundCycle>& cycles,
           const Failure& failure, BlockGroups* blockGroups)
        : image_(image), group_(group), step_(step), firstFinished_(firstFinished), complete_(complete),
          nextCycle_(nextCycle), cycles_(cycles), failure_(failure), blockGroups_(blockGroups)
    {
    }

    // Finishes every cell of first..last-1. Throws std::bad_alloc when this
    // thread cannot allocate, and Abandoned when it waits for a thread that
    // could not; the walks in flight are then left unfinished.
    void finishBlock(std::uint32_t first, std::uint32_t last)
    {
        inBlock_ = 0;
        lastInBlock_ = unvisited;
        for (std::uint32_t i = first; i < last; ++i) {
            if (last - i > lookahead) {
                const std::uint32_t ahead = image_[i + lookahead];
                __builtin_prefetch(&group_[ahead]);
                __builtin_prefetch(&step_[ahead]);
            }
            if (isFinished(loadAcquire(&group_[i])) || finishedInOneStep(i))
                continue;
            // A walk that would follow one in flight (a chain of cells, cells
            // with one image) waits for it to end instead of repeating it.
            const std::uint32_t next = image_[i];
            if (follows(next)) {
                while (follows(next))
                    stepAll();
                if (isFinished(loadAcquire(&group_[i])) || finishedInOneStep(i))
                    continue;
            }
            while (inFlight_ == lanes)
                stepAll();
            walks_[inFlight_++] = Walk{i, next};
        }
        while (inFlight_ > 0)
            stepAll();
        if (blockGroups_ != nullptr)
            blockGroups_->noteBits(first >> BlockGroups::blockBits, inBlock_);
    }

private:
    static constexpr unsigned lanes = 16;
    static constexpr std::uint32_t lookahead = 16;
    static constexpr std::uint64_t longWalk = 1024;

    // A walk in flight, with Brent's cycle detection (Brent, 1980): `mark` is
    // the cell reached after the last power of two steps. A walk that comes
    // back to it has gone once round the cycle since, so the smallest cell
    // seen since the mark is the cycle's.
    struct Walk {
        Walk() = default;
        Walk(std::uint32_t from, std::uint32_t image)
            : start(from), next(image), at(from), before(from), mark(from), lowest(from)
        {
        }
        std::uint32_t start = 0;
        std::uint32_t next = 0;  // the image of start
        std::uint32_t at = 0;
        std::uint32_t before = 0;  // the cell before `at`
        std::uint32_t mark = 0;
        std::uint32_t lowest = 0;  // the smallest cell from the mark on
        std::uint64_t length = 0;
        std::uint64_t power = 1;
        std::uint64_t sinceMark = 0;
        bool leading = false;  // the one walk past longWalk steps that goes on
    };

    // Most walks are one step long: the image is finished, and it is no new
    // cycle's cell or its cycle was complete before cell i was read.
    bool finishedInOneStep(std::uint32_t i)
    {
        const std::uint32_t y = image_[i];
        const std::uint32_t g = loadAcquire(&group_[y]);
        const std::uint32_t s = loadRelaxed(&step_[y]);
        // Combined without branches: whether the image is periodic hardly follows a pattern.
        const unsigned quick = static_cast<unsigned>(isFinished(g)) &
                               (static_cast<unsigned>(s != 0) | static_cast<unsigned>(g >= firstFinished_) |
                                static_cast<unsigned>(known_[g % knownSlots] == g));
        if (quick == 0)
            return false;
        storeRelaxed(&step_[i], s + 1);
        storeRelease(&group_[i], g);
        if (g != lastInBlock_) {  // cell i rises through the block: a group seen once needs no more
            noteSmallest(i, g);
            lastInBlock_ = g;
        }
        inBlock_ |= BlockGroups::bit(g);
        return true;
    }

    // Cell `cell` is given group g: the smallest cell of a new cycle's basin
    // is kept as the cells are written, so that no pass over the groups looks
    // for it. A thread's cells mostly rise, and one it has already lowered a
    // group's smallest to needs no atomic operation for the larger ones.
    void noteSmallest(std::uint32_t cell, std::uint32_t g)
    {
        if (g >= firstFinished_)
            return;
        const std::uint32_t slot = g % knownSlots;
        if (lowGroup_[slot] == g && cell >= lowCell_[slot])
            return;
        complete_.lowerSmallest(g, cell);
        lowGroup_[slot] = g;
        lowCell_[slot] = cell;
    }

    // Whether a walk in flight goes through cell y first.
    bool follows(std::uint32_t y) const
    {
        bool found = false;
        for (unsigned k = 0; k < inFlight_; ++k)
            found = found || walks_[k].start == y || walks_[k].next == y;
        return found;
    }

    // One step of every walk in flight; a walk that ends leaves its lane.
    void stepAll()
    {
        for (unsigned k = 0; k < inFlight_;) {
            if (advance(walks_[k]))
                walks_[k] = walks_[--inFlight_];
            else
                ++k;
        }
    }

    // One step of walk w; true when it has ended and written its cells. Of
    // the walks longer than longWalk steps only one goes on at a time: the
    // others, likely on the same long cycle or chain, wait and then mostly
    // find their next cell finished.
    bool advance(Walk& w)
    {
        const std::uint32_t g = loadAcquire(&group_[w.at]);
        if (isFinished(g)) {
            const bool ended = end(w, g);
            if (w.leading)
                leaderInFlight_ = false;
            if (!ended)
                w = Walk{w.start, w.next};
            return ended;
        }
        if (w.length >= longWalk && !w.leading) {
            if (leaderInFlight_)
                return false;
            w.leading = true;
            leaderInFlight_ = true;
        }
        w.before = w.at;
        w.at = image_[w.at];
        ++w.length;
        if (w.at == w.mark) {
            writeCycle(w.lowest, static_cast<std::uint32_t>(w.sinceMark + 1));
            if (w.leading)
                leaderInFlight_ = false;
            w = Walk{w.start, w.next};
            return false;
        }
        w.lowest = std::min(w.lowest, w.at);
        if (++w.sinceMark == w.power) {
            w.mark = w.at;
            w.lowest = w.at;
            w.power *= 2;
            w.sinceMark = 0;
        }
        __builtin_prefetch(&group_[w.at]);
        __builtin_prefetch(&image_[w.at]);
        return false;
    }

    // Walk w has reached the finished cell w.at, of group g: writes the
    // cells before it, or returns false if the walk must start again.
    bool end(const Walk& w, std::uint32_t g)
    {
        if (w.length == 0)
            return true;
        const std::uint32_t s = loadRelaxed(&step_[w.at]);
        if (s == 0 && g < firstFinished_) {
            // w.at is on a new cycle, and so may be the cell before it if the
            // walk came round the cycle while its writer was at work: once the
            // cycle is written, that cell tells.
            awaitCycle(g);
            if (isFinished(loadAcquire(&group_[w.before])))
                return false;
        }
        std::uint32_t y = w.start;
        std::uint32_t lowest = y;
        for (std::uint64_t t = w.length; t > 0; --t) {
            const std::uint32_t following = image_[y];
            storeRelaxed(&step_[y], s + static_cast<std::uint32_t>(t));
            storeRelease(&group_[y], g);
            lowest = std::min(lowest, y);
            if (blockGroups_ != nullptr)
                blockGroups_->note(y, g);
            y = following;
        }
        noteSmallest(lowest, g);
        return true;
    }

    // Waits until cycle g is written, and remembers that it is.
    void awaitCycle(std::uint32_t g)
    {
        if (known_[g % knownSlots] == g)
            return;
        waitFor([&] { return complete_.complete(g); }, failure_);
        known_[g % knownSlots] = g;
    }

    // The cycle through `smallest`, its smallest cell, none of whose cells was
    // finished when the walk came round from cell start: the thread that
    // claims the smallest cell numbers it and writes its cells (the smallest
    // last); any other waits until they are written.
    void writeCycle(std::uint32_t smallest, std::uint32_t period)
    {
        std::uint32_t expected = unvisited;
        if (!__atomic_compare_exchange_n(&group_[smallest], &expected, claimed, false, __ATOMIC_ACQUIRE,
                                         __ATOMIC_RELAXED)) {
            std::uint32_t g = 0;
            waitFor([&] { return isFinished(g = loadAcquire(&group_[smallest])); }, failure_);
            awaitCycle(g);
            return;
        }
        const std::uint32_t id = nextCycle_.fetch_add(1, std::memory_order_relaxed);
        complete_.add(id);
        for (std::uint32_t y = image_[smallest];; y = image_[y]) {
            storeRelaxed(&step_[y], 0);
            storeRelease(&group_[y], id);
            if (blockGroups_ != nullptr)
                blockGroups_->note(y, id);
            if (y == smallest)
                break;
        }
        noteSmallest(smallest, id);
        complete_.finish(id);
        known_[id % knownSlots] = id;
        cycles_.push_back({id, period});
    }

    const std::uint32_t* image_;
    std::uint32_t* group_;
    std::uint32_t* step_;
    std::uint32_t firstFinished_;
    CompleteCycles& complete_;
    std::atomic<std::uint32_t>& nextCycle_;
    std::vector<FoundCycle>& cycles_;
    const Failure& failure_;
    BlockGroups* blockGroups_;  // null when every cell is renumbered anyway
    std::uint64_t inBlock_ = 0;  // the groups given to cells of the block by finishedInOneStep
    std::uint32_t lastInBlock_ = unvisited;  // the group finishedInOneStep last gave a cell of the block
    Walk walks_[lanes];
    unsigned inFlight_ = 0;
    bool leaderInFlight_ = false;
    // A few cycles this thread has seen complete (the sink's among them, the
    // end of most walks), by number modulo the slots; unvisited marks a free slot.
    static constexpr std::uint32_t knownSlots = 8;
    std::uint32_t known_[knownSlots] = {unvisited, unvisited, unvisited, unvisited,
                                        unvisited, unvisited, unvisited, unvisited};
    // A few groups, by number modulo the slots, and a cell this thread has
    // lowered each one's smallest cell to; unvisited marks a free slot.
    std::uint32_t lowGroup_[knownSlots] = {unvisited, unvisited, unvisited, unvisited,
                                           unvisited, unvisited, unvisited, unvisited};
    std::uint32_t lowCell_[knownSlots] = {};
};

}  // namespace

void solve(const std::uint32_t* image, std::uint32_t* group, std::uint32_t* step, std::uint64_t count,
           std::uint32_t firstGroup, std::vector<std::uint32_t>& periodicity,
           std::vector<std::vector<std::uint32_t>>& periodicCells, bool finishedOnEntry, unsigned threads)
{
    const int team = teamSize(threads);
    const std::int64_t n = static_cast<std::int64_t>(count);

    // Cells finished on entry keep their groups, renumbered for the solve from
    // the top down so that they stay apart from the new cycles' numbers.
    std::vector<std::uint32_t> finishedGroups;
    if (finishedOnEntry)
        finishedGroups = renumberFinished(group, count);
    const std::uint32_t firstFinished = finishedTop + 1 - static_cast<std::uint32_t>(finishedGroups.size());

    // 1. Every unfinished cell walks; the threads take blocks of cells as they
    // become free.
    CompleteCycles complete(count);
    std::atomic<std::uint32_t> nextCycle{0};
    std::vector<std::vector<FoundCycle>> found(static_cast<std::size_t>(team));
    // On one thread the cycles are found in the order of their numbers; with
    // cells finished on entry or numbers that do not start at 0 every cell is
    // renumbered.
    std::unique_ptr<BlockGroups> blockGroups;
    if (team > 1 && !finishedOnEntry && firstGroup == 0)
        blockGroups = std::make_unique<BlockGroups>(count);
    // The sink (cell 0 mapped to itself), where most walks end, is written
    // first: no thread waits for it, and its cells keep its number.
    if (count > 0 && group[0] == unvisited && image[0] == 0) {
        step[0] = 0;
        group[0] = 0;
        if (blockGroups)
            blockGroups->note(0, 0);
        complete.add(0);
        complete.lowerSmallest(0, 0);
        complete.finish(0);
        nextCycle = 1;
        found[0].push_back({0, 1});
    }
    constexpr std::int64_t chunk = std::int64_t{1} << BlockGroups::blockBits;  // a block per walker call
    Failure failure;
#pragma omp parallel num_threads(team)
    {
        Walker walker(image, group, step, firstFinished, complete, nextCycle,
                      found[static_cast<std::size_t>(omp_get_thread_num())], failure, blockGroups.get());
#pragma omp for schedule(dynamic, 1)
        for (std::int64_t a = 0; a < n; a += chunk)
            if (!failure.happened())
                failure.guard([&] {
                    walker.finishBlock(static_cast<std::uint32_t>(a),
                                       static_cast<std::uint32_t>(std::min(n, a + chunk)));
                });
    }
    failure.rethrow();
    const std::uint32_t cycles = nextCycle.load();
    std::vector<std::uint32_t> cyclePeriod(cycles);
    std::vector<std::uint32_t> smallest(cycles);
    for (const std::vector<FoundCycle>& list : found)
        for (const FoundCycle& c : list) {
            cyclePeriod[c.id] = c.period;
            smallest[c.id] = complete.smallest(c.id);
        }
    std::vector<std::vector<FoundCycle>>().swap(found);

    // 2. New groups in the order of their smallest cells; the cells
    // relabelled, unless the cycles were found in that order (always so on
    // one thread) and no cell was finished on entry.
    std::vector<std::uint32_t> order(cycles);
    for (std::uint32_t k = 0; k < cycles; ++k)
        order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t p, std::uint32_t q) { return smallest[p] < smallest[q]; });
    std::vector<std::uint32_t> renumbered(cycles);
    bool inOrder = finishedGroups.empty();
    for (std::uint32_t k = 0; k < cycles; ++k) {
        renumbered[order[k]] = firstGroup + k;
        inOrder = inOrder && order[k] == k;
    }
    if (!inOrder || firstGroup != 0) {
        std::uint64_t moved = ~std::uint64_t{0};  // the bits of the numbers that change
        if (blockGroups) {
            moved = 0;
            for (std::uint32_t g = 0; g < cycles; ++g)
                if (renumbered[g] != g)
                    moved |= BlockGroups::bit(g);
        }
        const std::int64_t blocks = (n + chunk - 1) / chunk;
#pragma omp parallel for num_threads(team) schedule(dynamic, 16)
        for (std::int64_t b = 0; b < blocks; ++b) {
            if (blockGroups && (blockGroups->of(static_cast<std::size_t>(b)) & moved) == 0)
                continue;
            for (std::int64_t i = b * chunk; i < std::min(n, (b + 1) * chunk); ++i) {
                const std::uint32_t g = group[i];
                const std::uint32_t r = g < cycles ? renumbered[g] : finishedGroups[finishedTop - g];
                if (r != g)  // the sink's cells, most often the most, keep theirs
                    group[i] = r;
            }
        }
    }

    // 3. Each new cycle's cells from the cell its smallest cell enters it by.
    const std::size_t before = periodicity.size();
    const auto giveUp = [&] {
        periodicity.resize(before);
        periodicCells.resize(before);
        throw std::bad_alloc();
    };
    try {
        periodicity.resize(before + cycles);
        periodicCells.resize(before + cycles);
    } catch (const std::bad_alloc&) {
        giveUp();
    }
    const std::int64_t newGroups = static_cast<std::int64_t>(cycles);
#pragma omp parallel for num_threads(team) schedule(dynamic, 64) if (cycles > 1024)
    for (std::int64_t k = 0; k < newGroups; ++k) {
        if (failure.happened())
            continue;
        const std::uint32_t id = order[static_cast<std::size_t>(k)];
        const std::uint32_t period = cyclePeriod[id];
        std::uint32_t entry = smallest[id];
        const std::uint32_t distance = step[entry];
        for (std::uint32_t t = 0; t < distance; ++t)
            entry = image[entry];
        std::vector<std::uint32_t>& members = periodicCells[before + static_cast<std::size_t>(k)];
        failure.guard([&] { members.resize(period); });
        if (members.size() != period)
            continue;
        std::uint32_t x = entry;
        for (std::uint32_t t = period; t-- > 0;) {
            members[t] = x;
            x = image[x];
        }
        periodicity[before + static_cast<std::size_t>(k)] = period;
    }
    if (failure.happened())
        giveUp();
}

bool mergePass(const geometry::Shape& topology, std::uint32_t* group, const std::uint32_t* step,
               std::uint64_t count, std::vector<std::uint32_t>& periodicity,
               std::vector<std::vector<std::uint32_t>>& periodicCells, std::vector<std::uint32_t>* cycleGroup,
               unsigned threads, const bool* periodic, bool checkGroups)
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
    Failure failure;
    std::uint32_t largest = 0;  // of the groups read, when they are checked
#pragma omp parallel num_threads(team) if (members > 65536) reduction(max : largest)
    failure.guard([&] {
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
                if (checkGroups)
                    largest = std::max(largest, other);
            }, periodic);
        }
    });
    failure.rethrow();
    const auto checked = [K](std::uint32_t g) {
        if (g >= K)
            throw std::invalid_argument("a cell's group " + std::to_string(g) + " is past the " +
                                        std::to_string(K) + " groups");
    };
    if (checkGroups)
        checked(largest);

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

    const std::int64_t n = static_cast<std::int64_t>(count);
    if (checkGroups) {
#pragma omp parallel for num_threads(team) schedule(static) reduction(max : largest)
        for (std::int64_t i = 0; i < n; ++i)
            largest = std::max(largest, group[i]);
        checked(largest);
    }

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
#pragma omp parallel for num_threads(team) schedule(static) if (n > (std::int64_t{1} << 24))
    for (std::int64_t i = 0; i < n; ++i) {
        const std::uint32_t g = group[i];
        if (label[g] != g)  // the sink's cells, most often the most, keep theirs
            group[i] = label[g];
    }
    if (cycleGroup != nullptr)
        for (std::uint32_t& g : *cycleGroup)
            g = label[g];

    periodicCells = std::move(cells);
    periodicity = std::move(periods);
    return true;
}

}  // namespace tessara::core
