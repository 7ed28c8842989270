// One grid mapped across MPI ranks: contiguous blocks per rank, gathered whole on rank 0.
#include <tessara/distributed/distributed.hpp>

#include <algorithm>
#include <climits>
#include <ctime>
#include <exception>
#include <functional>
#include <new>

namespace tessara {

namespace {

// Elements per message: MPI counts are int, and a block can hold up to 2^32 - 1.
constexpr std::uint64_t kChunk = std::uint64_t(1) << 26;

void sendChunked(const void* data, std::uint64_t count, std::size_t elementSize, MPI_Datatype type, int dest,
                 MPI_Comm comm)
{
    const char* bytes = static_cast<const char*>(data);
    for (std::uint64_t done = 0; done < count; done += kChunk) {
        const int n = static_cast<int>(std::min(kChunk, count - done));
        MPI_Send(bytes + done * elementSize, n, type, dest, 0, comm);
    }
}

void receiveChunked(void* data, std::uint64_t count, std::size_t elementSize, MPI_Datatype type, int source,
                    MPI_Comm comm)
{
    char* bytes = static_cast<char*>(data);
    for (std::uint64_t done = 0; done < count; done += kChunk) {
        const int n = static_cast<int>(std::min(kChunk, count - done));
        MPI_Recv(bytes + done * elementSize, n, type, source, 0, comm, MPI_STATUS_IGNORE);
    }
}

// How a rank's step went: the error as text (empty when it succeeded) and the exception itself.
struct Outcome {
    std::string error;
    std::exception_ptr exception;
    bool outOfMemory = false;
};

Outcome attempt(const std::function<void()>& work)
{
    try {
        work();
        return {};
    } catch (const std::bad_alloc&) {
        return {"out of memory", std::current_exception(), true};
    } catch (const OutOfMemory& e) {
        return {e.what(), std::current_exception(), true};
    } catch (const std::exception& e) {
        const std::string text = e.what();
        return {text.empty() ? "unknown error" : text, std::current_exception()};
    } catch (...) {
        return {"unknown error", std::current_exception()};
    }
}

// Collective: every rank says how its step went; if any failed, every rank
// throws DistributedError with the first failing rank's error. When that is
// rank 0, rank 0 throws its own exception instead, as one process would: an
// input every rank refuses, an interruption or rank 0's lack of memory then
// ends the program as it ends a single process.
void agree(const Outcome& outcome, const char* step, MPI_Comm comm)
{
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    const int mine = outcome.error.empty() ? INT_MAX : rank;
    int first = INT_MAX;
    MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm);
    if (first == INT_MAX)
        return;
    std::string text = outcome.error.substr(0, 4096);
    int header[2] = {static_cast<int>(text.size()), outcome.outOfMemory ? 1 : 0};
    MPI_Bcast(header, 2, MPI_INT, first, comm);
    text.resize(static_cast<std::size_t>(header[0]));
    MPI_Bcast(text.data(), header[0], MPI_CHAR, first, comm);
    if (first == 0 && rank == 0)
        std::rethrow_exception(outcome.exception);
    throw DistributedError("Rank " + std::to_string(first) + " of " + std::to_string(size) + " failed while " +
                               step + ": " + text,
                           header[1] != 0);
}

struct Place {
    int rank = 0;
    int size = 1;
};

Place place(MPI_Comm comm)
{
    Place p;
    MPI_Comm_rank(comm, &p.rank);
    MPI_Comm_size(comm, &p.size);
    return p;
}

std::uint64_t blockSize(const CellBlock& block)
{
    return std::uint64_t(block.last) - block.first;
}

// Probes of the cost of a cell: enough to follow its variation over the state
// space, few enough to take a fraction of a second.
constexpr std::uint64_t kProbes = 2048;

// CPU time of the calling thread, which other processes on the node do not inflate.
double threadSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Collective: each rank's block, split by the CPU time of one step from the
// centres of evenly spaced cells. The ranks time their shares of the probes,
// and every rank receives the same costs (each probe is timed by one rank, so
// the sum is exact) and computes the same split.
std::vector<CellBlock> balancedSplit(const System& system, const Grid& grid, const Place& at, MPI_Comm comm)
{
    if (at.size == 1)
        return splitCells(grid.cellCount(), 1);
    const std::uint64_t total = std::uint64_t(grid.cellCount()) + 1;
    const std::uint64_t probes = std::min<std::uint64_t>(total, kProbes);
    std::vector<double> own(probes, 0.0);
    agree(attempt([&] {
              arma::Col<double> x(grid.dim());
              for (auto p = static_cast<std::uint64_t>(at.rank); p < probes; p += static_cast<std::uint64_t>(at.size)) {
                  const std::uint64_t low = p * total / probes;
                  const auto cell = static_cast<std::uint32_t>(low + ((p + 1) * total / probes - low) / 2);
                  if (cell == 0)
                      continue;  // the sink costs nothing
                  grid.cellCenter(cell, x.memptr());
                  const double start = threadSeconds();
                  const arma::Col<double> image = system.step(x);
                  own[p] = threadSeconds() - start;
              }
          }),
          "mapping", comm);
    std::vector<double> cost(probes);
    MPI_Allreduce(own.data(), cost.data(), static_cast<int>(probes), MPI_DOUBLE, MPI_SUM, comm);
    return splitCells(grid.cellCount(), at.size, cost);
}

}  // namespace

