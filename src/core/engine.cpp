// The compact cell-map engine: mapping on all cores, transition matrices, the
// solve and the merge over flat arrays.
#include <tessara/core/engine.hpp>

#include <omp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <sstream>
#include <string>

#include "core/cellmap_core.hpp"
#include "core/geometry.hpp"
#include "core/grid_shape.hpp"

namespace tessara {

namespace {

// ---------------------------------------------------------------- memory

// What one allocation can hope for: physical memory and swap, and the soft
// limits of the address space and the data segment.
std::uint64_t memoryLimit()
{
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    struct sysinfo info {};
    if (sysinfo(&info) == 0)
        limit = (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit r {};
        if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
            limit = std::min<std::uint64_t>(limit, r.rlim_cur);
    }
    return limit;
}

[[noreturn]] void outOfMemory(const std::string& what, std::uint64_t cells, std::uint64_t bytes, const char* why)
{
    std::ostringstream text;
    text << "Not enough memory for " << what << " of " << cells << " cells: " << bytes << " bytes " << why;
    throw OutOfMemory(text.str());
}

// Refuses up front what cannot fit on this machine (a lazily committed
// allocation would succeed and end the process when touched).
void requireMemory(const std::string& what, std::uint64_t cells, std::uint64_t bytes)
{
    const std::uint64_t limit = memoryLimit();
    if (bytes > limit) {
        std::ostringstream why;
        why << "needed, more than the " << limit << " bytes this process can have";
        outOfMemory(what, cells, bytes, why.str().c_str());
    }
}

// Entries of T per page of memory.
template <class T>
std::int64_t pageEntries()
{
    return std::max<std::int64_t>(1, sysconf(_SC_PAGESIZE) / static_cast<std::int64_t>(sizeof(T)));
}

// Faults in the pages of the storage of `entries` T on `threads` threads: one
// thread faulting in hundreds of megabytes takes longer than the work on them.
template <class T>
void touchPages(T* storage, std::uint64_t entries, unsigned threads)
{
    const std::int64_t stride = pageEntries<T>();
    const std::int64_t count = static_cast<std::int64_t>(entries);
#pragma omp parallel for num_threads(static_cast<int>(threads)) schedule(static)
    for (std::int64_t k = 0; k < count; k += stride)
        storage[k] = T();
}

// Room for `entries` T for `cells` cells, none of them made yet.
template <class T>
std::vector<T> reserveCells(std::uint64_t entries, const std::string& what, std::uint64_t cells)
{
    const std::uint64_t bytes = entries * sizeof(T);
    requireMemory(what, cells, bytes);
    try {
        std::vector<T> array;
        array.reserve(entries);
        return array;
    } catch (const std::bad_alloc&) {
        outOfMemory(what, cells, bytes, "could not be allocated");
    } catch (const std::length_error&) {
        outOfMemory(what, cells, bytes, "exceed the largest possible array");
    }
}

// Faults in the whole pages within `bytes` from `first` without writing to
// them, so that another thread may fill them meanwhile; false where the
// kernel cannot (before Linux 5.14) or ran out of pages. A hint only: a page
// left out is faulted in by its first write.
bool populatePages(void* first, std::size_t bytes)
{
#ifdef MADV_POPULATE_WRITE
    const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(first) + page - 1) / page * page;
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(first) + bytes) / page * page;
    return begin >= end || madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
#else
    (void)first;
    (void)bytes;
    return false;
#endif
}

// An array of `entries` copies of value for `cells` cells, its pages faulted in
// on `threads` threads before the vector fills it.
template <class T>
std::vector<T> cellArray(std::uint64_t entries, const std::string& what, std::uint64_t cells, T value = T(),
                         unsigned threads = 1)
{
    std::vector<T> array = reserveCells<T>(entries, what, cells);
    if (threads > 1)
        touchPages(array.data(), entries, threads);
    array.resize(entries, value);  // within the capacity: neither allocates nor throws
    return array;
}

// ---------------------------------------------------------------- checks

void requireDim(const System& system, const Grid& grid, const char* what)
{
    if (system.dim != grid.dim()) {
        std::ostringstream text;
        text << what << ": the system has dimension " << system.dim << " but the grid has " << grid.dim();
        throw std::invalid_argument(text.str());
    }
}

