// HDF5 and JSON export. Both writers write a temporary file in the target's
// directory and rename it at the end; on any failure the temporary file is
// removed and ExportError says what failed.
#include <tessara/io/export.hpp>

#include <fcntl.h>
#include <hdf5.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <omp.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <complex>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "io/quiet_hdf5.hpp"

#include <tessara/version.hpp>

namespace tessara {

namespace fs = std::filesystem;

// Turns the results of a cell mapping into an HDF5 file or a JSON summary. The public writers
// check array sizes, then pass a callback that fills the temporary file; errors thrown inside it
// are rewrapped with the target's name. For HDF5, one open file, one SpaceReservation and one
// Hdf5Writer serve the whole callback, and the write functions flatten nested results into value
// columns with start arrays. Large columns are made by element range, compressed in parallel and
// written in chunk order. Hdf5TransitionsFirst splits that path: its constructor stores the
// transitions, finish reopens the file and adds the rest. JSON is built whole in memory first.
const char* libraryVersion()
{
    return version;
}

namespace {

// samplesPerDim^dim, the samples each cell is mapped from.
unsigned long long samplesPerCell(const Grid& grid, const RunInfo& info)
{
    // Repeated integer multiplication keeps the count exact, where a floating-point power could
    // round. With 3 dimensions and samplesPerDim 4 the loop gives 1 * 4 * 4 * 4 = 64.
    unsigned long long samples = 1;
    for (std::size_t k = 0; k < grid.dim(); ++k)
        samples *= info.samplesPerDim;
    return samples;
}

// ---------------------------------------------------------------- files

// A failure inside a writer; turned into ExportError with the file's name.
struct WriteFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A fresh name beside the target: hidden, with the host, the process id and a
// counter, so that neither a killed write nor two writers (threads, or nodes of
// a cluster on one shared file system, where process ids repeat) leave or
// share a file that looks complete.
std::string temporaryName(const fs::path& target)
{
    // One counter serves the whole process. fetch_add hands back the old value in a single atomic
    // step, so two threads writing the same target at once get different numbers, for example 0
    // and 1.
    static std::atomic<unsigned> counter{0};
    char host[256] = {};
    // The length passed is one less than the buffer, so the last zero byte stays in place and ends
    // the string even when a long host name is cut.
    gethostname(host, sizeof host - 1);
    const fs::path dir = target.parent_path();
    // Target out/run.h5 on host node1 in process 4242 gives out/.run.h5.tmp.node1.4242.0 on the
    // first call. The name must stay in the target's own directory, because a rename works only
    // within one file system.
    const std::string name = "." + target.filename().string() + ".tmp." + host + "." + std::to_string(getpid()) +
                             "." + std::to_string(counter.fetch_add(1));
    return (dir / name).string();
}

// Refuses targets that a rename would wrongly replace, with a clear message.
void checkTarget(const std::string& path, const char* what)
{
    const fs::path target(path);
    // A path that ends in a separator, such as results/, has an empty file name and is refused
    // here together with the empty path.
    if (path.empty() || target.filename().empty())
        throw ExportError(std::string(what) + ": '" + path + "' is not a file name");
    std::error_code ec;
    // A bare name such as run.h5 has an empty parent path, which would be looked up as a missing
    // directory; the current directory stands in for it.
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const fs::file_status ds = fs::status(dir, ec);
    if (!fs::exists(ds))
        throw ExportError(std::string(what) + ": cannot write '" + path + "': the directory '" + dir.string() +
                          "' does not exist");
    if (!fs::is_directory(ds))
        throw ExportError(std::string(what) + ": cannot write '" + path + "': '" + dir.string() +
                          "' is not a directory");
    // A target that does not exist yet passes. The status follows symbolic links, so a link to a
    // regular file passes too, and the later rename then replaces the link itself rather than the
    // file it points to.
    const fs::file_status ts = fs::status(target, ec);
    if (fs::exists(ts) && !fs::is_regular_file(ts))
        throw ExportError(std::string(what) + ": cannot write '" + path +
                          "': it exists and is not a regular file (a device, directory or the like)");
}

// Runs write(), which writes the temporary file of `path`; whatever fails, the
// temporary file is removed and ExportError names the target and the cause.
void writeOrRemove(const std::string& path, const char* what, const std::string& temporary,
                   const std::function<void()>& write)
{
    try {
        // The temporary name is fixed before this call, so both handlers can remove the file
        // however far the write got. The result of the removal is ignored, since the file may not
        // exist when creating it was what failed.
        write();
    } catch (const std::exception& e) {
        std::remove(temporary.c_str());
        throw ExportError(std::string(what) + ": cannot write '" + path + "': " + e.what());
    } catch (...) {
        std::remove(temporary.c_str());
        throw ExportError(std::string(what) + ": cannot write '" + path + "'");
    }
}

void renameFinished(const std::string& temporary, const std::string& path)
{
    // Cleared so that the message cannot show an error number left by an earlier call. On POSIX
    // the rename replaces an existing target in one step: another process opening the path finds
    // the old file or the new one, not a mixture.
    errno = 0;
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
        throw WriteFailure(std::string("renaming the finished file failed: ") + std::strerror(errno));
}

// Runs write(temporary), then renames the temporary file onto the target.
// Whatever fails, the temporary file is removed and the target left as it was.
void writeAtomically(const std::string& path, const char* what, const std::function<void(const std::string&)>& write)
{
    // Checked before a temporary name is made and outside writeOrRemove, so a bad target costs no
    // work and its ExportError is not wrapped in a second one.
    checkTarget(path, what);
    const std::string temporary = temporaryName(fs::path(path));
    writeOrRemove(path, what, temporary, [&] {
        // The rename belongs inside the guarded callback: if it fails, the finished temporary file
        // is removed like a half-written one, and the error carries the target's name.
        write(temporary);
        renameFinished(temporary, path);
    });
}

void writeBytes(const std::string& path, const char* what, const std::string& bytes)
{
    writeAtomically(path, what, [&](const std::string& temporary) {
        // Streams report failure by their own flags and may leave errno alone. Starting from zero
        // lets the messages below add a system reason just where one was set.
        errno = 0;
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            throw WriteFailure(std::string("creating the file failed: ") + std::strerror(errno));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.flush();
        // Saved at once, because the close that follows may change errno and hide the reason the
        // write or the flush failed.
        const int flushErrno = errno;
        out.close();
        // The stream's failure flags stay set once raised, so this single test after the close
        // covers the write, the flush and the close together. With no error number saved, the
        // message ends without a reason.
        if (!out)
            throw WriteFailure(std::string("writing the file failed") +
                               (flushErrno != 0 ? std::string(": ") + std::strerror(flushErrno) : std::string()));
    });
}

// ---------------------------------------------------------------- HDF5

herr_t innermostError(unsigned n, const H5E_error2_t* e, void* out)
{
    // The upward walk starts at the place where the error was first detected, so entry 0 is the
    // most specific one. Returning 0 lets the walk go on, and the later, more general entries
    // leave the text as it is.
    if (n == 0 && e->desc != nullptr)
        *static_cast<std::string*>(out) = e->desc;
    return 0;
}

// Joins up to three parts: the step, HDF5's innermost description and the system's reason, as in
// "writing dataset 'step' failed (file write failed): No space left on device". The error number
// comes in as an argument because the HDF5 calls made here could change errno before it is read.
[[noreturn]] void hdf5Failure(const std::string& step, int savedErrno)
{
    std::string detail;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, innermostError, &detail);
    // The error stack is emptied so that the next failure reports its own innermost entry and not
    // a leftover of this one.
    H5Eclear2(H5E_DEFAULT);
    std::string text = step + " failed";
    if (!detail.empty())
        text += " (" + detail + ")";
    if (savedErrno != 0)
        text += std::string(": ") + std::strerror(savedErrno);
    throw WriteFailure(text);
}

// HDF5 signals failure by a negative value for identifiers, statuses and yes-or-no answers alike,
// so one template serves them all and hands good values through. Callers set errno to 0 before
// their HDF5 calls; otherwise a failure could be blamed on an older system error.
template <class T>
T checked(T result, const std::string& step)
{
    if (result < 0)
        hdf5Failure(step, errno);
    return result;
}

// An HDF5 identifier closed on scope exit.
class Handle {
public:
    // Takes over the identifier, so the closer must be the one for its kind: H5Dclose for a
    // dataset, H5Sclose for a dataspace, H5Pclose for a property list. Callers pass the identifier
    // through checked first.
    Handle(hid_t id, herr_t (*closer)(hid_t)) : id_(id), close_(closer) {}
    // The source is set to -1, which its destructor skips, so exactly one Handle closes the
    // identifier when a method returns one.
    Handle(Handle&& other) noexcept : id_(other.id_), close_(other.close_) { other.id_ = -1; }
    ~Handle()
    {
        // The close's result is dropped, since throwing from a destructor during another exception
        // would end the program. Where a failed close matters, close(step) has to be called first.
        if (id_ >= 0)
            close_(id_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Lets a Handle stand wherever HDF5 expects an identifier. The identifier is lent, not handed
    // over: a Handle must outlive every use of the number taken from it.
    operator hid_t() const { return id_; }
    // Closes now, reporting a failure (a file's close flushes it).
    void close(const std::string& step)
    {
        const hid_t id = id_;
        // Given up before the close is tried, so that when checked throws, the destructor does not
        // close the same identifier again.
        id_ = -1;
        errno = 0;
        checked(close_(id), step);
    }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

// HDF5 1.10 cannot recover from a failed write: the file stays half open and
// the library crashes when it terminates. So disk space is reserved past the
// file's end (its size unchanged) before each dataset is written, and a full
// device or the process's file size limit shows as a failed reservation
// before HDF5 writes past it. A file system without reservations leaves
// HDF5's own checks.
class SpaceReservation {
public:
    // A second descriptor on the file HDF5 has open, used for reserving and truncating and not for
    // writing data. There is no create flag, so the file must exist already; writeHdf5File
    // therefore opens it through HDF5 first.
    explicit SpaceReservation(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CLOEXEC))
    {
        if (fd_ < 0)
            throw WriteFailure(std::string("opening the file failed: ") + std::strerror(errno));
    }
    ~SpaceReservation() { ::close(fd_); }
    SpaceReservation(const SpaceReservation&) = delete;
    SpaceReservation& operator=(const SpaceReservation&) = delete;

    // Reserves `bytes` more, with room for the metadata HDF5 writes beside them.
    void grow(std::uint64_t bytes)
    {
        // A running total measured from the start of the file, not the size of this call alone. A
        // request for 6,400,000 bytes adds 6,400,000 + 100,000 + 65,536 = 6,565,536.
        reserved_ += bytes + bytes / 64 + metadataRoom;
        // A write past the process's limit normally raises a signal that ends the program.
        // Comparing the total first turns that into an exception, which still lets the temporary
        // file be removed. The test also works where fallocate is not available.
        rlimit limit{};
        if (getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && reserved_ > limit.rlim_cur)
            throw WriteFailure("the file would pass the file size limit of " + std::to_string(limit.rlim_cur) +
                               " bytes");
#ifdef FALLOC_FL_KEEP_SIZE
        // The range starts at 0 on each call and covers the whole total. Parts that already hold
        // data or a reservation keep it, so repeated calls merely extend the reserved tail.
        if (supported_ && ::fallocate(fd_, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(reserved_)) != 0) {
            // These two errors mean that the file system or the kernel does not offer
            // reservations, which is no failure. Any other error, a full disk above all, stops the
            // export before HDF5 writes.
            if (errno != EOPNOTSUPP && errno != ENOSYS)
                throw WriteFailure("reserving " + std::to_string(reserved_) + " bytes failed: " +
                                   std::strerror(errno));
            // Later calls then skip fallocate but still add to the total and test it against the
            // size limit.
            supported_ = false;
        }
#endif
    }

    // Gives back the reserved space past the finished file's end; only space
    // is at stake, so a failure is not one of the write.
    void release()
    {
        // Has to run after HDF5 has closed the file, since the size read here is taken as final.
        // Truncating to that same size leaves the contents alone. The return merely consumes
        // ftruncate's result; both ways out of the function are the same.
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && ::ftruncate(fd_, st.st_size) != 0)
            return;
    }

private:
    // Added on every call beside the 1/64 share, so that small datasets also have room for their
    // headers: 100 bytes reserve 100 + 1 + 65,536 = 65,637.
    static constexpr std::uint64_t metadataRoom = 64 * 1024;
    int fd_;
    std::uint64_t reserved_ = 0;
    // Starts true and turns false for good at the first sign that reservations are not offered.
    bool supported_ = true;
};

// Left undefined on purpose of use: an element type without a specialization below fails to
// compile. The file types are fixed as little-endian and the memory types follow the machine, and
// H5Dwrite converts between them. Chunks written directly bypass that conversion, so for them the
// memory layout must already equal the file's.
template <class T>
struct H5Types;
template <>
struct H5Types<std::uint32_t> {
    static hid_t file() { return H5T_STD_U32LE; }
    static hid_t memory() { return H5T_NATIVE_UINT32; }
};
template <>
struct H5Types<std::uint8_t> {
    static hid_t file() { return H5T_STD_U8LE; }
    static hid_t memory() { return H5T_NATIVE_UINT8; }
};
template <>
struct H5Types<std::int32_t> {
    static hid_t file() { return H5T_STD_I32LE; }
    static hid_t memory() { return H5T_NATIVE_INT32; }
};
template <>
struct H5Types<unsigned long long> {
    static hid_t file() { return H5T_STD_U64LE; }
    static hid_t memory() { return H5T_NATIVE_ULLONG; }
};
// Distinct from unsigned long long in C++ even where both have 64 bits, so it needs its own entry.
// Whichever of the two std::uint64_t names on a platform, the lookup finds one, and both are
// stored alike.
template <>
struct H5Types<unsigned long> {
    static hid_t file() { return H5T_STD_U64LE; }
    static hid_t memory() { return H5T_NATIVE_ULONG; }
};
template <>
struct H5Types<double> {
    static hid_t file() { return H5T_IEEE_F64LE; }
    static hid_t memory() { return H5T_NATIVE_DOUBLE; }
};

// ---------------------------------------------------------------- compressed chunks

// Chunks of about 2^20 elements, whole along the fastest dimensions.
std::vector<hsize_t> chunkShape(const std::vector<hsize_t>& dims)
{
    // Worked from the last dimension backwards with what is left of the budget. For dims {1000,
    // 3000, 2000} the last gets 2000 and leaves 1,048,576 / 2000 = 524, the middle gets 524 and
    // leaves 1, the first gets 1: {1, 524, 2000}, or 1,048,000 elements. As each extent stays
    // within the remaining budget, the product cannot pass 2^20.
    std::vector<hsize_t> chunk(dims.size());
    hsize_t budget = hsize_t{1} << 20;
    for (std::size_t k = dims.size(); k-- > 0;) {
        // The lower bound of 1 matters once the budget is used up, since HDF5 refuses a chunk
        // extent of 0.
        chunk[k] = std::max<hsize_t>(1, std::min(dims[k], budget));
        budget = std::max<hsize_t>(1, budget / chunk[k]);
    }
    return chunk;
}

// Elements first .. first + count - 1 of a dataset, in its row-major order,
// as bytes into `out`: read from an array, or made on the fly, so that a
// dataset need not exist whole in memory. Called from several threads at once.
using ElementSource = std::function<void(std::uint64_t first, std::size_t count, unsigned char* out)>;

// One chunk as HDF5's shuffle and deflate filters would store it: the chunk's
// elements (a full chunk, zeros past the dataset's edge), their bytes grouped
// by significance, then a zlib stream. Buffers are the caller's, for reuse:
// the elements pass through a small piece on their way into one byte plane,
// which is deflated before the next is made (zlib's stream does not depend on
// how its input is split), so a thread holds one plane and the stream, which
// is written straight into `out`.
struct ChunkBuffers {
    // Holds up to 4096 whole elements as the source delivers them, before one byte of each is
    // picked out.
    std::vector<unsigned char> piece;
    // One byte per element of the full chunk, rebuilt for each byte position. At 2^20 elements or
    // fewer it takes at most 1 MiB, whatever the element size.
    std::vector<unsigned char> plane;
};

// Makes and deflates one byte plane after another; for doubles that is eight planes in one zlib
// stream. On true, `out` holds the finished stream and its size is the stream's length. On false
// its contents are of no use and the caller must not write them.
bool compressChunk(const ElementSource& data, std::size_t size, const std::vector<hsize_t>& dims,
                   const std::vector<hsize_t>& chunk, const std::vector<hsize_t>& offset, int level,
                   ChunkBuffers& buffers, std::vector<unsigned char>& out)
{
    const std::size_t d = dims.size();
    // Counts the full chunk even at the dataset's edge, because HDF5 stores edge chunks at full
    // size and expects that many bytes after inflating.
    std::size_t elements = 1;
    for (hsize_t c : chunk)
        elements *= static_cast<std::size_t>(c);
    constexpr std::size_t pieceLength = 4096;
    buffers.piece.resize(pieceLength * size);
    // Byte b of each element into the plane: rows along the last (fastest)
    // dimension, the other coordinates counted through the part of the chunk
    // inside the dataset.
    const std::size_t rowLength = static_cast<std::size_t>(std::min(chunk[d - 1], dims[d - 1] - offset[d - 1]));
    std::vector<hsize_t> at(d);
    const auto makePlane = [&](std::size_t b) {
        // Clears what the previous plane or chunk left. Positions past the dataset's edge are not
        // visited below, so this is also what makes them zero.
        buffers.plane.assign(elements, 0);
        std::fill(at.begin(), at.end(), 0);
        for (;;) {
            // The same position counted twice, in the dataset and in the chunk. With dims {5, 7},
            // chunk {2, 4}, offset {2, 4} and at {1, 0}, source is (2 + 1) * 7 + 4 = 25 and target
            // is 1 * 4 + 0 = 4. The last entry of `at` stays 0, since the row loop runs along that
            // dimension.
            std::size_t source = 0;
            std::size_t target = 0;
            for (std::size_t k = 0; k < d; ++k) {
                source = source * static_cast<std::size_t>(dims[k]) + static_cast<std::size_t>(offset[k] + at[k]);
                target = target * static_cast<std::size_t>(chunk[k]) + static_cast<std::size_t>(at[k]);
            }
            for (std::size_t done = 0; done < rowLength; done += pieceLength) {
                const std::size_t n = std::min(pieceLength, rowLength - done);
                // The source is asked for the same elements once per byte position, eight times
                // for doubles. It must give the same values each time, or the planes would mix
                // bytes of different numbers.
                data(source + done, n, buffers.piece.data());
                for (std::size_t e = 0; e < n; ++e)
                    buffers.plane[target + done + e] = buffers.piece[e * size + b];
            }
            // Steps the outer coordinates like an odometer, the second-last fastest. The test
            // decrements k after comparing, so the first one changed is d - 2. In one dimension
            // the body does not run at all and a single row ends the plane.
            std::size_t k = d - 1;
            while (k-- > 0) {
                // Stops at the chunk's edge or the dataset's, whichever comes first, so the source
                // is not asked for elements outside the dataset.
                if (++at[k] < chunk[k] && offset[k] + at[k] < dims[k])
                    break;
                at[k] = 0;
            }
            // When each outer coordinate has wrapped round, the last decrement takes k from 0 to
            // the largest value, which marks the end of the plane.
            if (k == static_cast<std::size_t>(-1))
                return;
        }
    };
    // What compress2 does on the whole shuffled chunk, into an output that grows as needed: the same stream.
    z_stream z{};
    if (deflateInit(&z, level) != Z_OK)
        return false;
    // A first guess of an eighth of the raw size, at least 4096 bytes: a chunk of 2^20 doubles
    // starts with 1 MiB. A stream that needs more doubles the buffer in `room`.
    out.resize(std::max<std::size_t>(4096, elements * size / 8));
    const auto room = [&] {
        // Runs before each deflate call, so there is free output space and zlib can make progress.
        // Resizing may move the buffer, which is why the output pointer is worked out anew from
        // the bytes already written.
        if (z.total_out == out.size())
            out.resize(2 * out.size());
        z.next_out = out.data() + z.total_out;
        z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    };
    int result = Z_OK;
    for (std::size_t b = 0; b < size && result == Z_OK; ++b) {
        makePlane(b);
        z.next_in = buffers.plane.data();
        z.avail_in = static_cast<uInt>(elements);
        // The plane must be used up before the next one is made, because makePlane overwrites the
        // same buffer. zlib may leave input over when the output fills, so the call repeats until
        // nothing remains.
        while (result == Z_OK && z.avail_in > 0) {
            room();
            result = deflate(&z, Z_NO_FLUSH);
        }
    }
    // Finishing returns Z_OK as long as more output space is needed and Z_STREAM_END once the
    // stream is complete, so the loop ends by itself on success or on an error.
    while (result == Z_OK) {
        room();
        result = deflate(&z, Z_FINISH);
    }
    out.resize(z.total_out);
    // deflateEnd comes first in the condition so that zlib's memory is released whatever the
    // result was. Success needs the end mark too: without it the stream is cut short.
    return deflateEnd(&z) == Z_OK && result == Z_STREAM_END;
}

// Gives names, shapes and error texts to the HDF5 calls. It owns neither the file nor the
// reservation, so both must outlive it. Its methods clear errno first and name their step, which
// checked puts into the message.
class Hdf5Writer {
public:
    Hdf5Writer(hid_t file, SpaceReservation& space, const Grid& grid, int compression)
        : file_(file), space_(space), compression_(compression)
    {
        // HDF5 counts the last dimension fastest, the grid its dimension 0, so the extents go in
        // backwards: a grid of {200, 100} cells gives the shape {100, 200}, and the values need no
        // reordering.
        for (std::size_t k = grid.dim(); k-- > 0;)
            shape_.push_back(grid.cellsPerDim()[k]);
    }

