// Cell grid geometry, and the creation and mapping of all cells.
#include <tessara/legacy/cell.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <omp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <tessara/core/output.hpp>

#include "core/geometry.hpp"

namespace tessara {

CellStateSpace::CellStateSpace(System* system_, arma::Col<double> center_, arma::Col<double> width_,
                               arma::Col<unsigned int> cellsPerDim_)
    : dim(system_->dim),
      system(system_),
      center(std::move(center_)),
      width(std::move(width_)),
      cellsPerDim(std::move(cellsPerDim_))
{
    unsigned int product = 1;  // 32-bit on purpose: the numbering is 32-bit
    for (unsigned int count : this->cellsPerDim)
        product *= count;
    totalCells = static_cast<unsigned int>(product + 1u);
    if (this->width.n_elem != this->cellsPerDim.n_elem)
        throw std::logic_error("CellStateSpace: element-wise division: incompatible matrix dimensions: width has " +
                               std::to_string(this->width.n_elem) + " entries, cells per dimension " +
                               std::to_string(this->cellsPerDim.n_elem));
    cellSize.set_size(this->width.n_elem);
    for (arma::uword k = 0; k < cellSize.n_elem; ++k)
        cellSize(k) = geometry::cellSizeOf(this->width(k), this->cellsPerDim(k));
}

namespace {

// The arrays of a space as the shared geometry reads them. Every caller checks
// first that they have dim entries (requireSizes).
geometry::Shape shapeOf(const CellStateSpace& space)
{
    return {static_cast<std::size_t>(space.dim), space.center.memptr(), space.width.memptr(),
            space.cellSize.memptr(),     space.cellsPerDim.memptr(),    space.strides.memptr()};
}

// The space's arrays (and an argument of argumentSize entries) must have dim
// entries; reading past them is refused as Armadillo's bounds checks refuse it.
void requireSizes(const CellStateSpace& space, const char* what, unsigned long long argumentSize, bool strides)
{
    const unsigned long long d = space.dim;
    if (argumentSize != d || space.center.n_elem != d || space.width.n_elem != d || space.cellSize.n_elem != d ||
        space.cellsPerDim.n_elem != d || (strides && space.strides.n_elem != d))
        throw std::logic_error(std::string("CellStateSpace::") + what +
                               ": the argument, centre, width, cell size, cells per dimension and strides "
                               "(set by initializeCells) must all have dim entries");
}

// The neighbour candidate offsets of the last dimension asked for, per thread.
const std::vector<int>& offsetsFor(std::size_t dim)
{
    thread_local std::vector<int> offsets;
    thread_local std::size_t offsetsDim = static_cast<std::size_t>(-1);
    if (offsetsDim != dim) {
        offsets = geometry::neighbourOffsets(dim);
        offsetsDim = dim;
    }
    return offsets;
}

}  // namespace

unsigned long long CellStateSpace::indexFromCellCoord(arma::Col<unsigned int> coord) const
{
    requireSizes(*this, "indexFromCellCoord", coord.n_elem, true);
    return geometry::indexFromCoord(shapeOf(*this), coord.memptr());
}

arma::Col<unsigned int> CellStateSpace::cellCoordFromIndex(unsigned long long index) const
{
    requireSizes(*this, "cellCoordFromIndex", dim, true);
    arma::Col<unsigned int> coord(dim);
    geometry::coordFromIndex(shapeOf(*this), index, coord.memptr());
    return coord;
}

unsigned long long CellStateSpace::indexFromState(arma::Col<double> state) const
{
    requireSizes(*this, "indexFromState", state.n_elem, false);
    if (strides.n_elem == dim)
        return geometry::indexFromState(shapeOf(*this), state.memptr());
    // Before initializeCells there are no strides: a state that falls to the
    // sink needs none, any other is refused as Armadillo refused the read.
    geometry::Shape shape = shapeOf(*this);
    const std::vector<std::uint32_t> none(static_cast<std::size_t>(dim), 0);
    shape.strides = none.data();
    if (geometry::indexFromState(shape, state.memptr()) == 0)
        return 0;
    requireSizes(*this, "indexFromState", state.n_elem, true);
    return 0;
}

arma::Col<double> CellStateSpace::stateFromIndex(unsigned long long index) const
{
    if (index == 0)
        return center;
    requireSizes(*this, "stateFromIndex", dim, true);
    arma::Col<double> s(dim);
    arma::Col<unsigned int> coord(dim);
    geometry::cellCenter(shapeOf(*this), index, coord.memptr(), s.memptr());
    return s;
}

const Cell& CellStateSpace::getCellAt(arma::Col<unsigned int> coord) const
{
    // A shorter coordinate is outside the contract: coord(k) raises Armadillo's bounds error.
    if (coord.n_elem > dim)
        return cells[0];
    for (unsigned long long k = 0; k < dim; ++k)
        if (coord(k) >= cellsPerDim(k))
            return cells[0];
    return cells[indexFromCellCoord(coord)];
}

std::vector<arma::Col<double>> CellStateSpace::generateInternalStates(unsigned long long index,
                                                                      unsigned long long n) const
{
    const arma::Col<double> c = cells[index].center;
    requireSizes(*this, "generateInternalStates", c.n_elem, false);
    const std::size_t d = static_cast<std::size_t>(dim);
    std::vector<double> buffer(geometry::sampleCount(d, n) * d);
    geometry::cellSamples(shapeOf(*this), c.memptr(), n, buffer.data());
    std::vector<arma::Col<double>> states;
    states.reserve(geometry::sampleCount(d, n));
    for (unsigned long long t = 0; t < geometry::sampleCount(d, n); ++t)
        states.emplace_back(buffer.data() + t * d, d);
    return states;
}

std::vector<unsigned long long> CellStateSpace::generateNeighbours(unsigned long long index) const
{
    const arma::Col<unsigned int> c = cellCoordFromIndex(index);
    arma::Col<unsigned int> candidate(dim);
    std::vector<unsigned long long> inGrid;
    inGrid.reserve(offsetsFor(static_cast<std::size_t>(dim)).size() / std::max<unsigned long long>(dim, 1));
    geometry::forEachNeighbour(shapeOf(*this), c.memptr(), offsetsFor(static_cast<std::size_t>(dim)),
                               candidate.memptr(), [&](std::uint64_t k) { inGrid.push_back(k); });
    // Copied so that the list a record keeps has exactly its length as capacity.
    return std::vector<unsigned long long>(inGrid.begin(), inGrid.end());
}

namespace {

// The images of one cell's samples, the weight added once per sample in sample
// order, and the first of the most probable images.
void mapSamples(const CellStateSpace& space, Cell& cell, unsigned long long n, double weight)
{
    requireSizes(space, "initializeCells", cell.center.n_elem, true);
    thread_local std::vector<double> samples;
    thread_local std::vector<unsigned long long> images;
    thread_local std::vector<double> probabilities;
    const std::size_t d = static_cast<std::size_t>(space.dim);
    const std::size_t dominant = geometry::sampleImages(
        shapeOf(space), cell.center.memptr(), n, weight, samples,
        [&](const double* sample) {
            const arma::Col<double> state(sample, d);
            return space.indexFromState(space.system->step(state));
        },
        images, probabilities);
    std::vector<unsigned long long> neighbours = space.generateNeighbours(cell.index);
    cell.gcm.imageCells.assign(images.begin(), images.end());
    cell.gcm.imageProbabilities.assign(probabilities.begin(), probabilities.end());
    cell.image = images[dominant];
    cell.neighbours = std::move(neighbours);
}

// The whole pages of the reserved record storage, and the grain at which the
// threads split them among themselves: a large page where the storage takes
// them, else a page.
struct RecordPages {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    std::uintptr_t grain = 1;
};

// The kernel's transparent large page, 0 if it offers none.
std::uintptr_t largePageBytes()
{
    static const std::uintptr_t bytes = [] {
        std::ifstream size("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size");
        unsigned long long value = 0;
        size >> value;
        return static_cast<std::uintptr_t>(value);
    }();
    return bytes;
}

// Asks for the record storage in large pages: a few hundred faults instead of
// a hundred thousand to make it, and as few pages to give back. Only advice,
// and only for the large pages wholly inside the storage.
RecordPages adviseRecordStorage(const Cell* storage, std::size_t capacity)
{
    RecordPages pages;
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0)
        return pages;
    const auto page = static_cast<std::uintptr_t>(pageSize);
    const auto first = reinterpret_cast<std::uintptr_t>(storage);
    const std::uintptr_t last = first + capacity * sizeof(Cell);
    pages.begin = (first + page - 1) / page * page;
    pages.end = std::max(pages.begin, last / page * page);
    pages.grain = page;
#ifdef MADV_HUGEPAGE
    // Smaller storage may lie in the allocator's heap, whose pages outlive the
    // records and would keep the advice for whatever comes after them; above
    // 32 MB the C library maps every block on its own and unmaps it when freed.
    const std::uintptr_t ownMappingBytes = std::uintptr_t{32} << 20;
    const std::uintptr_t large = largePageBytes();
    if (large > page && large % page == 0 && last - first > ownMappingBytes) {
        const std::uintptr_t from = (first + large - 1) / large * large;
        const std::uintptr_t to = last / large * large;
        if (to > from && madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) == 0)
            pages.grain = large;
    }
#endif
    return pages;
}