std::vector<CellBlock> splitCells(std::uint32_t cellCount, int ranks, const std::vector<double>& cost)
{
    if (ranks < 1)
        throw std::invalid_argument("A split needs at least one rank, not " + std::to_string(ranks));
    const std::uint64_t total = std::uint64_t(cellCount) + 1;
    const auto count = static_cast<std::uint64_t>(ranks);
    double sum = 0.0;
    for (const double c : cost)
        sum += c;
    std::vector<std::uint64_t> bound(count + 1, total);
    bound[0] = 0;
    if (!(sum > 0.0)) {
        const std::uint64_t base = total / count;
        const std::uint64_t extra = total % count;
        for (std::uint64_t r = 1; r < count; ++r)
            bound[r] = r * base + std::min(r, extra);
    } else {
        // Walk the probes once; each cut falls inside the probe where the summed
        // cost reaches its share, in proportion to that probe's cost.
        const std::uint64_t probes = cost.size();
        std::uint64_t p = 0;
        double before = 0.0;  // cost of the probes before p
        for (std::uint64_t r = 1; r < count; ++r) {
            const double target = sum * static_cast<double>(r) / static_cast<double>(count);
            while (p < probes && before + cost[p] < target) {
                before += cost[p];
                ++p;
            }
            if (p == probes)
                break;
            const std::uint64_t low = p * total / probes;
            const std::uint64_t high = (p + 1) * total / probes;
            const double part = std::clamp((target - before) / cost[p], 0.0, 1.0);
            bound[r] = std::max(bound[r - 1], low + static_cast<std::uint64_t>(part * static_cast<double>(high - low)));
        }
    }
    std::vector<CellBlock> blocks(count);
    for (std::uint64_t r = 0; r < count; ++r)
        blocks[r] = {static_cast<std::uint32_t>(bound[r]), static_cast<std::uint32_t>(bound[r + 1])};
    return blocks;
}