void requireRange(const Grid& grid, std::uint32_t first, std::uint32_t last, const char* what)
{
    if (first > last || last > static_cast<std::uint64_t>(grid.cellCount()) + 1) {
        std::ostringstream text;
        text << what << ": cells " << first << " .. " << last << " (exclusive) are not a range of cell indices 0 .. "
             << grid.cellCount();
        throw std::invalid_argument(text.str());
    }
}

std::uint64_t requireSamples(const Grid& grid, std::uint32_t samplesPerDim, const char* what)
{
    if (samplesPerDim == 0)
        throw std::invalid_argument(std::string(what) + ": samples per dimension must be at least 1");
    long double count = 1;
    for (std::size_t k = 0; k < grid.dim(); ++k)
        count *= samplesPerDim;
    if (count > 4294967295.0L) {
        std::ostringstream text;
        text << what << ": " << samplesPerDim << "^" << grid.dim() << " samples per cell are more than 4294967295";
        throw std::invalid_argument(text.str());
    }
    return geometry::sampleCount(grid.dim(), samplesPerDim);
}

void requireBatch(std::size_t batchSize, const char* what)
{
    if (batchSize == 0)
        throw std::invalid_argument(std::string(what) + ": the batch size must be at least 1");
}

unsigned threadCount(const MapOptions& options)
{
    return options.threads != 0 ? options.threads : static_cast<unsigned>(omp_get_max_threads());
}

// ---------------------------------------------------------------- progress

// Counts the cells done; hands the count to the callback from one thread at a
// time, at most every 50 ms, and raises the stop flag when it says so.
class Progress {
public:
    Progress(const MapOptions& options, std::uint64_t total) : options_(options), total_(total) {}

    void add(std::uint64_t cells)
    {
        const std::uint64_t done = done_.fetch_add(cells, std::memory_order_relaxed) + cells;
        if (!options_.progress || !lock_.try_lock())
            return;
        const std::lock_guard<std::mutex> guard(lock_, std::adopt_lock);
        const auto now = std::chrono::steady_clock::now();
        // Once the callback has asked to stop, it is not called again.
        if (stopped() || now - last_ < std::chrono::milliseconds(50))
            return;
        last_ = now;
        if (!options_.progress(done, total_))
            stop_.store(true, std::memory_order_relaxed);
    }

    bool stopped() const { return stop_.load(std::memory_order_relaxed); }

    // After the workers have stopped: Cancelled if the callback asked for it;
    // otherwise one last report of the whole count.
    void finish()
    {
        if (stopped())
            throw Cancelled();
        if (options_.progress && !options_.progress(total_, total_))
            throw Cancelled();
    }

private:
    const MapOptions& options_;
    std::uint64_t total_;
    std::atomic<std::uint64_t> done_{0};
    std::atomic<bool> stop_{false};
    std::mutex lock_;
    std::chrono::steady_clock::time_point last_{};
};

// The progress of the mapping whose chunk this thread runs, for stepCancelled().
thread_local Progress* currentProgress = nullptr;

// Sets currentProgress for one worker's part of a mapping.
class ProgressOfThread {
public:
    explicit ProgressOfThread(Progress& progress) : previous_(currentProgress) { currentProgress = &progress; }
    ProgressOfThread(const ProgressOfThread&) = delete;
    ProgressOfThread& operator=(const ProgressOfThread&) = delete;
    ~ProgressOfThread() { currentProgress = previous_; }

private:
    Progress* previous_;
};

// The first exception thrown on any thread, kept to be rethrown once all have
// stopped; the others see that one failed and stop at their next chunk.
class FirstFailure {
public:
    bool happened() const { return failed_.load(std::memory_order_relaxed); }

    // Called from a catch block.
    void record()
    {
        const std::lock_guard<std::mutex> guard(lock_);
        if (!failure_)
            failure_ = std::current_exception();
        failed_.store(true, std::memory_order_relaxed);
    }

    void rethrow() const
    {
        if (failure_)
            std::rethrow_exception(failure_);
    }

private:
    std::atomic<bool> failed_{false};
    std::exception_ptr failure_;
    std::mutex lock_;
};

