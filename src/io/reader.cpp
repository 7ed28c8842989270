// Readers of a run's HDF5 file and JSON summary: every size checked against the file before it is used.
#include <tessara/io/reader.hpp>

#include <hdf5.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "io/quiet_hdf5.hpp"

namespace tessara {

namespace {

// An HDF5 identifier closed on scope exit.
class Handle {
public:
    // Takes ownership of id. The closer must be the one for that kind of identifier, such as
    // H5Aclose for an attribute. A negative id, HDF5's failure value, may be passed in: valid()
    // then reports it and the destructor leaves it alone.
    Handle(hid_t id, herr_t (*closer)(hid_t)) : id_(id), close_(closer) {}
    ~Handle()
    {
        if (id_ >= 0)
            close_(id_);
    }
    // A copy would close the same identifier a second time, so a Handle stays in the scope that
    // opened it. This also makes FileReader, which holds one, impossible to copy.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    // Lets a Handle stand directly where an HDF5 call expects an hid_t; ownership stays with the
    // Handle.
    operator hid_t() const { return id_; }
    bool valid() const { return id_ >= 0; }

private:
    hid_t id_;
    herr_t (*close_)(hid_t);
};

// Maps an element type to the HDF5 type of the buffer in memory. HDF5 converts from the stored
// type to this one while reading, so the two need not have the same width. The general template
// has no body: reading into a type without a specialization below does not link.
template <class T>
hid_t memoryType();
template <>
hid_t memoryType<std::uint32_t>()
{
    return H5T_NATIVE_UINT32;
}
template <>
hid_t memoryType<std::uint8_t>()
{
    return H5T_NATIVE_UINT8;
}
template <>
hid_t memoryType<std::int32_t>()
{
    return H5T_NATIVE_INT32;
}
template <>
hid_t memoryType<std::uint64_t>()
{
    return H5T_NATIVE_UINT64;
}
template <>
hid_t memoryType<double>()
{
    return H5T_NATIVE_DOUBLE;
}

// Deflate expands a byte to at most about 1032; a dataset that claims more
// elements than its stored bytes can hold is damaged, and is refused before
// its elements are allocated.
constexpr std::uint64_t kMaxExpansion = 1100;

// Keeps one HDF5 file open for reading and hands out its contents as vectors and strings. The
// reading methods check type and shape first and leave through fail, so a caller that gets a value
// back need not test for errors. Optional parts are asked for with has or hasAttribute before they
// are read.
class FileReader {
public:
    // open throws before file_ is built when the file cannot be used, so there is no half-open
    // state to close.
    explicit FileReader(const std::string& path) : path_(path), file_(open(path), H5Fclose) {}

    // Puts the path in front of the message. Being noreturn, it lets the checks below go on
    // without an else branch after a failed condition.
    [[noreturn]] void fail(const std::string& what) const { throw ReadError(path_ + ": " + what); }

    hid_t root() const { return file_; }

    // H5Lexists gives a negative number on failure, for instance when the parent group in a name
    // like "dynamics/error_95" is absent. Comparing with > 0 counts that as "not there", the same
    // as zero.
    bool has(const std::string& name) const { return H5Lexists(file_, name.c_str(), H5P_DEFAULT) > 0; }
    bool hasAttribute(hid_t location, const std::string& name) const
    {
        return H5Aexists(location, name.c_str()) > 0;
    }

    // The extent of an attribute's or a dataset's space: a scalar is {}.
    std::vector<hsize_t> extent(hid_t space, const std::string& what) const
    {
        // A failed call gives a negative rank, which would become a huge vector size in the cast
        // below. 32 is the highest rank HDF5 supports.
        const int rank = H5Sget_simple_extent_ndims(space);
        if (rank < 0 || rank > 32)
            fail(what + " has no readable shape");
        std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
        if (rank > 0 && H5Sget_simple_extent_dims(space, dims.data(), nullptr) < 0)
            fail(what + " has no readable shape");
        return dims;
    }

    // A numeric attribute of `count` values (0: a scalar).
    template <class T>
    std::vector<T> attributeValues(hid_t location, const std::string& name, bool scalar) const
    {
        const std::string what = "attribute '" + name + "'";
        Handle a(H5Aopen(location, name.c_str(), H5P_DEFAULT), H5Aclose);
        if (!a.valid())
            fail(what + " is missing");
        // The class is tested before the read so that text or a compound value gives a clear
        // message. Integers and floats both pass, whatever T is, because H5Aread converts between
        // them.
        Handle type(H5Aget_type(a), H5Tclose);
        const H5T_class_t kind = H5Tget_class(type);
        if (kind != H5T_INTEGER && kind != H5T_FLOAT)
            fail(what + " is not a number");
        Handle space(H5Aget_space(a), H5Sclose);
        const std::vector<hsize_t> dims = extent(space, what);
        // A scalar must have rank 0, so a list holding one value is refused where a single value
        // is wanted, and a single value is refused where a list is wanted.
        if (scalar ? !dims.empty() : dims.size() != 1)
            fail(what + (scalar ? " is not a single value" : " is not a list of values"));
        // An attribute lives in the object header, which holds at most 64 KiB.
        const std::size_t n = dims.empty() ? 1 : static_cast<std::size_t>(dims[0]);
        // n comes from the file, so it is bounded before it decides the size of the allocation
        // below.
        if (n > 65536)
            fail(what + " claims " + std::to_string(n) + " values");
        std::vector<T> values(n);
        // An empty list is a valid result and needs no read; its vector has no storage to read
        // into.
        if (n > 0 && H5Aread(a, memoryType<T>(), values.data()) < 0)
            fail(what + " cannot be read");
        return values;
    }

    template <class T>
    T scalar(hid_t location, const std::string& name) const
    {
        // front() has an element to return because the scalar case fixes the number of values at
        // 1.
        return attributeValues<T>(location, name, true).front();
    }

    template <class T>
    std::vector<T> array(hid_t location, const std::string& name) const
    {
        return attributeValues<T>(location, name, false);
    }

    // A string attribute: a scalar, or a list of strings.
    std::vector<std::string> texts(hid_t location, const std::string& name, bool scalar) const
    {
        const std::string what = "attribute '" + name + "'";
        Handle a(H5Aopen(location, name.c_str(), H5P_DEFAULT), H5Aclose);
        if (!a.valid())
            fail(what + " is missing");
        Handle type(H5Aget_type(a), H5Tclose);
        if (H5Tget_class(type) != H5T_STRING)
            fail(what + " is not text");
        Handle space(H5Aget_space(a), H5Sclose);
        const std::vector<hsize_t> dims = extent(space, what);
        if (scalar ? !dims.empty() : dims.size() != 1)
            fail(what + (scalar ? " is not a single text" : " is not a list of texts"));
        const std::size_t n = dims.empty() ? 1 : static_cast<std::size_t>(dims[0]);
        if (n > 65536)
            fail(what + " claims " + std::to_string(n) + " texts");
        std::vector<std::string> values;
        if (n == 0)
            return values;
        // Strings of variable length arrive as pointers to memory that HDF5 allocates, while
        // strings of fixed length arrive side by side in one buffer. The two need different memory
        // types and different cleanup, so they are read separately.
        if (H5Tis_variable_str(type) > 0) {
            Handle memory(H5Tcopy(H5T_C_S1), H5Tclose);
            H5Tset_size(memory, H5T_VARIABLE);
            // The memory type starts as a plain C string; taking over the stored character set
            // keeps it matched to the file's, ASCII or UTF-8.
            H5Tset_cset(memory, H5Tget_cset(type));
            std::vector<char*> pointers(n, nullptr);
            if (H5Aread(a, memory, pointers.data()) < 0)
                fail(what + " cannot be read");
            for (char* p : pointers) {
                // The text is copied before its memory is released on the next line. A null
                // pointer stands for a string without content and becomes an empty one.
                values.emplace_back(p != nullptr ? p : "");
                // The memory came from HDF5's own allocator, so it goes back through H5free_memory
                // and not through free.
                H5free_memory(p);
            }
            return values;
        }
        // For a fixed-length type this is the number of bytes one string occupies, padding
        // included. It sets the stride in the buffer below, so zero and very large sizes are
        // refused first.
        const std::size_t size = H5Tget_size(type);
        if (size == 0 || size > 65536)
            fail(what + " has strings of " + std::to_string(size) + " bytes");
        std::vector<char> buffer(n * size);
        if (H5Aread(a, type, buffer.data()) < 0)
            fail(what + " cannot be read");
        for (std::size_t k = 0; k < n; ++k) {
            const char* begin = buffer.data() + k * size;
            // A string that fills its slot has no terminator, so the search stops at the slot's
            // end. With a size of 4, "SCM" followed by a null byte gives three characters, and
            // "abcd" gives all four.
            values.emplace_back(begin, std::find(begin, begin + size, '\0'));
        }
        return values;
    }

