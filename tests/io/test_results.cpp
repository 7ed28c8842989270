// Results as data: the basin table, HDF5 and JSON export read back with the
// libraries' own readers, and writes that fail.
#include <gtest/gtest.h>
#include <hdf5.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <omp.h>

#include <cmath>
#include <random>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include <tessara/analysis/results.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/output.hpp>
#include <tessara/io/export.hpp>
#include "fixtures.hpp"
#include "helpers.hpp"

namespace tessara {
namespace {

namespace fs = std::filesystem;
using U32 = std::vector<std::uint32_t>;

// Cells are one unit wide and the box starts at the origin, so cell edges fall on whole numbers
// and the expected boxes and centroids can be read off the map. A 5 x 2 map gives center (2.5, 1),
// width (5, 2), and cell 1 covers [0, 1] x [0, 1].
Grid gridOf(const test::CellMapSystem& m)
{
    return Grid({m.p / 2.0, m.q / 2.0}, {double(m.p), double(m.q)}, {m.p, m.q});
}

// A 5 x 2 map with known basins: cell 1 fixed, 2 -> 1, 3 -> 2; the 2-cycle
// 4 <-> 5 with 9 -> 4 and 10 -> 9; cells 6, 7, 8 leave the box.
test::CellMapSystem fixtureMap()
{
    test::CellMapSystem m(5, 2);
    // Each pair is a cell and its image. Numbering runs along the first dimension from 1, so 4 and
    // 5 are the last two cells of the lower row, with 9 and 10 above them. A cell left out of the
    // list has no image inside the box.
    m.next = {{1, 1}, {2, 1}, {3, 2}, {4, 5}, {5, 4}, {9, 4}, {10, 9}};
    return m;
}

// The counts have to close: 3 sink cells, 3 in the basin of cell 1 and 4 in the basin of the cycle
// make the 10 grid cells. The sink is counted among the 3 groups but is no row of the attractors,
// and the sink cell itself is not among the grid cells.
TEST(BasinTable, KnownFractionsBoxesAndCentroids)
{
    const test::CellMapSystem model = fixtureMap();
    const Grid grid = gridOf(model);
    CellMapSolution s = solveCellMap(mapCells(model, grid));
    mergeAdjacentGroups(grid, s, 3);  // the two attractors do not touch
    const BasinTable t = basinTable(grid, s);
    EXPECT_EQ(t.gridCells, 10u);
    EXPECT_EQ(t.groups, 3u);
    EXPECT_EQ(t.sink.basinCells, 3u);
    EXPECT_DOUBLE_EQ(t.sink.basinFraction, 0.3);
    ASSERT_EQ(t.attractors.size(), 2u);

    // Attractors are read by position, the fixed point first and the cycle second, so this test
    // also pins their order.
    const AttractorRow& fixed = t.attractors[0];
    EXPECT_EQ(fixed.id, 1u);
    EXPECT_EQ(fixed.periods, U32{1});
    EXPECT_EQ(fixed.periodicCells, 1u);
    EXPECT_EQ(fixed.basinCells, 3u);
    EXPECT_DOUBLE_EQ(fixed.basinFraction, 0.3);
    // The box is that of the periodic cells alone. Cells 2 and 3 lie in the basin too and would
    // stretch the upper corner to (3, 1) if they were counted.
    EXPECT_EQ(fixed.lower, (std::vector<double>{0.0, 0.0}));
    EXPECT_EQ(fixed.upper, (std::vector<double>{1.0, 1.0}));
    EXPECT_EQ(fixed.centroid, (std::vector<double>{0.5, 0.5}));

    const AttractorRow& cycle = t.attractors[1];
    EXPECT_EQ(cycle.id, 2u);
    EXPECT_EQ(cycle.periods, U32{2});
    EXPECT_EQ(cycle.periodicCells, 2u);
    EXPECT_EQ(cycle.basinCells, 4u);
    EXPECT_DOUBLE_EQ(cycle.basinFraction, 0.4);
    // Cells 4 and 5 span 3 to 5 in the first dimension. Their centers (3.5, 0.5) and (4.5, 0.5)
    // average to (4, 0.5). Basin cells 9 and 10 lie in the second row and would raise the upper
    // corner to 2.
    EXPECT_EQ(cycle.lower, (std::vector<double>{3.0, 0.0}));
    EXPECT_EQ(cycle.upper, (std::vector<double>{5.0, 1.0}));
    EXPECT_EQ(cycle.centroid, (std::vector<double>{4.0, 0.5}));
    EXPECT_FALSE(t.markov);
    EXPECT_TRUE(t.persistentGroups.empty());
}

TEST(BasinTable, MergedAttractorKeepsThePeriodsOfItsCycles)
{
    // A 4 x 1 row: fixed points 1 and 2, the 2-cycle 3 <-> 4, all touching.
    test::CellMapSystem model(4, 1);
    model.next = {{1, 1}, {2, 2}, {3, 4}, {4, 3}};
    const Grid grid = gridOf(model);
    CellMapSolution s = solveCellMap(mapCells(model, grid));
    // A last argument of 0 does not switch merging off: the three touching groups still become
    // one.
    EXPECT_EQ(mergeAdjacentGroups(grid, s, 0), 1u);
    const BasinTable t = basinTable(grid, s);
    ASSERT_EQ(t.attractors.size(), 1u);
    // One entry for each cycle merged, repeats kept, so the periods add up to the periodic cells:
    // 1 + 1 + 2 = 4. The centroid is the mean of the four centers, (0.5 + 1.5 + 2.5 + 3.5) / 4 =
    // 2.
    EXPECT_EQ(t.attractors[0].periods, (U32{1, 1, 2}));
    EXPECT_EQ(t.attractors[0].periodicCells, 4u);
    EXPECT_EQ(t.attractors[0].basinCells, 4u);
    EXPECT_DOUBLE_EQ(t.attractors[0].basinFraction, 1.0);
    EXPECT_EQ(t.sink.basinCells, 0u);
    EXPECT_EQ(t.attractors[0].centroid, (std::vector<double>{2.0, 0.5}));
}

// The solution covers 10 cells and the 3 x 3 grid has 9. The mismatch has to be reported by an
// exception, not by a table with wrong fractions.
TEST(BasinTable, RefusesASolutionOfAnotherGrid)
{
    const test::CellMapSystem model = fixtureMap();
    const CellMapSolution s = solveCellMap(mapCells(model, gridOf(model)));
    EXPECT_THROW(basinTable(Grid({0.0, 0.0}, {1.0, 1.0}, {3, 3}), s), std::invalid_argument);
}

// A 4 x 1 chain with known absorption: cell 1 is fixed, cell 4 leaves the box,
// 2 goes to 1 or 3 and 3 to 2 or 4 with probability 1/2 each. Cell 2 ends in
// cell 1 with probability 2/3, cell 3 with 1/3.
template <class F>
auto quietly(const F& f)
{
    // Holds for the call of f alone: the return value is built before the locals are destroyed, so
    // the stream object is still alive while f runs and gone when the caller has the result.
    const ScopedMessageStream quiet(nullptr);
    return f();
}

// Members are initialized in the order they are declared, and the later ones read the earlier:
// markov and image need matrix, and solution needs image. Reordering them would read members that
// are not yet built.
struct GcmFixture {
    Grid grid{{2.0, 0.5}, {4.0, 1.0}, {4, 1}};
    // Row starts, columns and probabilities, with row 0 for the sink, which maps to itself. Row 2
    // holds the entries from 2 up to 4, which are columns 1 and 3 with 0.5 each; row 4 holds entry
    // 6, the step to the sink.
    TransitionMatrix matrix{{0, 1, 2, 4, 6, 7}, {0, 1, 1, 3, 2, 4, 0}, {1.0, 1.0, 0.5, 0.5, 0.5, 0.5, 1.0}};
    MarkovAnalysis markov = quietly([&] { return analyzeMarkovChain(matrix); });
    // Cells 2 and 3 have two equally likely images each. The expectations built on this map need
    // the tie to go to the first entry of the row, giving 2 -> 1 and 3 -> 2.
    U32 image = dominantImages(matrix);
    CellMapSolution solution = solveCellMap(image);
};

// With a and b the chances of cells 2 and 3 to end in cell 1, a = 1/2 + b/2 and b = a/2, so a =
// 2/3 and b = 1/3. The sink gets the remaining 1/3 and 2/3.
TEST(BasinTable, PersistentGroupsOfTheMarkovAnalysis)
{
    const GcmFixture f;
    const BasinTable t = basinTable(f.grid, f.solution, f.markov);
    EXPECT_TRUE(t.markov);
    EXPECT_EQ(t.boundaryCells, 2u);  // cells 2 and 3
    ASSERT_EQ(t.persistentGroups.size(), 2u);
    const PersistentGroupRow& sink = t.persistentGroups[0];
    EXPECT_TRUE(sink.sink);
    EXPECT_EQ(sink.size, 1u);
    EXPECT_EQ(sink.period, 1u);
    EXPECT_EQ(sink.mostProbableCells, 2u);  // cells 3 and 4
    // The sum runs over the four grid cells and leaves out the sink's own row: 0 + 1/3 + 2/3 + 1 =
    // 2. With the sink's row it would be 3. For cell 1 the sum is 1 + 2/3 + 1/3 + 0 = 2.
    EXPECT_NEAR(sink.absorptionSum, 2.0, 1e-12);
    EXPECT_EQ(sink.boundaryCells, 2u);
    const PersistentGroupRow& fixed = t.persistentGroups[1];
    EXPECT_FALSE(fixed.sink);
    EXPECT_EQ(fixed.id, 1u);
    EXPECT_EQ(fixed.size, 1u);
    EXPECT_EQ(fixed.mostProbableCells, 2u);  // cells 1 and 2
    EXPECT_NEAR(fixed.absorptionSum, 2.0, 1e-12);
    EXPECT_EQ(fixed.boundaryCells, 2u);
    // The simple-mapping part comes from the dominant map: 3 -> 2 -> 1 and 4 -> sink.
    ASSERT_EQ(t.attractors.size(), 1u);
    // Three cells here against two most probable cells above: the dominant map sends cell 3 to
    // cell 1 by way of cell 2, while the chain takes it to the sink with probability 2/3. The two
    // parts of the table need not agree.
    EXPECT_EQ(t.attractors[0].basinCells, 3u);
    EXPECT_EQ(t.sink.basinCells, 1u);

    const Grid other({0.0, 0.0}, {1.0, 1.0}, {3, 3});
    // Ten entries, the sink and nine cells, so this solution does fit the 3 x 3 grid. What is left
    // to refuse is the analysis of the five-state chain.
    const CellMapSolution s = solveCellMap(U32(10, 0));
    EXPECT_THROW(basinTable(other, s, f.markov), std::invalid_argument);
}

// ---------------------------------------------------------------- HDF5 reading helpers

struct File {
    // Negative when the file could not be opened. The constructor does not report it, so tests
    // check the id before they read through it, and the destructor closes only an id that was
    // opened.
    hid_t id;
    explicit File(const std::string& path) : id(H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT)) {}
    ~File()
    {
        if (id >= 0)
            H5Fclose(id);
    }
};

// The sizes come in HDF5's order, slowest dimension first, which is the reverse of the grid's cell
// counts: a grid of {30, 20} cells reads as {20, 30}.
std::vector<hsize_t> shapeOf(hid_t file, const std::string& name)
{
    const hid_t set = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    std::vector<hsize_t> dims(static_cast<std::size_t>(H5Sget_simple_extent_ndims(space)));
    H5Sget_simple_extent_dims(space, dims.data(), nullptr);
    // Handles are released here and in the other helpers because HDF5 by default keeps a file
    // open, even after H5Fclose, as long as an object in it is open.
    H5Sclose(space);
    H5Dclose(set);
    return dims;
}

// Reads a dataset of any rank as one flat vector, last dimension fastest. HDF5 converts from the
// stored type to the given memory type, so that type must describe T exactly; a wider one would
// write past the vector.
template <class T>
std::vector<T> readAll(hid_t file, const std::string& name, hid_t type)
{
    const hid_t set = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    std::vector<T> values(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    if (!values.empty()) {
        // EXPECT and not ASSERT, since a fatal assertion returns from the function without a value
        // and does not compile in one that returns a vector. An empty dataset skips the read and
        // gives an empty vector.
        EXPECT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    }
    H5Sclose(space);
    H5Dclose(set);
    return values;
}

// The object is a path from the location, and "." stands for the location itself, which is how the
// root's attributes are read. As in readAll, the memory type must match T.
template <class T>
std::vector<T> readAttribute(hid_t location, const std::string& object, const std::string& name, hid_t type)
{
    const hid_t a = H5Aopen_by_name(location, object.c_str(), name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
    EXPECT_GE(a, 0) << name;
    const hid_t space = H5Aget_space(a);
    // At least one element is returned. An attribute without elements comes back as a single zero,
    // so this helper cannot show that an attribute is empty; readStrings can.
    std::vector<T> values(static_cast<std::size_t>(std::max<hssize_t>(1, H5Sget_simple_extent_npoints(space))));
    H5Aread(a, type, values.data());
    H5Sclose(space);
    H5Aclose(a);
    return values;
}

// Reads attributes of the root as variable-length strings. HDF5 allocates each string itself and
// fills in pointers, so the text is copied out first and the memory is then handed back. An
// attribute with no elements gives an empty vector without a read.
std::vector<std::string> readStrings(hid_t file, const std::string& name)
{
    const hid_t a = H5Aopen_by_name(file, ".", name.c_str(), H5P_DEFAULT, H5P_DEFAULT);
    const hid_t space = H5Aget_space(a);
    const hid_t type = H5Aget_type(a);
    EXPECT_TRUE(H5Tis_variable_str(type) > 0) << name;
    const hssize_t n = H5Sget_simple_extent_npoints(space);
    std::vector<char*> pointers(static_cast<std::size_t>(n), nullptr);
    std::vector<std::string> values;
    if (n > 0) {
        H5Aread(a, type, pointers.data());
        for (char* p : pointers)
            values.emplace_back(p ? p : "");
        // Needs the type and the space to find what was allocated, so it has to come before both
        // are closed, and after the copies above, which still read that memory.
        H5Dvlen_reclaim(type, space, H5P_DEFAULT, pointers.data());
    }
    H5Tclose(type);
    H5Sclose(space);
    H5Aclose(a);
    return values;
}

// A scratch directory of its own for each test.
class ExportTest : public testing::Test {
protected:
    fs::path dir;
    void SetUp() override
    {
        // The process id keeps test processes that run at the same time apart, and the test's name
        // keeps the tests of one process apart.
        dir = fs::temp_directory_path() /
              ("tessara_export_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        // Process ids are reused, so a run that ended before TearDown may have left a directory of
        // this very name. Stale files would show up in entries().
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Lists names so that tests can see that nothing but the finished files is left behind. The
    // iteration order is unspecified; callers compare with one name at most or look at each name
    // by itself.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename().string());
        return names;
    }
};

// Some tests use this for grids of one or three dimensions and for maps that are not this model.
// The writer takes it as a description, so the two variable names need not match the grid there.
RunInfo henonInfo()
{
    RunInfo info;
    info.model = "henon";
    info.parameters = {{"a", 1.4}, {"b", 0.3}};
    info.method = "SCM";
    info.samplesPerDim = 1;
    info.mergePasses = 3;
    info.variables = {"x", "y"};
    return info;
}

// The side lengths 30 and 20 differ, so swapped axes show up in the shape. Compression 0 and 4
// must read back alike, since the filters concern storage only.
TEST_F(ExportTest, Hdf5DatasetsAreShapedAsTheGridInCOrder)
{
    test::HenonSystem henon;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {30, 20});
    const U32 image = mapCells(henon, grid);
    CellMapSolution s = solveCellMap(image);
    mergeAdjacentGroups(grid, s, 3);
    const std::string path = (dir / "henon.h5").string();
    for (int compression : {0, 4}) {
        SCOPED_TRACE(compression);
        // The file of the previous round was closed by its File object at the end of the loop
        // body, so each round creates its file anew and the size check below measures this round
        // alone.
        fs::remove(path);
        Hdf5Options options;
        options.compression = compression;
        writeHdf5(path, grid, henonInfo(), image, s, nullptr, nullptr, options);
        EXPECT_EQ(entries(), std::vector<std::string>{"henon.h5"});
        // The space reserved while writing is given back.
        EXPECT_LT(fs::file_size(path), 64u * 1024u);

        File file(path);
        ASSERT_GE(file.id, 0);
        for (const char* name : {"group", "step", "image"})
            EXPECT_EQ(shapeOf(file.id, name), (std::vector<hsize_t>{20, 30})) << name;
        const U32 group = readAll<std::uint32_t>(file.id, "group", H5T_NATIVE_UINT32);
        const U32 step = readAll<std::uint32_t>(file.id, "step", H5T_NATIVE_UINT32);
        const U32 images = readAll<std::uint32_t>(file.id, "image", H5T_NATIVE_UINT32);
        // arr[j, i] is column i, row j: the flat position j * 30 + i holds cell 1 + i + 30 j.
        for (std::uint32_t j = 0; j < 20; ++j)
            for (std::uint32_t i = 0; i < 30; ++i) {
                // For column 2 of row 1 this is 1 + 2 + 30 = 33, found at flat position 32. The
                // vectors in memory start with the sink at index 0, which the datasets leave out.
                const std::uint32_t k = 1 + i + 30 * j;
                ASSERT_EQ(group[j * 30 + i], s.group[k]);
                ASSERT_EQ(step[j * 30 + i], s.step[k]);
                ASSERT_EQ(images[j * 30 + i], image[k]);
            }
        // The sink has no place in the arrays, so its own values are stored as attributes next to
        // them. Both are 0: the sink belongs to group 0 and maps to itself.
        EXPECT_EQ(readAttribute<std::uint32_t>(file.id, "group", "sink", H5T_NATIVE_UINT32), U32{0});
        EXPECT_EQ(readAttribute<std::uint32_t>(file.id, "image", "sink", H5T_NATIVE_UINT32), U32{0});

        EXPECT_EQ(readAttribute<double>(file.id, ".", "center", H5T_NATIVE_DOUBLE), (std::vector<double>{0.0, 0.0}));
        EXPECT_EQ(readAttribute<double>(file.id, ".", "width", H5T_NATIVE_DOUBLE), (std::vector<double>{4.0, 4.0}));
        EXPECT_EQ(readAttribute<std::uint32_t>(file.id, ".", "cells_per_dim", H5T_NATIVE_UINT32), (U32{30, 20}));
        EXPECT_EQ(readAttribute<std::uint32_t>(file.id, ".", "samples_per_dim", H5T_NATIVE_UINT32), U32{1});
        EXPECT_EQ(readAttribute<std::uint32_t>(file.id, ".", "merge_passes", H5T_NATIVE_UINT32), U32{3});
        EXPECT_EQ(readAttribute<int>(file.id, ".", "format_version", H5T_NATIVE_INT), std::vector<int>{hdf5LayoutVersion});
        EXPECT_EQ(readStrings(file.id, "model"), std::vector<std::string>{"henon"});
        EXPECT_EQ(readStrings(file.id, "method"), std::vector<std::string>{"SCM"});
        EXPECT_EQ(readStrings(file.id, "tessara_version"), std::vector<std::string>{libraryVersion()});
        EXPECT_EQ(readStrings(file.id, "parameter_names"), (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(readStrings(file.id, "variables"), (std::vector<std::string>{"x", "y"}));
        EXPECT_EQ(readAttribute<double>(file.id, ".", "parameter_values", H5T_NATIVE_DOUBLE),
                  (std::vector<double>{1.4, 0.3}));
        EXPECT_EQ(readAll<std::uint32_t>(file.id, "groups/periodicity", H5T_NATIVE_UINT32), s.periodicity);
        // Offsets into periodic_cells: the cells of group g run from start[g] up to but not
        // including start[g + 1]. Hence one offset more than there are groups, which closes the
        // last one.
        const std::vector<unsigned long long> start =
            readAll<unsigned long long>(file.id, "groups/periodic_cell_start", H5T_NATIVE_ULLONG);
        ASSERT_EQ(start.size(), s.groupCount() + 1u);
        const U32 periodic = readAll<std::uint32_t>(file.id, "groups/periodic_cells", H5T_NATIVE_UINT32);
        for (std::size_t g = 0; g < s.groupCount(); ++g)
            EXPECT_EQ(U32(periodic.begin() + static_cast<long>(start[g]), periodic.begin() + static_cast<long>(start[g + 1])),
                      s.periodicCells[g]);
    }
}

TEST_F(ExportTest, Hdf5ThreeDimensionsAndTheTransitionMatrix)
{
    struct Rotation : System {
        Rotation() { dim = 3; }
        // A quarter turn in the first two coordinates and a contraction by half in the third. The
        // box reaches from -1 to 1 in each dimension, so points in it stay in it.
        arma::Col<double> step(const arma::Col<double>& x) const override { return {x(1), -x(0), 0.5 * x(2)}; }
    } model;
    const Grid grid({0.0, 0.0, 0.0}, {2.0, 2.0, 2.0}, {6, 5, 4});
    const TransitionMatrix m = mapTransitions(model, grid, 2);
    const U32 image = dominantImages(m);
    const CellMapSolution s = solveCellMap(image);
    RunInfo info;
    info.model = "rotation";
    info.method = "GCM";
    info.samplesPerDim = 2;
    const std::string path = (dir / "gcm.h5").string();
    writeHdf5(path, grid, info, image, s, &m);
    File file(path);
    ASSERT_GE(file.id, 0);
    EXPECT_EQ(shapeOf(file.id, "group"), (std::vector<hsize_t>{4, 5, 6}));
    const U32 group = readAll<std::uint32_t>(file.id, "group", H5T_NATIVE_UINT32);
    // The flat dataset follows the cell numbers in three dimensions too, shifted by one for the
    // sink. The counts 6, 5 and 4 are all different, so a mixed-up axis order cannot go unnoticed
    // in the shape check.
    for (std::uint32_t k = 1; k <= grid.cellCount(); ++k)
        ASSERT_EQ(group[k - 1], s.group[k]);
    EXPECT_EQ(readAll<unsigned long long>(file.id, "transitions/row_start", H5T_NATIVE_ULLONG), m.rowStart);
    EXPECT_EQ(readAll<std::uint32_t>(file.id, "transitions/column", H5T_NATIVE_UINT32), m.column);
    EXPECT_EQ(readAll<double>(file.id, "transitions/probability", H5T_NATIVE_DOUBLE), m.probability);
    // No parameters were set, yet the attribute has to exist and hold zero elements, not be
    // missing.
    EXPECT_TRUE(readStrings(file.id, "parameter_names").empty());
}

TEST_F(ExportTest, Hdf5MarkovDatasetsAndTheirCsrRows)
{
    const GcmFixture f;
    RunInfo info;
    info.model = "chain";
    info.method = "GCM";
    info.samplesPerDim = 3;
    const std::string path = (dir / "markov.h5").string();
    // Both optional parts are given here, the matrix and the analysis, so the transition,
    // absorption and persistent group data are written along with the cell datasets.
    writeHdf5(path, f.grid, info, f.image, f.solution, &f.matrix, &f.markov);
    File file(path);
    ASSERT_GE(file.id, 0);
    for (const char* name : {"group", "step", "image", "most_probable_group", "domicile", "expected_absorption_time"})
        EXPECT_EQ(shapeOf(file.id, name), (std::vector<hsize_t>{1, 4})) << name;
    // Samples per dimension to the power of the grid's dimension: the 4 x 1 grid has two, so 3 x 3
    // = 9, although one of them has a single cell.
    EXPECT_EQ(readAttribute<std::uint32_t>(file.id, ".", "samples_per_cell", H5T_NATIVE_UINT32), U32{9});
    // Cells 1 and 2 most probably end in group 1, cells 3 and 4 in the sink's group 0. The
    // domicile counts the groups a cell can end in: two for cells 2 and 3, one for cells 1 and 4.
    EXPECT_EQ(readAll<int>(file.id, "most_probable_group", H5T_NATIVE_INT), (std::vector<int>{1, 1, 0, 0}));
    EXPECT_EQ(readAll<std::uint32_t>(file.id, "domicile", H5T_NATIVE_UINT32), (U32{1, 2, 2, 1}));
    const std::vector<double> time = readAll<double>(file.id, "expected_absorption_time", H5T_NATIVE_DOUBLE);
    for (std::uint32_t k = 1; k <= 4; ++k)
        EXPECT_EQ(time[k - 1], f.markov.expectedAbsorptionTime(k)) << k;
    // Rows over every cell index, the sink's row 0 included.
    EXPECT_EQ(readAll<unsigned long long>(file.id, "absorption/row_start", H5T_NATIVE_ULLONG),
              (std::vector<unsigned long long>{0, 1, 2, 4, 6, 7}));
    EXPECT_EQ(readAll<std::uint32_t>(file.id, "absorption/group", H5T_NATIVE_UINT32), (U32{0, 1, 0, 1, 0, 1, 0}));
    const std::vector<double> p = readAll<double>(file.id, "absorption/probability", H5T_NATIVE_DOUBLE);
    ASSERT_EQ(p.size(), 7u);
    // Row 2 starts at entry 2 and lists group 0, then group 1, so entry 3 is the chance of cell 2
    // to end in cell 1. Row 3 starts at entry 4, which makes entry 5 the same chance for cell 3.
    EXPECT_NEAR(p[3], 2.0 / 3.0, 1e-12);
    EXPECT_NEAR(p[5], 1.0 / 3.0, 1e-12);
    // The sink's group comes first and holds cell index 0; the second group holds cell 1. Cell
    // indices here count the sink, unlike positions in the grid-shaped datasets.
    EXPECT_EQ(readAll<unsigned long long>(file.id, "persistent_groups/cell_start", H5T_NATIVE_ULLONG),
              (std::vector<unsigned long long>{0, 1, 2}));
    EXPECT_EQ(readAll<std::uint32_t>(file.id, "persistent_groups/cells", H5T_NATIVE_UINT32), (U32{0, 1}));
    EXPECT_EQ(readAll<unsigned long long>(file.id, "transitions/row_start", H5T_NATIVE_ULLONG), f.matrix.rowStart);
}

// Rows of one, two and three entries in turn over 1.2 million cells: the
// rows' starts and entries of many chunks, which begin and end inside rows, are
// those the analysis answers, and the starts their plain running sum.
TEST_F(ExportTest, Hdf5AbsorptionRowsAcrossManyChunks)
{
    const Grid grid({0.5, 0.5}, {1.0, 1.0}, {1200, 1000});
    const std::uint32_t n = grid.cellCount() + 1;
    // Cells 1 and 2 are fixed; cell i > 2 goes to 1, or to 1 and 2, or to the sink, 1 and 2.
    TransitionMatrix m;
    m.rowStart.push_back(0);
    // Grows both arrays together, since an entry is a column and a probability at the same index.
    // The row is closed only when rowStart gets the new length after its last entry.
    const auto add = [&m](std::uint32_t column, double p) {
        m.column.push_back(column);
        m.probability.push_back(p);
    };
    // Cells 1, 2 and the sink are the absorbing states, and the other cells step straight into
    // them. A cell's absorption row therefore has as many entries as its transition row, which
    // lets the check below predict the counts.
    for (std::uint32_t i = 0; i < n; ++i) {
        if (i < 3)
            add(i, 1.0);
        else if (i % 3 == 0)
            add(1, 1.0);
        else if (i % 3 == 1) {
            add(1, 0.5);
            add(2, 0.5);
        } else {
            add(0, 0.25);
            add(1, 0.25);
            add(2, 0.5);
        }
        m.rowStart.push_back(m.column.size());
    }
    const MarkovAnalysis markov = quietly([&] { return analyzeMarkovChain(m); });
    const U32 image = dominantImages(m);
    const CellMapSolution solution = solveCellMap(image);
    RunInfo info;
    info.method = "GCM";
    info.samplesPerDim = 2;
    const std::string path = (dir / "rows.h5").string();
    writeHdf5(path, grid, info, image, solution, &m, &markov);
    File file(path);
    ASSERT_GE(file.id, 0);
    const std::vector<unsigned long long> start =
        readAll<unsigned long long>(file.id, "absorption/row_start", H5T_NATIVE_ULLONG);
    const U32 group = readAll<std::uint32_t>(file.id, "absorption/group", H5T_NATIVE_UINT32);
    const std::vector<double> p = readAll<double>(file.id, "absorption/probability", H5T_NATIVE_DOUBLE);
    ASSERT_EQ(start.size(), std::size_t{n} + 1);
    // The 1200001 rows hold 2399998 entries: 400000 triples of 1 + 2 + 3, one more row of a single
    // entry, less 3 because rows 1 and 2 are fixed cells with one entry each. Two chunks of
    // 1048576 hold 2097152.
    ASSERT_GT(group.size(), std::size_t{2} << 20);  // more than two chunks of entries
    ASSERT_EQ(p.size(), group.size());
    unsigned long long sum = 0;
    for (std::uint32_t c = 0; c < n; ++c) {
        ASSERT_EQ(start[c], sum) << c;
        // The condition covers c < 3 and multiples of 3 together, as the conditional operator
        // binds weaker than the or. Rows 0 to 5 have 1, 1, 1, 1, 2 and 3 entries, mirroring the
        // branches that built the matrix.
        const std::size_t count = c < 3 || c % 3 == 0 ? 1 : c % 3 == 1 ? 2 : 3;
        ASSERT_EQ(markov.entryCount(c), count) << c;
        for (std::size_t k = 0; k < count; ++k) {
            const AbsorptionEntry e = markov.entry(c, k);
            ASSERT_EQ(group[sum + k], e.group) << c;
            ASSERT_EQ(p[sum + k], e.probability) << c;
        }
        sum += count;
    }
    EXPECT_EQ(start[n], sum);
    EXPECT_EQ(group.size(), sum);
}

// Object headers record no times, so the same results give the same bytes
// whenever they are written: a run on another day, rank count or node.
TEST_F(ExportTest, Hdf5FilesCarryNoTimesAndRepeatTheirBytes)
{
    const GcmFixture f;
    RunInfo info;
    info.model = "chain";
    info.method = "GCM";
    info.samplesPerDim = 3;
    const std::string first = (dir / "first.h5").string();
    const std::string second = (dir / "second.h5").string();
    writeHdf5(first, f.grid, info, f.image, f.solution, &f.matrix, &f.markov);
    writeHdf5(second, f.grid, info, f.image, f.solution, &f.matrix, &f.markov);
    // Both files are written within moments of each other, so equal bytes alone would not rule out
    // stored times that happen to agree. The visit below looks at the times of each object
    // directly.
    EXPECT_EQ(test::readFile(first), test::readFile(second));
    File file(first);
    ASSERT_GE(file.id, 0);
    std::vector<std::string> stamped;
    // Visits the root and everything reachable from it. The callback is a plain C function
    // pointer, so the lambda can capture nothing and gets the vector through the data argument;
    // returning 0 keeps the visit going.
    H5Ovisit(
        file.id, H5_INDEX_NAME, H5_ITER_INC,
        [](hid_t, const char* name, const H5O_info_t* object, void* data) -> herr_t {
            if (object->atime != 0 || object->mtime != 0 || object->ctime != 0 || object->btime != 0)
                static_cast<std::vector<std::string>*>(data)->push_back(name);
            return 0;
        },
        &stamped);
    EXPECT_TRUE(stamped.empty()) << stamped.front() << " and " << stamped.size() - 1 << " more carry times";
}

// The filters of a dataset as HDF5 records them, in pipeline order.
std::vector<H5Z_filter_t> filtersOf(hid_t file, const std::string& name)
{
    const hid_t set = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    const hid_t properties = H5Dget_create_plist(set);
    std::vector<H5Z_filter_t> filters;
    for (int k = 0; k < H5Pget_nfilters(properties); ++k) {
        unsigned flags = 0;
        std::size_t count = 0;
        unsigned config = 0;
        // Only the filter's id is wanted. A count of 0 asks for no filter parameters and the null
        // name for no text, while the remaining outputs still need somewhere to go.
        filters.push_back(H5Pget_filter2(properties, static_cast<unsigned>(k), &flags, &count, nullptr, 0, nullptr,
                                         &config));
    }
    H5Pclose(properties);
    H5Dclose(set);
    return filters;
}

// Chunks compressed by the writer itself: HDF5's own filters must decode
// them, across chunk edges (grids that are no multiple of the chunk) and in
// three dimensions, and the bytes must not depend on the number of threads.
TEST_F(ExportTest, CompressedChunksDecodeWithHdf5sOwnFiltersOnAnyThreadCount)
{
    struct Case {
        std::vector<std::uint32_t> cells;
    };
    // A fixed seed, so that the maps, and any failure, repeat from run to run.
    std::mt19937 random(99);
    for (const Case& c : {Case{{1500, 800}}, Case{{130, 90, 101}}, Case{{1100001}}}) {
        const Grid grid(std::vector<double>(c.cells.size(), 0.0), std::vector<double>(c.cells.size(), 1.0), c.cells);
        const std::size_t n = static_cast<std::size_t>(grid.cellCount()) + 1;
        SCOPED_TRACE(n);
        // Images of cell k: mostly near k, now and then anywhere, so that chunks differ.
        U32 image(n, 0);
        // The near image is k - 1 or k, so cell 1 may go to the sink. One draw in 16 gives a cell
        // anywhere from 0 to n - 1, and no image falls outside the vector.
        for (std::size_t k = 1; k < n; ++k)
            image[k] = random() % 16 == 0 ? static_cast<std::uint32_t>(random() % n)
                                          : static_cast<std::uint32_t>(k - 1 + random() % 2);
        const CellMapSolution s = solveCellMap(image);
        std::vector<std::string> bytes;
        // The processor count may itself be 1 or 3, and then a file is written over. That does no
        // harm, as its bytes are read right after each write and not at the end.
        for (int threads : {1, 3, omp_get_num_procs()}) {
            omp_set_num_threads(threads);
            const std::string path = (dir / ("cells" + std::to_string(threads) + ".h5")).string();
            writeHdf5(path, grid, henonInfo(), image, s);
            bytes.push_back(test::readFile(path).value_or(""));
            File file(path);
            ASSERT_GE(file.id, 0);
            // The recorded order matters: reading undoes the filters from last to first, so the
            // data must have been shuffled first and deflated second.
            for (const char* name : {"group", "step", "image"})
                EXPECT_EQ(filtersOf(file.id, name), (std::vector<H5Z_filter_t>{H5Z_FILTER_SHUFFLE, H5Z_FILTER_DEFLATE}))
                    << name;
            EXPECT_EQ(readAll<std::uint32_t>(file.id, "image", H5T_NATIVE_UINT32), U32(image.begin() + 1, image.end()));
            EXPECT_EQ(readAll<std::uint32_t>(file.id, "group", H5T_NATIVE_UINT32),
                      U32(s.group.begin() + 1, s.group.end()));
            EXPECT_EQ(readAll<std::uint32_t>(file.id, "step", H5T_NATIVE_UINT32), U32(s.step.begin() + 1, s.step.end()));
            EXPECT_EQ(readAll<std::uint32_t>(file.id, "groups/periodicity", H5T_NATIVE_UINT32), s.periodicity);
        }
        // The thread count set in the loop would otherwise carry over to the parallel regions of
        // the tests that run after this one.
        omp_set_num_threads(omp_get_num_procs());
        EXPECT_EQ(bytes[0], bytes[1]);
        EXPECT_EQ(bytes[0], bytes[2]);
    }
}

// The writer deflates a chunk one byte plane at a time; its chunks must be
// the very bytes HDF5's own shuffle and deflate filters make of the same
// elements, for 8-byte elements over several chunks (a partial one last) too.
TEST_F(ExportTest, CompressedChunksAreTheBytesOfHdf5sOwnFilters)
{
    // 300000 cells with four random transitions each: probabilities over two chunks.
    const std::uint32_t n = 300000;
    // The matrix has a row for the sink as well, so n rows belong to a grid of n - 1 cells.
    const Grid grid({0.5}, {1.0}, {n - 1});
    std::mt19937 random(7);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    TransitionMatrix P;
    P.rowStart.push_back(0);
    for (std::uint32_t i = 0; i < n; ++i) {
        for (int k = 0; k < 4; ++k) {
            // The sink maps to itself.
            P.column.push_back(i == 0 ? 0u : static_cast<std::uint32_t>(random() % n));
            // The drawn rows do not add up to 1. That is enough here, because the matrix only goes
            // through dominantImages and the export, and no Markov analysis is made of it. Random
            // mantissas give the compressor data with little pattern.
            P.probability.push_back(i == 0 ? 0.25 : uniform(random));
        }
        P.rowStart.push_back(P.column.size());
    }
    const U32 image = dominantImages(P);
    const CellMapSolution solution = solveCellMap(image);
    const std::string path = (dir / "cells.h5").string();
    writeHdf5(path, grid, henonInfo(), image, solution, &P, nullptr);
    File file(path);
    ASSERT_GE(file.id, 0);
    // The same elements through HDF5's filter pipeline, in a file held in memory.
    const hid_t access = H5Pcreate(H5P_FILE_ACCESS);
    // The last argument turns the backing store off, so nothing reaches the disk and no
    // reference.h5 appears in the working directory.
    H5Pset_fapl_core(access, 1 << 20, false);
    const hid_t reference = H5Fcreate("reference.h5", H5F_ACC_TRUNC, H5P_DEFAULT, access);
    ASSERT_GE(reference, 0);
    for (const auto& [name, type] : std::vector<std::pair<std::string, hid_t>>{
             {"transitions/probability", H5T_NATIVE_DOUBLE},
             {"transitions/row_start", H5T_NATIVE_UINT64},
             {"transitions/column", H5T_NATIVE_UINT32},
             {"step", H5T_NATIVE_UINT32}}) {
        SCOPED_TRACE(name);
        const hid_t set = H5Dopen2(file.id, name.c_str(), H5P_DEFAULT);
        const hid_t space = H5Dget_space(set);
        const hid_t creation = H5Dget_create_plist(set);
        hsize_t chunk = 0;
        // The returned rank of 1 is checked because one offset and one chunk length describe a
        // chunk below. It holds for step too, since this grid has a single dimension.
        ASSERT_EQ(H5Pget_chunk(creation, 1, &chunk), 1);
        const std::size_t size = H5Tget_size(type);
        std::vector<unsigned char> values(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)) * size);
        ASSERT_GE(H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
        const hid_t filtered = H5Pcreate(H5P_DATASET_CREATE);
        H5Pset_chunk(filtered, 1, &chunk);
        // Filters run in the order they are set, so the shuffle must come before the deflate. The
        // level of 1 must be the one the writer uses when it is given no options, as above;
        // another level may well compress to other bytes.
        H5Pset_shuffle(filtered);
        H5Pset_deflate(filtered, 1);
        // The element size and byte count keep the names apart: 8 and 9600000, 8 and 2400008, 4
        // and 4800000, 4 and 1199996. Two datasets of equal size and type would collide.
        const std::string copy = "copy" + std::to_string(size) + std::to_string(values.size());
        // The copy takes the type as stored in the file, so that both sides hold elements of the
        // same width and byte order before they are filtered.
        const hid_t stored = H5Dget_type(set);
        const hid_t other = H5Dcreate2(reference, copy.c_str(), stored, space, H5P_DEFAULT, filtered, H5P_DEFAULT);
        H5Tclose(stored);
        ASSERT_GE(H5Dwrite(other, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
        hsize_t chunks = 0;
        H5Dget_num_chunks(set, space, &chunks);
        // Rounds up so that a partial chunk counts: 1200000 elements in chunks of 1048576, for
        // example, make 2.
        EXPECT_EQ(chunks, (values.size() / size + chunk - 1) / chunk);
        for (hsize_t c = 0; c < chunks; ++c) {
            // HDF5 addresses a chunk by the position of its first element, not by its number.
            const hsize_t offset = c * chunk;
            hsize_t mine = 0, theirs = 0;
            H5Dget_chunk_storage_size(set, &offset, &mine);
            H5Dget_chunk_storage_size(other, &offset, &theirs);
            ASSERT_EQ(mine, theirs) << "chunk " << c;
            std::vector<unsigned char> a(static_cast<std::size_t>(mine)), b(static_cast<std::size_t>(theirs));
            std::uint32_t filters = 0;
            // Reads the bytes as they are stored, past the filter pipeline. Chunks are filtered at
            // full length, so in a partial last chunk the padding behind the elements has to agree
            // as well.
            ASSERT_GE(H5Dread_chunk(set, H5P_DEFAULT, &offset, &filters, a.data()), 0);
            ASSERT_GE(H5Dread_chunk(other, H5P_DEFAULT, &offset, &filters, b.data()), 0);
            EXPECT_TRUE(a == b) << "chunk " << c;
        }
        H5Dclose(other);
        H5Pclose(filtered);
        H5Pclose(creation);
        H5Sclose(space);
        H5Dclose(set);
    }
    H5Fclose(reference);
    H5Pclose(access);
}

// The flags are in the order group, step, image, transitions, markov, basins. The groups object is
// expected whatever the list says, even for none.
TEST_F(ExportTest, SaveListsChooseTheDatasets)
{
    struct Case {
        const char* list;
        Hdf5Datasets expected;
        std::vector<std::string> datasets;  // of a GCM file
    };
    const std::vector<Case> cases{
        {"all", {true, true, true, true, true, true},
         {"absorption", "domicile", "expected_absorption_time", "group", "groups", "image", "most_probable_group",
          "persistent_groups", "quasi_persistent_groups", "step", "transitions"}},
        {"default", {true, true, false, true, true, true},
         {"absorption", "domicile", "expected_absorption_time", "group", "groups", "most_probable_group",
          "persistent_groups", "quasi_persistent_groups", "step", "transitions"}},
        {"group,step", {true, true, false, false, false, false}, {"group", "groups", "step"}},
        {"image,transitions", {false, false, true, true, false, false}, {"groups", "image", "transitions"}},
        {"markov,basins", {false, false, false, false, true, true},
         {"absorption", "domicile", "expected_absorption_time", "groups", "most_probable_group", "persistent_groups",
          "quasi_persistent_groups"}},
        {"none", {false, false, false, false, false, false}, {"groups"}},
    };
    const GcmFixture f;
    RunInfo info;
    info.model = "chain";
    info.method = "GCM";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        const Hdf5Datasets d = parseHdf5Datasets(c.list);
        EXPECT_EQ((std::vector<bool>{d.group, d.step, d.image, d.transitions, d.markov, d.basins}),
                  (std::vector<bool>{c.expected.group, c.expected.step, c.expected.image, c.expected.transitions,
                                     c.expected.markov, c.expected.basins}));
        // A written-out list must parse again. An empty choice has to have a word of its own for
        // this, because the empty string is refused below.
        EXPECT_EQ(parseHdf5Datasets(hdf5DatasetList(d)).any(), d.any());
        const std::string path = (dir / "chosen.h5").string();
        Hdf5Options options;
        options.datasets = d;
        writeHdf5(path, f.grid, info, f.image, f.solution, &f.matrix, &f.markov, options);
        File file(path);
        std::vector<std::string> names;
        // Goes through the links of the root only, by name in increasing order. The expected names
        // are therefore sorted, and what lies inside a group such as transitions is not listed.
        H5Literate(
            file.id, H5_INDEX_NAME, H5_ITER_INC, nullptr,
            [](hid_t, const char* name, const H5L_info_t*, void* out) -> herr_t {
                static_cast<std::vector<std::string>*>(out)->push_back(name);
                return 0;
            },
            &names);
        EXPECT_EQ(names, c.datasets);
    }
    // An empty list, an empty item at the end or in the middle, an unknown name and a name in the
    // wrong case are all errors, so a typing mistake cannot silently drop a dataset.
    for (const char* bad : {"", "group,", "images", "group,,step", "Group"})
        EXPECT_THROW(parseHdf5Datasets(bad), std::invalid_argument) << bad;
}

TEST_F(ExportTest, JsonSummaryReadsBack)
{
    const test::CellMapSystem model = fixtureMap();
    const Grid grid = gridOf(model);
    CellMapSolution s = solveCellMap(mapCells(model, grid));
    mergeAdjacentGroups(grid, s, 3);
    const BasinTable t = basinTable(grid, s);
    const std::string path = (dir / "summary.json").string();
    RunInfo info = henonInfo();
    info.model = "fixture";
    writeJson(path, grid, info, t);
    EXPECT_EQ(entries(), std::vector<std::string>{"summary.json"});
    std::ifstream in(path);
    const nlohmann::json j = nlohmann::json::parse(in);
    EXPECT_EQ(j["format"], "tessara-summary");
    EXPECT_EQ(j["format_version"], 4);
    EXPECT_EQ(j["tessara_version"], libraryVersion());
    EXPECT_EQ(j["model"], "fixture");
    EXPECT_EQ(j["parameters"]["a"], 1.4);
    EXPECT_EQ(j["parameters"]["b"], 0.3);
    EXPECT_EQ(j["method"], "SCM");
    EXPECT_EQ(j["samples_per_dim"], 1);
    EXPECT_EQ(j["samples_per_cell"], 1);
    EXPECT_EQ(j["merge_passes"], 3);
    EXPECT_EQ(j["grid"]["cells_per_dim"], (std::vector<unsigned>{5, 2}));
    EXPECT_EQ(j["grid"]["center"], (std::vector<double>{2.5, 1.0}));
    EXPECT_EQ(j["grid"]["width"], (std::vector<double>{5.0, 2.0}));
    EXPECT_EQ(j["grid"]["cells"], 10);
    EXPECT_EQ(j["sink"]["basin_cells"], 3);
    // Compared exactly, which needs the number to be written with enough digits to parse back to
    // the same double.
    EXPECT_EQ(j["sink"]["basin_fraction"], 0.3);
    ASSERT_EQ(j["attractors"].size(), 2u);
    EXPECT_EQ(j["attractors"][1]["id"], 2);
    EXPECT_EQ(j["attractors"][1]["periods"], std::vector<unsigned>{2});
    EXPECT_EQ(j["attractors"][1]["basin_fraction"], 0.4);
    EXPECT_EQ(j["attractors"][1]["bounding_box"]["lower"], (std::vector<double>{3.0, 0.0}));
    EXPECT_EQ(j["attractors"][1]["centroid"], (std::vector<double>{4.0, 0.5}));
    // A table made without the Markov analysis leaves the key out altogether, so a reader can tell
    // that from an analysis with an empty list.
    EXPECT_FALSE(j.contains("persistent_groups"));
    // The file must hold the very text of summaryJson, to the last character. The unnamed stream
    // lives until the end of the full expression, long enough for the string to be filled from its
    // buffer.
    EXPECT_EQ(summaryJson(grid, info, t), std::string(std::istreambuf_iterator<char>(std::ifstream(path).rdbuf()), {}));

    const GcmFixture f;
    info.method = "GCM";
    info.samplesPerDim = 3;
    const nlohmann::json gcm = nlohmann::json::parse(summaryJson(f.grid, info, basinTable(f.grid, f.solution, f.markov)));
    EXPECT_EQ(gcm["samples_per_cell"], 9);
    EXPECT_EQ(gcm["boundary_cells"], 2);
    ASSERT_EQ(gcm["persistent_groups"].size(), 2u);
    EXPECT_EQ(gcm["persistent_groups"][0]["sink"], true);
    EXPECT_EQ(gcm["persistent_groups"][1]["most_probable_cells"], 2);
    EXPECT_NEAR(gcm["persistent_groups"][1]["absorption_sum"].get<double>(), 2.0, 1e-12);
    // The attractors of a GCM summary are its groups but the sink's, with the expected fraction; the
    // dominant map's groups and sink keep their own names.
    ASSERT_EQ(gcm["attractors"].size(), 1u);
    EXPECT_EQ(gcm["attractors"][0]["persistence"], "persistent");
    EXPECT_EQ(gcm["attractors"][0]["group"], 1);
    EXPECT_EQ(gcm["attractors"][0]["kind"], "persistent");
    // The absorption sum over the cells, 2 of 4, which is 0.5. The basin of the dominant map would
    // give 3 of 4, so this tells the two measures apart.
    EXPECT_NEAR(gcm["attractors"][0]["basin_fraction"].get<double>(),
                2.0 / static_cast<double>(f.grid.cellCount()), 1e-12);
    // Each cell ends in some group with total probability 1, so with a single attractor its share
    // and the sink's make up the whole.
    EXPECT_NEAR(gcm["sink"]["basin_fraction"].get<double>() + gcm["attractors"][0]["basin_fraction"].get<double>(),
                1.0, 1e-12);
    EXPECT_EQ(gcm["dominant_map_groups"].size(), basinTable(f.grid, f.solution).attractors.size());
    EXPECT_TRUE(gcm["dominant_map_sink"].contains("basin_cells"));
    EXPECT_TRUE(gcm["quasi_persistent_groups"].empty());
}

// ---------------------------------------------------------------- failing writes

struct Fixture {
    // The members below depend on those above: image needs henon and grid, solution needs image,
    // and table needs grid and solution. Their order here is the order in which they are built.
    test::HenonSystem henon;
    Grid grid{{0.0, 0.0}, {4.0, 4.0}, {300, 300}};
    U32 image = mapCells(henon, grid);
    CellMapSolution solution = solveCellMap(image);
    BasinTable table = basinTable(grid, solution);
};

TEST_F(ExportTest, MissingDirectoryDirectoryTargetAndDevicesAreRefused)
{
    const Fixture f;
    const RunInfo info = henonInfo();
    const std::string missing = (dir / "no" / "such" / "out.h5").string();
    try {
        writeHdf5(missing, f.grid, info, f.image, f.solution);
        FAIL() << "no exception";
    } catch (const ExportError& e) {
        // The message has to say both what is wrong and which path was asked for, so that a user
        // can act on it.
        EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    EXPECT_THROW(writeJson((dir / "no" / "out.json").string(), f.grid, info, f.table), ExportError);
    fs::create_directory(dir / "taken.h5");
    EXPECT_THROW(writeHdf5((dir / "taken.h5").string(), f.grid, info, f.image, f.solution), ExportError);
    // A refused export must not remove or replace the directory that has the target's name.
    EXPECT_TRUE(fs::is_directory(dir / "taken.h5"));
    if (fs::exists("/dev/full")) {
        EXPECT_THROW(writeHdf5("/dev/full", f.grid, info, f.image, f.solution), ExportError);
        EXPECT_THROW(writeJson("/dev/full", f.grid, info, f.table), ExportError);
        // The device has to be a device still. A writer that put a finished file in place of its
        // target would have turned it into a regular file, given the rights to do so.
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
        // A link to the full device is refused as well.
        fs::create_symlink("/dev/full", dir / "full.json");
        EXPECT_THROW(writeJson((dir / "full.json").string(), f.grid, info, f.table), ExportError);
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }
    // Which names are present depends on whether the device exists, so each one is checked against
    // the two the test made itself. Anything else would be a leftover of a failed write.
    const std::vector<std::string> left = entries();
    for (const std::string& name : left)
        EXPECT_TRUE(name == "taken.h5" || name == "full.json") << name;
}

// A device that fills up: a file size limit makes every write past it fail,
// as a full device does (EFBIG in place of ENOSPC).
class FileSizeLimit {
public:
    // The limit is that of the whole process and holds for every regular file it extends, so the
    // object should live only around the writes that are meant to fail.
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // By default this signal ends the process. Ignored, it lets the write return an error, and
        // it is set before the limit so that no write can meet the limit with the default action
        // in place.
        previous_ = signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        // Only the soft limit is lowered. A process without privileges could not raise the hard
        // limit again, and the destructor would then be unable to restore it.
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        // The reverse order of the constructor: the limit goes first, while the signal is still
        // ignored.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, previous_);
    }

private:
    rlimit saved_{};
    void (*previous_)(int) = nullptr;
};

TEST_F(ExportTest, AFullDeviceLeavesNoCompleteLookingFile)
{
    const Fixture f;
    const RunInfo info = henonInfo();
    const std::string h5 = (dir / "out.h5").string();
    const std::string json = (dir / "out.json").string();
    // A first, complete export; the failing rewrites must leave it as it is.
    writeHdf5(h5, f.grid, info, f.image, f.solution);
    const auto size = fs::file_size(h5);
    {
        // The block ends the limit before the checks that follow, so they look at the files under
        // normal conditions.
        const FileSizeLimit limit(64 * 1024);
        try {
            writeHdf5(h5, f.grid, info, f.image, f.solution);
            FAIL() << "no exception";
        } catch (const ExportError& e) {
            EXPECT_NE(std::string(e.what()).find(h5), std::string::npos) << e.what();
        }
        RunInfo big = info;
        // A usual summary is far smaller than the limit and would be written without trouble. A
        // name of 100000 characters takes the text past 65536 bytes.
        big.model = std::string(100000, 'm');
        EXPECT_THROW(writeJson(json, f.grid, big, f.table), ExportError);
    }
    // Neither a JSON file nor a partial one under another name may remain, and the first export
    // keeps its size and still opens.
    EXPECT_EQ(entries(), std::vector<std::string>{"out.h5"});
    EXPECT_EQ(fs::file_size(h5), size);
    File file(h5);
    EXPECT_GE(file.id, 0);
}

// The device fills up in the middle of the compressed chunks of a large dataset.
TEST_F(ExportTest, AFullDeviceDuringCompressedChunksLeavesNoFile)
{
    // Three million cells, so that the failure comes while chunks are being written and not at the
    // opening of the file.
    const Grid grid({0.0, 0.0}, {1.0, 1.0}, {2000, 1500});
    const std::size_t n = static_cast<std::size_t>(grid.cellCount()) + 1;
    std::mt19937 random(5);
    U32 image(n, 0);
    for (std::size_t k = 1; k < n; ++k)
        image[k] = static_cast<std::uint32_t>(random() % n);  // hardly compressible: some 12 MB in all
    const CellMapSolution s = solveCellMap(image);
    const std::string h5 = (dir / "big.h5").string();
    {
        // Random images among 3000001 values carry about 21.5 bits each, some 8 MB for the image
        // dataset alone. No compression brings that under the 6291456 bytes allowed.
        const FileSizeLimit limit(6 * 1024 * 1024);
        EXPECT_THROW(writeHdf5(h5, grid, henonInfo(), image, s), ExportError);
    }
    // Here no earlier export exists to fall back on, so the directory must end up empty.
    EXPECT_TRUE(entries().empty());
}

TEST_F(ExportTest, MetricsAreAddedToARunsFileAndAFailureLeavesItAsItWas)
{
    const Fixture f;
    const std::string h5 = (dir / "out.h5").string();
    writeHdf5(h5, f.grid, henonInfo(), f.image, f.solution);
    // Widened before the addition so that the sum is made in 64 bits. The invariant measure has an
    // entry for the sink at index 0, hence one more than there are cells.
    const std::uint64_t n = std::uint64_t{f.grid.cellCount()} + 1;
    CellMetrics m;
    m.invariantMeasure.assign(n, 0.0);
    m.invariantMeasure[5] = 0.25;
    m.invariantMeasure[0] = 0.75;
    m.eigenvalueReal = {1.0, 0.5};
    m.eigenvalueImag = {0.0, 0.1};
    // Eigenvectors carry no entry for the sink. They lie one after the other with n - 1 values
    // each, so cell k of vector v is at v (n - 1) + k - 1, and cell 4 of vector 1 at (n - 1) + 3.
    m.eigenvectorReal.assign(2 * (n - 1), 0.0);
    m.eigenvectorImag.assign(2 * (n - 1), 0.0);
    m.eigenvectorReal[(n - 1) + 3] = 2.0;  // vector 1, cell 4
    writeMetricsHdf5(h5, f.grid, m);
    m.invariantMeasure[5] = 0.5;  // a second analysis replaces the group
    // The group exists already from the first call. HDF5 will not create a second object under a
    // taken name, so the writer has to replace the old one, and the value read below must be the
    // 0.5 and not the 0.25.
    writeMetricsHdf5(h5, f.grid, m);
    {
        File file(h5);
        ASSERT_GE(file.id, 0);
        const hid_t set = H5Dopen2(file.id, "metrics/invariant_measure", H5P_DEFAULT);
        std::vector<double> values(n - 1);
        H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
        double sink = 0.0;
        const hid_t a = H5Aopen(set, "sink", H5P_DEFAULT);
        H5Aread(a, H5T_NATIVE_DOUBLE, &sink);
        H5Aclose(a);
        H5Dclose(set);
        // Cell 5 is at position 4, as the dataset starts with cell 1. The sink's 0.75 is not in
        // the array but in the attribute beside it.
        EXPECT_EQ(values[4], 0.5);
        EXPECT_EQ(sink, 0.75);
        const hid_t vectors = H5Dopen2(file.id, "metrics/eigenvector_real", H5P_DEFAULT);
        const hid_t space = H5Dget_space(vectors);
        hsize_t dims[3] = {0, 0, 0};
        // Fatal on purpose: the next call fills one entry for each dimension, and dims has room
        // for three. The shape is the vector first, then the grid with its slowest dimension
        // first.
        ASSERT_EQ(H5Sget_simple_extent_ndims(space), 3);
        H5Sget_simple_extent_dims(space, dims, nullptr);
        EXPECT_EQ(dims[0], 2u);
        EXPECT_EQ(dims[1], 300u);
        std::vector<double> v(2 * (n - 1));
        H5Dread(vectors, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, v.data());
        EXPECT_EQ(v[(n - 1) + 3], 2.0);
        H5Sclose(space);
        H5Dclose(vectors);
        EXPECT_GT(H5Lexists(file.id, "group", H5P_DEFAULT), 0);  // the run's own datasets stay
    }
    const auto size = fs::file_size(h5);
    CellMetrics wrong = m;
    // One entry short, so the data no longer fit the grid. This must be refused with the file left
    // as it was, as the size check further down confirms.
    wrong.invariantMeasure.pop_back();
    EXPECT_THROW(writeMetricsHdf5(h5, f.grid, wrong), ExportError);
    {
        const FileSizeLimit limit(64 * 1024);
        EXPECT_THROW(writeMetricsHdf5(h5, f.grid, m), ExportError);
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"out.h5"});
    EXPECT_EQ(fs::file_size(h5), size);
    // Metrics are added to the file of a run and never start one, so a path without a file is an
    // error.
    EXPECT_THROW(writeMetricsHdf5((dir / "none.h5").string(), f.grid, m), ExportError);
}

}  // namespace
}  // namespace tessara