// Calls work(a, b) for chunks [a, b) of first..last-1 on `threads` threads,
// chunks handed out as threads become free. The first exception is carried
// out of the parallel region and rethrown once every thread has stopped; a
// failure or a cancellation stops the others at their next chunk.
template <class Work>
void parallelChunks(std::uint64_t first, std::uint64_t last, unsigned threads, Progress& progress, const Work& work)
{
    const std::uint64_t total = last - first;
    const std::uint64_t chunk =
        std::clamp<std::uint64_t>(total / (static_cast<std::uint64_t>(threads) * 64 + 1), 64, 16384);
    std::atomic<std::uint64_t> next{first};
    FirstFailure failure;
#pragma omp parallel num_threads(threads)
    {
        const ProgressOfThread running(progress);
        while (!failure.happened() && !progress.stopped()) {
            const std::uint64_t a = next.fetch_add(chunk, std::memory_order_relaxed);
            if (a >= last)
                break;
            const std::uint64_t b = std::min(last, a + chunk);
            try {
                work(a, b);
                progress.add(b - a);
            } catch (...) {
                failure.record();
            }
        }
    }
    failure.rethrow();
    progress.finish();
}

// Starts the worker threads before the arrays take the memory: an OpenMP
// runtime that cannot create its threads later ends the whole process, where
// a failed allocation can still be reported.
void startThreads(unsigned threads)
{
#pragma omp parallel num_threads(threads)
    {
    }
}

// The image cell of a state a System returned.
std::uint32_t imageIndex(const geometry::Shape& shape, const arma::Col<double>& image)
{
    if (image.n_elem != shape.dim) {
        std::ostringstream text;
        text << "System::step returned " << image.n_elem << " coordinates for a system of dimension " << shape.dim;
        throw std::invalid_argument(text.str());
    }
    return static_cast<std::uint32_t>(geometry::indexFromState(shape, image.memptr()));
}

// One cell's sampled images and their probabilities, in buffers of its own:
// one per thread.
class CellSampler {
public:
    CellSampler(const geometry::Shape& shape, const System& system, std::uint32_t samplesPerDim)
        : shape_(shape), system_(system), samplesPerDim_(samplesPerDim),
          weight_(geometry::sampleWeight(shape.dim, samplesPerDim)), coord_(shape.dim), centre_(shape.dim),
          x_(shape.dim)
    {
    }
    void sample(std::uint64_t cell)
    {
        geometry::cellCenter(shape_, cell, coord_.data(), centre_.data());
        geometry::sampleImages(
            shape_, centre_.data(), samplesPerDim_, weight_, samples_,
            [&](const double* sample) {
                std::copy(sample, sample + shape_.dim, x_.memptr());
                return imageIndex(shape_, system_.step(x_));
            },
            images, probabilities);
    }
    std::vector<std::uint32_t> images;  ///< of the last sampled cell
    std::vector<double> probabilities;       ///< beside images

private:
    const geometry::Shape& shape_;
    const System& system_;
    std::uint32_t samplesPerDim_;
    double weight_;
    std::vector<double> samples_;
    std::vector<std::uint32_t> coord_;
    std::vector<double> centre_;
    arma::Col<double> x_;
};

// Maps the centres of cells first..last-1 into out[k - first].
void mapCentres(const System& system, const Grid& grid, std::uint32_t first, std::uint32_t last,
                std::uint32_t* out, const MapOptions& options)
{
    const geometry::Shape shape = shapeOf(grid);
    const unsigned threads = threadCount(options);
    std::uint64_t begin = first;
    if (first == 0 && last > 0) {
        out[0] = 0;  // the sink maps to itself
        begin = 1;
    }
    Progress progress(options, last - begin);  // grid cells only
    parallelChunks(begin, last, threads, progress, [&](std::uint64_t a, std::uint64_t b) {
        arma::Col<double> x(shape.dim);
        std::vector<std::uint32_t> coord(shape.dim);
        for (std::uint64_t k = a; k < b; ++k) {
            geometry::cellCenter(shape, k, coord.data(), x.memptr());
            out[k - first] = imageIndex(shape, system.step(x));
        }
    });
}

// ---------------------------------------------------------------- transitions

// Bytes of one entry of a transition matrix: its column and its probability.
constexpr std::uint64_t entryBytes = sizeof(std::uint32_t) + sizeof(double);

// The rows of a block of cells, as they come out of one chunk.
struct Rows {
    std::vector<std::uint32_t> length;
    std::vector<std::uint32_t> column;
    std::vector<double> probability;
};