    hid_t file() const { return file_; }

    // Intermediate groups are not created, so for a nested name such as dynamics/transient_groups
    // the parent has to exist already. Creating a group whose name is taken fails.
    Handle group(const std::string& name)
    {
        const std::string step = "creating group '" + name + "'";
        errno = 0;
        Handle properties(checked(H5Pcreate(H5P_GROUP_CREATE), step), H5Pclose);
        checked(H5Pset_obj_track_times(properties, false), step);
        return Handle(checked(H5Gcreate2(file_, name.c_str(), H5P_DEFAULT, properties, H5P_DEFAULT), step),
                      H5Gclose);
    }

    // A dataset of the given shape from `data`; returns it open for attributes.
    template <class T>
    Handle dataset(hid_t location, const std::string& name, const std::vector<hsize_t>& dims, const T* data)
    {
        // The array is passed twice: as a copying source for the compressed path, and as `whole`
        // so that the uncompressed path writes from it directly without a second copy.
        return generated<T>(
            location, name, dims,
            [data](std::uint64_t first, std::size_t count, T* out) { std::copy_n(data + first, count, out); }, data);
    }

    // A dataset whose elements `fill(first, count, out)` makes as they are
    // written, chunk by chunk on all cores (the whole array only when written
    // uncompressed, or `whole` when the caller has it).
    template <class T>
    Handle generated(hid_t location, const std::string& name, const std::vector<hsize_t>& dims,
                     const std::function<void(std::uint64_t, std::size_t, T*)>& fill, const T* whole = nullptr)
    {
        // The compressed and the plain path differ in the layout and in when disk space is
        // reserved, for each chunk or at once. `fill` must give the same values on repeated calls
        // and stand calls from several threads, which the compressed path makes.
        const std::string step = "writing dataset '" + name + "'";
        errno = 0;
        Handle space(checked(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr), step), H5Sclose);
        Handle properties(checked(H5Pcreate(H5P_DATASET_CREATE), step), H5Pclose);
        // No creation times in the objects: the same results give the same bytes.
        checked(H5Pset_obj_track_times(properties, false), step);
        hsize_t elements = 1;
        for (hsize_t d : dims)
            elements *= d;
        // A dataset without elements goes the plain way even when compression is on, since chunks
        // need extents of at least 1. It is still created, so a reader finds the name with length
        // 0.
        const bool compressed = compression_ > 0 && elements > 0;
        const std::vector<hsize_t> chunk = compressed ? chunkShape(dims) : std::vector<hsize_t>();
        if (compressed) {
            checked(H5Pset_chunk(properties, static_cast<int>(chunk.size()), chunk.data()), step);
            // The filters are declared although the chunks are compressed by compressChunk,
            // because a reader needs them to undo the work. They are undone in reverse, so the
            // shuffle must be set before deflate, matching planes made first and deflated
            // afterwards.
            checked(H5Pset_shuffle(properties), step);
            checked(H5Pset_deflate(properties, static_cast<unsigned>(std::min(compression_, 9))), step);
        } else {
            // Reserved in full before the dataset is created, since its layout is contiguous and
            // its size known. For compressed data the size is known only after deflating, so
            // writeChunks reserves as it goes.
            space_.grow(elements * sizeof(T));
        }
        Handle set(checked(H5Dcreate2(location, name.c_str(), H5Types<T>::file(), space, H5P_DEFAULT, properties,
                                      H5P_DEFAULT),
                           step),
                   H5Dclose);
        if (compressed) {
            // Views the byte buffer as elements. It starts at the beginning of a heap block, which
            // is aligned for the number types in H5Types.
            const ElementSource bytes = [&fill](std::uint64_t first, std::size_t count, unsigned char* out) {
                fill(first, count, reinterpret_cast<T*>(out));
            };
            writeChunks(set, dims, chunk, bytes, sizeof(T), step);
        } else if (elements > 0) {
            // Stays empty when the caller has the array, and otherwise holds the dataset whole,
            // since one H5Dwrite call needs the values in one piece.
            std::vector<T> made;
            if (whole == nullptr) {
                made.resize(static_cast<std::size_t>(elements));
                fill(0, made.size(), made.data());
            }
            checked(H5Dwrite(set, H5Types<T>::memory(), H5S_ALL, H5S_ALL, H5P_DEFAULT, whole ? whole : made.data()),
                    step);
        }
        // Handed back open so that a caller can attach an attribute such as the sink's value. A
        // caller that ignores it closes the dataset at once.
        return set;
    }