    // The scalar form of texts returns exactly one string or throws, so front() has an element.
    std::string text(hid_t location, const std::string& name) const { return texts(location, name, true).front(); }

    // A numeric dataset, its shape checked against `shape` before it is read.
    template <class T>
    std::vector<T> dataset(const std::string& name, const std::vector<hsize_t>& shape) const
    {
        const std::string what = "dataset '" + name + "'";
        Handle set(H5Dopen2(file_, name.c_str(), H5P_DEFAULT), H5Dclose);
        if (!set.valid())
            fail(what + " is missing");
        Handle type(H5Dget_type(set), H5Tclose);
        const H5T_class_t kind = H5Tget_class(type);
        if (kind != H5T_INTEGER && kind != H5T_FLOAT)
            fail(what + " is not numeric");
        Handle space(H5Dget_space(set), H5Sclose);
        const std::vector<hsize_t> dims = extent(space, what);
        // The whole list of dimensions is compared, rank and order included: a 50 x 100 dataset
        // does not pass for 100 x 50, although both hold 5000 values. Code that indexes the result
        // later relies on this.
        if (dims != shape) {
            std::string claimed, expected;
            for (hsize_t d : dims)
                claimed += (claimed.empty() ? "" : " x ") + std::to_string(d);
            for (hsize_t d : shape)
                expected += (expected.empty() ? "" : " x ") + std::to_string(d);
            fail(what + " has shape (" + claimed + "), expected (" + expected + ")");
        }
        // Starting at 1 makes a dataset of rank 0 count as one value; a dimension of 0 makes the
        // product 0 and skips both the size test and the read.
        std::uint64_t elements = 1;
        for (hsize_t d : dims)
            elements *= d;
        const std::uint64_t stored = H5Dget_storage_size(set);
        // The division comes first so that elements * sizeof(T) cannot wrap in the second test.
        // With 1000 bytes stored, up to 1100 * 1000 + 4096 = 1104096 bytes are accepted, which is
        // 138012 doubles. The constant 4096 leaves room for small datasets that take up few or no
        // bytes in the file.
        if (elements > 0 && (elements > std::numeric_limits<std::uint64_t>::max() / sizeof(T) ||
                             elements * sizeof(T) > kMaxExpansion * stored + 4096))
            fail(what + " claims " + std::to_string(elements) + " values but stores " + std::to_string(stored) +
                 " bytes");
        std::vector<T> values(static_cast<std::size_t>(elements));
        if (elements > 0 && H5Dread(set, memoryType<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()) < 0)
            fail(what + " cannot be read");
        return values;
    }

    // A one-dimensional dataset of any length the file holds.
    template <class T>
    std::vector<T> vector(const std::string& name) const
    {
        // Only the length is found here; the dataset method then reads with that length as the
        // expected shape. Its shape test passes as a matter of course, but its tests of the number
        // type and of the stored bytes still apply.
        const std::string what = "dataset '" + name + "'";
        Handle set(H5Dopen2(file_, name.c_str(), H5P_DEFAULT), H5Dclose);
        if (!set.valid())
            fail(what + " is missing");
        Handle space(H5Dget_space(set), H5Sclose);
        const std::vector<hsize_t> dims = extent(space, what);
        if (dims.size() != 1)
            fail(what + " is not one-dimensional");
        return dataset<T>(name, dims);
    }

    // A per-cell dataset shaped as the grid, with the sink's value in its
    // attribute "sink": the array over the cell indices, sink first.
    template <class T>
    std::vector<T> cells(const std::string& name, const std::vector<hsize_t>& shape) const
    {
        // The grid values keep the order of the file and move up by one place: the value at
        // position k of the dataset ends at index k + 1, because index 0 belongs to the sink. The
        // dataset is read first, so a missing one is reported by name before its attribute is
        // looked for.
        const std::vector<T> grid = dataset<T>(name, shape);
        Handle set(H5Dopen2(file_, name.c_str(), H5P_DEFAULT), H5Dclose);
        std::vector<T> values;
        values.reserve(grid.size() + 1);
        values.push_back(scalar<T>(set, "sink"));
        values.insert(values.end(), grid.begin(), grid.end());
        return values;
    }

private:
    // Runs while the members are still being built, so it is static and throws ReadError itself
    // instead of calling fail.
    static hid_t open(const std::string& path)
    {
        // With an error_code, is_regular_file returns false on a file system error instead of
        // throwing its own exception, so such an error also reaches the caller as a ReadError.
        std::error_code error;
        if (!std::filesystem::is_regular_file(path, error))
            throw ReadError(path + ": no such file");
        // Zero means another format and a negative value means the test itself failed; both end
        // here.
        if (H5Fis_hdf5(path.c_str()) <= 0)
            throw ReadError(path + ": not an HDF5 file");
        const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        if (file < 0)
            throw ReadError(path + ": cannot be opened");
        return file;
    }