// Builds a matrix from chunks of consecutive rows as they are finished, in
// any order: each chunk is appended once those before it are, and freed. The
// columns and probabilities are reserved up front for `entries` (capped by
// the memory this process can have), so that they do not move while they
// fit: only the pages written become resident, and the matrix is built in
// about its own size, not twice it.
class RowAssembler {
public:
    RowAssembler(std::uint64_t rows, std::uint64_t chunks, std::uint64_t entries)
        : rows_(rows), limit_(memoryLimit()), waiting_(chunks), ready_(chunks, 0)
    {
        m_.rowStart = cellArray<unsigned long long>(rows + 1, "the transition matrix rows", rows);
        const std::uint64_t room = (limit_ - std::min(limit_, (rows + 1) * 8)) / entryBytes + 1;
        const std::uint64_t most = std::min<std::uint64_t>(entries, room);
        try {
            m_.column.reserve(most);
            m_.probability.reserve(most);
        } catch (const std::bad_alloc&) {
            outOfMemory("the transition matrix entries", rows, most * entryBytes, "could not be reserved");
        } catch (const std::length_error&) {
            outOfMemory("the transition matrix entries", rows, most * entryBytes, "exceed the largest possible array");
        }
    }

    // Hands over chunk c; thread-safe.
    void finished(std::uint64_t c, Rows&& chunk)
    {
        const std::lock_guard<std::mutex> guard(lock_);
        waiting_[c] = std::move(chunk);
        ready_[c] = 1;
        while (next_ < ready_.size() && ready_[next_]) {
            append(waiting_[next_]);
            waiting_[next_] = Rows();
            ++next_;
        }
    }

    TransitionMatrix take()
    {
        if (row_ != rows_)
            throw std::logic_error("RowAssembler: " + std::to_string(row_) + " of " + std::to_string(rows_) +
                                   " rows were assembled");
        return std::move(m_);
    }

private:
    void append(const Rows& r)
    {
        const std::uint64_t entries = m_.column.size() + r.column.size();
        // Refused before the pages are touched: past the memory the process can
        // have, the system would end it rather than fail an allocation.
        if ((rows_ + 1) * 8 + entries * entryBytes > limit_)
            outOfMemory("the transition matrix entries", rows_, entries * entryBytes,
                        "needed, more than this process can have");
        for (std::uint32_t len : r.length) {
            m_.rowStart[row_ + 1] = m_.rowStart[row_] + len;
            ++row_;
        }
        m_.column.insert(m_.column.end(), r.column.begin(), r.column.end());
        m_.probability.insert(m_.probability.end(), r.probability.begin(), r.probability.end());
    }

    TransitionMatrix m_;
    std::uint64_t rows_;
    std::uint64_t limit_;
    std::vector<Rows> waiting_;
    std::vector<char> ready_;
    std::uint64_t next_ = 0;
    std::uint64_t row_ = 0;
    std::mutex lock_;
};

// Appends one cell's row: its image cells in order of first hit.
void appendRow(Rows& rows, const std::vector<std::uint32_t>& images, const std::vector<double>& probabilities)
{
    rows.length.push_back(static_cast<std::uint32_t>(images.size()));
    rows.column.insert(rows.column.end(), images.begin(), images.end());
    rows.probability.insert(rows.probability.end(), probabilities.begin(), probabilities.end());
}

void appendSinkRow(Rows& rows)
{
    rows.length.push_back(1);
    rows.column.push_back(0);
    rows.probability.push_back(1.0);
}

// The entries to reserve for `rows` rows: one per sample, the most they can
// have; for a large matrix half as much again as a few spread cells show,
// so that an address space that is limited is not spent on a reservation.
std::uint64_t reservedEntries(const System& system, const Grid& grid, std::uint32_t samplesPerDim, std::uint64_t rows)
{
    const std::uint64_t most = rows * geometry::sampleCount(grid.dim(), samplesPerDim);
    if (most * entryBytes <= (std::uint64_t{64} << 20))
        return most;
    const double perRow = sampledTransitionsPerRow(system, grid, samplesPerDim);
    return std::min(most, static_cast<std::uint64_t>(static_cast<double>(rows) * (1.5 * perRow + 1.0)));
}