    // The chunks compressed on all cores and written in order as they are
    // (direct chunk writes), so that the bytes do not depend on the number of
    // threads and each thread holds one chunk at most. The disk space of each
    // chunk is reserved before it is written.
    void writeChunks(hid_t set, const std::vector<hsize_t>& dims, const std::vector<hsize_t>& chunk,
                     const ElementSource& data, std::size_t size, const std::string& step)
    {
        const std::size_t d = dims.size();
        std::vector<hsize_t> across(d);
        std::uint64_t chunks = 1;
        for (std::size_t k = 0; k < d; ++k) {
            // Rounds up, so a partial chunk at the edge counts: 5000 elements in chunks of 2000
            // give (5000 + 1999) / 2000 = 3.
            across[k] = (dims[k] + chunk[k] - 1) / chunk[k];
            chunks *= across[k];
        }
        // Splits the chunk number into coordinates, the last dimension fastest. With across {3, 2}
        // and chunk {2, 4}, number 3 gives 3 % 2 = 1, so 4, then 1 % 3 = 1, so 2: the offset {2,
        // 4}, counted in elements.
        const auto offsetOf = [&](std::uint64_t c) {
            std::vector<hsize_t> offset(d);
            for (std::size_t k = d; k-- > 0;) {
                offset[k] = (c % across[k]) * chunk[k];
                c /= across[k];
            }
            return offset;
        };
        const std::int64_t count = static_cast<std::int64_t>(chunks);
        // No more threads than chunks are started, and a single chunk is done without a parallel
        // region, so small datasets do not pay for idle threads.
        const int threads = static_cast<int>(std::min<std::int64_t>(omp_get_max_threads(), count));
        // The first failure, in chunk order; the chunks after it are skipped.
        std::exception_ptr failure;
        // Read by threads that are still compressing while another may set it, hence the atomic
        // accesses outside the ordered block. An exception must not leave a parallel region, so it
        // is kept in `failure` and thrown again after it.
        bool failed = false;
#pragma omp parallel num_threads(threads) if (count > 1)
        {
            // Declared inside the region, so each thread has its own buffers and reuses them from
            // chunk to chunk.
            ChunkBuffers buffers;
            std::vector<unsigned char> out;
#pragma omp for ordered schedule(dynamic, 1)
            // Threads take one chunk at a time, compress at the same time and then wait for their
            // turn in the ordered block. A finished thread holds its stream until the earlier
            // chunks are written, which bounds the memory.
            for (std::int64_t c = 0; c < count; ++c) {
                bool skip;
#pragma omp atomic read
                // Just a shortcut to avoid useless compression. An outdated false costs one
                // chunk's work, since the ordered block tests again before it writes.
                skip = failed;
                const std::vector<hsize_t> offset = offsetOf(static_cast<std::uint64_t>(c));
                const bool compressed =
                    !skip && compressChunk(data, size, dims, chunk, offset, compression_, buffers, out);
#pragma omp ordered
                // One thread at a time is in here, so the HDF5 calls and the reservation's total
                // need no lock. A chunk that was skipped left `compressed` false, but then
                // `failed` is already set and it is not reported as a zlib failure.
                if (!failed) {
                    try {
                        if (!compressed)
                            throw WriteFailure(step + " failed: zlib could not compress a chunk");
                        space_.grow(out.size());
                        errno = 0;
                        // The filter mask 0 tells HDF5 that each declared filter was applied, so
                        // the bytes are stored as they are and inflated and unshuffled on reading.
                        checked(H5Dwrite_chunk(set, H5P_DEFAULT, 0, offset.data(), out.size(), out.data()), step);
                    } catch (...) {
                        failure = std::current_exception();
#pragma omp atomic write
                        failed = true;
                    }
                }
            }
        }
        if (failure)
            std::rethrow_exception(failure);
    }

    template <class T>
    void vector(hid_t location, const std::string& name, const std::vector<T>& values)
    {
        // The returned handle is dropped, which closes the dataset here. An empty vector gives a
        // dataset of length 0, and its data pointer is not read.
        dataset(location, name, {static_cast<hsize_t>(values.size())}, values.data());
    }

    // A per-cell dataset: the grid cells 1..N shaped as the grid (HDF5 dims
    // reversed, dimension 0 fastest), cell 0's value in the attribute "sink".
    template <class T>
    void cells(const std::string& name, const T* values)
    {
        // values[0] belongs to the sink and the grid cells start at values[1], so the array must
        // have one entry more than the shape has cells. The length is not visible here; the public
        // writers compare it with the grid beforehand.
        Handle set = dataset(file_, name, shape_, values + 1);
        scalar(set, "sink", values[0]);
    }

    // The same, the records 0..N made by `fill` as they are written.
    template <class T>
    void generatedCells(const std::string& name, const std::function<void(std::uint64_t, std::size_t, T*)>& fill)
    {
        // Element 0 of the dataset is cell 1, hence the shift by one. `fill` itself counts from
        // the sink, so a request for elements 0 to 4095 becomes records 1 to 4096.
        Handle set = generated<T>(file_, name, shape_, [&fill](std::uint64_t first, std::size_t count, T* out) {
            fill(first + 1, count, out);
        });
        T sink{};
        fill(0, 1, &sink);
        scalar(set, "sink", sink);
    }

    // The C++ type of the value picks the stored type, so callers cast to the width the file
    // format has. An attribute cannot be created twice under one name.
    template <class T>
    void scalar(hid_t location, const std::string& name, T value)
    {
        const std::string step = "writing attribute '" + name + "'";
        errno = 0;
        Handle space(checked(H5Screate(H5S_SCALAR), step), H5Sclose);
        Handle a(checked(H5Acreate2(location, name.c_str(), H5Types<T>::file(), space, H5P_DEFAULT, H5P_DEFAULT), step),
                 H5Aclose);
        checked(H5Awrite(a, H5Types<T>::memory(), &value), step);
    }

    template <class T>
    void array(hid_t location, const std::string& name, const std::vector<T>& values)
    {
        const std::string step = "writing attribute '" + name + "'";
        errno = 0;
        const hsize_t n = values.size();
        Handle space(checked(H5Screate_simple(1, &n, nullptr), step), H5Sclose);
        Handle a(checked(H5Acreate2(location, name.c_str(), H5Types<T>::file(), space, H5P_DEFAULT, H5P_DEFAULT), step),
                 H5Aclose);
        // With no values the attribute still exists with length 0; there is just nothing to write.
        if (n > 0)
            checked(H5Awrite(a, H5Types<T>::memory(), values.data()), step);
    }

    void text(hid_t location, const std::string& name, const std::string& value) { texts(location, name, {value}, true); }