    std::string path_;
    Handle file_;
};

// Offsets of compressed lists: `count + 1` of them, from 0, not decreasing, to `total`.
void checkOffsets(const FileReader& r, const std::vector<std::uint64_t>& start, std::size_t count,
                  std::uint64_t total, const std::string& name)
{
    // The length is tested first because front() and back() below need a vector that is not empty,
    // and count + 1 is at least 1.
    if (start.size() != count + 1)
        r.fail("dataset '" + name + "' has " + std::to_string(start.size()) + " offsets, expected " +
               std::to_string(count + 1));
    if (start.front() != 0 || start.back() != total)
        r.fail("dataset '" + name + "' does not run from 0 to the " + std::to_string(total) + " entries it indexes");
    // List k covers the entries from start[k] up to, but not including, start[k + 1]. For 3 lists
    // over 5 entries, the offsets 0, 2, 2, 5 give lengths 2, 0 and 3, so equal neighbours are
    // allowed and mean an empty list. Sorted offsets that end at the total also keep the slices
    // within the data, on which the callers' iterator arithmetic depends.
    if (!std::is_sorted(start.begin(), start.end()))
        r.fail("dataset '" + name + "' decreases");
}

void checkBelow(const FileReader& r, const std::vector<std::uint32_t>& values, std::uint64_t limit,
                const std::string& name, std::uint64_t from = 0)
{
    // from is the lowest value allowed and limit the first one refused, hence limit - 1 in the
    // message. An empty list passes whatever the limit is.
    for (std::size_t k = 0; k < values.size(); ++k)
        if (values[k] < from || values[k] >= limit)
            r.fail("dataset '" + name + "' holds " + std::to_string(values[k]) + " at " + std::to_string(k) +
                   ", outside " + std::to_string(from) + ".." + std::to_string(limit - 1));
}

// The root attributes: what was run, on which grid, and the sizes the datasets must have.
struct Header {
    std::int32_t version = 0;
    RunInfo info;
    // Empty until readHeader has read the three attributes that a Grid is built from; it is set in
    // the header that readHeader returns.
    std::optional<Grid> grid;
    std::uint64_t cellIndices = 0;  // grid cells and the sink
    // One more than the highest group number that the solution's datasets may hold.
    std::uint32_t groups = 0;
    std::vector<hsize_t> shape;     // of a per-cell dataset
};

// Runs before the datasets are read, because their expected shapes and the limits on their values
// come from here. Besides reading, it tests the attributes against each other, so later code can
// take the sizes in Header as consistent.
Header readHeader(const FileReader& r)
{
    const hid_t root = r.root();
    // The marker and then the version are tested before the other attributes, so a foreign HDF5
    // file is reported as such and not as lacking some attribute. The presence test comes first so
    // that a file without the marker gets the same message as one with another marker.
    if (!r.hasAttribute(root, "format") || r.text(root, "format") != "tessara-cellmap")
        r.fail("not a tessara cell-map file (no format attribute 'tessara-cellmap')");
    Header h;
    h.version = r.scalar<std::int32_t>(root, "format_version");
    if (h.version < 1 || h.version > hdf5LayoutVersion)
        r.fail("format version " + std::to_string(h.version) + "; this tessara reads versions 1 to " +
               std::to_string(hdf5LayoutVersion));

    RunInfo& info = h.info;
    info.model = r.text(root, "model");
    const std::vector<std::string> names = r.texts(root, "parameter_names", false);
    const std::vector<double> values = r.array<double>(root, "parameter_values");
    // The two lists are joined by position below, so a difference in length would read past the
    // end of the shorter one.
    if (names.size() != values.size())
        r.fail("attributes 'parameter_names' and 'parameter_values' differ in length");
    for (std::size_t k = 0; k < names.size(); ++k)
        info.parameters.emplace_back(names[k], values[k]);
    info.variables = r.texts(root, "variables", false);
    info.method = r.text(root, "method");
    // The rest of the code takes a method that is not SCM to be GCM, as readGroupCells does, so a
    // third name must not get through.
    if (info.method != "SCM" && info.method != "GCM")
        r.fail("attribute 'method' is '" + info.method + "', not SCM or GCM");
    info.samplesPerDim = r.scalar<std::uint32_t>(root, "samples_per_dim");
    info.mergePasses = r.scalar<std::uint32_t>(root, "merge_passes");

    const std::vector<double> center = r.array<double>(root, "center");
    const std::vector<double> width = r.array<double>(root, "width");
    const std::vector<std::uint32_t> cellsPerDim = r.array<std::uint32_t>(root, "cells_per_dim");
    // Grid throws invalid_argument for values it does not accept; this turns that into a ReadError
    // naming the file and the attributes. As fail does not return, h.grid holds a value after this
    // block.
    try {
        h.grid.emplace(center, width, cellsPerDim);
    } catch (const std::invalid_argument& e) {
        r.fail(std::string("attributes 'center', 'width' and 'cells_per_dim' give no grid: ") + e.what());
    }
    if (center.size() != cellsPerDim.size() || width.size() != cellsPerDim.size())
        r.fail("attributes 'center', 'width' and 'cells_per_dim' differ in length");
    // An empty list of names is accepted; otherwise there must be one name per dimension.
    if (!info.variables.empty() && info.variables.size() != h.grid->dim())
        r.fail("attribute 'variables' names " + std::to_string(info.variables.size()) + " variables for " +
               std::to_string(h.grid->dim()) + " dimensions");
    // The number of cells is stored as well as implied by cells_per_dim, and a mismatch shows that
    // one of them is damaged.
    if (r.scalar<std::uint64_t>(root, "grid_cells") != h.grid->cellCount())
        r.fail("attribute 'grid_cells' differs from the cells of 'cells_per_dim'");
    // Index 0 is the sink and the grid's cells follow, so a grid of 100 by 50 cells has 5001
    // indices, 0 to 5000. The count is made 64 bits wide before 1 is added.
    h.cellIndices = std::uint64_t{h.grid->cellCount()} + 1;
    h.groups = r.scalar<std::uint32_t>(root, "groups");
    // There is at least the sink's group, and a cell belongs to one group, so there cannot be more
    // groups than indices.
    if (h.groups == 0 || h.groups > h.cellIndices)
        r.fail("attribute 'groups' is " + std::to_string(h.groups) + " for " + std::to_string(h.cellIndices) +
               " cells");
    // HDF5 lets the last dimension run fastest. Reversing the order makes the first grid dimension
    // the fastest one in the flat array: cells_per_dim of 100, 50 gives the shape 50 x 100. The
    // loop tests k before lowering it, so the unsigned counter stops at 0.
    for (std::size_t k = cellsPerDim.size(); k-- > 0;)
        h.shape.push_back(cellsPerDim[k]);
    return h;
}

// Compressed cell lists: `count` lists over the offsets `startName` into `cellsName`.
std::vector<std::vector<std::uint32_t>> readCellLists(const FileReader& r, const std::string& startName,
                                                      const std::string& cellsName, std::size_t count,
                                                      std::uint64_t cellIndices)
{
    // The offsets must number count + 1, while the length of the second dataset is free and
    // becomes the total that the last offset has to match. cellIndices is simply the limit for the
    // listed values: readDynamics also calls this with group numbers and cycle lengths.
    const std::vector<std::uint64_t> start = r.dataset<std::uint64_t>(startName, {static_cast<hsize_t>(count) + 1});
    const std::vector<std::uint32_t> cells = r.vector<std::uint32_t>(cellsName);
    checkOffsets(r, start, count, cells.size(), startName);
    checkBelow(r, cells, cellIndices, cellsName);
    std::vector<std::vector<std::uint32_t>> lists(count);
    // Both iterators stay within cells because checkOffsets has passed; equal offsets leave
    // lists[g] empty.
    for (std::size_t g = 0; g < count; ++g)
        lists[g].assign(cells.begin() + static_cast<std::ptrdiff_t>(start[g]),
                        cells.begin() + static_cast<std::ptrdiff_t>(start[g + 1]));
    return lists;
}

// Probabilities: finite and within rounding of [0, 1].
void checkProbabilities(const FileReader& r, const std::vector<double>& values, const std::string& name)
{
    constexpr double rounding = 1e-9;
    // The condition is written as "not within the range" because comparisons with NaN are false:
    // NaN fails this way, but would slip through a test for being too small or too large. A value
    // of 1.0000000005 passes as rounding, 1.00000001 does not.
    for (std::size_t k = 0; k < values.size(); ++k)
        if (!(values[k] >= -rounding && values[k] <= 1.0 + rounding)) {
            std::ostringstream text;
            text << "dataset '" << name << "' holds " << values[k] << " at " << k << ", not a probability";
            r.fail(text.str());
        }
}

CellMapSolution readSolution(const FileReader& r, const std::vector<hsize_t>& shape, std::uint64_t cellIndices,
                             std::uint32_t groups)
{
    CellMapSolution s;
    // Both arrays are indexed by cell with the sink at 0, so group[c] and step[c] describe the
    // same cell.
    s.group = r.cells<std::uint32_t>("group", shape);
    s.step = r.cells<std::uint32_t>("step", shape);
    checkBelow(r, s.group, groups, "group");
    // The sink has to be in group 0; this runs after the range test, and index 0 exists because
    // cells puts the sink's value there.
    if (s.group[0] != 0)
        r.fail("dataset 'group' puts the sink in group " + std::to_string(s.group[0]));
    s.periodicity = r.dataset<std::uint32_t>("groups/periodicity", {groups});
    s.periodicCells = readCellLists(r, "groups/periodic_cell_start", "groups/periodic_cells", groups, cellIndices);
    // The length of cycle_period gives the number of cycles, and cycle_group must match it: entry
    // i of both describes one cycle, and several cycles may name the same group.
    s.cyclePeriod = r.vector<std::uint32_t>("groups/cycle_period");
    s.cycleGroup = r.dataset<std::uint32_t>("groups/cycle_group", {s.cyclePeriod.size()});
    checkBelow(r, s.cycleGroup, groups, "groups/cycle_group");
    return s;
}

// Reads the transitions as compressed rows: the entries of cell c lie from rowStart[c] to
// rowStart[c + 1] in both column and probability. A row may be empty, and the sink has a row like
// the other cells.
TransitionMatrix readTransitions(const FileReader& r, std::uint64_t cellIndices)
{
    TransitionMatrix m;
    const std::vector<std::uint64_t> start =
        r.dataset<std::uint64_t>("transitions/row_start", {static_cast<hsize_t>(cellIndices) + 1});
    m.column = r.vector<std::uint32_t>("transitions/column");
    checkOffsets(r, start, cellIndices, m.column.size(), "transitions/row_start");
    checkBelow(r, m.column, cellIndices, "transitions/column");
    // The probabilities are read with the length of column as the expected shape, so the two
    // arrays stay parallel.
    m.probability = r.dataset<double>("transitions/probability", {m.column.size()});
    checkProbabilities(r, m.probability, "transitions/probability");
    m.rowStart.assign(start.begin(), start.end());
    return m;
}

// Collects the raw arrays for MarkovAnalysis::fromStored. The order matters: the number of
// persistent groups comes from the length of the period dataset, the number of quasi-persistent
// ones from an attribute, and only then can the absorption targets be tested against both.
StoredMarkovArrays readMarkovArrays(const FileReader& r, std::uint64_t cellIndices, std::int32_t version)
{
    StoredMarkovArrays a;
    a.rowStart = r.dataset<std::uint64_t>("absorption/row_start", {static_cast<hsize_t>(cellIndices) + 1});
    a.target = r.vector<std::uint32_t>("absorption/group");
    checkOffsets(r, a.rowStart, cellIndices, a.target.size(), "absorption/row_start");
    a.probability = r.dataset<double>("absorption/probability", {a.target.size()});
    checkProbabilities(r, a.probability, "absorption/probability");
    // Parallel to target and probability, so one offset range in rowStart selects the matching
    // entries of all three.
    a.conditionalTime = r.dataset<double>("absorption/conditional_time", {a.target.size()});
    a.periods = r.vector<std::uint64_t>("persistent_groups/period");
    a.groupStart = r.dataset<std::uint64_t>("persistent_groups/cell_start", {a.periods.size() + 1});
    a.groupCells = r.vector<std::uint32_t>("persistent_groups/cells");
    checkOffsets(r, a.groupStart, a.periods.size(), a.groupCells.size(), "persistent_groups/cell_start");
    checkBelow(r, a.groupCells, cellIndices, "persistent_groups/cells");
    // The count is an attribute of the group itself, so the group is opened. If that failed, the
    // read of the attribute below would report it.
    Handle groups(H5Gopen2(r.root(), "persistent_groups", H5P_DEFAULT), H5Gclose);
    a.quasiPersistentGroups = r.scalar<std::uint64_t>(groups, "quasi_persistent_groups");
    // Each group holds a cell of its own, so there are fewer groups than cells.
    if (a.quasiPersistentGroups + a.periods.size() > cellIndices)
        r.fail("attribute 'persistent_groups/quasi_persistent_groups' claims " +
               std::to_string(a.quasiPersistentGroups) + " groups for " + std::to_string(cellIndices) + " cells");
    // Persistent and quasi-persistent groups share one range of target numbers: with 2 of the
    // first kind and 3 of the second, 0 to 4 are valid.
    checkBelow(r, a.target, a.periods.size() + a.quasiPersistentGroups, "absorption/group");
    // The details of the quasi-persistent groups are optional. Without them their arrays stay as
    // default-built, while the count read above is still kept.
    if (r.has("quasi_persistent_groups")) {
        // Q fixes the length of the datasets that follow, and it has been held against the number
        // of cells above.
        const std::size_t Q = static_cast<std::size_t>(a.quasiPersistentGroups);
        a.quasiStart = r.dataset<std::uint64_t>("quasi_persistent_groups/cell_start", {static_cast<hsize_t>(Q) + 1});
        a.quasiCells = r.vector<std::uint32_t>("quasi_persistent_groups/cells");
        checkOffsets(r, a.quasiStart, Q, a.quasiCells.size(), "quasi_persistent_groups/cell_start");
        checkBelow(r, a.quasiCells, cellIndices, "quasi_persistent_groups/cells");
        a.quasiPeriods = r.dataset<std::uint64_t>("quasi_persistent_groups/period", {static_cast<hsize_t>(Q)});
        a.quasiEscapeRates = r.dataset<double>("quasi_persistent_groups/escape_rate", {static_cast<hsize_t>(Q)});
        // Layout 5: their exit distributions (fromStored checks the targets and probabilities).
        if (version >= 5) {
            a.exitStart = r.dataset<std::uint64_t>("quasi_persistent_groups/exit_start", {static_cast<hsize_t>(Q) + 1});
            a.exitTarget = r.vector<std::uint32_t>("quasi_persistent_groups/exit_group");
            checkOffsets(r, a.exitStart, Q, a.exitTarget.size(), "quasi_persistent_groups/exit_start");
            // One count serves the two datasets that run parallel to exitTarget, so a slice given
            // by exitStart is valid in all three.
            const hsize_t exits = a.exitTarget.size();
            a.exitProbability = r.dataset<double>("quasi_persistent_groups/exit_probability", {exits});
            a.exitConditionalTime = r.dataset<double>("quasi_persistent_groups/exit_conditional_time", {exits});
        }
    }
    return a;
}

// The GCM groups judged by the dynamics (layout 4), one per persistent group
// but the sink's and per quasi-persistent group.
// The extents of the fixed-point sets under `at` (written where some entry of
// n is one, NaN for the others): setOf(k) is entry k's extent to fill, null
// for another kind.
template <class SetOf>
void readFixedSets(const FileReader& r, const std::string& at, std::size_t n, std::size_t dim, const SetOf& setOf)
{
    // The four datasets go together: when the first is absent there is nothing to fill in, and
    // when it is there, the other three must be too.
    if (!r.has(at + "set_lower"))
        return;
    // The coordinates of the n entries lie one after the other, dim numbers each. With dim = 2,
    // entry 1 has its lower corner at positions 2 and 3; in set_ends, which holds two points per
    // entry, its ends are at 4 to 5 and 6 to 7.
    const auto values = static_cast<hsize_t>(n * dim);
    const std::vector<double> lower = r.dataset<double>(at + "set_lower", {values});
    const std::vector<double> upper = r.dataset<double>(at + "set_upper", {values});
    const std::vector<double> ends = r.dataset<double>(at + "set_ends", {2 * values});
    const std::vector<double> length = r.dataset<double>(at + "set_length", {static_cast<hsize_t>(n)});
    const auto point = [&](const std::vector<double>& v, std::size_t from) {
        return std::vector<double>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                   v.begin() + static_cast<std::ptrdiff_t>(from + dim));
    };
    for (std::size_t k = 0; k < n; ++k) {
        // setOf chooses by kind, so the NaN rows stored for other kinds are skipped and not
        // copied.
        FixedPointSet* set = setOf(k);
        if (set == nullptr)
            continue;
        set->lower = point(lower, k * dim);
        set->upper = point(upper, k * dim);
        // The first coordinate of the first end decides for both points; if it is NaN, ends is
        // left as it was. The test of dim comes first because with no coordinates there is no
        // element to look at.
        if (dim > 0 && !std::isnan(ends[2 * k * dim]))  // NaN: a closed curve
            set->ends = {point(ends, 2 * k * dim), point(ends, (2 * k + 1) * dim)};
        set->length = length[k];
    }
}

std::vector<GroupDynamics> readGroupDynamics(const FileReader& r, const MarkovAnalysis& markov, std::size_t dim)
{
    const std::size_t P = markov.persistentGroups().size();
    // The sink's persistent group has no entry, so 3 persistent and 2 quasi-persistent groups give
    // n = 4. The test of P keeps P - 1 from wrapping when there are none.
    const std::size_t n = (P > 0 ? P - 1 : 0) + markov.quasiPersistentGroups().size();
    const hsize_t count = static_cast<hsize_t>(n);
    // The datasets with one value per entry are all read with the same count, so index k means the
    // same group in each of them.
    const std::vector<std::uint32_t> persistence = r.dataset<std::uint32_t>("group_dynamics/persistence", {count});
    const std::vector<std::uint32_t> group = r.dataset<std::uint32_t>("group_dynamics/group", {count});
    const std::vector<std::uint32_t> kind = r.dataset<std::uint32_t>("group_dynamics/kind", {count});
    const std::vector<std::uint32_t> period = r.dataset<std::uint32_t>("group_dynamics/period", {count});
    const std::vector<std::uint32_t> stable = r.dataset<std::uint32_t>("group_dynamics/stable", {count});
    const std::vector<std::uint64_t> chainPeriod = r.dataset<std::uint64_t>("group_dynamics/chain_period", {count});
    const std::vector<std::uint64_t> attractorCells =
        r.dataset<std::uint64_t>("group_dynamics/attractor_cells", {count});
    const std::vector<double> lyapunov = r.dataset<double>("group_dynamics/lyapunov", {count});
    const std::vector<double> residual = r.dataset<double>("group_dynamics/residual", {count});
    // Counts coordinates and not points: the entries of k in the flat list points run from
    // pointStart[k] to pointStart[k + 1], dim of them for each point.
    const std::vector<std::uint64_t> pointStart = r.dataset<std::uint64_t>("group_dynamics/point_start", {count + 1});
    const std::vector<double> points = r.vector<double>("group_dynamics/points");
    const std::vector<std::uint64_t> multiplierStart =
        r.dataset<std::uint64_t>("group_dynamics/multiplier_start", {count + 1});
    const std::vector<double> re = r.vector<double>("group_dynamics/multipliers_re");
    const std::vector<double> im = r.dataset<double>("group_dynamics/multipliers_im", {re.size()});
    // Both tests must come before the loop, which subtracts neighbouring offsets and uses them as
    // positions.
    checkOffsets(r, pointStart, n, points.size(), "group_dynamics/point_start");
    checkOffsets(r, multiplierStart, n, re.size(), "group_dynamics/multiplier_start");
    std::vector<GroupDynamics> groups(n);
    for (std::size_t k = 0; k < n; ++k) {
        // The flag 1 marks a quasi-persistent group and 0 a persistent one. It also decides which
        // of the two lists the group number has to fall within.
        const bool quasi = persistence[k] == 1;
        // The ranges are tested before the casts to enums further down. The remainder test makes
        // sure that the coordinates form whole points, so the loop that steps by dim ends exactly
        // at the next offset.
        if (persistence[k] > 1 || kind[k] > 6 || (pointStart[k + 1] - pointStart[k]) % dim != 0 ||
            group[k] >= (quasi ? markov.quasiPersistentGroups().size() : markov.persistentGroups().size()))
            r.fail("group " + std::to_string(k) + " of 'group_dynamics' is damaged");
        GroupDynamics& g = groups[k];
        g.persistence = quasi ? TargetKind::QuasiPersistent : TargetKind::Persistent;
        g.group = group[k];
        g.chainPeriod = chainPeriod[k];
        // 6: a fixed-point set, numbered after the transient kinds.
        g.attracting = kind[k] < 3 || kind[k] == 6;
        // Codes 0 to 2 are cast to AttractorKind as they stand, 3 to 5 to TransientKind after
        // taking off 3, so a stored 4 becomes the transient kind with value 1. Code 6 is named
        // explicitly and not cast. Only one of kind and transientKind is set for a group.
        if (g.attracting)
            g.kind = kind[k] == 6 ? AttractorKind::fixedPointSet : static_cast<AttractorKind>(kind[k]);
        else
            g.transientKind = static_cast<TransientKind>(kind[k] - 3);
        g.orbit.period = period[k];
        g.lyapunov = lyapunov[k];
        g.orbit.residual = residual[k];
        g.stable = stable[k] != 0;
        g.attractorCells = attractorCells[k];
        // One step is one point: with dim = 2 and offsets 4 to 8, the points at positions 4 and 6
        // are copied.
        for (std::uint64_t p = pointStart[k]; p < pointStart[k + 1]; p += dim)
            g.orbit.points.emplace_back(points.begin() + static_cast<std::ptrdiff_t>(p),
                                        points.begin() + static_cast<std::ptrdiff_t>(p + dim));
        for (std::uint64_t m = multiplierStart[k]; m < multiplierStart[k + 1]; ++m)
            g.orbit.multipliers.emplace_back(re[m], im[m]);
    }
    // The vector has its final size here, so the address of a group's fixedSet stays valid while
    // readFixedSets fills it.
    readFixedSets(r, "group_dynamics/", n, dim, [&](std::size_t k) {
        return groups[k].attracting && groups[k].kind == AttractorKind::fixedPointSet ? &groups[k].fixedSet : nullptr;
    });
    // Where the orbits of the groups that are not attracting end (absent from older files).
    if (r.has("group_dynamics/leads_to_start")) {
        const std::vector<std::uint64_t> leadsStart =
            r.dataset<std::uint64_t>("group_dynamics/leads_to_start", {count + 1});
        const std::vector<std::int32_t> leadsTo = r.vector<std::int32_t>("group_dynamics/leads_to");
        const std::vector<double> share =
            r.dataset<double>("group_dynamics/leads_to_share", {static_cast<hsize_t>(leadsTo.size())});
        checkOffsets(r, leadsStart, n, leadsTo.size(), "group_dynamics/leads_to_start");
        checkProbabilities(r, share, "group_dynamics/leads_to_share");
        // Signed, so that the comparison with the signed entries of leadsTo works for -1, which is
        // allowed beside the group numbers. With P = 3 and 2 quasi-persistent groups, the valid
        // entries run from -1 to 4.
        const std::int64_t targets = static_cast<std::int64_t>(P + markov.quasiPersistentGroups().size());
        for (std::size_t k = 0; k < n; ++k)
            for (std::uint64_t i = leadsStart[k]; i < leadsStart[k + 1]; ++i) {
                if (leadsTo[i] < -1 || leadsTo[i] >= targets)
                    r.fail("group " + std::to_string(k) + " of 'group_dynamics' leads to a group that does not exist");
                // The two lists grow together, so entry i of leadsToShare belongs to entry i of
                // leadsTo.
                groups[k].leadsTo.push_back(leadsTo[i]);
                groups[k].leadsToShare.push_back(share[i]);
            }
    }
    return groups;
}

// The cell groups that are not attractors (layout 5): `attractors` of the
// dynamics, `groups` of the solution, `dim` coordinates.
std::vector<TransientGroup> readTransientGroups(const FileReader& r, std::size_t attractors, std::size_t groups,
                                                std::size_t dim)
{
    const std::string at = "dynamics/transient_groups/";
    const std::vector<std::uint32_t> number = r.vector<std::uint32_t>(at + "group");
    // The number of entries is not known beforehand: the length of the group dataset sets it, and
    // the datasets with one value per entry must then have the same length.
    const hsize_t count = number.size();
    const std::vector<std::uint32_t> kind = r.dataset<std::uint32_t>(at + "kind", {count});
    const std::vector<std::uint32_t> cycleLength = r.dataset<std::uint32_t>(at + "cycle_length", {count});
    // The coordinates are stored flat, so entry k has its location from k * dim up to (k + 1) *
    // dim.
    const std::vector<double> location = r.dataset<double>(at + "location", {count * dim});
    const std::vector<std::uint32_t> period = r.dataset<std::uint32_t>(at + "period", {count});
    const std::vector<double> residual = r.dataset<double>(at + "residual", {count});
    const std::vector<std::uint64_t> pointStart = r.dataset<std::uint64_t>(at + "point_start", {count + 1});
    const std::vector<double> points = r.vector<double>(at + "points");
    const std::vector<std::uint64_t> multiplierStart = r.dataset<std::uint64_t>(at + "multiplier_start", {count + 1});
    const std::vector<double> re = r.vector<double>(at + "multipliers_re");
    const std::vector<double> im = r.dataset<double>(at + "multipliers_im", {re.size()});
    const std::vector<std::uint64_t> leadsStart = r.dataset<std::uint64_t>(at + "leads_to_start", {count + 1});
    const std::vector<std::uint32_t> leadsTo = r.vector<std::uint32_t>(at + "leads_to");
    const std::vector<double> share = r.dataset<double>(at + "leads_to_share", {leadsTo.size()});
    const std::size_t n = number.size();
    // The three offset lists are independent: a group may have points but no multipliers, or lead
    // nowhere, and then has an empty range in that list.
    checkOffsets(r, pointStart, n, points.size(), at + "point_start");
    checkOffsets(r, multiplierStart, n, re.size(), at + "multiplier_start");
    checkOffsets(r, leadsStart, n, leadsTo.size(), at + "leads_to_start");
    checkBelow(r, number, groups, at + "group");
    // 0 is allowed besides the attractors, whose ids start at 1 in readDynamics: with 3 attractors
    // the valid entries are 0 to 3.
    checkBelow(r, leadsTo, attractors + 1, at + "leads_to");
    checkProbabilities(r, share, at + "leads_to_share");
    std::vector<TransientGroup> transient(n);
    for (std::size_t k = 0; k < n; ++k) {
        // A kind above 2 has no place in the cast below, and an incomplete point would make the
        // loop over the points read into the next group's coordinates.
        if (kind[k] > 2 || (pointStart[k + 1] - pointStart[k]) % dim != 0)
            r.fail("group " + std::to_string(k) + " of 'dynamics/transient_groups' is damaged");
        TransientGroup& t = transient[k];
        t.group = number[k];
        t.kind = static_cast<TransientKind>(kind[k]);
        t.cycleLength = cycleLength[k];
        t.location.assign(location.begin() + static_cast<std::ptrdiff_t>(k * dim),
                          location.begin() + static_cast<std::ptrdiff_t>((k + 1) * dim));
        t.orbit.period = period[k];
        t.orbit.residual = residual[k];
        for (std::uint64_t p = pointStart[k]; p < pointStart[k + 1]; p += dim)
            t.orbit.points.emplace_back(points.begin() + static_cast<std::ptrdiff_t>(p),
                                        points.begin() + static_cast<std::ptrdiff_t>(p + dim));
        for (std::uint64_t m = multiplierStart[k]; m < multiplierStart[k + 1]; ++m)
            t.orbit.multipliers.emplace_back(re[m], im[m]);
        // The same two offsets cut both lists, which keeps a target and its share at the same
        // position.
        t.leadsTo.assign(leadsTo.begin() + static_cast<std::ptrdiff_t>(leadsStart[k]),
                         leadsTo.begin() + static_cast<std::ptrdiff_t>(leadsStart[k + 1]));
        t.leadsToShare.assign(share.begin() + static_cast<std::ptrdiff_t>(leadsStart[k]),
                              share.begin() + static_cast<std::ptrdiff_t>(leadsStart[k + 1]));
    }
    return transient;
}

}  // namespace

