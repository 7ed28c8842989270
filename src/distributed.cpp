// One grid mapped across MPI ranks: contiguous blocks per rank, gathered whole on rank 0.
#include <tessara/distributed.hpp>

#include <algorithm>
#include <climits>
#include <functional>
#include <new>

namespace tessara {

namespace {

// Elements per message: MPI counts are int, and a block can hold up to 2^32 - 1.
constexpr std::uint64_t kChunk = std::uint64_t(1) << 26;

// Pairs with receiveChunked, which cuts the same count into the same pieces: 150000000 elements go
// as two messages of 67108864 and one of 15782272. A count of 0 sends nothing, and the receiver
// then waits for nothing.
void sendChunked(const void* data, std::uint64_t count, std::size_t elementSize, MPI_Datatype type, int dest,
                 MPI_Comm comm)
{
    const char* bytes = static_cast<const char*>(data);
    for (std::uint64_t done = 0; done < count; done += kChunk) {
        const int n = static_cast<int>(std::min(kChunk, count - done));
        MPI_Send(bytes + done * elementSize, n, type, dest, 0, comm);
    }
}

// The count has to equal the sender's. All pieces carry tag 0, and MPI keeps messages between two
// ranks in order, so each lands at its own offset.
void receiveChunked(void* data, std::uint64_t count, std::size_t elementSize, MPI_Datatype type, int source,
                    MPI_Comm comm)
{
    char* bytes = static_cast<char*>(data);
    for (std::uint64_t done = 0; done < count; done += kChunk) {
        const int n = static_cast<int>(std::min(kChunk, count - done));
        MPI_Recv(bytes + done * elementSize, n, type, source, 0, comm, MPI_STATUS_IGNORE);
    }
}

// Runs work and returns its error as text, empty when it succeeded.
std::string attempt(const std::function<void()>& work)
{
    // No exception may escape here: a rank that left before agree would keep the others waiting in
    // its collective call.
    try {
        work();
        return {};
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const std::exception& e) {
        const std::string text = e.what();
        // Empty text means success to agree, so an exception without a message needs a substitute.
        return text.empty() ? "unknown error" : text;
    } catch (...) {
        return "unknown error";
    }
}

// Collective: every rank says how its step went; if any failed, every rank
// throws the first failing rank's error.
void agree(const std::string& error, const char* step, MPI_Comm comm)
{
    int rank = 0;
    int size = 0;
    MPI_Comm_rank(comm, &rank);
    MPI_Comm_size(comm, &size);
    // The minimum over all ranks picks the lowest failing one: if ranks 2 and 5 fail, first is 2
    // everywhere. INT_MAX is left only when every rank succeeded.
    const int mine = error.empty() ? INT_MAX : rank;
    int first = INT_MAX;
    MPI_Allreduce(&mine, &first, 1, MPI_INT, MPI_MIN, comm);
    if (first == INT_MAX)
        return;
    // Only the text of rank first counts; the broadcast overwrites the others. The length goes
    // ahead so that each rank can size its buffer before the characters arrive.
    std::string text = error.substr(0, 4096);
    int length = static_cast<int>(text.size());
    MPI_Bcast(&length, 1, MPI_INT, first, comm);
    text.resize(static_cast<std::size_t>(length));
    MPI_Bcast(text.data(), length, MPI_CHAR, first, comm);
    throw DistributedError("Rank " + std::to_string(first) + " of " + std::to_string(size) + " failed while " +
                           step + ": " + text);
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

// The block is half open, so last is not counted.
std::uint64_t blockSize(const CellBlock& block)
{
    return std::uint64_t(block.last) - block.first;
}

}  // namespace

// Splits the indices 0 to cellCount, sink included, and gives the first extra ranks one more each.
// With 10 cells and 3 ranks, total is 11, base 3 and extra 2, so the blocks are [0, 4), [4, 8) and
// [8, 11). With more ranks than indices, the last blocks are empty.
CellBlock cellBlock(std::uint32_t cellCount, int ranks, int rank)
{
    if (ranks < 1 || rank < 0 || rank >= ranks)
        throw std::invalid_argument("Rank " + std::to_string(rank) + " is not one of " + std::to_string(ranks));
    const std::uint64_t total = std::uint64_t(cellCount) + 1;
    const std::uint64_t base = total / static_cast<std::uint64_t>(ranks);
    const std::uint64_t extra = total % static_cast<std::uint64_t>(ranks);
    const auto start = [&](std::uint64_t r) { return static_cast<std::uint32_t>(r * base + std::min(r, extra)); };
    const auto r = static_cast<std::uint64_t>(rank);
    return {start(r), start(r + 1)};
}

// Collective: every rank must call it with the same grid. Each derives its block without
// communication, and only rank 0 returns the image; the others return an empty vector.
std::vector<std::uint32_t> mapCellsDistributed(const System& system, const Grid& grid, const MapOptions& options,
                                               MPI_Comm comm)
{
    const Place at = place(comm);
    const CellBlock block = cellBlock(grid.cellCount(), at.size, at.rank);
    std::vector<std::uint32_t> image;
    agree(attempt([&] {
              // A rank with an empty block maps nothing but still takes part in agree.
              if (block.first < block.last)
                  image = mapCellRange(system, grid, block.first, block.last, options);
              // Rank 0's block is the head of the whole image: make room for the rest.
              if (at.rank == 0)
                  image.resize(std::uint64_t(grid.cellCount()) + 1);
          }),
          "mapping", comm);

    // Reached only when every rank succeeded, so rank 0 never waits for a block that a failed rank
    // would not send.
    if (at.rank != 0) {
        sendChunked(image.data(), image.size(), sizeof(std::uint32_t), MPI_UINT32_T, 0, comm);
        return {};
    }
    // The blocks are received straight into their final place. Rank 0's own part is there already,
    // hence the start at 1.
    for (int r = 1; r < at.size; ++r) {
        const CellBlock b = cellBlock(grid.cellCount(), at.size, r);
        receiveChunked(image.data() + b.first, blockSize(b), sizeof(std::uint32_t), MPI_UINT32_T, r, comm);
    }
    return image;
}

// Works like mapCellsDistributed, but the blocks differ in their number of transitions, so the
// counts are gathered before the data. Each rank's row starts count from its own first transition,
// and rank 0 shifts them to the whole matrix.
TransitionMatrix mapTransitionsDistributed(const System& system, const Grid& grid, std::uint32_t samplesPerDim,
                                           const MapOptions& options, MPI_Comm comm)
{
    const Place at = place(comm);
    const std::uint32_t cells = grid.cellCount();
    const CellBlock block = cellBlock(cells, at.size, at.rank);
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
    // Rank 0 allocates everything before any data is sent, so a lack of memory there stops all
    // ranks together. The others have no work here but must still join agree.
    agree(attempt([&] {
              if (at.rank != 0)
                  return;
              unsigned long long total = 0;
              for (const unsigned long long c : counts)
                  total += c;
              // One row for each cell and the sink, plus the closing end of the last row.
              part.rowStart.resize(std::uint64_t(cells) + 2);
              part.column.resize(total);
              part.probability.resize(total);
          }),
          "gathering", comm);

    if (at.rank != 0) {
        const std::uint64_t rows = blockSize(block);
        // The leading 0 is not sent: that position on rank 0 holds the end of the preceding
        // block's last row.
        sendChunked(part.rowStart.data() + 1, rows, sizeof(unsigned long long), MPI_UNSIGNED_LONG_LONG, 0, comm);
        sendChunked(part.column.data(), entries, sizeof(unsigned long long), MPI_UNSIGNED_LONG_LONG, 0, comm);
        sendChunked(part.probability.data(), entries, sizeof(double), MPI_DOUBLE, 0, comm);
        return {};
    }
    // Transitions stored so far, which is where the next block's begin. With counts 5, 3 and 4,
    // rank 1's row ends 2 and 3 become 7 and 8, and rank 2's are shifted by 8. This needs the
    // blocks in rank order.
    unsigned long long offset = counts[0];
    for (int r = 1; r < at.size; ++r) {
        const CellBlock b = cellBlock(cells, at.size, r);
        // Entry i + 1 is the end of row i, so the ends of this block start one past its first row.
        unsigned long long* rowStart = part.rowStart.data() + b.first + 1;
        receiveChunked(rowStart, blockSize(b), sizeof(unsigned long long), MPI_UNSIGNED_LONG_LONG, r, comm);
        for (std::uint64_t i = 0; i < blockSize(b); ++i)
            rowStart[i] += offset;
        const auto n = counts[static_cast<std::size_t>(r)];
        receiveChunked(part.column.data() + offset, n, sizeof(unsigned long long), MPI_UNSIGNED_LONG_LONG, r, comm);
        receiveChunked(part.probability.data() + offset, n, sizeof(double), MPI_DOUBLE, r, comm);
        offset += n;
    }
    return part;
}

}  // namespace tessara