    // Variable-length UTF-8 strings: a scalar, or a one-dimensional array.
    void texts(hid_t location, const std::string& name, const std::vector<std::string>& values, bool scalarValue = false)
    {
        // Works for both shapes: the scalar case expects exactly one string, as text passes it,
        // and the array case takes the length from the list. The type is a copy of HDF5's C string
        // with its size set to variable, which is what makes the write expect pointers.
        const std::string step = "writing attribute '" + name + "'";
        errno = 0;
        Handle type(checked(H5Tcopy(H5T_C_S1), step), H5Tclose);
        checked(H5Tset_size(type, H5T_VARIABLE), step);
        checked(H5Tset_cset(type, H5T_CSET_UTF8), step);
        const hsize_t n = values.size();
        Handle space(checked(scalarValue ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr), step), H5Sclose);
        Handle a(checked(H5Acreate2(location, name.c_str(), type, space, H5P_DEFAULT, H5P_DEFAULT), step), H5Aclose);
        // HDF5 reads variable-length strings through these pointers. They point into `values`,
        // which must not change before the write is done. A string with a zero byte inside would
        // end there.
        std::vector<const char*> pointers;
        for (const std::string& v : values)
            pointers.push_back(v.c_str());
        if (!pointers.empty())
            checked(H5Awrite(a, type, pointers.data()), step);
    }

private:
    hid_t file_;
    // A reference, so that the writer and writeHdf5File add to one total and the space can be
    // released after the file is closed.
    SpaceReservation& space_;
    int compression_;
    // The grid's extents in HDF5 order, shared by the per-cell datasets.
    std::vector<hsize_t> shape_;
};

// Puts the run's description on the root group as attributes. It has to run once per file, since
// creating an attribute that exists fails; the first step of Hdf5TransitionsFirst therefore leaves
// it to finish.
void writeMetadata(Hdf5Writer& w, const Grid& grid, const RunInfo& info, const CellMapSolution& solution)
{
    const hid_t root = w.file();
    w.text(root, "format", "tessara-cellmap");
    w.scalar(root, "format_version", static_cast<std::int32_t>(hdf5LayoutVersion));
    w.text(root, "tessara_version", libraryVersion());
    w.text(root, "model", info.model);
    std::vector<std::string> names;
    std::vector<double> values;
    // Names and values are split into two arrays in the same order, so entry i of one belongs to
    // entry i of the other.
    for (const auto& [name, value] : info.parameters) {
        names.push_back(name);
        values.push_back(value);
    }
    w.texts(root, "parameter_names", names);
    w.array(root, "parameter_values", values);
    w.texts(root, "variables", info.variables);
    w.text(root, "method", info.method);
    w.scalar(root, "samples_per_dim", static_cast<std::uint32_t>(info.samplesPerDim));
    w.scalar(root, "samples_per_cell", samplesPerCell(grid, info));
    w.scalar(root, "merge_passes", static_cast<std::uint32_t>(info.mergePasses));
    w.array(root, "center", grid.center());
    w.array(root, "width", grid.width());
    w.array(root, "cell_size", grid.cellSize());
    w.array(root, "cells_per_dim", grid.cellsPerDim());
    w.scalar(root, "grid_cells", static_cast<unsigned long long>(grid.cellCount()));
    w.scalar(root, "groups", static_cast<std::uint32_t>(solution.periodicity.size()));
}

// Stores lists of different lengths as one column with start positions. For periodicCells {{4, 7},
// {9}} the cells are {4, 7, 9} and the starts {0, 2, 3}; group i, counted from 0, has the entries
// from start[i] up to, but not including, start[i + 1].
void writeGroups(Hdf5Writer& w, const CellMapSolution& s)
{
    Handle groups = w.group("groups");
    w.vector(groups, "periodicity", s.periodicity);
    // Begins with 0 so that the array has one entry more than there are groups, and the last list
    // needs no special case.
    std::vector<unsigned long long> start{0};
    std::vector<std::uint32_t> cells;
    for (const std::vector<std::uint32_t>& g : s.periodicCells) {
        cells.insert(cells.end(), g.begin(), g.end());
        start.push_back(cells.size());
    }
    w.vector(groups, "periodic_cell_start", start);
    w.vector(groups, "periodic_cells", cells);
    w.vector(groups, "cycle_period", s.cyclePeriod);
    w.vector(groups, "cycle_group", s.cycleGroup);
}

void writeTransitions(Hdf5Writer& w, const TransitionMatrix& m)
{
    // The emptiness test comes first because back() needs an element. The last row start must
    // equal the number of entries, or a reader following the rows would run past the columns or
    // miss some.
    if (m.rowStart.empty() || m.rowStart.back() != m.column.size() || m.column.size() != m.probability.size())
        throw WriteFailure("the transition matrix's rowStart, column and probability do not fit together");
    Handle group = w.group("transitions");
    w.vector(group, "row_start", m.rowStart);
    // Stored in 32 bits, converted chunk by chunk.
    w.generated<std::uint32_t>(group, "column", {static_cast<hsize_t>(m.column.size())},
                               [&m](std::uint64_t first, std::size_t count, std::uint32_t* out) {
                                   for (std::size_t k = 0; k < count; ++k)
                                       out[k] = static_cast<std::uint32_t>(m.column[first + k]);
                               });
    w.vector(group, "probability", m.probability);
}

// Where the cells' absorption rows start in cell order, from one start per
// block of cells and the cells' entry counts: all the starts would take 8
// bytes per cell while the chunks are written.
class AbsorptionRows {
public:
    // Goes through the cells once to count. With 10,000 cells it keeps the starts of cells 0, 4096
    // and 8192, three numbers instead of 10,000.
    explicit AbsorptionRows(const MarkovAnalysis& a) : a_(a)
    {
        const std::uint64_t n = a.cellCount();
        blockStart_.reserve(static_cast<std::size_t>(n / block + 1));
        for (std::uint64_t c = 0; c < n; ++c) {
            // The start is taken before the cell's own entries are added, so it is the sum over
            // the cells before it.
            if (c % block == 0)
                blockStart_.push_back(total_);
            total_ += a.entryCount(c);
        }
    }

    std::uint64_t total() const { return total_; }

    // The start of cell c's row; c = cellCount() gives the total.
    std::uint64_t start(std::uint64_t c) const
    {
        // The position after the last cell has no count of its own. With 8192 cells its block
        // number would be 2, one past the two blocks stored.
        if (c == a_.cellCount())
            return total_;
        // Cell 5000 starts from the block at cell 4096 and adds the counts of cells 4096 to 4999,
        // 904 additions. A lookup costs at most 4095.
        std::uint64_t s = blockStart_[static_cast<std::size_t>(c / block)];
        for (std::uint64_t k = c / block * block; k < c; ++k)
            s += a_.entryCount(k);
        return s;
    }

    // The cell whose row holds entry e (< total()), and that row's start.
    std::pair<std::uint64_t, std::uint64_t> cellOf(std::uint64_t e) const
    {
        // The last block that starts at or before e holds it.
        const std::size_t b =
            static_cast<std::size_t>(std::upper_bound(blockStart_.begin(), blockStart_.end(), e) - blockStart_.begin()) - 1;
        std::uint64_t c = b * block;
        std::uint64_t s = blockStart_[b];
        // Passes over rows that end at or before e, empty ones included. With counts 2, 0, 3 and e
        // = 2 it leaves cell 0, then the empty cell 1, and stops at cell 2 with start 2. If e were
        // not below total(), nothing would stop the walk at the last cell.
        while (s + a_.entryCount(c) <= e)
            s += a_.entryCount(c++);
        return {c, s};
    }

private:
    // Trades memory against lookup time: larger blocks store fewer starts but make each lookup
    // walk further.
    static constexpr std::uint64_t block = 4096;
    // Held by reference and asked for counts on each lookup, so the analysis must outlive this
    // object.
    const MarkovAnalysis& a_;
    std::vector<std::uint64_t> blockStart_;
    std::uint64_t total_ = 0;
};

void writeMarkov(Hdf5Writer& w, const Grid& grid, const MarkovAnalysis& a)
{
    const std::uint64_t n = static_cast<std::uint64_t>(grid.cellCount()) + 1;
    // Tested before a dataset is made, because the sources below ask the analysis about cells by
    // number without checking the range themselves.
    if (a.cellCount() != n)
        throw WriteFailure("the Markov analysis has " + std::to_string(a.cellCount()) + " cells, the grid " +
                           std::to_string(n) + " (the sink included)");
    // The persistent groups, the sink's included, take the target numbers 0 to P - 1;
    // quasi-persistent group g gets P + g. This numbering is shared by the absorption rows and the
    // exit distributions.
    const std::size_t P = a.persistentGroups().size();
    // The per-cell results and the absorption rows are made chunk by chunk as
    // they are written.
    w.generatedCells<std::int32_t>("most_probable_group",
                                   [&a](std::uint64_t first, std::size_t count, std::int32_t* out) {
                                       for (std::size_t k = 0; k < count; ++k)
                                           out[k] = static_cast<std::int32_t>(a.mostProbablePersistentGroup(first + k));
                                   });
    w.generatedCells<std::uint32_t>("domicile", [&a](std::uint64_t first, std::size_t count, std::uint32_t* out) {
        for (std::size_t k = 0; k < count; ++k)
            out[k] = static_cast<std::uint32_t>(a.domicileCount(first + k));
    });
    w.generatedCells<double>("expected_absorption_time", [&a](std::uint64_t first, std::size_t count, double* out) {
        for (std::size_t k = 0; k < count; ++k)
            out[k] = a.expectedAbsorptionTime(first + k);
    });
    // Built once and captured by reference in the sources below, so it must stay alive until the
    // absorption group is written.
    const AbsorptionRows rows(a);
    // Entries first .. first + count - 1 of the rows, each as `value` makes it.
    const auto entries = [&](auto value) {
        // The output pointer's type is left open, so the same walk serves the 32-bit targets and
        // the double columns. The `value` function is copied into the source, because the lambda
        // passed in is a temporary.
        return [&a, &rows, value](std::uint64_t first, std::size_t count, auto* out) {
            // cellOf needs an entry below the total, which an empty request cannot promise.
            if (count == 0)
                return;
            auto [cell, start] = rows.cellOf(first);
            for (std::size_t k = 0; k < count; ++k) {
                // A loop and not a single step, since one or more empty rows may lie between two
                // entries. After the first lookup the walk goes forward only, so a request costs
                // one search plus the rows it crosses.
                while (start + a.entryCount(cell) <= first + k)
                    start += a.entryCount(cell++);
                out[k] = value(a.entry(cell, first + k - start));
            }
        };
    };
    {
        const hsize_t total = static_cast<hsize_t>(rows.total());
        Handle group = w.group("absorption");
        w.generated<unsigned long long>(group, "row_start", {static_cast<hsize_t>(n) + 1},
                                        [&a, &rows](std::uint64_t first, std::size_t count, unsigned long long* out) {
                                            if (count == 0)
                                                return;
                                            // One lookup gives the first start and the others
                                            // follow by adding counts. The last element of the
                                            // dataset, at index n, comes out as the total number
                                            // of entries.
                                            out[0] = rows.start(first);
                                            for (std::size_t k = 1; k < count; ++k)
                                                out[k] = out[k - 1] + a.entryCount(first + k - 1);
                                        });
        w.generated<std::uint32_t>(group, "group", {total}, entries([P](const AbsorptionEntry& e) {
                                       // With P = 3, persistent group 1 is stored as 1 and
                                       // quasi-persistent group 1 as 4, so a single column tells
                                       // the two kinds apart.
                                       const auto target = e.kind == TargetKind::Persistent ? e.group : P + e.group;
                                       return static_cast<std::uint32_t>(target);
                                   }));
        w.generated<double>(group, "probability", {total},
                            entries([](const AbsorptionEntry& e) { return e.probability; }));
        w.generated<double>(group, "conditional_time", {total},
                            entries([](const AbsorptionEntry& e) { return e.conditionalTime; }));
    }
    Handle groups = w.group("persistent_groups");
    std::vector<unsigned long long> cellStart{0};
    std::vector<std::uint32_t> cells;
    for (const std::vector<unsigned long long>& g : a.persistentGroups()) {
        cells.insert(cells.end(), g.begin(), g.end());
        cellStart.push_back(cells.size());
    }
    std::vector<unsigned long long> periods(a.periods().begin(), a.periods().end());
    // Brought to exactly one period per persistent group: missing ones become 0, surplus ones are
    // dropped, and the column lines up with cell_start.
    periods.resize(P, 0);
    w.vector(groups, "period", periods);
    w.vector(groups, "cell_start", cellStart);
    w.vector(groups, "cells", cells);
    w.scalar(groups, "quasi_persistent_groups", static_cast<unsigned long long>(a.quasiPersistentGroups().size()));
    Handle quasi = w.group("quasi_persistent_groups");
    // Two levels share this group: cell_start divides the cells and exit_start the exit entries,
    // each with one entry more than there are quasi-persistent groups.
    std::vector<unsigned long long> quasiStart{0}, quasiPeriod, exitStart{0};
    std::vector<std::uint32_t> quasiCells, exitTarget;
    std::vector<double> rate, exitProbability, exitTime;
    for (const QuasiPersistentGroup& q : a.quasiPersistentGroups()) {
        quasiCells.insert(quasiCells.end(), q.cells.begin(), q.cells.end());
        quasiStart.push_back(quasiCells.size());
        quasiPeriod.push_back(q.period);
        rate.push_back(q.escapeRate);
        for (const AbsorptionEntry& e : q.exitDistribution) {
            // Uses the same shift by P as the absorption rows, so a reader can compare exit
            // targets and absorption targets directly.
            exitTarget.push_back(static_cast<std::uint32_t>(e.kind == TargetKind::Persistent ? e.group : P + e.group));
            exitProbability.push_back(e.probability);
            exitTime.push_back(e.conditionalTime);
        }
        exitStart.push_back(exitTarget.size());
    }
    w.vector(quasi, "cell_start", quasiStart);
    w.vector(quasi, "cells", quasiCells);
    w.vector(quasi, "period", quasiPeriod);
    w.vector(quasi, "escape_rate", rate);
    // Layout 5: the exit distributions, targets numbered as in /absorption.
    w.vector(quasi, "exit_start", exitStart);
    w.vector(quasi, "exit_group", exitTarget);
    w.vector(quasi, "exit_probability", exitProbability);
    w.vector(quasi, "exit_conditional_time", exitTime);
}