// The attractors of the dynamics and their basins (format version 2), checked against the grid; the
// groups that are not attractors from layout 5 on.
void readDynamics(const FileReader& r, const std::vector<hsize_t>& shape, std::int32_t version, CellMapResult& result)
{
    const std::uint64_t cellIndices = std::uint64_t{result.grid.cellCount()} + 1;
    Basins b;
    // Holds one label per cell index, the sink's first; after the test below a label is 0 or the
    // id of an attractor.
    b.label = r.cells<std::uint32_t>("attractor", shape);
    b.uncertain = r.cells<std::uint8_t>("uncertain", shape);
    // The length of this dataset sets the number of attractors. The others are read with whatever
    // length they have and compared afterwards, so a mismatch is reported once for the whole
    // group.
    const std::vector<std::uint32_t> id = r.vector<std::uint32_t>("dynamics/id");
    const std::vector<std::uint32_t> kind = r.vector<std::uint32_t>("dynamics/kind");
    const std::vector<std::uint32_t> period = r.vector<std::uint32_t>("dynamics/period");
    const std::vector<double> lyapunov = r.vector<double>("dynamics/lyapunov");
    const std::vector<std::uint64_t> cellStart = r.vector<std::uint64_t>("dynamics/cell_start");
    const std::vector<std::uint32_t> cells = r.vector<std::uint32_t>("dynamics/cells");
    const std::vector<std::uint64_t> pointStart = r.vector<std::uint64_t>("dynamics/point_start");
    const std::vector<double> points = r.vector<double>("dynamics/points");
    const std::vector<std::uint64_t> multiplierStart = r.vector<std::uint64_t>("dynamics/multiplier_start");
    const std::vector<double> re = r.vector<double>("dynamics/multipliers_re");
    const std::vector<double> im = r.vector<double>("dynamics/multipliers_im");
    const std::vector<std::uint64_t> basinCells = r.vector<std::uint64_t>("dynamics/basin_cells");
    const std::vector<double> lower = r.vector<double>("dynamics/lower");
    const std::vector<double> upper = r.vector<double>("dynamics/upper");
    const std::size_t n = id.size();
    // basin_cells, lower and upper have one entry more than there are attractors, because position
    // 0 belongs to label 0 and position k to attractor k.
    if (kind.size() != n || period.size() != n || lyapunov.size() != n || basinCells.size() != n + 1 ||
        lower.size() != n + 1 || upper.size() != n + 1 || re.size() != im.size())
        r.fail("the datasets of group 'dynamics' differ in length");
    // These tests also fix the length of the three offset lists at n + 1, which has not been
    // tested before, and so allow the loop to read position k + 1.
    checkOffsets(r, cellStart, n, cells.size(), "dynamics/cell_start");
    checkOffsets(r, pointStart, n, points.size(), "dynamics/point_start");
    checkOffsets(r, multiplierStart, n, re.size(), "dynamics/multiplier_start");
    checkBelow(r, b.label, n + 1, "attractor");
    checkBelow(r, cells, cellIndices, "dynamics/cells");
    const Handle group(H5Gopen2(r.root(), "dynamics", H5P_DEFAULT), H5Gclose);
    const std::string method = r.text(group, "basin_method");
    // Only the text "orbit" selects that method; other texts are taken as the cell map.
    b.method = method == "orbit" ? BasinMethod::orbit : BasinMethod::cellMap;
    b.undecided = r.scalar<std::uint64_t>(group, "undecided_cells");
    // Written since the 95 % intervals; older files have the worst case alone.
    if (r.hasAttribute(group, "sensitive_cells")) {
        // Once sensitive_cells is present, sampled_cells is required, while accurate_orbits may be
        // missing and then counts as false. The && keeps the missing attribute from being read.
        b.sensitiveCells = r.scalar<std::uint64_t>(group, "sensitive_cells");
        b.sampledCells = r.scalar<std::uint64_t>(group, "sampled_cells");
        b.accurateOrbits = r.hasAttribute(group, "accurate_orbits") &&
                           r.scalar<std::uint64_t>(group, "accurate_orbits") != 0;
    }
    if (r.has("sensitive"))
        b.sensitive = r.cells<std::uint8_t>("sensitive", shape);
    // NaN marks the error as not available. Giving the vector its full length here lets the loop
    // over the fractions index it without asking whether the dataset was there.
    std::vector<double> error95(lower.size(), std::numeric_limits<double>::quiet_NaN());
    if (r.has("dynamics/error_95")) {
        error95 = r.vector<double>("dynamics/error_95");
        if (error95.size() != lower.size())
            r.fail("the datasets of group 'dynamics' differ in length");
    }
    const std::size_t dim = result.grid.dim();
    AttractorAnalysis a;
    for (std::size_t k = 0; k < n; ++k) {
        // Ids must run 1, 2, 3 and so on without gaps, because labels and basin entries are
        // matched to attractors by position. The kind and the whole number of points are tested
        // here too, before the cast and the copying.
        if (id[k] != k + 1 || kind[k] > 3 || (pointStart[k + 1] - pointStart[k]) % dim != 0)
            r.fail("attractor " + std::to_string(k + 1) + " of group 'dynamics' is damaged");
        Attractor x;
        x.id = id[k];
        x.kind = static_cast<AttractorKind>(kind[k]);
        x.orbit.period = period[k];
        x.lyapunov = lyapunov[k];
        x.cells.assign(cells.begin() + static_cast<std::ptrdiff_t>(cellStart[k]),
                       cells.begin() + static_cast<std::ptrdiff_t>(cellStart[k + 1]));
        // Computed again from the grid and the cells, not read from the file.
        x.centroid = cellCentroid(result.grid, x.cells);
        for (std::uint64_t p = pointStart[k]; p < pointStart[k + 1]; p += dim)
            x.orbit.points.emplace_back(points.begin() + static_cast<std::ptrdiff_t>(p),
                                        points.begin() + static_cast<std::ptrdiff_t>(p + dim));
        for (std::uint64_t m = multiplierStart[k]; m < multiplierStart[k + 1]; ++m)
            x.orbit.multipliers.emplace_back(re[m], im[m]);
        // Stability is derived from the multipliers: they must all have a modulus below 1. 0.6 +
        // 0.7i has about 0.92 and passes, 0.8 + 0.8i has about 1.13 and does not. With no
        // multipliers, all_of gives true.
        x.stable = std::all_of(x.orbit.multipliers.begin(), x.orbit.multipliers.end(),
                               [](std::complex<double> m) { return std::abs(m) < 1.0; });
        a.attractors.push_back(std::move(x));
    }
    // Runs after the loop because push_back may move the attractors in memory, which would leave
    // the pointers handed out here dangling.
    readFixedSets(r, "dynamics/", n, dim, [&](std::size_t k) {
        return a.attractors[k].kind == AttractorKind::fixedPointSet ? &a.attractors[k].fixedSet : nullptr;
    });
    // group_start stands for a set of additions: when it is present, the cycle lengths, the
    // residuals and the warnings must be there as well.
    if (r.has("dynamics/group_start")) {
        // periodicity has one entry per group of the solution, so its size is the limit for the
        // group numbers listed here.
        const std::vector<std::vector<std::uint32_t>> groups =
            readCellLists(r, "dynamics/group_start", "dynamics/groups", n, result.solution.periodicity.size());
        // The lists hold lengths and not cell indices, so the limit is only the range of the type;
        // as the limit itself is refused, 4294967294 is the largest length accepted.
        const std::vector<std::vector<std::uint32_t>> cycles =
            readCellLists(r, "dynamics/cycle_start", "dynamics/cycle_lengths", n, std::numeric_limits<std::uint32_t>::max());
        const std::vector<double> residual = r.dataset<double>("dynamics/residual", {static_cast<hsize_t>(n)});
        for (std::size_t k = 0; k < n; ++k) {
            a.attractors[k].groups = groups[k];
            a.attractors[k].cycleLengths = cycles[k];
            a.attractors[k].orbit.residual = residual[k];
        }
        a.warnings = r.texts(group, "warnings", false);
    }
    if (version >= 5)
        a.transientGroups = readTransientGroups(r, n, result.solution.periodicity.size(), dim);
    // The sink is not part of this count, so fractions refer to the grid alone: 250 of 1000 cells
    // give 0.25.
    const double gridCells = static_cast<double>(result.grid.cellCount());
    // Runs to n inclusive: entry 0 is for label 0, which no attractor has, and entry k for
    // attractor k.
    for (std::size_t k = 0; k <= n; ++k)
        b.fractions.push_back({static_cast<std::uint32_t>(k), basinCells[k], static_cast<double>(basinCells[k]) / gridCells,
                               lower[k], upper[k], error95[k]});
    // The flags are added up, so a cell flagged with 1 counts once; the sink's flag at index 0 is
    // included.
    for (std::uint8_t u : b.uncertain)
        b.uncertainCells += u;
    // The result is changed only here, after the checks have passed.
    result.attractors = std::move(a);
    result.basins = std::move(b);
}