TransitionMatrix transitionsOf(const System& system, const Grid& grid, std::uint32_t samplesPerDim,
                               std::uint32_t first, std::uint32_t last, const MapOptions& options, const char* what)
{
    requireDim(system, grid, what);
    requireRange(grid, first, last, what);
    requireSamples(grid, samplesPerDim, what);
    const unsigned threads = threadCount(options);
    startThreads(threads);
    const geometry::Shape shape = shapeOf(grid);
    const std::uint64_t rows = last - first;
    requireMemory("the transition matrix", rows, rows * (8 + entryBytes));

    const std::uint64_t chunk = 256;
    const std::uint64_t chunks = (rows + chunk - 1) / chunk;
    RowAssembler matrix(rows, chunks, reservedEntries(system, grid, samplesPerDim, rows));
    const std::uint64_t withSink = first == 0 && last > 0 ? 1 : 0;
    Progress progress(options, rows - withSink);  // grid cells only
    std::atomic<std::uint64_t> nextChunk{0};
    FirstFailure failure;
#pragma omp parallel num_threads(threads)
    {
        const ProgressOfThread running(progress);
        CellSampler sampler(shape, system, samplesPerDim);
        while (!failure.happened() && !progress.stopped()) {
            const std::uint64_t c = nextChunk.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks)
                break;
            const std::uint64_t a = first + c * chunk;
            const std::uint64_t b = std::min<std::uint64_t>(last, a + chunk);
            try {
                Rows out;
                for (std::uint64_t k = a; k < b; ++k) {
                    if (k == 0) {
                        appendSinkRow(out);
                        continue;
                    }
                    sampler.sample(k);
                    appendRow(out, sampler.images, sampler.probabilities);
                }
                matrix.finished(c, std::move(out));
                progress.add(b - a - (a == 0 ? 1 : 0));
            } catch (...) {
                failure.record();
            }
        }
    }
    failure.rethrow();
    progress.finish();
    return matrix.take();
}

}  // namespace

bool stepCancelled()
{
    if (currentProgress == nullptr)
        return false;
    // A report of no new cells: the callback, at most every 50 ms, may raise the stop flag.
    currentProgress->add(0);
    return currentProgress->stopped();
}

// ---------------------------------------------------------------- mapping

std::vector<std::uint32_t> mapCells(const System& system, const Grid& grid, const MapOptions& options)
{
    return mapCellRange(system, grid, 0, grid.cellCount() + 1, options);
}

std::vector<std::uint32_t> mapCellRange(const System& system, const Grid& grid, std::uint32_t first,
                                        std::uint32_t last, const MapOptions& options)
{
    requireDim(system, grid, "mapCells");
    requireRange(grid, first, last, "mapCellRange");
    const unsigned threads = threadCount(options);
    startThreads(threads);
    std::vector<std::uint32_t> image =
        cellArray<std::uint32_t>(last - first, "the images", last - first, 0, threads);
    mapCentres(system, grid, first, last, image.data(), options);
    return image;
}

std::vector<std::uint32_t> mapCells(const BatchMap& map, const Grid& grid, std::size_t batchSize,
                                    const MapOptions& options)
{
    requireBatch(batchSize, "mapCells");
    if (!map)
        throw std::invalid_argument("mapCells: the batch map is empty");
    const geometry::Shape shape = shapeOf(grid);
    const std::uint64_t cells = static_cast<std::uint64_t>(grid.cellCount()) + 1;
    std::vector<std::uint32_t> image = cellArray<std::uint32_t>(cells, "the images", cells);
    const std::size_t batch = static_cast<std::size_t>(std::min<std::uint64_t>(batchSize, cells));
    std::vector<double> states(batch * shape.dim);
    std::vector<double> images(batch * shape.dim);
    std::vector<std::uint32_t> coord(shape.dim);
    Progress progress(options, cells - 1);
    image[0] = 0;
    for (std::uint64_t a = 1; a < cells; a += batch) {
        const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(batch, cells - a));
        for (std::size_t t = 0; t < count; ++t)
            geometry::cellCenter(shape, a + t, coord.data(), states.data() + t * shape.dim);
        // Images the map leaves unwritten are not finite: they go to the sink.
        std::fill(images.begin(), images.begin() + static_cast<std::ptrdiff_t>(count * shape.dim),
                  std::numeric_limits<double>::quiet_NaN());
        map(count, states.data(), images.data());
        for (std::size_t t = 0; t < count; ++t)
            image[a + t] = static_cast<std::uint32_t>(geometry::indexFromState(shape, images.data() + t * shape.dim));
        progress.add(count);
        if (progress.stopped())
            throw Cancelled();
    }
    progress.finish();
    return image;
}

TransitionMatrix mapTransitions(const System& system, const Grid& grid, std::uint32_t samplesPerDim,
                                const MapOptions& options)
{
    return transitionsOf(system, grid, samplesPerDim, 0, grid.cellCount() + 1, options, "mapTransitions");
}