// Orbits as flat columns: every orbit's points and multipliers, with where each one's values start.
struct OrbitColumns {
    std::vector<double> points, re, im;
    // Positions count single numbers, not points. A two-dimensional orbit of three points adds six
    // values, so the starts go from {0} to {0, 6}.
    std::vector<unsigned long long> pointStart{0}, multiplierStart{0};

    void add(const PeriodicOrbit& orbit)
    {
        for (const std::vector<double>& p : orbit.points)
            points.insert(points.end(), p.begin(), p.end());
        pointStart.push_back(points.size());
        // Complex numbers are split into two real columns, because H5Types has no complex type.
        // Both columns grow together, so one start array serves both.
        for (std::complex<double> m : orbit.multipliers) {
            re.push_back(m.real());
            im.push_back(m.imag());
        }
        multiplierStart.push_back(re.size());
    }

    // Uses fixed dataset names, so it can be called once per HDF5 group; a second call would meet
    // names that are taken.
    void write(Hdf5Writer& w, hid_t group) const
    {
        w.vector(group, "point_start", pointStart);
        w.vector(group, "points", points);
        w.vector(group, "multiplier_start", multiplierStart);
        w.vector(group, "multipliers_re", re);
        w.vector(group, "multipliers_im", im);
    }
};

// The extents of the fixed-point sets among `sets` (null: another kind), when
// some entry is one (see writeDynamics).
void writeFixedSets(Hdf5Writer& w, hid_t group, const std::vector<const FixedPointSet*>& sets, std::size_t dim)
{
    // An empty list counts as having no fixed-point set too, so the set_ datasets are then absent
    // rather than empty, and a reader has to test for them.
    if (std::all_of(sets.begin(), sets.end(), [](const FixedPointSet* f) { return f == nullptr; }))
        return;
    const double none = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> lower, upper, ends, length;
    for (std::size_t k = 0; k < sets.size(); ++k) {
        const FixedPointSet* f = sets[k];
        // A set must have bounds of `dim` values and either no ends, as a closed curve has, or
        // exactly two. The null test comes first, so other kinds pass. An extent of the wrong
        // length would shift the rows after it, as these columns have no start arrays.
        if (f != nullptr && (f->lower.size() != dim || f->upper.size() != dim || (!f->ends.empty() && f->ends.size() != 2) ||
                             std::any_of(f->ends.begin(), f->ends.end(), [&](const std::vector<double>& e) { return e.size() != dim; })))
            throw WriteFailure("fixed-point set " + std::to_string(k + 1) + " has an extent of another dimension than the grid's");
        for (std::size_t j = 0; j < dim; ++j) {
            lower.push_back(f != nullptr ? f->lower[j] : none);
            upper.push_back(f != nullptr ? f->upper[j] : none);
        }
        // Two ends of `dim` values are written for every entry, NaN included, so a position can be
        // computed: in two dimensions the ends of entry 2, counted from 0, begin at 2 * 2 * 2 = 8.
        for (std::size_t e = 0; e < 2; ++e)
            for (std::size_t j = 0; j < dim; ++j)
                ends.push_back(f != nullptr && f->ends.size() == 2 ? f->ends[e][j] : none);
        length.push_back(f != nullptr ? f->length : none);
    }
    w.vector(group, "set_lower", lower);
    w.vector(group, "set_upper", upper);
    w.vector(group, "set_ends", ends);
    w.vector(group, "set_length", length);
}

// A GCM group's kind in /group_dynamics/kind: 0 fixed point, 1 periodic, 2
// aperiodic, 6 fixed-point set for an attracting group, 3 saddle, 4 repeller,
// 5 artefact otherwise.
std::uint32_t groupKindCode(const GroupDynamics& g)
{
    // The three transient kinds, 0 to 2, move to 3 to 5. A fixed-point set has code 3 among
    // attractor kinds, which would then collide with a saddle, so it gets 6 here.
    if (!g.attracting)
        return 3u + static_cast<std::uint32_t>(g.transientKind);
    return g.kind == AttractorKind::fixedPointSet ? 6u : static_cast<std::uint32_t>(g.kind);
}

// The GCM groups judged by the dynamics, in their order (persistent groups but
// the sink's, then quasi-persistent ones): kind as groupKindCode gives it;
// for the latter where their true orbits end (absorption targets, -1: no group).
void writeGroupDynamics(Hdf5Writer& w, const std::vector<GroupDynamics>& groups, std::size_t dim)
{
    Handle group = w.group("group_dynamics");
    std::vector<std::uint32_t> persistence, index, kind, period, stable;
    std::vector<unsigned long long> chainPeriod, attractorCells;
    std::vector<double> lyapunov, residual, share;
    std::vector<std::int32_t> leadsTo;
    std::vector<unsigned long long> leadsStart{0};
    OrbitColumns orbits;
    for (const GroupDynamics& g : groups) {
        for (std::int64_t t : g.leadsTo) {
            // The targets are 64-bit numbers and stored as signed 32-bit ones. Refusing larger
            // values avoids a silent wrap, and -1 passes unchanged.
            if (t > std::numeric_limits<std::int32_t>::max())
                throw WriteFailure("a GCM group leads to target " + std::to_string(t) + ", beyond 32 bits");
            leadsTo.push_back(static_cast<std::int32_t>(t));
        }
        share.insert(share.end(), g.leadsToShare.begin(), g.leadsToShare.end());
        // Marks the end of this group's targets. The shares are read with the same starts, so each
        // group needs as many shares as targets.
        leadsStart.push_back(leadsTo.size());
        residual.push_back(g.orbit.residual);
        persistence.push_back(static_cast<std::uint32_t>(g.persistence));
        index.push_back(g.group);
        kind.push_back(groupKindCode(g));
        period.push_back(g.orbit.period);
        stable.push_back(g.stable ? 1u : 0u);
        chainPeriod.push_back(g.chainPeriod);
        attractorCells.push_back(g.attractorCells);
        lyapunov.push_back(g.lyapunov);
        orbits.add(g.orbit);
    }
    w.vector(group, "persistence", persistence);
    w.vector(group, "group", index);
    w.vector(group, "kind", kind);
    w.vector(group, "period", period);
    w.vector(group, "stable", stable);
    w.vector(group, "chain_period", chainPeriod);
    w.vector(group, "attractor_cells", attractorCells);
    w.vector(group, "lyapunov", lyapunov);
    w.vector(group, "residual", residual);
    orbits.write(w, group);
    w.vector(group, "leads_to_start", leadsStart);
    w.vector(group, "leads_to", leadsTo);
    w.vector(group, "leads_to_share", share);
    std::vector<const FixedPointSet*> sets;
    for (const GroupDynamics& g : groups)
        sets.push_back(g.attracting && g.kind == AttractorKind::fixedPointSet ? &g.fixedSet : nullptr);
    writeFixedSets(w, group, sets, dim);
}

// Layout 5: the cell groups that are not attractors, per group its number, kind
// (0 saddle, 1 repeller, 2 artefact), cycle length, location (dim values), the
// orbit it stands for and where the orbits from its cells end.
void writeTransientGroups(Hdf5Writer& w, const std::vector<TransientGroup>& transient, std::size_t dim)
{
    // A group inside dynamics, which writeDynamics has created before it calls this.
    Handle group = w.group("dynamics/transient_groups");
    std::vector<std::uint32_t> number, kind, cycleLength, period, leadsTo;
    std::vector<double> location, residual, share;
    std::vector<unsigned long long> leadsStart{0};
    OrbitColumns orbits;
    for (const TransientGroup& t : transient) {
        // Locations are stored one after the other with no start array, so one of the wrong length
        // would move each later group's values.
        if (t.location.size() != dim)
            throw WriteFailure("cell group " + std::to_string(t.group) + " that is not an attractor has a location of " +
                               std::to_string(t.location.size()) + " values for " + std::to_string(dim) +
                               " dimensions");
        number.push_back(t.group);
        kind.push_back(static_cast<std::uint32_t>(t.kind));
        cycleLength.push_back(t.cycleLength);
        location.insert(location.end(), t.location.begin(), t.location.end());
        period.push_back(t.orbit.period);
        residual.push_back(t.orbit.residual);
        orbits.add(t.orbit);
        leadsTo.insert(leadsTo.end(), t.leadsTo.begin(), t.leadsTo.end());
        share.insert(share.end(), t.leadsToShare.begin(), t.leadsToShare.end());
        leadsStart.push_back(leadsTo.size());
    }
    w.vector(group, "group", number);
    w.vector(group, "kind", kind);
    w.vector(group, "cycle_length", cycleLength);
    w.vector(group, "location", location);
    w.vector(group, "period", period);
    w.vector(group, "residual", residual);
    orbits.write(w, group);
    w.vector(group, "leads_to_start", leadsStart);
    w.vector(group, "leads_to", leadsTo);
    w.vector(group, "leads_to_share", share);
}