// Asks the kernel for slice `slice` of `slices` of the record pages now, so
// that all threads share the page faults that would otherwise all fall to the
// one thread creating the records. Only advice, and no write: the kernel maps
// zeroed pages and leaves present ones alone, and a kernel without it
// declines. Slices meet at multiples of the grain, so no large page is asked
// for by two threads.
void prefaultRecordPages(const RecordPages& pages, int slice, int slices)
{
#ifdef MADV_POPULATE_WRITE
    const auto n = static_cast<std::uintptr_t>(slices);
    const auto bound = [&](std::uintptr_t s) {
        if (s == 0)
            return pages.begin;
        if (s >= n)
            return pages.end;
        const std::uintptr_t cut = pages.begin + (pages.end - pages.begin) / n * s;
        return std::max(pages.begin, cut / pages.grain * pages.grain);
    };
    const auto s = static_cast<std::uintptr_t>(slice);
    const std::uintptr_t from = bound(s);
    const std::uintptr_t to = bound(s + 1);
    if (to > from)
        madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
    (void)pages;
    (void)slice;
    (void)slices;
#endif
}

// Appends the records of the grid cells 1..totalCells-1 to `cells` with
// appendCell(k), in index order on one thread, and meanwhile calls
// mapCell(records, k) for every grid cell k as soon as its record exists, on
// all other threads and then on that one too. The storage is reserved, so no record
// moves while others are made; mapCell reaches the records through the pointer
// it is given, never through the vector that grows meanwhile. mapCell writes
// only cell k's record, so no lock is needed, and the cells are handed out in
// chunks as threads become free: the results do not depend on the split. An
// exception cannot leave a parallel region: the first one is carried out and
// rethrown, and a thread that failed maps no further cells (under memory
// exhaustion every further cell would fail too, each at the cost of a throw).
template <class AppendCell, class MapCell>
void createAndMapEveryCell(std::vector<Cell>& cells, unsigned long long totalCells, const AppendCell& appendCell,
                           const MapCell& mapCell)
{
    Cell* const records = cells.data();
    const RecordPages pages = adviseRecordStorage(records, cells.capacity());
    // Records 0..created-1 exist; published with release order after they are made.
    std::atomic<unsigned long long> created{cells.size()};
    std::atomic<bool> creationFailed{false};
    std::exception_ptr failure;
    const auto keep = [&failure](std::exception_ptr thrown) {
#pragma omp critical(tessaraMappingFailure)
        if (!failure)
            failure = thrown;
    };
#pragma omp parallel
    {
        prefaultRecordPages(pages, omp_get_thread_num(), omp_get_num_threads());
#pragma omp single nowait
        {
            try {
                for (unsigned long long k = created.load(); k < totalCells; ++k) {
                    appendCell(k);
                    if (k % 64 == 0)
                        created.store(k + 1, std::memory_order_release);
                }
                created.store(totalCells, std::memory_order_release);
            } catch (...) {
                creationFailed.store(true);
                keep(std::current_exception());
            }
        }
        bool threadFailed = false;
        unsigned long long seen = 0;
        const auto mapOne = [&](unsigned long long k) {
            while (seen <= k) {
                seen = created.load(std::memory_order_acquire);
                if (seen > k)
                    break;
                if (creationFailed.load())
                    return;
                std::this_thread::yield();
            }
            if (threadFailed)
                return;
            try {
                mapCell(records, k);
            } catch (...) {
                threadFailed = true;
                keep(std::current_exception());
            }
        };
        // Small chunks: the cost of a cell varies widely across the grid, and
        // while the records are being made the next ones come first.
#pragma omp for schedule(dynamic, 16)
        for (unsigned long long k = 1; k < totalCells; ++k)
            mapOne(k);
    }
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace

bool CellStateSpace::initializeCells(CellMode mode, unsigned long long n)
{
    if (center.n_elem != dim || width.n_elem != dim || cellsPerDim.n_elem != dim)
        return false;
    // The numbering holds at most 2^32 - 2 grid cells; the product saturates past that.
    unsigned long long gridCells = 1;
    for (unsigned int count : cellsPerDim)
        gridCells = std::min(gridCells * count, 4294967295ull);
    if (gridCells > 4294967294ull)
        return false;
    if (!cells.empty() || (mode == CellMode::GCM && n == 0))
        return false;

    strides.set_size(dim);
    geometry::stridesOf(static_cast<std::size_t>(dim), cellsPerDim.memptr(), strides.memptr());

    Message() << "Initializing cell state space with " << totalCells << " cells.\n";
    // Start the worker threads before the records take the memory: an OpenMP
    // runtime that cannot create its threads later ends the whole process,
    // where a failed allocation can still be reported.
#pragma omp parallel
    {
    }
    cells.reserve(totalCells);
    cells.emplace_back(0, center, width);
    const auto appendCell = [this](unsigned long long k) { cells.emplace_back(k, stateFromIndex(k), cellSize); };

    if (mode == CellMode::SCM) {
        Message() << "CellMode::SCM\n";
        // The sink keeps its creation values: its own image, no neighbours. Each
        // cell is mapped as soon as its record exists, so that the records are
        // made while the other threads map.
        createAndMapEveryCell(cells, totalCells, appendCell, [this](Cell* records, unsigned long long k) {
            const unsigned long long image = indexFromState(system->step(records[k].center));
            std::vector<unsigned long long> neighbours = generateNeighbours(k);
            records[k].image = image;
            records[k].neighbours = std::move(neighbours);
        });
        Message() << "SCM initialization finished\n";
        return true;
    }

    if (mode == CellMode::GCM) {
        Message() << "CellMode::GCM\n";
        cells[0].gcm.imageCells = {0};
        cells[0].gcm.imageProbabilities = {1.0};
        const double weight = geometry::sampleWeight(static_cast<std::size_t>(dim), n);

        // Each cell's own lists depend only on its samples, so they are mapped in
        // parallel; the pre-image lists, which other cells write, are filled after.
        createAndMapEveryCell(cells, totalCells, appendCell,
                              [&](Cell* records, unsigned long long k) { mapSamples(*this, records[k], n, weight); });

        std::vector<unsigned int> preImageCounts(totalCells, 0);
        for (unsigned long long k = 1; k < totalCells; ++k)
            for (unsigned long long o : cells[k].gcm.imageCells)
                ++preImageCounts[o];
        for (unsigned long long k = 0; k < totalCells; ++k)
            cells[k].gcm.preImageCells.reserve(preImageCounts[k]);
        // Cells are listed in increasing order, so only the end of a list can already hold k.
        for (unsigned long long k = 1; k < totalCells; ++k) {
            for (unsigned long long o : cells[k].gcm.imageCells) {
                std::vector<unsigned long long>& pre = cells[o].gcm.preImageCells;
                if (pre.empty() || pre.back() != k)
                    pre.push_back(k);
            }
        }
        Message() << "GCM initialization finished\n";
        return true;
    }
    // Any other mode: the records only.
    for (unsigned long long k = 1; k < totalCells; ++k)
        appendCell(k);
    return false;
}

}  // namespace tessara