// Reads a file from the header down: the solution is required, while the image, transitions,
// dynamics and absorption data are taken when present. Parts depend on earlier ones: readDynamics
// needs the grid and the solution, and readGroupDynamics needs the Markov analysis. Failed checks
// reach the caller as ReadError.
StoredCellMap readHdf5(const std::string& path, const ReadOptions& options)
{
    // Declared before the reader, so it is destroyed after it, and HDF5 stays quiet while the file
    // is closed too.
    const QuietHdf5 quiet;
    const FileReader r(path);
    Header h = readHeader(r);
    const std::uint64_t cellIndices = h.cellIndices;
    const std::vector<hsize_t>& shape = h.shape;
    // The members in braces are evaluated from left to right. Moving h.info empties only that part
    // of the header, so the groups count and the shape are still good for the readers that follow.
    StoredCellMap stored{h.version, r.text(r.root(), "tessara_version"),
                         CellMapResult{*h.grid, std::move(h.info), {}, readSolution(r, shape, cellIndices, h.groups),
                                       {}, {}, {}, {}, {}, {}},
                         {}};
    CellMapResult& result = stored.result;
    if (r.has("image")) {
        result.image = r.cells<std::uint32_t>("image", shape);
        checkBelow(r, result.image, cellIndices, "image");
    }
    // The transitions are loaded only on request; without the option they are not read, so damage
    // in them is not noticed.
    if (options.transitions && r.has("transitions"))
        result.transitions = readTransitions(r, cellIndices);
    if (r.has("dynamics"))
        readDynamics(r, shape, stored.formatVersion, result);
    if (r.has("absorption")) {
        try {
            // readMarkovArrays tests the arrays one by one against the sizes; fromStored may still
            // refuse them with invalid_argument, which becomes a ReadError here.
            result.markov = MarkovAnalysis::fromStored(readMarkovArrays(r, cellIndices, stored.formatVersion));
        } catch (const std::invalid_argument& e) {
            r.fail(e.what());
        }
        stored.expectedAbsorptionTime = r.cells<double>("expected_absorption_time", shape);
        // Nested in the absorption block because the expected number of entries is worked out from
        // the persistent and quasi-persistent groups of result.markov.
        if (r.has("group_dynamics"))
            result.groupDynamics = readGroupDynamics(r, *result.markov, result.grid.dim());
    }
    // The table is computed from what has been read and not loaded, so this comes last. The Markov
    // analysis takes part when the file had one.
    try {
        result.table = result.markov ? basinTable(result.grid, result.solution, *result.markov)
                                     : basinTable(result.grid, result.solution);
    } catch (const std::invalid_argument& e) {
        r.fail(std::string("the stored solution is inconsistent: ") + e.what());
    }
    return stored;
}