// The attractors of the dynamics: per attractor its id, kind (0 fixed point,
// 1 periodic, 2 aperiodic, 3 fixed-point set), period, Lyapunov exponent,
// cells, orbit points and multipliers (a fixed-point set's: one point and the
// multipliers across it); per basin (the sink first) its cells and bounds.
// Where some attractor is a fixed-point set, per attractor its bounds (dim
// values each), its two end points (2 dim) and its length, NaN for the other
// kinds and for the ends of a closed curve.
void writeDynamics(Hdf5Writer& w, const AttractorAnalysis& a, const Basins& b, std::size_t dim)
{
    Handle group = w.group("dynamics");
    w.text(group, "basin_method", methodName(b.method));
    std::vector<std::uint32_t> id, kind, period;
    std::vector<double> lyapunov;
    std::vector<unsigned long long> cellStart{0};
    OrbitColumns orbits;
    std::vector<std::uint32_t> cells;
    // Goes through the attractors in their given order; the later loops over the same list keep
    // that order, so row i of each per-attractor column belongs to the same attractor.
    for (const Attractor& x : a.attractors) {
        id.push_back(x.id);
        kind.push_back(static_cast<std::uint32_t>(x.kind));
        period.push_back(x.orbit.period);
        lyapunov.push_back(x.lyapunov);
        cells.insert(cells.end(), x.cells.begin(), x.cells.end());
        cellStart.push_back(cells.size());
        orbits.add(x.orbit);
    }
    w.vector(group, "id", id);
    w.vector(group, "kind", kind);
    w.vector(group, "period", period);
    w.vector(group, "lyapunov", lyapunov);
    w.vector(group, "cell_start", cellStart);
    w.vector(group, "cells", cells);
    orbits.write(w, group);
    std::vector<unsigned long long> basinCells;
    std::vector<double> lower, upper, error95;
    // These columns follow the basins and not the attractors. The sink is their first row, so they
    // are not aligned row by row with the `id` column.
    for (const BasinFraction& f : b.fractions) {
        basinCells.push_back(f.cells);
        lower.push_back(f.lower);
        upper.push_back(f.upper);
        error95.push_back(f.error95);
    }
    w.vector(group, "basin_cells", basinCells);
    w.vector(group, "lower", lower);
    w.vector(group, "upper", upper);
    w.vector(group, "error_95", error95);
    w.scalar(group, "undecided_cells", static_cast<unsigned long long>(b.undecided));
    w.scalar(group, "sensitive_cells", static_cast<unsigned long long>(b.sensitiveCells));
    w.scalar(group, "sampled_cells", static_cast<unsigned long long>(b.sampledCells));
    // A truth value stored as 0 or 1, because H5Types has no entry for bool.
    w.scalar(group, "accurate_orbits", static_cast<unsigned long long>(b.accurateOrbits ? 1 : 0));
    // Layout 4: the cell groups joined into each attractor, their cycle lengths, the orbits'
    // residuals, and the warnings.
    std::vector<unsigned long long> groupStart{0}, cycleStart{0};
    std::vector<std::uint32_t> groups, cycles;
    std::vector<double> residual;
    // Each attractor has two lists of its own length here, the joined groups and the cycle
    // lengths, so each gets its own start array.
    for (const Attractor& x : a.attractors) {
        residual.push_back(x.orbit.residual);
        groups.insert(groups.end(), x.groups.begin(), x.groups.end());
        groupStart.push_back(groups.size());
        cycles.insert(cycles.end(), x.cycleLengths.begin(), x.cycleLengths.end());
        cycleStart.push_back(cycles.size());
    }
    w.vector(group, "group_start", groupStart);
    w.vector(group, "groups", groups);
    w.vector(group, "cycle_start", cycleStart);
    w.vector(group, "cycle_lengths", cycles);
    w.vector(group, "residual", residual);
    w.texts(group, "warnings", a.warnings);
    // Has to come after the dynamics group has been created above, since the nested group needs
    // its parent.
    writeTransientGroups(w, a.transientGroups, dim);
    std::vector<const FixedPointSet*> sets;
    for (const Attractor& x : a.attractors)
        sets.push_back(x.kind == AttractorKind::fixedPointSet ? &x.fixedSet : nullptr);
    writeFixedSets(w, group, sets, dim);
}

// Refuses results whose per-cell arrays do not fit the grid.
void checkCellArrays(const std::string& path, const Grid& grid, const std::vector<std::uint32_t>& image,
                     const CellMapSolution& solution, const Basins* basins)
{
    // Runs before a temporary file exists and throws ExportError itself, naming the target. The
    // per-cell writers read cellCount() + 1 values from a bare pointer, so a shorter array has to
    // be refused here. For a grid of 100 cells each array needs 101 entries; an empty image is
    // accepted and means it was not kept.
    const std::uint64_t n = static_cast<std::uint64_t>(grid.cellCount()) + 1;
    if (solution.group.size() != n || solution.step.size() != n || (!image.empty() && image.size() != n))
        throw ExportError("writeHdf5: cannot write '" + path + "': the results have " +
                          std::to_string(solution.group.size()) + " groups, " + std::to_string(solution.step.size()) +
                          " steps and " + std::to_string(image.size()) + " images for a grid of " +
                          std::to_string(n) + " cells (the sink included)");
    if (basins != nullptr && (basins->label.size() != n || basins->uncertain.size() != n))
        throw ExportError("writeHdf5: cannot write '" + path + "': the basins do not fit the grid");
}

// Everything writeHdf5 writes, the transitions only when given.
void writeContents(Hdf5Writer& w, const Grid& grid, const RunInfo& info, const std::vector<std::uint32_t>& image,
                   const CellMapSolution& solution, const TransitionMatrix* transitions,
                   const MarkovAnalysis* markov, const Hdf5Datasets& only, const Basins* basins,
                   const AttractorAnalysis* attractors, const std::vector<GroupDynamics>* groups)
{
    // The metadata and the groups are written whatever datasets are selected. For the others, both
    // the flag and the data are needed: a selected result that the run does not have is left out
    // without an error.
    writeMetadata(w, grid, info, solution);
    if (only.group)
        w.cells("group", solution.group.data());
    if (only.step)
        w.cells("step", solution.step.data());
    if (only.image && !image.empty())
        w.cells("image", image.data());
    writeGroups(w, solution);
    if (only.transitions && transitions != nullptr)
        writeTransitions(w, *transitions);
    if (only.markov && markov != nullptr) {
        writeMarkov(w, grid, *markov);
        // The group dynamics describe the groups written by writeMarkov, so they are stored only
        // along with them.
        if (groups != nullptr)
            writeGroupDynamics(w, *groups, grid.dim());
    }
    if (only.basins && basins != nullptr) {
        w.cells("attractor", basins->label.data());
        w.cells("uncertain", basins->uncertain.data());
        if (!basins->sensitive.empty())
            w.cells("sensitive", basins->sensitive.data());
        // The dynamics need the basins for their fractions and counts, so they depend on the
        // basins being selected and present.
        if (attractors != nullptr)
            writeDynamics(w, *attractors, *basins, grid.dim());
    }
}

// Opens `temporary`, new or (`existing`) to add to, and lets write(w) fill it;
// then flushes and closes it.
void writeHdf5File(const std::string& temporary, bool existing, const Grid& grid, int compression,
                   const std::function<void(Hdf5Writer&)>& write)
{
    const QuietHdf5 quiet;
    errno = 0;
    // A new file is created with the exclusive flag, which fails if the name is taken instead of
    // overwriting. The existing case opens for reading and writing and so needs the file that an
    // earlier step left.
    Handle file(existing ? checked(H5Fopen(temporary.c_str(), H5F_ACC_RDWR, H5P_DEFAULT), "opening the file")
                         : checked(H5Fcreate(temporary.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT),
                                   "creating the file"),
                H5Fclose);
    // Comes after the file is opened, because the reservation opens the same path and does not
    // create it.
    SpaceReservation space(temporary);
    // An existing file's size starts the total, because reservations are counted from the start of
    // the file; starting from 0 would leave the first additions inside what is already there. A
    // new file gets 65,536 bytes.
    space.grow(existing ? fs::file_size(temporary) : 0);  // what is there, or the superblock and the root group
    Hdf5Writer w(file, space, grid, compression);
    write(w);
    errno = 0;
    // Flushed and closed as separate steps, so an error names the one that failed. The handles
    // opened during write(w) are gone by now; HDF5 would otherwise put off the real close until
    // the last open object is closed.
    checked(H5Fflush(file, H5F_SCOPE_GLOBAL), "flushing the file");
    file.close("closing the file");
    // Last, when the close has settled the file's final size.
    space.release();
}

}  // namespace

void writeHdf5(const std::string& path, const Grid& grid, const RunInfo& info, const std::vector<std::uint32_t>& image,
               const CellMapSolution& solution, const TransitionMatrix* transitions, const MarkovAnalysis* markov,
               const Hdf5Options& options, const Basins* basins, const AttractorAnalysis* attractors,
               const std::vector<GroupDynamics>* groups)
{
    // Outside writeAtomically, so results that do not fit are refused before anything is created
    // on disk.
    checkCellArrays(path, grid, image, solution, basins);
    writeAtomically(path, "writeHdf5", [&](const std::string& temporary) {
        writeHdf5File(temporary, false, grid, options.compression, [&](Hdf5Writer& w) {
            writeContents(w, grid, info, image, solution, transitions, markov, options.datasets, basins, attractors,
                          groups);
        });
    });
}

Hdf5TransitionsFirst::Hdf5TransitionsFirst(const std::string& path, const Grid& grid,
                                           const TransitionMatrix& transitions, const Hdf5Options& options)
    : path_(path), options_(options)
{
    const std::uint64_t n = static_cast<std::uint64_t>(grid.cellCount()) + 1;
    // One row per cell and the sink plus a closing entry: a grid of 100 cells needs 102 row
    // starts. The matrix is read during this constructor and no reference to it is stored here.
    if (transitions.rowStart.size() != n + 1)
        throw ExportError("writeHdf5: cannot write '" + path + "': the transitions have " +
                          std::to_string(transitions.rowStart.size()) + " row starts for a grid of " +
                          std::to_string(n) + " cells (the sink included)");
    checkTarget(path, "writeHdf5");
    temporary_ = temporaryName(fs::path(path));
    // If this throws, the destructor does not run, since the object was not fully built; the
    // removal inside writeOrRemove is what cleans up then.
    writeOrRemove(path_, "writeHdf5", temporary_, [&] {
        writeHdf5File(temporary_, false, grid, options_.compression, [&](Hdf5Writer& w) {
            // With transitions not selected the file is still created, with nothing but its root
            // group, so that finish has a file to reopen.
            if (options_.datasets.transitions)
                writeTransitions(w, transitions);
        });
    });
}