TransitionMatrix mapTransitionRange(const System& system, const Grid& grid, std::uint32_t samplesPerDim,
                                    std::uint32_t first, std::uint32_t last, const MapOptions& options)
{
    return transitionsOf(system, grid, samplesPerDim, first, last, options, "mapTransitionRange");
}

TransitionMatrix mapTransitions(const BatchMap& map, const Grid& grid, std::uint32_t samplesPerDim,
                                std::size_t batchSize, const MapOptions& options)
{
    requireBatch(batchSize, "mapTransitions");
    if (!map)
        throw std::invalid_argument("mapTransitions: the batch map is empty");
    const std::uint64_t perCell = requireSamples(grid, samplesPerDim, "mapTransitions");
    const geometry::Shape shape = shapeOf(grid);
    const std::size_t d = shape.dim;
    const double weight = geometry::sampleWeight(d, samplesPerDim);
    const std::uint64_t cells = static_cast<std::uint64_t>(grid.cellCount()) + 1;
    requireMemory("the transition matrix", cells, cells * (8 + entryBytes));
    // Whole cells per call: batchSize states, rounded up to one cell's samples.
    const std::uint64_t cellsPerBatch = std::min<std::uint64_t>(std::max<std::uint64_t>(1, batchSize / perCell), cells);
    std::vector<double> states(cellsPerBatch * perCell * d);
    std::vector<double> images(cellsPerBatch * perCell * d);
    std::vector<double> samples;
    std::vector<std::uint32_t> coord(d);
    std::vector<double> centre(d);
    std::vector<std::uint32_t> rowImages;
    std::vector<double> probabilities;

    // One chunk per batch, the sink's row the first.
    RowAssembler matrix(cells, 1 + (cells - 1 + cellsPerBatch - 1) / cellsPerBatch, cells * perCell);
    Rows sink;
    appendSinkRow(sink);
    matrix.finished(0, std::move(sink));
    std::uint64_t batch = 1;
    Progress progress(options, cells - 1);
    for (std::uint64_t a = 1; a < cells; a += cellsPerBatch) {
        Rows rows;
        const std::uint64_t count = std::min<std::uint64_t>(cellsPerBatch, cells - a);
        for (std::uint64_t t = 0; t < count; ++t) {
            geometry::cellCenter(shape, a + t, coord.data(), centre.data());
            geometry::cellSamples(shape, centre.data(), samplesPerDim, states.data() + t * perCell * d);
        }
        std::fill(images.begin(), images.begin() + static_cast<std::ptrdiff_t>(count * perCell * d),
                  std::numeric_limits<double>::quiet_NaN());
        map(static_cast<std::size_t>(count * perCell), states.data(), images.data());
        for (std::uint64_t t = 0; t < count; ++t) {
            // The samples are already mapped: hand out their images in sample order.
            std::uint64_t s = 0;
            const double* cellImages = images.data() + t * perCell * d;
            geometry::cellCenter(shape, a + t, coord.data(), centre.data());
            geometry::sampleImages(
                shape, centre.data(), samplesPerDim, weight, samples,
                [&](const double*) { return geometry::indexFromState(shape, cellImages + (s++) * d); },
                rowImages, probabilities);
            appendRow(rows, rowImages, probabilities);
        }
        matrix.finished(batch++, std::move(rows));
        progress.add(count);
        if (progress.stopped())
            throw Cancelled();
    }
    progress.finish();
    return matrix.take();
}

double sampledTransitionsPerRow(const System& system, const Grid& grid, std::uint32_t samplesPerDim,
                                std::uint32_t cells)
{
    requireDim(system, grid, "sampledTransitionsPerRow");
    requireSamples(grid, samplesPerDim, "sampledTransitionsPerRow");
    const geometry::Shape shape = shapeOf(grid);
    const std::uint64_t total = grid.cellCount();
    const std::uint64_t count = std::max<std::uint64_t>(1, std::min<std::uint64_t>(cells, total));
    CellSampler sampler(shape, system, samplesPerDim);
    std::uint64_t entries = 0;
    for (std::uint64_t k = 0; k < count; ++k) {
        // Cells 1 .. total at even steps, the middle of each step.
        sampler.sample(1 + (2 * k + 1) * total / (2 * count));
        entries += sampler.images.size();
    }
    return static_cast<double>(entries) / static_cast<double>(count);
}