std::vector<std::uint32_t> mapCellsDistributed(const System& system, const Grid& grid, const MapOptions& options,
                                               MPI_Comm comm)
{
    const Place at = place(comm);
    const std::vector<CellBlock> blocks = balancedSplit(system, grid, at, comm);
    const CellBlock block = blocks[static_cast<std::size_t>(at.rank)];
    std::vector<std::uint32_t> image;
    agree(attempt([&] {
              if (block.first < block.last)
                  image = mapCellRange(system, grid, block.first, block.last, options);
              // Rank 0's block is the head of the whole image: make room for the rest.
              if (at.rank == 0)
                  image.resize(std::uint64_t(grid.cellCount()) + 1);
          }),
          "mapping", comm);

    if (at.rank != 0) {
        sendChunked(image.data(), image.size(), sizeof(std::uint32_t), MPI_UINT32_T, 0, comm);
        return {};
    }
    for (int r = 1; r < at.size; ++r) {
        const CellBlock b = blocks[static_cast<std::size_t>(r)];
        receiveChunked(image.data() + b.first, blockSize(b), sizeof(std::uint32_t), MPI_UINT32_T, r, comm);
    }
    return image;
}

TransitionMatrix mapTransitionsDistributed(const System& system, const Grid& grid, std::uint32_t samplesPerDim,
                                           const MapOptions& options, MPI_Comm comm)
{
    const Place at = place(comm);
    const std::uint32_t cells = grid.cellCount();
    const std::vector<CellBlock> blocks = balancedSplit(system, grid, at, comm);
    const CellBlock block = blocks[static_cast<std::size_t>(at.rank)];
    TransitionMatrix part;
    agree(attempt([&] {
              if (block.first < block.last)
                  part = mapTransitionRange(system, grid, samplesPerDim, block.first, block.last, options);
              else
                  part.rowStart.assign(1, 0);
          }),
          "mapping", comm);

    // Rank 0 learns every block's number of transitions and makes room for all of them.
    unsigned long long entries = part.rowStart.back();
    std::vector<unsigned long long> counts(static_cast<std::size_t>(at.size));
    MPI_Gather(&entries, 1, MPI_UNSIGNED_LONG_LONG, counts.data(), 1, MPI_UNSIGNED_LONG_LONG, 0, comm);
    agree(attempt([&] {
              if (at.rank != 0)
                  return;
              unsigned long long total = 0;
              for (const unsigned long long c : counts)
                  total += c;
              part.rowStart.resize(std::uint64_t(cells) + 2);
              part.column.resize(total);
              part.probability.resize(total);
          }),
          "gathering", comm);

    if (at.rank != 0) {
        const std::uint64_t rows = blockSize(block);
        sendChunked(part.rowStart.data() + 1, rows, sizeof(unsigned long long), MPI_UNSIGNED_LONG_LONG, 0, comm);
        sendChunked(part.column.data(), entries, sizeof(std::uint32_t), MPI_UINT32_T, 0, comm);
        sendChunked(part.probability.data(), entries, sizeof(double), MPI_DOUBLE, 0, comm);
        return {};
    }
    unsigned long long offset = counts[0];
    for (int r = 1; r < at.size; ++r) {
        const CellBlock b = blocks[static_cast<std::size_t>(r)];
        unsigned long long* rowStart = part.rowStart.data() + b.first + 1;
        receiveChunked(rowStart, blockSize(b), sizeof(unsigned long long), MPI_UNSIGNED_LONG_LONG, r, comm);
        for (std::uint64_t i = 0; i < blockSize(b); ++i)
            rowStart[i] += offset;
        const auto n = counts[static_cast<std::size_t>(r)];
        receiveChunked(part.column.data() + offset, n, sizeof(std::uint32_t), MPI_UINT32_T, r, comm);
        receiveChunked(part.probability.data() + offset, n, sizeof(double), MPI_DOUBLE, r, comm);
        offset += n;
    }
    return part;
}

Mapper distributedMapper(const System& model, MPI_Comm comm)
{
    Mapper m;
    m.cells = [&model, comm](const Grid& grid, const MapOptions& options) {
        return mapCellsDistributed(model, grid, options, comm);
    };
    m.transitions = [&model, comm](const Grid& grid, std::uint32_t samples, const MapOptions& options) {
        return mapTransitionsDistributed(model, grid, samples, options, comm);
    };
    return m;
}

}  // namespace tessara