Hdf5TransitionsFirst::~Hdf5TransitionsFirst()
{
    // An object given up before finish leaves no temporary file behind. After finish the file has
    // been renamed or removed, so there is nothing left to do.
    if (!finished_)
        std::remove(temporary_.c_str());
}

void Hdf5TransitionsFirst::finish(const CellMapResult& r)
{
    // A second call is refused, because the temporary file it would reopen is gone.
    if (finished_)
        throw ExportError("writeHdf5: '" + path_ + "' is already written");
    // Both checks come before `finished_` is set. If one throws, the temporary file stays and the
    // destructor still removes it, or the caller can try finish again with other results.
    checkCellArrays(path_, r.grid, r.image, r.solution, r.basins ? &*r.basins : nullptr);
    checkTarget(path_, "writeHdf5");
    // Set before the writing starts, since from here on writeOrRemove does the cleaning up. A
    // failure past this line cannot be tried again: the stored transitions are removed with the
    // file.
    finished_ = true;
    writeOrRemove(path_, "writeHdf5", temporary_, [&] {
        writeHdf5File(temporary_, true, r.grid, options_.compression, [&](Hdf5Writer& w) {
            // The transitions are passed as null because the constructor has written them; a
            // second group of that name could not be created.
            writeContents(w, r.grid, r.info, r.image, r.solution, nullptr, r.markov ? &*r.markov : nullptr,
                          options_.datasets, r.basins ? &*r.basins : nullptr,
                          r.attractors ? &*r.attractors : nullptr, r.groupDynamics ? &*r.groupDynamics : nullptr);
        });
        // After writeHdf5File has returned, so the file is closed and complete when it takes the
        // target's name.
        renameFinished(temporary_, path_);
    });
}

Hdf5Datasets parseHdf5Datasets(const std::string& list)
{
    // The words all, none and default count only as the whole list. In "all,group" the first item
    // is looked up as a dataset name and refused.
    if (list == "all")
        return Hdf5Datasets{};
    Hdf5Datasets d{false, false, false, false, false, false};
    if (list == "none")
        return d;
    if (list == "default")
        return Hdf5Datasets{true, true, false, true, true, true};
    std::size_t start = 0;
    for (;;) {
        // find gives its largest value when no comma is left, which min turns into the end of the
        // list. "group,step" yields 0 to 5, then 6 to 10, and 10 is the length, so the loop ends
        // there.
        const std::size_t end = std::min(list.find(',', start), list.size());
        const std::string name = list.substr(start, end - start);
        bool* flag = name == "group"         ? &d.group
                     : name == "step"        ? &d.step
                     : name == "image"       ? &d.image
                     : name == "transitions" ? &d.transitions
                     : name == "markov"      ? &d.markov
                     : name == "basins"      ? &d.basins
                                             : nullptr;
        // Empty names are refused here too, so an empty list and a trailing comma as in "group,"
        // both throw. Spaces are not trimmed, while a name given twice merely sets its flag again.
        if (flag == nullptr)
            throw std::invalid_argument("Unknown dataset '" + name +
                                        "' to save; valid: group, step, image, transitions, markov, basins, or one of "
                                        "all, none, default");
        *flag = true;
        if (end == list.size())
            return d;
        start = end + 1;
    }
}

std::string hdf5DatasetList(const Hdf5Datasets& d)
{
    // Gives text that parseHdf5Datasets reads back. Without this case an empty selection would
    // come out as an empty string, which the parser refuses.
    if (!d.any())
        return "none";
    std::string list;
    // The first pair spells out its type so that the other braces can follow it. The order here is
    // the order of the names in the result, and the comma goes before each name but the first.
    for (const auto& [name, on] : {std::pair<const char*, bool>{"group", d.group},
                                   {"step", d.step},
                                   {"image", d.image},
                                   {"transitions", d.transitions},
                                   {"markov", d.markov},
                                   {"basins", d.basins}})
        if (on)
            list += (list.empty() ? "" : ",") + std::string(name);
    return list;
}

void writeMetricsHdf5(const std::string& path, const Grid& grid, const CellMetrics& m)
{
    const std::uint64_t n = static_cast<std::uint64_t>(grid.cellCount()) + 1;
    // The number of eigenvalues, by which the eigenvector arrays are measured. They have no sink
    // entry: for 100 cells and k = 3 each must hold 3 * 100 = 300 values, while the per-cell
    // arrays hold 101 or are empty.
    const std::size_t k = m.eigenvalueReal.size();
    if ((!m.invariantMeasure.empty() && m.invariantMeasure.size() != n) ||
        (!m.cyclicSubgroup.empty() && m.cyclicSubgroup.size() != n) || m.eigenvalueImag.size() != k ||
        m.eigenvectorReal.size() != k * (n - 1) || m.eigenvectorImag.size() != k * (n - 1))
        throw ExportError("writeMetricsHdf5: cannot write '" + path + "': the arrays do not fit the grid of " +
                          std::to_string(n - 1) + " cells");
    writeAtomically(path, "writeMetricsHdf5", [&](const std::string& temporary) {
        std::error_code copied;
        // Works on a copy, so the original stays as it is until the rename. The target must exist
        // already: checkTarget lets a missing one pass, and this copy then fails with the system's
        // reason.
        fs::copy_file(path, temporary, copied);
        if (copied)
            throw WriteFailure("copying the file failed: " + copied.message());
        // Level 0 stores these arrays uncompressed, straight from the caller's memory.
        writeHdf5File(temporary, true, grid, 0, [&](Hdf5Writer& w) {
            const hid_t file = w.file();
            // Makes a repeated call replace the earlier metrics; creating the group would fail
            // while the old one is linked.
            if (checked(H5Lexists(file, "metrics", H5P_DEFAULT), "looking for the group 'metrics'") > 0)
                checked(H5Ldelete(file, "metrics", H5P_DEFAULT), "removing the old group 'metrics'");
            // The handle closes at once, which is enough: the group stays in the file, and the
            // datasets below reach it by their path.
            w.group("metrics");
            if (!m.invariantMeasure.empty())
                w.cells("metrics/invariant_measure", m.invariantMeasure.data());
            if (!m.cyclicSubgroup.empty())
                w.cells("metrics/cyclic_subgroup", m.cyclicSubgroup.data());
            if (k > 0) {
                w.vector(file, "metrics/eigenvalue_real", m.eigenvalueReal);
                w.vector(file, "metrics/eigenvalue_imag", m.eigenvalueImag);
                // The eigenvalue number becomes the slowest dimension, followed by the grid's
                // extents backwards. Three eigenvectors on a grid of {200, 100} cells give {3,
                // 100, 200}, so each vector lies in one piece in the array.
                std::vector<hsize_t> dims{static_cast<hsize_t>(k)};
                for (std::size_t d = grid.dim(); d-- > 0;)
                    dims.push_back(grid.cellsPerDim()[d]);
                w.dataset(file, "metrics/eigenvector_real", dims, m.eigenvectorReal.data());
                w.dataset(file, "metrics/eigenvector_imag", dims, m.eigenvectorImag.data());
            }
        });
    });
}

void writeHdf5(const std::string& path, const CellMapResult& r, const Hdf5Options& options)
{
    // Optional results become pointers, null when absent. They point into `r`, which outlives the
    // call.
    writeHdf5(path, r.grid, r.info, r.image, r.solution, r.transitions ? &*r.transitions : nullptr,
              r.markov ? &*r.markov : nullptr, options, r.basins ? &*r.basins : nullptr,
              r.attractors ? &*r.attractors : nullptr, r.groupDynamics ? &*r.groupDynamics : nullptr);
}

// ---------------------------------------------------------------- JSON