namespace {

// Row r's dominant image, the first of its most probable columns; throws for a row that is empty or out of range.
std::uint32_t dominantImage(const TransitionMatrix& transitions, std::uint64_t r)
{
    const std::uint64_t a = transitions.rowStart[r];
    const std::uint64_t b = transitions.rowStart[r + 1];
    if (a >= b || b > transitions.column.size() || b > transitions.probability.size())
        throw std::invalid_argument("dominantImages: row " + std::to_string(r) + " is empty or out of range");
    std::uint64_t best = a;
    for (std::uint64_t e = a + 1; e < b; ++e)
        if (transitions.probability[e] > transitions.probability[best])
            best = e;
    return static_cast<std::uint32_t>(transitions.column[best]);
}

}  // namespace

std::vector<std::uint32_t> dominantImages(const TransitionMatrix& transitions)
{
    if (transitions.rowStart.empty())
        throw std::invalid_argument("dominantImages: the matrix has no rows");
    const std::uint64_t rows = transitions.rowStart.size() - 1;
    std::vector<std::uint32_t> image = cellArray<std::uint32_t>(rows, "the dominant images", rows);
    for (std::uint64_t r = 0; r < rows; ++r)
        image[r] = dominantImage(transitions, r);
    return image;
}

std::vector<std::uint32_t> dominantImages(TransitionMatrix&& transitions)
{
    if (transitions.rowStart.empty())
        throw std::invalid_argument("dominantImages: the matrix has no rows");
    const std::uint64_t rows = transitions.rowStart.size() - 1;
    // Every row has an entry, so row r starts at or after entry r: image r
    // overwrites only columns already read.
    for (std::uint64_t r = 0; r < rows; ++r)
        transitions.column[static_cast<std::size_t>(r)] = dominantImage(transitions, r);
    std::vector<unsigned long long>().swap(transitions.rowStart);
    std::vector<double>().swap(transitions.probability);
    std::vector<std::uint32_t> image = cellArray<std::uint32_t>(rows, "the dominant images", rows);
    std::copy_n(transitions.column.begin(), rows, image.begin());
    std::vector<std::uint32_t>().swap(transitions.column);
    return image;
}

// ---------------------------------------------------------------- solve and merge

CellMapSolution solveCellMap(const std::vector<std::uint32_t>& image, unsigned threads)
{
    const std::uint64_t n = image.size();
    if (n == 0 || n > 4294967295ull)
        throw std::invalid_argument("solveCellMap: " + std::to_string(n) +
                                    " images; a map has 1 .. 4294967295 cells, the sink included");
    if (image[0] != 0)
        throw std::invalid_argument("solveCellMap: the sink (cell 0) maps to " + std::to_string(image[0]) +
                                    ", not to itself");
    // The arrays first: an image too large for them is an OutOfMemory before
    // any thread starts.
    requireMemory("the groups and steps", n, n * 8);
    CellMapSolution s;
    const int team = threads != 0 ? static_cast<int>(threads) : omp_get_max_threads();
    s.group = reserveCells<std::uint32_t>(n, "the groups", n);
    s.step = reserveCells<std::uint32_t>(n, "the steps", n);
    std::uint32_t* group = s.group.data();
    std::uint32_t* step = s.step.data();
    const std::int64_t cells = static_cast<std::int64_t>(n);
    const std::int64_t stride = pageEntries<std::uint32_t>();
    // The vectors' fills run on one thread each, and one thread faulting in
    // hundreds of megabytes takes longer than the parallel walk. So the other
    // threads, if there are any, fault in the pages in address order just
    // ahead of the fills where the kernel can do so without writing to them
    // (else all threads all pages before the fills), and then look for the
    // largest image (a loop the compiler vectorises) in chunks that the
    // fillers join when done.
    constexpr std::int64_t ahead = std::int64_t{1} << 19;  // entries per chunk of pages faulted in
    const bool populate =
        team > 2 && populatePages(group, static_cast<std::size_t>(std::min<std::int64_t>(cells, 2 * stride)) * 4);
    std::uint32_t largest = 0;
#pragma omp parallel num_threads(team) reduction(max : largest)
    {
        if (team > 1 && !populate) {
#pragma omp for schedule(static)
            for (std::int64_t k = 0; k < cells; k += stride) {
                group[k] = 0;
                step[k] = 0;
            }
        }
#pragma omp sections nowait
        {
#pragma omp section
            s.group.resize(n, core::unvisited);  // within the capacity: neither allocates nor throws
#pragma omp section
            s.step.resize(n);
        }
        if (populate) {
#pragma omp for schedule(dynamic, 1) nowait
            for (std::int64_t k = 0; k < cells; k += ahead) {
                const std::size_t bytes = static_cast<std::size_t>(std::min(ahead, cells - k)) * 4;
                populatePages(group + k, bytes);
                populatePages(step + k, bytes);
            }
        }
#pragma omp for schedule(dynamic, 1 << 20)
        for (std::int64_t k = 0; k < cells; ++k)
            largest = std::max(largest, image[static_cast<std::size_t>(k)]);
    }
    // The first cell past the last only when there is one.
    if (largest >= n) {
        const std::uint64_t k = static_cast<std::uint64_t>(
            std::find_if(image.begin(), image.end(), [n](std::uint32_t y) { return y >= n; }) - image.begin());
        throw std::invalid_argument("solveCellMap: cell " + std::to_string(k) + " maps to " +
                                    std::to_string(image[k]) + ", past the last cell " + std::to_string(n - 1));
    }
    try {
        core::solve(image.data(), s.group.data(), s.step.data(), n, 0, s.periodicity, s.periodicCells, false,
                    threads);
    } catch (const std::bad_alloc&) {
        throw OutOfMemory("Not enough memory for the periodic groups of " + std::to_string(n) +
                          " cells: their lists could not be allocated");
    }
    s.cyclePeriod = s.periodicity;
    s.cycleGroup.resize(s.periodicity.size());
    for (std::size_t g = 0; g < s.cycleGroup.size(); ++g)
        s.cycleGroup[g] = static_cast<std::uint32_t>(g);
    return s;
}