// Gets the group cell lists without loading the rest of the solution. An SCM file has them under
// "groups" with the count from the header; otherwise they are the persistent groups, whose number
// is the length of their period dataset.
std::vector<std::vector<std::uint32_t>> readGroupCells(const std::string& path)
{
    const QuietHdf5 quiet;
    const FileReader r(path);
    const Header h = readHeader(r);
    if (h.info.method == "SCM")
        return readCellLists(r, "groups/periodic_cell_start", "groups/periodic_cells", h.groups, h.cellIndices);
    const std::size_t groups = static_cast<std::size_t>(r.vector<std::uint64_t>("persistent_groups/period").size());
    return readCellLists(r, "persistent_groups/cell_start", "persistent_groups/cells", groups, h.cellIndices);
}

// Builds a StoredSummary from JSON text; name is used only in messages. A value is fetched with
// at() and converted with get or one of the count helpers, so a missing field or wrong type throws
// and is turned into a ReadError at the end, with the help of key.
StoredSummary parseSummaryJson(const std::string& text, const std::string& name)
{
    using json = nlohmann::ordered_json;  // parameters in the file's order, the model's
    // Returns the exception instead of throwing it, so the calls read "throw fail(...)", unlike
    // FileReader::fail, which throws by itself.
    const auto fail = [&](const std::string& what) { return ReadError(name + ": " + what); };
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception& e) {
        throw fail(std::string("not JSON: ") + e.what());
    }
    // Names the field being read. The helpers and the last handler see it by reference, so it must
    // be set before a field is read, or the message will blame the previous one.
    std::string key = "format";
    // A count: a whole number >= 0 in the range of T (nlohmann's conversion of
    // a fraction or an out-of-range number to an integer is undefined).
    const auto whole = [&](const json& value, std::uint64_t most) {
        // Negative numbers, fractions and text are refused by the type test, and so is 2.0, which
        // the parser keeps as a floating-point number. Only then is the value compared with the
        // limit. The message quotes at most 40 characters of it.
        if (!value.is_number_unsigned() || value.get<std::uint64_t>() > most)
            throw fail("'" + key + "' holds " + value.dump().substr(0, 40) + " where a count must be");
        return value.get<std::uint64_t>();
    };
    // The limit makes the cast exact: 4294967295 passes and 4294967296 is refused.
    const auto u32 = [&](const json& value) { return static_cast<std::uint32_t>(whole(value, 0xffffffffu)); };
    const auto u64 = [&](const json& value) { return whole(value, std::numeric_limits<std::uint64_t>::max()); };
    const auto u32s = [&](const json& value) {
        if (!value.is_array())
            throw fail("'" + key + "' must be a list of counts");
        std::vector<std::uint32_t> values;
        for (const json& v : value)
            values.push_back(u32(v));
        return values;
    };
    try {
        // contains is asked before at, so an object without the field gets the message about the
        // format and not one about a missing key.
        if (!j.is_object() || !j.contains("format") || j.at("format") != "tessara-summary")
            throw fail("not a tessara summary (no format 'tessara-summary')");
        key = "format_version";
        // The limit of 1000000 makes sure that the number fits an int before the cast.
        const int version = static_cast<int>(whole(j.at(key), 1000000));
        if (version < 1 || version > exportFormatVersion)
            throw fail("format version " + std::to_string(version) + "; this tessara reads versions 1 to " +
                       std::to_string(exportFormatVersion));
        key = "grid";
        const json& g = j.at(key);
        std::optional<Grid> grid;
        // Only the invalid_argument thrown for unsuitable grid values is handled here; JSON errors
        // from the same lines go on to the outer handler.
        try {
            grid.emplace(g.at("center").get<std::vector<double>>(), g.at("width").get<std::vector<double>>(),
                         u32s(g.at("cells_per_dim")));
        } catch (const std::invalid_argument& e) {
            throw fail(std::string("'grid' gives no grid: ") + e.what());
        }
        // Tests that the lists have one entry per dimension and that the stored number of cells is
        // the one the grid works out.
        if (g.at("center").size() != grid->dim() || g.at("width").size() != grid->dim() ||
            u64(g.at("cells")) != grid->cellCount())
            throw fail("'grid' does not fit together");
        RunInfo info;
        key = "model";
        info.model = j.at(key).get<std::string>();
        key = "parameters";
        // The order of the entries is kept because ordered_json does not sort its keys.
        for (const auto& [parameter, value] : j.at(key).items())
            info.parameters.emplace_back(parameter, value.get<double>());
        key = "variables";
        info.variables = j.at(key).get<std::vector<std::string>>();
        key = "method";
        info.method = j.at(key).get<std::string>();
        key = "samples_per_dim";
        info.samplesPerDim = u32(j.at(key));
        key = "merge_passes";
        info.mergePasses = u32(j.at(key));

        BasinTable t;
        t.gridCells = grid->cellCount();
        key = "groups";
        t.groups = u32(j.at(key));
        // From version 3 a GCM summary keeps the dominant map's sink and groups under their own names.
        const bool dominant = version >= 3 && info.method == "GCM";
        // key is both the name looked up and the name shown in messages, so choosing it here
        // serves both purposes.
        key = dominant ? "dominant_map_sink" : "sink";
        t.sink.basinCells = u64(j.at(key).at("basin_cells"));
        t.sink.basinFraction = j.at(key).at("basin_fraction").get<double>();
        key = dominant ? "dominant_map_groups" : "attractors";
        for (const json& a : j.at(key)) {
            AttractorRow row;
            row.id = u32(a.at("id"));
            row.periods = u32s(a.at("periods"));
            row.periodicCells = u64(a.at("periodic_cells"));
            row.basinCells = u64(a.at("basin_cells"));
            row.basinFraction = a.at("basin_fraction").get<double>();
            row.lower = a.at("bounding_box").at("lower").get<std::vector<double>>();
            row.upper = a.at("bounding_box").at("upper").get<std::vector<double>>();
            row.centroid = a.at("centroid").get<std::vector<double>>();
            t.attractors.push_back(std::move(row));
        }
        // The presence of this list is what marks the table as having Markov results; without it
        // t.markov and the fields below keep their defaults.
        if (j.contains("persistent_groups")) {
            key = "persistent_groups";
            t.markov = true;
            // The fields persistent and quasi-persistent rows share.
            const auto groupRow = [&](const json& entry, auto& row) {
                row.id = u32(entry.at("id"));
                row.size = u64(entry.at("size"));
                row.period = u64(entry.at("period"));
                row.absorptionSum = entry.at("absorption_sum").get<double>();
            };
            for (const json& p : j.at(key)) {
                PersistentGroupRow row;
                groupRow(p, row);
                row.sink = p.at("sink").get<bool>();
                row.mostProbableCells = u64(p.at("most_probable_cells"));
                row.boundaryCells = u64(p.at("boundary_cells"));
                t.persistentGroups.push_back(row);
            }
            // Version 3: the quasi-persistent groups, and the groups' centroids in the attractor list.
            const auto number = [](const json& value) {
                return value.is_null() ? std::numeric_limits<double>::quiet_NaN() : value.get<double>();
            };
            if (j.contains("quasi_persistent_groups")) {
                key = "quasi_persistent_groups";
                for (const json& q : j.at(key)) {
                    QuasiGroupRow row;
                    groupRow(q, row);
                    row.escapeRate = number(q.at("escape_rate"));
                    row.expectedExitTime = number(q.at("expected_exit_time"));
                    // Version 4: where its mass finally ends.
                    if (version >= 4)
                        for (const json& e : q.at("exit_distribution")) {
                            // The group is a position in persistentGroups, which is why that list
                            // is read before this one. With 3 persistent groups, 0 to 2 are
                            // accepted.
                            const std::uint64_t group = u64(e.at("group"));
                            if (group >= t.persistentGroups.size())
                                throw fail("'quasi_persistent_groups' exits to group " + std::to_string(group) +
                                           " that is not listed");
                            row.exitDistribution.push_back({group, e.at("probability").get<double>()});
                        }
                    t.quasiPersistentGroups.push_back(row);
                }
            }
            if (dominant) {
                // When dominant is true, the rows of the dominant map were read above under
                // another name, and "attractors" lists groups instead. Only their centroids are
                // taken, and they are put into the rows already built.
                key = "attractors";
                for (const json& a : j.at(key)) {
                    const std::uint32_t group = u32(a.at("group"));
                    const bool quasi = a.at("persistence") == "quasi-persistent";
                    // The number is tested against the list that persistence selects, before it is
                    // used as an index into that same list.
                    if (quasi ? group >= t.quasiPersistentGroups.size() : group >= t.persistentGroups.size())
                        throw fail("'attractors' names group " + std::to_string(group) + " that is not listed");
                    (quasi ? t.quasiPersistentGroups[group].centroid : t.persistentGroups[group].centroid) =
                        a.at("centroid").get<std::vector<double>>();
                }
            }
            key = "boundary_cells";
            t.boundaryCells = u64(j.at(key));
        }
        key = "tessara_version";
        return {version, j.at(key).get<std::string>(), *grid, info, t};
    } catch (const json::exception& e) {
        // Missing keys and failed conversions inside the block throw a json::exception; key tells
        // which top-level field was being read at that moment.
        throw fail("'" + key + "' is missing or of the wrong type (" + e.what() + ")");
    }
}

StoredSummary readSummaryJson(const std::string& path)
{
    // Binary mode hands the bytes over unchanged, without translating line ends.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ReadError(path + ": cannot be read");
    std::ostringstream text;
    text << in.rdbuf();
    // Only a read error on the file is tested here. An empty file is not one: it gives an empty
    // text, which parseSummaryJson then reports as not JSON.
    if (in.bad())
        throw ReadError(path + ": cannot be read");
    return parseSummaryJson(text.str(), path);
}

}  // namespace tessara