namespace {

nlohmann::ordered_json orbitJson(const PeriodicOrbit& orbit)
{
    // Started as an array so that an orbit without multipliers gives [] and not null. Each
    // multiplier becomes a pair of its real and imaginary part.
    nlohmann::ordered_json multipliers = nlohmann::ordered_json::array();
    for (std::complex<double> m : orbit.multipliers)
        multipliers.push_back({m.real(), m.imag()});
    return {{"period", orbit.period}, {"points", orbit.points}, {"multipliers", multipliers},
            {"residual", orbit.residual}};
}

// A fixed-point set's extent: end points (none for a closed curve), bounds per coordinate, length.
nlohmann::ordered_json fixedSetJson(const FixedPointSet& set)
{
    // A set without end points is reported as closed, the same reading of an empty list that the
    // HDF5 export uses.
    return {{"ends", set.ends}, {"closed", set.ends.empty()}, {"lower", set.lower}, {"upper", set.upper},
            {"length", set.length}};
}

nlohmann::ordered_json fractionJson(const BasinFraction& f)
{
    using Json = nlohmann::ordered_json;
    // JSON has no NaN, so an error bound that is not a number is written as null.
    return {{"basin_cells", f.cells},
            {"basin_fraction", f.fraction},
            {"lower", f.lower},
            {"upper", f.upper},
            {"error_95", std::isnan(f.error95) ? Json(nullptr) : Json(f.error95)}};
}

nlohmann::ordered_json dynamicsObject(const AttractorAnalysis& analysis, const Basins& basins)
{
    using Json = nlohmann::ordered_json;
    Json d;
    d["basin_method"] = methodName(basins.method);
    // Entry 0 of the fractions is the sink's. The checked access throws if the list is empty
    // instead of reading past it.
    d["sink"] = fractionJson(basins.fractions.at(0));
    Json attractors = Json::array();
    for (const Attractor& a : analysis.attractors) {
        Json row = {{"id", a.id}, {"kind", kindName(a.kind)}};
        // An aperiodic attractor has null for its period and a Lyapunov exponent in place of an
        // orbit; the other kinds have a period and an orbit. A reader can therefore decide by the
        // kind which key to expect.
        row["period"] = a.kind == AttractorKind::aperiodic ? Json(nullptr) : Json(a.orbit.period);
        if (a.kind == AttractorKind::aperiodic)
            row["lyapunov_exponent"] = a.lyapunov;
        else
            row["orbit"] = orbitJson(a.orbit);
        if (a.kind == AttractorKind::fixedPointSet)
            row["fixed_point_set"] = fixedSetJson(a.fixedSet);
        row["stable"] = a.stable;
        row["groups"] = a.groups;
        row["cycle_lengths"] = a.cycleLengths;
        row["attractor_cells"] = a.cells.size();
        row["centroid"] = a.centroid;
        // The attractor's id serves as the index into the fractions, with 0 taken by the sink. The
        // five keys are merged into the row itself and are not nested.
        row.update(fractionJson(basins.fractions.at(a.id)));
        attractors.push_back(row);
    }
    d["attractors"] = attractors;
    Json transient = Json::array();
    for (const TransientGroup& t : analysis.transientGroups) {
        Json row = {{"group", t.group}, {"kind", kindName(t.kind)}, {"location", t.location},
                    {"cycle_length", t.cycleLength}};
        // A period of 0 means there is no orbit for this group, so the key is left out.
        if (t.orbit.period != 0)
            row["orbit"] = orbitJson(t.orbit);
        Json leads = Json::array();
        for (std::size_t k = 0; k < t.leadsTo.size(); ++k)
            leads.push_back({{"attractor", t.leadsTo[k]}, {"share", t.leadsToShare[k]}});
        row["leads_to"] = leads;
        transient.push_back(row);
    }
    d["transient_groups"] = transient;
    d["uncertain_cells"] = basins.uncertainCells;
    d["undecided_cells"] = basins.undecided;
    d["sensitive_cells"] = basins.sensitiveCells;
    d["sampled_cells"] = basins.sampledCells;
    d["accurate_orbits"] = basins.accurateOrbits;
    d["warnings"] = analysis.warnings;
    return d;
}

// A GCM table's persistent groups but the sink's, then its quasi-persistent
// ones, as attractors: numbered as absorption targets, the basin fraction the
// mean absorption probability, kind and true period from the dynamics when
// given (else the persistence and the chain's period).
nlohmann::ordered_json markovAttractors(const BasinTable& table, const std::vector<GroupDynamics>* dynamics)
{
    using Json = nlohmann::ordered_json;
    const double cells = static_cast<double>(table.gridCells);
    const std::size_t P = table.persistentGroups.size();
    // The dynamics have one entry per group but the sink's. With 3 persistent groups, one of them
    // the sink's, and 2 quasi-persistent ones, 4 entries are needed: 4 + 1 = 3 + 2. On any other
    // count the entries cannot be matched, and the fallback without dynamics is used.
    const bool known = dynamics != nullptr && dynamics->size() + 1 == P + table.quasiPersistentGroups.size();
    Json list = Json::array();
    // The position in the dynamics, moved on once per call of `entry`. The calls must therefore
    // follow the order of the dynamics: persistent groups without the sink's, then the
    // quasi-persistent ones.
    std::size_t k = 0;
    const auto entry = [&](std::uint64_t id, const char* persistence, std::uint32_t group, std::uint64_t period,
                           std::uint64_t size, double absorptionSum, const std::vector<double>& centroid) {
        Json row = {{"id", id}, {"persistence", persistence}, {"group", group}};
        if (known) {
            const GroupDynamics& g = (*dynamics)[k];
            const bool aperiodic = g.attracting && g.kind == AttractorKind::aperiodic;
            row["kind"] = kindName(g);
            row["attracting"] = g.attracting;
            // Null for an aperiodic group and also when no orbit is known; the chain's own period
            // is kept apart under chain_period.
            row["period"] = aperiodic || g.orbit.period == 0 ? Json(nullptr) : Json(g.orbit.period);
            if (aperiodic)
                row["lyapunov_exponent"] = g.lyapunov;
            else if (g.orbit.period != 0)
                row["orbit"] = orbitJson(g.orbit);
            if (g.attracting && g.kind == AttractorKind::fixedPointSet)
                row["fixed_point_set"] = fixedSetJson(g.fixedSet);
            row["stable"] = g.stable;
            if (!g.attracting) {
                // Where its true orbits end, as ids of this list (null: an attractor no group holds).
                Json leads = Json::array();
                for (std::size_t i = 0; i < g.leadsTo.size(); ++i) {
                    const std::int64_t t = g.leadsTo[i];
                    // A target from P upwards is a quasi-persistent group and a negative one no
                    // group at all. Both tests come before the lookup, so the list of persistent
                    // groups is read within its range.
                    const bool sink = t >= 0 && static_cast<std::size_t>(t) < P && table.persistentGroups[static_cast<std::size_t>(t)].sink;
                    leads.push_back({{"id", t < 0 ? Json(nullptr) : Json(t)}, {"sink", sink}, {"share", g.leadsToShare[i]}});
                }
                row["leads_to"] = leads;
            }
        } else {
            row["kind"] = persistence;
            row["period"] = period;
        }
        row["chain_period"] = period;
        row["cells"] = size;
        row["centroid"] = centroid;
        // The sum of the absorption probabilities over the number of grid cells: a sum of 250 on
        // 1000 cells gives 0.25.
        row["basin_fraction"] = absorptionSum / cells;
        ++k;
        return row;
    };
    for (const PersistentGroupRow& g : table.persistentGroups) {
        // Skipped before `entry` is called, so the position in the dynamics does not move for the
        // group that has no entry there.
        if (g.sink)
            continue;
        Json row = entry(g.id, "persistent", g.id, g.period, g.size, g.absorptionSum, g.centroid);
        row["most_probable_fraction"] = static_cast<double>(g.mostProbableCells) / cells;
        list.push_back(row);
    }
    for (const QuasiGroupRow& q : table.quasiPersistentGroups) {
        // Numbered after the persistent groups: with P = 3, quasi-persistent group 0 has the id 3.
        // The group's own number stays under the key group.
        Json row = entry(P + q.id, "quasi-persistent", q.id, q.period, q.size, q.absorptionSum, q.centroid);
        row["escape_rate"] = q.escapeRate;
        row["expected_exit_time"] = q.expectedExitTime;
        // Where its mass finally ends on leaving, and the share of the grid that ends there through it.
        Json exits = Json::array();
        // The fraction is this group's share of the grid times the probability of the exit: a sum
        // of 200 on 1000 cells with probability 0.5 gives 0.2 * 0.5 = 0.1.
        for (const ExitShare& e : q.exitDistribution)
            exits.push_back({{"id", e.group},
                             {"sink", e.group < P && table.persistentGroups[e.group].sink},
                             {"probability", e.probability},
                             {"fraction", q.absorptionSum / cells * e.probability}});
        row["exit_distribution"] = exits;
        list.push_back(row);
    }
    return list;
}

}  // namespace

std::string summaryJson(const Grid& grid, const RunInfo& info, const BasinTable& table,
                        const AttractorAnalysis* dynamics, const Basins* basins,
                        const std::vector<GroupDynamics>* groups)
{
    using Json = nlohmann::ordered_json;
    Json j;
    j["format"] = "tessara-summary";
    j["format_version"] = exportFormatVersion;
    j["tessara_version"] = libraryVersion();
    j["model"] = info.model;
    // An explicit object, so a model without parameters is written as {} and not as null.
    Json parameters = Json::object();
    for (const auto& [name, value] : info.parameters)
        parameters[name] = value;
    j["parameters"] = parameters;
    j["variables"] = info.variables;
    j["method"] = info.method;
    j["samples_per_dim"] = info.samplesPerDim;
    j["samples_per_cell"] = samplesPerCell(grid, info);
    j["merge_passes"] = info.mergePasses;
    j["grid"] = {{"dim", grid.dim()},
                 {"center", grid.center()},
                 {"width", grid.width()},
                 {"cells_per_dim", grid.cellsPerDim()},
                 {"cell_size", grid.cellSize()},
                 {"cells", grid.cellCount()}};
    j["groups"] = table.groups;
    const Json sink = {{"basin_cells", table.sink.basinCells}, {"basin_fraction", table.sink.basinFraction}};
    // The meaning of the keys sink and attractors depends on this branch. With a Markov table they
    // describe the persistent and quasi-persistent groups, and the plain table's values move to
    // dominant_map_sink and dominant_map_groups.
    if (table.markov) {
        // GCM: the sink's expected fraction; the dominant map's sink and groups under their own names.
        double absorbed = 0.0;
        std::uint64_t mostProbable = 0;
        for (const PersistentGroupRow& g : table.persistentGroups)
            if (g.sink) {
                // Taken from the row marked as the sink; without one, both values stay 0 and the
                // sink is written with fractions of 0.
                absorbed = g.absorptionSum;
                mostProbable = g.mostProbableCells;
            }
        const double cells = static_cast<double>(table.gridCells);
        j["sink"] = {{"basin_fraction", absorbed / cells},
                     {"most_probable_fraction", static_cast<double>(mostProbable) / cells}};
        j["attractors"] = markovAttractors(table, groups);
        j["dominant_map_sink"] = sink;
    } else {
        j["sink"] = sink;
    }
    Json attractors = Json::array();
    for (const AttractorRow& a : table.attractors)
        attractors.push_back({{"id", a.id},
                              {"periods", a.periods},
                              {"periodic_cells", a.periodicCells},
                              {"basin_cells", a.basinCells},
                              {"basin_fraction", a.basinFraction},
                              {"bounding_box", {{"lower", a.lower}, {"upper", a.upper}}},
                              {"centroid", a.centroid}});
    j[table.markov ? "dominant_map_groups" : "attractors"] = attractors;
    if (table.markov) {
        // Lists each persistent group, the sink's included, unlike the attractors list above,
        // which leaves it out.
        Json persistent = Json::array();
        for (const PersistentGroupRow& g : table.persistentGroups)
            persistent.push_back({{"id", g.id},
                              {"size", g.size},
                              {"period", g.period},
                              {"sink", g.sink},
                              {"most_probable_cells", g.mostProbableCells},
                              {"absorption_sum", g.absorptionSum},
                              {"boundary_cells", g.boundaryCells}});
        j["persistent_groups"] = persistent;
        Json quasi = Json::array();
        for (const QuasiGroupRow& q : table.quasiPersistentGroups) {
            Json exits = Json::array();
            for (const ExitShare& e : q.exitDistribution)
                exits.push_back({{"group", e.group}, {"probability", e.probability}});
            quasi.push_back({{"id", q.id},
                             {"size", q.size},
                             {"period", q.period},
                             {"absorption_sum", q.absorptionSum},
                             {"escape_rate", q.escapeRate},
                             {"expected_exit_time", q.expectedExitTime},
                             {"exit_distribution", exits}});
        }
        j["quasi_persistent_groups"] = quasi;
        j["boundary_cells"] = table.boundaryCells;
    }
    // Needs both: the attractors' rows take their fractions from the basins. With one of them null
    // the key is left out.
    if (dynamics != nullptr && basins != nullptr)
        j["dynamics"] = dynamicsObject(*dynamics, *basins);
    // The keys come out in the order in which they were set. The library throws on text that is
    // not valid UTF-8, for example in a model's name.
    return j.dump(2) + "\n";
}

void writeJson(const std::string& path, const Grid& grid, const RunInfo& info, const BasinTable& table,
               const AttractorAnalysis* attractors, const Basins* basins, const std::vector<GroupDynamics>* groups)
{
    // The text is complete before writeBytes is entered, so a failure while building it touches no
    // file and keeps its own exception type.
    writeBytes(path, "writeJson", summaryJson(grid, info, table, attractors, basins, groups));
}

std::string dynamicsJson(const AttractorAnalysis& attractors, const Basins& basins)
{
    // The same object that summaryJson puts under the key dynamics, here standing alone without
    // format or version keys.
    return dynamicsObject(attractors, basins).dump(2) + "\n";
}

std::string summaryJson(const CellMapResult& r)
{
    return summaryJson(r.grid, r.info, r.table, r.attractors ? &*r.attractors : nullptr,
                       r.basins ? &*r.basins : nullptr, r.groupDynamics ? &*r.groupDynamics : nullptr);
}

void writeJson(const std::string& path, const CellMapResult& r)
{
    writeJson(path, r.grid, r.info, r.table, r.attractors ? &*r.attractors : nullptr, r.basins ? &*r.basins : nullptr,
              r.groupDynamics ? &*r.groupDynamics : nullptr);
}

void writeFileAtomically(const std::string& path, const std::string& bytes)
{
    // The bytes are written as they are, with no line ending added or changed.
    writeBytes(path, "writeFileAtomically", bytes);
}

}  // namespace tessara