unsigned mergeAdjacentGroups(const Grid& grid, CellMapSolution& solution, unsigned passes, unsigned threads,
                             const std::vector<bool>& periodic)
{
    if (!periodic.empty() && periodic.size() != grid.dim())
        throw std::invalid_argument("mergeAdjacentGroups: " + std::to_string(periodic.size()) +
                                    " periodic flags for a grid of dimension " + std::to_string(grid.dim()));
    const std::unique_ptr<bool[]> wraps(new bool[grid.dim()]());
    bool anyWraps = false;
    for (std::size_t k = 0; k < periodic.size(); ++k) {
        wraps[k] = periodic[k];
        anyWraps = anyWraps || periodic[k];
    }
    const std::uint64_t n = static_cast<std::uint64_t>(grid.cellCount()) + 1;
    if (solution.group.size() != n || solution.step.size() != n)
        throw std::invalid_argument("mergeAdjacentGroups: the solution has " + std::to_string(solution.group.size()) +
                                    " groups and " + std::to_string(solution.step.size()) +
                                    " steps, the grid " + std::to_string(n) + " cells");
    if (solution.periodicCells.size() != solution.periodicity.size())
        throw std::invalid_argument("mergeAdjacentGroups: periodicity and periodicCells differ in length");
    // The cells' groups are checked as the first pass reads them: all of them
    // only when it joins, since one that joins nothing reads only the
    // periodic cells' neighbours.
    for (const std::vector<std::uint32_t>& members : solution.periodicCells)
        for (const std::uint32_t c : members)
            if (c >= n)
                throw std::invalid_argument("mergeAdjacentGroups: periodic cell " + std::to_string(c) +
                                            " is past the last cell " + std::to_string(n - 1));
    std::vector<std::uint32_t>* cycles = nullptr;
    if (solution.cycleGroup.size() == solution.cyclePeriod.size() && !solution.cycleGroup.empty())
        cycles = &solution.cycleGroup;
    const geometry::Shape shape = shapeOf(grid);
    unsigned joined = 0;
    for (unsigned pass = 0; passes == 0 || pass < passes; ++pass) {
        bool joins = false;
        try {
            joins = core::mergePass(shape, solution.group.data(), solution.step.data(), n, solution.periodicity,
                                    solution.periodicCells, cycles, threads, anyWraps ? wraps.get() : nullptr,
                                    pass == 0);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string("mergeAdjacentGroups: ") + e.what());
        } catch (const std::bad_alloc&) {
            throw OutOfMemory("Not enough memory to merge the periodic groups of " + std::to_string(n) +
                              " cells: the lists of touching groups could not be allocated");
        }
        if (!joins)
            break;
        ++joined;
    }
    return joined;
}

}  // namespace tessara
