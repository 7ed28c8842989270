// The readers against the writers: round trips, files of the first layout, and damaged files refused by name.
#include <gtest/gtest.h>

#include <hdf5.h>

#include <nlohmann/json.hpp>

#include <armadillo>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <tessara/core/engine.hpp>
#include <tessara/io/export.hpp>
#include <tessara/io/reader.hpp>
#include <tessara/models/registry.hpp>
#include <tessara/analysis/results.hpp>
#include <tessara/core/output.hpp>
#include <tessara/pipeline/pipeline.hpp>

#include "helpers.hpp"

namespace tessara {
namespace {

namespace fs = std::filesystem;

// The fixtures stay as they are: tests that need a damaged file work on a copy or on text held in
// memory.
const fs::path kFixtures = fs::path(TESSARA_SOURCE_DIR) / "tests" / "io" / "fixtures";

// A file that cannot be opened gives an empty string here, not an error, so a comparison with it
// fails on the contents.
std::string bytesOf(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The run the fixtures were written from, analysed afresh with the engine's own steps.
CellMapResult analyseAfresh(const std::vector<double>& width, const std::vector<std::uint32_t>& cells,
                            unsigned samples)
{
    const ModelInfo& info = modelInfo("duffing");
    const std::unique_ptr<System> model = makeModel("duffing");
    // Only the grid is set at first. The empty members are filled below in the order in which the
    // steps need each other: transitions or image, solution, chain, table.
    CellMapResult r{Grid(info.center, width, cells), {}, {}, {}, {}, {}, {}, {}, {}, {}};
    r.info.model = "duffing";
    for (const ModelParameter& p : info.parameters)
        r.info.parameters.emplace_back(p.name, p.defaultValue);
    r.info.variables = info.stateNames;
    r.info.method = samples > 0 ? "GCM" : "SCM";
    // samples of 0 selects the simple mapping, which is recorded as one sample per dimension, as
    // the files hold it.
    r.info.samplesPerDim = samples > 0 ? samples : 1;
    // Both ways end in r.image, so that solveCellMap below serves them alike. With samples, the
    // image is derived from the transitions, which are kept for the Markov analysis; without them,
    // the cells are mapped directly and transitions stays unset.
    if (samples > 0) {
        r.transitions = mapTransitions(*model, r.grid, samples);
        r.image = dominantImages(*r.transitions);
    } else {
        r.image = mapCells(*model, r.grid);
    }
    r.solution = solveCellMap(r.image);
    // Comes before basinTable, so that the table is made from the groups as they stand after
    // merging. The number of passes is part of the metadata that expectSameInfo compares.
    r.info.mergePasses = mergeAdjacentGroups(r.grid, r.solution, 0);
    // The chain is analysed before its table, which takes the analysis as a third argument.
    // Without samples markov stays unset, and expectSameResults relies on this to tell the two
    // kinds of run apart.
    if (samples > 0) {
        r.markov = analyzeMarkovChain(*r.transitions);
        r.table = basinTable(r.grid, r.solution, *r.markov);
    } else {
        r.table = basinTable(r.grid, r.solution);
    }
    return r;
}

// Compares floating-point fields exactly: a reader has to return the stored doubles bit for bit,
// not merely close ones. A failed ASSERT leaves this helper alone; the calling test goes on with
// its next check.
void expectSameTables(const BasinTable& a, const BasinTable& b)
{
    EXPECT_EQ(a.gridCells, b.gridCells);
    EXPECT_EQ(a.groups, b.groups);
    EXPECT_EQ(a.sink.basinCells, b.sink.basinCells);
    EXPECT_EQ(a.sink.basinFraction, b.sink.basinFraction);
    // Equal sizes are needed before the loop, which indexes both tables with one k. The same holds
    // for the persistent groups below.
    ASSERT_EQ(a.attractors.size(), b.attractors.size());
    for (std::size_t k = 0; k < a.attractors.size(); ++k) {
        const AttractorRow &x = a.attractors[k], &y = b.attractors[k];
        EXPECT_EQ(x.id, y.id);
        EXPECT_EQ(x.periods, y.periods);
        EXPECT_EQ(x.periodicCells, y.periodicCells);
        EXPECT_EQ(x.basinCells, y.basinCells);
        EXPECT_EQ(x.basinFraction, y.basinFraction);
        EXPECT_EQ(x.lower, y.lower);
        EXPECT_EQ(x.upper, y.upper);
        EXPECT_EQ(x.centroid, y.centroid);
    }
    EXPECT_EQ(a.markov, b.markov);
    EXPECT_EQ(a.boundaryCells, b.boundaryCells);
    ASSERT_EQ(a.persistentGroups.size(), b.persistentGroups.size());
    for (std::size_t k = 0; k < a.persistentGroups.size(); ++k) {
        const PersistentGroupRow &x = a.persistentGroups[k], &y = b.persistentGroups[k];
        EXPECT_EQ(x.id, y.id);
        EXPECT_EQ(x.size, y.size);
        EXPECT_EQ(x.period, y.period);
        EXPECT_EQ(x.sink, y.sink);
        EXPECT_EQ(x.mostProbableCells, y.mostProbableCells);
        EXPECT_EQ(x.absorptionSum, y.absorptionSum);
        EXPECT_EQ(x.boundaryCells, y.boundaryCells);
    }
}

void expectSameInfo(const RunInfo& a, const RunInfo& b)
{
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(a.parameters, b.parameters);
    EXPECT_EQ(a.method, b.method);
    EXPECT_EQ(a.samplesPerDim, b.samplesPerDim);
    EXPECT_EQ(a.mergePasses, b.mergePasses);
    EXPECT_EQ(a.variables, b.variables);
}

// Everything a reader gives back, against the result written. Conditional
// times are stored as such and multiplied back, so they agree to rounding.
void expectSameResults(const CellMapResult& read, const CellMapResult& written)
{
    EXPECT_EQ(read.grid.center(), written.grid.center());
    EXPECT_EQ(read.grid.width(), written.grid.width());
    EXPECT_EQ(read.grid.cellsPerDim(), written.grid.cellsPerDim());
    expectSameInfo(read.info, written.info);
    EXPECT_EQ(read.image, written.image);
    EXPECT_EQ(read.solution.group, written.solution.group);
    EXPECT_EQ(read.solution.step, written.solution.step);
    EXPECT_EQ(read.solution.periodicity, written.solution.periodicity);
    EXPECT_EQ(read.solution.periodicCells, written.solution.periodicCells);
    EXPECT_EQ(read.solution.cyclePeriod, written.solution.cyclePeriod);
    EXPECT_EQ(read.solution.cycleGroup, written.solution.cycleGroup);
    expectSameTables(read.table, written.table);
    // Both must have transitions or both lack them; after this, testing read alone is enough to
    // dereference the two.
    ASSERT_EQ(read.transitions.has_value(), written.transitions.has_value());
    if (read.transitions) {
        EXPECT_EQ(read.transitions->rowStart, written.transitions->rowStart);
        EXPECT_EQ(read.transitions->column, written.transitions->column);
        EXPECT_EQ(read.transitions->probability, written.transitions->probability);
    }
    ASSERT_EQ(read.markov.has_value(), written.markov.has_value());
    // A run of the simple mapping ends here, as it has no chain to compare.
    if (!read.markov)
        return;
    const MarkovAnalysis &a = *read.markov, &b = *written.markov;
    EXPECT_EQ(a.persistentGroups(), b.persistentGroups());
    EXPECT_EQ(a.periods(), b.periods());
    // Only the number of quasi-persistent groups is compared here. Their members follow cell by
    // cell through quasiPersistentGroupOf.
    EXPECT_EQ(a.quasiPersistentGroups().size(), b.quasiPersistentGroups().size());
    ASSERT_EQ(a.cellCount(), b.cellCount());
    for (unsigned long long c = 0; c < a.cellCount(); ++c) {
        EXPECT_EQ(a.persistentGroupOf(c), b.persistentGroupOf(c));
        EXPECT_EQ(a.quasiPersistentGroupOf(c), b.quasiPersistentGroupOf(c));
        EXPECT_EQ(a.mostProbablePersistentGroup(c), b.mostProbablePersistentGroup(c));
        EXPECT_EQ(a.domicileCount(c), b.domicileCount(c));
        // The entries of a cell are compared position by position, so their order counts too, and
        // the counts must agree first.
        ASSERT_EQ(a.entryCount(c), b.entryCount(c)) << "cell " << c;
        for (std::size_t k = 0; k < a.entryCount(c); ++k) {
            const AbsorptionEntry x = a.entry(c, k), y = b.entry(c, k);
            EXPECT_EQ(x.kind, y.kind);
            EXPECT_EQ(x.group, y.group);
            EXPECT_EQ(x.probability, y.probability);
            // The tolerance is relative to the written value: a time of 50 may differ by 5e-11,
            // and a time of 0 must come back as exactly 0.
            EXPECT_NEAR(x.conditionalTime, y.conditionalTime, 1e-12 * std::fabs(y.conditionalTime));
        }
        // Relative like the conditional times above, because this time is summed anew from them
        // when a file is read.
        EXPECT_NEAR(a.expectedAbsorptionTime(c), b.expectedAbsorptionTime(c),
                    1e-12 * std::fabs(b.expectedAbsorptionTime(c)));
    }
}

struct Fixture {
    // The stem of two files in the fixture directory, the cells in name.h5 and the summary in
    // name.json.
    const char* name;
    std::vector<double> width;
    std::vector<std::uint32_t> cells;
    unsigned samples;  // 0: SCM
};

// The fixtures are files of the first layout, written by release 0.2.0's
// tessara-map: `run --model duffing --cells 10,10` and
// `run --model duffing --width 2.6,1 --cells 12,8 --method gcm --samples 2`.
const Fixture kFixtureRuns[] = {
    {"scm-v1", {4, 4}, {10, 10}, 0},
    {"gcm-v1", {2.6, 1}, {12, 8}, 2},
};

// Guards reading of old files: the expected values are not stored beside the fixtures but computed
// by analyseAfresh, so a change in the engine's numbers fails here just as a change in the reader
// does.
TEST(Reader, FilesOfTheFirstLayoutHoldTheRunTheyWereWrittenFrom)
{
    for (const Fixture& f : kFixtureRuns) {
        SCOPED_TRACE(f.name);
        const StoredCellMap stored = readHdf5((kFixtures / (std::string(f.name) + ".h5")).string());
        EXPECT_EQ(stored.formatVersion, 1);
        EXPECT_EQ(stored.tessaraVersion, "0.2.0");
        const CellMapResult afresh = analyseAfresh(f.width, f.cells, f.samples);
        expectSameResults(stored.result, afresh);
        // The cells a sweep continues, read alone.
        std::vector<std::vector<std::uint32_t>> groups = afresh.solution.periodicCells;
        // For a chain the groups to expect are its persistent groups, not the periodic cells of
        // the solution. They are copied because the chain holds 64-bit cell numbers and
        // readGroupCells gives 32-bit ones.
        if (afresh.markov) {
            groups.clear();
            for (const std::vector<unsigned long long>& g : afresh.markov->persistentGroups())
                groups.emplace_back(g.begin(), g.end());
        }
        EXPECT_EQ(readGroupCells((kFixtures / (std::string(f.name) + ".h5")).string()), groups);
        if (afresh.markov) {
            // These are the times as the file holds them, so they are compared exactly, unlike the
            // ones expectSameResults takes from the rebuilt chain. The size is checked first
            // because the loop indexes by cell.
            ASSERT_EQ(stored.expectedAbsorptionTime.size(), afresh.markov->cellCount());
            for (unsigned long long c = 0; c < afresh.markov->cellCount(); ++c)
                EXPECT_EQ(stored.expectedAbsorptionTime[c], afresh.markov->expectedAbsorptionTime(c));
        }
        // The summary written beside it holds the same table and metadata.
        const StoredSummary summary = readSummaryJson((kFixtures / (std::string(f.name) + ".json")).string());
        EXPECT_EQ(summary.formatVersion, 1);
        expectSameInfo(summary.info, afresh.info);
        expectSameTables(summary.table, afresh.table);
        EXPECT_EQ(summary.grid.cellSize(), afresh.grid.cellSize());
    }
}

// Goes from the result to a file, back to a result and to a second file. Comparing the two files
// as bytes also catches differences in layout and attributes that expectSameResults does not look
// at.
TEST(Reader, WhatIsWrittenIsReadBackAndWritesTheSameBytes)
{
    const test::TemporaryDirectory dir;
    for (const Fixture& f : kFixtureRuns) {
        SCOPED_TRACE(f.name);
        const CellMapResult written = analyseAfresh(f.width, f.cells, f.samples);
        // The values read must not depend on the compression setting, so each run is written with
        // both. The setting is part of the file name, which keeps the files apart.
        for (int compression : {0, 6}) {
            const fs::path path = dir.path() / (std::string(f.name) + std::to_string(compression) + ".h5");
            writeHdf5(path.string(), written, Hdf5Options{compression, {}});
            const StoredCellMap stored = readHdf5(path.string());
            expectSameResults(stored.result, written);
            const fs::path again = dir.path() / "again.h5";
            // Takes the same options as the first write; with others the bytes would differ even
            // for equal results.
            writeHdf5(again.string(), stored.result, Hdf5Options{compression, {}});
            if (!written.markov) {  // GCM's absorption times are summed anew (see StoredCellMap)
                EXPECT_EQ(bytesOf(again), bytesOf(path));
            }
        }
        const fs::path json = dir.path() / (std::string(f.name) + ".json");
        writeJson(json.string(), written);
        const StoredSummary summary = readSummaryJson(json.string());
        expectSameTables(summary.table, written.table);
        expectSameInfo(summary.info, written.info);
        // Rebuilds the text from the parsed grid, metadata and table. Equal bytes mean that the
        // numbers survive being printed and parsed, with the same keys in the same order.
        EXPECT_EQ(summaryJson(summary.grid, summary.info, summary.table), bytesOf(json));
    }
}

// ---------------------------------------------------------------- damaged files

template <class T>
hid_t fileType();
// The general template has no definition, so using readAll or replaceDataset with an element type
// that is not specialised here fails when the test is linked.
template <>
hid_t fileType<std::uint32_t>()
{
    return H5T_STD_U32LE;
}
template <>
hid_t fileType<std::uint64_t>()
{
    return H5T_STD_U64LE;
}
template <>
hid_t fileType<std::int32_t>()
{
    return H5T_STD_I32LE;
}

// Replaces a dataset by one of the given shape and values.
template <class T>
void replaceDataset(hid_t file, const std::string& name, const std::vector<hsize_t>& dims, const std::vector<T>& values)
{
    // Deleting the link takes the dataset's attributes with it, and the new dataset gets default
    // creation properties. A case that needs an attribute has to put it back. The name must exist,
    // or the helper stops here.
    ASSERT_GE(H5Ldelete(file, name.c_str(), H5P_DEFAULT), 0);
    const hid_t space = H5Screate_simple(static_cast<int>(dims.size()), dims.data(), nullptr);
    const hid_t set = H5Dcreate2(file, name.c_str(), fileType<T>(), space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    // H5S_ALL writes the full extent, so the product of dims must equal values.size(). fileType
    // describes the memory as well as the file, which takes a little-endian host.
    ASSERT_GE(H5Dwrite(set, fileType<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data()), 0);
    H5Dclose(set);
    H5Sclose(space);
}

// Gives the values as one flat list in row-major order, whatever the rank: in a 10 x 10 dataset,
// element (1, 7) is at index 17. T needs a specialisation of fileType, and the dataset must exist.
template <class T>
std::vector<T> readAll(hid_t file, const std::string& name)
{
    const hid_t set = H5Dopen2(file, name.c_str(), H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    std::vector<T> values(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    H5Dread(set, fileType<T>(), H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    H5Sclose(space);
    H5Dclose(set);
    return values;
}

void setScalar(hid_t location, const std::string& name, std::uint64_t value)
{
    // The attribute is deleted and made anew rather than overwritten, so the new one is an
    // unsigned 64-bit scalar whatever type and shape the old one had. A value such as 2^40 then
    // fits.
    H5Adelete(location, name.c_str());
    const hid_t space = H5Screate(H5S_SCALAR);
    const hid_t a = H5Acreate2(location, name.c_str(), H5T_STD_U64LE, space, H5P_DEFAULT, H5P_DEFAULT);
    H5Awrite(a, H5T_NATIVE_UINT64, &value);
    H5Aclose(a);
    H5Sclose(space);
}

struct Damage {
    const char* what;
    const char* fixture;
    // Gets the copied fixture open for writing. It must close each handle it opens but not the
    // file, which the test closes after the call.
    std::function<void(hid_t file)> apply;
    // The test also searches this text for "periodic_cell" to decide whether readGroupCells has to
    // refuse the file too, so the wording selects a check.
    const char* named;  // what the message must name
};

// Each entry damages one thing in a fixture that is otherwise intact, so that the message can be
// tied to that fault. Where one change would upset a second check, the entry repairs the second
// place itself.
const Damage kDamages[] = {
    {"no grid_cells", "scm-v1", [](hid_t f) { H5Adelete(f, "grid_cells"); }, "'grid_cells' is missing"},
    {"grid_cells off", "scm-v1", [](hid_t f) { setScalar(f, "grid_cells", 99); }, "'grid_cells'"},
    {"groups claims too many", "scm-v1", [](hid_t f) { setScalar(f, "groups", 1u << 30); }, "'groups'"},
    {"a newer version", "scm-v1",
     [](hid_t f) {
         // Overwrites the value in the existing attribute, which keeps its type and shape, so the
         // number alone is at fault.
         const std::int32_t v = 99;
         const hid_t a = H5Aopen(f, "format_version", H5P_DEFAULT);
         H5Awrite(a, H5T_NATIVE_INT32, &v);
         H5Aclose(a);
     },
     "format version 99"},
    {"group of the wrong shape", "scm-v1",
     [](hid_t f) { replaceDataset<std::uint32_t>(f, "group", {100}, std::vector<std::uint32_t>(100, 0)); },
     "dataset 'group' has shape (100), expected (10 x 10)"},
    {"a group past the groups", "scm-v1",
     [](hid_t f) {
         std::vector<std::uint32_t> g = readAll<std::uint32_t>(f, "group");
         // The vector counts from 0 and the cells of the grid from 1, so index 17 is reported as
         // cell 18.
         g[17] = 1000;
         replaceDataset<std::uint32_t>(f, "group", {10, 10}, g);
         // replaceDataset dropped the attribute "sink" together with the old dataset. It is put
         // back so that the value 1000 is the fault and not a missing attribute.
         const hid_t set = H5Dopen2(f, "group", H5P_DEFAULT);
         const hid_t space = H5Screate(H5S_SCALAR);
         const std::uint32_t zero = 0;
         const hid_t a = H5Acreate2(set, "sink", H5T_STD_U32LE, space, H5P_DEFAULT, H5P_DEFAULT);
         H5Awrite(a, H5T_NATIVE_UINT32, &zero);
         H5Aclose(a);
         H5Sclose(space);
         H5Dclose(set);
     },
     "dataset 'group' holds 1000 at 18"},
    {"periodic cell offsets decrease", "scm-v1",
     [](hid_t f) {
         std::vector<std::uint64_t> start = readAll<std::uint64_t>(f, "groups/periodic_cell_start");
         // The first and the last offset stay right, so the order alone is wrong, and a look at
         // the two ends would not notice it.
         std::swap(start[1], start[2]);
         replaceDataset<std::uint64_t>(f, "groups/periodic_cell_start", {start.size()}, start);
     },
     "'groups/periodic_cell_start' decreases"},
    {"periodic cell offsets past the cells", "scm-v1",
     [](hid_t f) {
         std::vector<std::uint64_t> start = readAll<std::uint64_t>(f, "groups/periodic_cell_start");
         // The offsets still ascend, but the last one no longer equals the number of periodic
         // cells stored.
         start.back() += 1000000;
         replaceDataset<std::uint64_t>(f, "groups/periodic_cell_start", {start.size()}, start);
     },
     "'groups/periodic_cell_start' does not run from 0"},
    {"a periodic cell off the grid", "scm-v1",
     [](hid_t f) {
         std::vector<std::uint32_t> cells = readAll<std::uint32_t>(f, "groups/periodic_cells");
         // The grid has 10 x 10 cells numbered from 1, so 100 is the last valid number and 101 the
         // first one past it.
         cells.back() = 101;
         replaceDataset<std::uint32_t>(f, "groups/periodic_cells", {cells.size()}, cells);
     },
     "'groups/periodic_cells' holds 101"},
    {"a transition off the grid", "gcm-v1",
     [](hid_t f) {
         std::vector<std::uint32_t> column = readAll<std::uint32_t>(f, "transitions/column");
         // Fits an unsigned 32-bit number, whose largest is 4294967295, but is far beyond the 12 x
         // 8 grid. Read as a signed number it would turn negative and could slip under an upper
         // limit.
         column[5] = 4000000000u;
         replaceDataset<std::uint32_t>(f, "transitions/column", {column.size()}, column);
     },
     "'transitions/column' holds 4000000000"},
    {"transition rows of the wrong count", "gcm-v1",
     [](hid_t f) {
         std::vector<std::uint64_t> start = readAll<std::uint64_t>(f, "transitions/row_start");
         // The 96 cells of the 12 x 8 grid and one further row make 97 rows, which need 98
         // offsets. One fewer leaves 97, the shape that the message reports.
         start.pop_back();
         replaceDataset<std::uint64_t>(f, "transitions/row_start", {start.size()}, start);
     },
     "dataset 'transitions/row_start' has shape (97), expected (98)"},
    {"an absorption target past the groups", "gcm-v1",
     [](hid_t f) {
         std::vector<std::uint32_t> target = readAll<std::uint32_t>(f, "absorption/group");
         // The type and shape of the dataset stay right; just this one target names a group that
         // does not exist.
         target[3] = 77;
         replaceDataset<std::uint32_t>(f, "absorption/group", {target.size()}, target);
     },
     "'absorption/group' holds 77"},
    {"quasi-persistent groups beyond the cells", "gcm-v1",
     [](hid_t f) {
         const hid_t g = H5Gopen2(f, "persistent_groups", H5P_DEFAULT);
         // The attribute belongs to the group, so the group's handle is passed instead of the
         // file's. 2^40 does not fit 32 bits, so a reader that narrowed it before checking would
         // see 0.
         setScalar(g, "quasi_persistent_groups", std::uint64_t{1} << 40);
         H5Gclose(g);
     },
     "'persistent_groups/quasi_persistent_groups'"},
    {"no absorption probabilities", "gcm-v1", [](hid_t f) { H5Ldelete(f, "absorption/probability", H5P_DEFAULT); },
     "dataset 'absorption/probability' is missing"},
    // Crafted to read out of bounds: an offset far past the cells, the later ones small.
    {"periodic cell offsets 0, 10^8, 2, 3, 4", "scm-v1",
     [](hid_t f) {
         // The last offset is small, so a test of the end alone would not show the 10^8. The drop
         // from 10^8 to 2 does, and it has to be found before the offset is used to index the
         // cells.
         replaceDataset<std::uint64_t>(f, "groups/periodic_cell_start", {5}, {0, 100000000, 2, 3, 4});
     },
     "'groups/periodic_cell_start' decreases"},
    {"persistent group offsets 0, 10^8, 3, 5", "gcm-v1",
     [](hid_t f) { replaceDataset<std::uint64_t>(f, "persistent_groups/cell_start", {4}, {0, 100000000, 3, 5}); },
     "'persistent_groups/cell_start' decreases"},
    {"persistent group offsets past their cells", "gcm-v1",
     [](hid_t f) { replaceDataset<std::uint64_t>(f, "persistent_groups/cell_start", {4}, {0, 1, 3, 500}); },
     "'persistent_groups/cell_start' does not run from 0"},
    {"quasi-persistent groups 10^8", "gcm-v1",
     [](hid_t f) {
         const hid_t g = H5Gopen2(f, "persistent_groups", H5P_DEFAULT);
         // Unlike 2^40 above, this count fits 32 bits, so it has to be compared with the number of
         // cells.
         setScalar(g, "quasi_persistent_groups", 100000000);
         H5Gclose(g);
     },
     "claims 100000000 groups for 97 cells"},
    // A grid of 10^10 cells, and one of 9 10^8 whose group dataset stores no data.
    {"more cells than 32 bits index", "scm-v1",
     [](hid_t f) {
         // The attribute is replaced by one of the same type and shape. 100000 x 100000 is 10^10,
         // more than the 4294967296 values of a 32-bit index, so the grid itself must be refused
         // before anything is sized by it.
         H5Adelete(f, "cells_per_dim");
         const hsize_t two = 2;
         const std::uint32_t cells[] = {100000, 100000};
         const hid_t space = H5Screate_simple(1, &two, nullptr);
         const hid_t a = H5Acreate2(f, "cells_per_dim", H5T_STD_U32LE, space, H5P_DEFAULT, H5P_DEFAULT);
         H5Awrite(a, H5T_NATIVE_UINT32, cells);
         H5Aclose(a);
         H5Sclose(space);
     },
     "give no grid"},
    {"a grid dataset that claims more than it stores", "scm-v1",
     [](hid_t f) {
         H5Adelete(f, "cells_per_dim");
         const hsize_t two = 2;
         // 30000 x 30000 is 900000000, which does fit 32 bits, so the grid is accepted and the
         // reader gets as far as the group dataset.
         const std::uint32_t cells[] = {30000, 30000};
         hid_t space = H5Screate_simple(1, &two, nullptr);
         hid_t a = H5Acreate2(f, "cells_per_dim", H5T_STD_U32LE, space, H5P_DEFAULT, H5P_DEFAULT);
         H5Awrite(a, H5T_NATIVE_UINT32, cells);
         H5Aclose(a);
         H5Sclose(space);
         // Keeps the cell count in step with the new shape; otherwise the reader would stop at
         // 'grid_cells', as in the second entry of this table.
         setScalar(f, "grid_cells", 900000000);
         H5Ldelete(f, "group", H5P_DEFAULT);
         const hsize_t dims[] = {30000, 30000};
         const hsize_t chunk[] = {1000, 1000};
         space = H5Screate_simple(2, dims, nullptr);
         // HDF5 gives a chunked dataset storage when chunks are written. Nothing is written here,
         // so the dataset has the expected shape of 9 10^8 values, 3.6 GB in memory, while the
         // file stays small.
         const hid_t properties = H5Pcreate(H5P_DATASET_CREATE);
         H5Pset_chunk(properties, 2, chunk);
         const hid_t set = H5Dcreate2(f, "group", H5T_STD_U32LE, space, H5P_DEFAULT, properties, H5P_DEFAULT);
         H5Dclose(set);
         H5Pclose(properties);
         H5Sclose(space);
     },
     "dataset 'group' claims 900000000 values but stores 0 bytes"},
    {"a transition probability that is not a number", "gcm-v1",
     [](hid_t f) {
         const hid_t set = H5Dopen2(f, "transitions/probability", H5P_DEFAULT);
         // H5S_ALL reads the whole dataset into p, so its 243 values must cover the transitions in
         // this fixture. The next entry asks the dataspace for the number instead.
         std::vector<double> p(243);
         H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, p.data());
         // A NaN compares false with every bound, so a check that asks only whether a value is
         // below 0 or above 1 would let it through. The other values are written back unchanged.
         p[7] = NAN;
         H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, p.data());
         H5Dclose(set);
     },
     "dataset 'transitions/probability' holds nan at 7, not a probability"},
    {"an absorption probability above 1", "gcm-v1",
     [](hid_t f) {
         const hid_t set = H5Dopen2(f, "absorption/probability", H5P_DEFAULT);
         const hid_t space = H5Dget_space(set);
         std::vector<double> p(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
         H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, p.data());
         // An ordinary number, so the upper bound is what must catch it. Type and shape are
         // unchanged because the values are written back into the same dataset.
         p[2] = 3.5;
         H5Dwrite(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, p.data());
         H5Sclose(space);
         H5Dclose(set);
     },
     "dataset 'absorption/probability' holds 3.5 at 2, not a probability"},
    {"a grid dataset of text", "scm-v1",
     [](hid_t f) {
         H5Ldelete(f, "step", H5P_DEFAULT);
         // The shape is the one the grid asks for, so the type of the elements, strings of 4
         // bytes, is the fault to be found. No values are written, as the type can be told without
         // them.
         const hsize_t dims[] = {10, 10};
         const hid_t space = H5Screate_simple(2, dims, nullptr);
         const hid_t type = H5Tcopy(H5T_C_S1);
         H5Tset_size(type, 4);
         const hid_t set = H5Dcreate2(f, "step", type, space, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
         H5Dclose(set);
         H5Tclose(type);
         H5Sclose(space);
     },
     "dataset 'step' is not numeric"},
};

// For the shares that the table holds per quasi-persistent group. Order counts, and the
// probabilities must agree exactly.
void expectSameExits(const std::vector<ExitShare>& read, const std::vector<ExitShare>& written)
{
    ASSERT_EQ(read.size(), written.size());
    for (std::size_t k = 0; k < read.size(); ++k) {
        EXPECT_EQ(read[k].group, written[k].group);
        EXPECT_EQ(read[k].probability, written[k].probability);
    }
}

// A fixed-point set (the pendulum's points of rest) comes back from cells.h5
// with its kind, extent and multipliers across it, for the simple mapping's
// attractors and for a chain's groups that hold pieces of it; the summary
// rebuilt from the file is the one written.
TEST(Reader, FixedPointSetsAreReadBack)
{
    const ScopedMessageStream quiet(nullptr);
    // The two methods keep the set in different places: both have it in the list of attractors,
    // and the chain also has it in groupDynamics, which is checked in the branch below.
    for (const Method method : {Method::scm, Method::gcm}) {
        AnalysisOptions options;
        options.method = method;
        options.samples = 3;
        options.attractors = true;
        const CellMapResult written = analyze("pendulum", {}, Grid({0.0, 0.0}, {2.0, 4.0}, {60, 60}), options);
        ASSERT_TRUE(written.attractors);
        // A single attractor is expected although the set covers many cells. The check also allows
        // index 0 to be used below.
        ASSERT_EQ(written.attractors->attractors.size(), 1u);
        const test::TemporaryDirectory dir;
        const fs::path path = dir.path() / "cells.h5";
        writeHdf5(path.string(), written);
        const StoredCellMap stored = readHdf5(path.string());
        ASSERT_TRUE(stored.result.attractors);
        ASSERT_EQ(stored.result.attractors->attractors.size(), 1u);
        const Attractor& a = stored.result.attractors->attractors[0];
        const Attractor& b = written.attractors->attractors[0];
        EXPECT_EQ(a.kind, AttractorKind::fixedPointSet);
        EXPECT_EQ(a.stable, b.stable);
        EXPECT_EQ(a.orbit.points, b.orbit.points);
        EXPECT_EQ(a.orbit.multipliers, b.orbit.multipliers);
        EXPECT_EQ(a.fixedSet.ends, b.fixedSet.ends);
        EXPECT_EQ(a.fixedSet.lower, b.fixedSet.lower);
        EXPECT_EQ(a.fixedSet.upper, b.fixedSet.upper);
        EXPECT_EQ(a.fixedSet.length, b.fixedSet.length);
        if (method == Method::gcm) {
            ASSERT_TRUE(stored.result.groupDynamics && written.groupDynamics);
            // Without groups the loop would check nothing and the test would pass idly.
            ASSERT_FALSE(written.groupDynamics->empty());
            for (std::size_t k = 0; k < written.groupDynamics->size(); ++k) {
                EXPECT_TRUE((*written.groupDynamics)[k].attracting);
                EXPECT_EQ((*written.groupDynamics)[k].kind, AttractorKind::fixedPointSet);
                EXPECT_EQ((*stored.result.groupDynamics)[k].kind, AttractorKind::fixedPointSet);
                EXPECT_TRUE((*stored.result.groupDynamics)[k].attracting);
            }
        }
        const fs::path json = dir.path() / "summary.json";
        writeJson(json.string(), written);
        // Compares the summary made from the file with the one made from the original result,
        // which covers fields that the lines above do not name.
        EXPECT_EQ(summaryJson(stored.result), bytesOf(json));
    }
}

// What the table shows beside the groups: the quasi-persistent groups' exit
// distributions and the cell groups that are not attractors (kind, location,
// where their cells lead) come back from cells.h5 and the summary as written.
// A file of layout 4 and a summary of format 3, without them, still read.
TEST(Reader, ExitDistributionsAndGroupsThatAreNoAttractorsAreReadBack)
{
    const ScopedMessageStream quiet(nullptr);
    AnalysisOptions options;
    options.method = Method::gcm;
    options.samples = 3;
    options.attractors = true;
    options.basins = BasinMethod::cellMap;
    options.markov.quasiPersistentThreshold = frontEndQuasiThreshold;
    const CellMapResult written = analyze("duffing", {{"f", 0.25}}, Grid({0.0, 0.0}, {4.4, 4.4}, {80, 80}), options);
    ASSERT_TRUE(written.markov && written.attractors);
    // The grid and the threshold have to give quasi-persistent groups and transient groups, or the
    // comparisons below would run over empty lists. If a change in the analysis trips these two
    // checks, other settings are needed here.
    ASSERT_FALSE(written.markov->quasiPersistentGroups().empty());
    ASSERT_FALSE(written.attractors->transientGroups.empty());
    const test::TemporaryDirectory dir;
    const fs::path path = dir.path() / "cells.h5";
    writeHdf5(path.string(), written);
    const StoredCellMap stored = readHdf5(path.string());
    // The version that writeHdf5 gives now; it has to be raised here whenever the layout changes.
    EXPECT_EQ(stored.formatVersion, 5);
    const std::vector<QuasiPersistentGroup>& a = stored.result.markov->quasiPersistentGroups();
    const std::vector<QuasiPersistentGroup>& b = written.markov->quasiPersistentGroups();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t q = 0; q < a.size(); ++q) {
        ASSERT_EQ(a[q].exitDistribution.size(), b[q].exitDistribution.size());
        for (std::size_t k = 0; k < a[q].exitDistribution.size(); ++k) {
            const AbsorptionEntry &x = a[q].exitDistribution[k], &y = b[q].exitDistribution[k];
            EXPECT_EQ(x.kind, y.kind);
            EXPECT_EQ(x.group, y.group);
            EXPECT_EQ(x.probability, y.probability);
            // Exact, while expectSameResults allows rounding for the conditional times of single
            // cells.
            EXPECT_EQ(x.conditionalTime, y.conditionalTime);
        }
        // The table has its own list of exit shares, separate from the chain's distribution
        // compared above, so it is checked by itself.
        expectSameExits(stored.result.table.quasiPersistentGroups[q].exitDistribution,
                        written.table.quasiPersistentGroups[q].exitDistribution);
    }
    const std::vector<TransientGroup>& t = stored.result.attractors->transientGroups;
    const std::vector<TransientGroup>& u = written.attractors->transientGroups;
    ASSERT_EQ(t.size(), u.size());
    for (std::size_t k = 0; k < t.size(); ++k) {
        EXPECT_EQ(t[k].group, u[k].group);
        EXPECT_EQ(t[k].kind, u[k].kind);
        EXPECT_EQ(t[k].cycleLength, u[k].cycleLength);
        EXPECT_EQ(t[k].location, u[k].location);
        EXPECT_EQ(t[k].orbit.period, u[k].orbit.period);
        EXPECT_EQ(t[k].orbit.points, u[k].orbit.points);
        EXPECT_EQ(t[k].orbit.multipliers, u[k].orbit.multipliers);
        EXPECT_EQ(t[k].orbit.residual, u[k].orbit.residual);
        EXPECT_EQ(t[k].leadsTo, u[k].leadsTo);
        EXPECT_EQ(t[k].leadsToShare, u[k].leadsToShare);
    }
    // The GCM groups that are not attracting, and where their orbits lead.
    ASSERT_TRUE(stored.result.groupDynamics && written.groupDynamics);
    // Equal sizes first, as the loop indexes both lists.
    ASSERT_EQ(stored.result.groupDynamics->size(), written.groupDynamics->size());
    for (std::size_t k = 0; k < written.groupDynamics->size(); ++k) {
        const GroupDynamics &x = (*stored.result.groupDynamics)[k], &y = (*written.groupDynamics)[k];
        EXPECT_EQ(x.attracting, y.attracting);
        EXPECT_EQ(x.leadsTo, y.leadsTo);
        EXPECT_EQ(x.leadsToShare, y.leadsToShare);
    }
    const fs::path json = dir.path() / "summary.json";
    writeJson(json.string(), written);
    EXPECT_EQ(summaryJson(stored.result), bytesOf(json));
    const StoredSummary summary = readSummaryJson(json.string());
    // Summaries are versioned apart from the HDF5 layout: here 4 for the summary beside 5 for the
    // file.
    EXPECT_EQ(summary.formatVersion, 4);
    ASSERT_EQ(summary.table.quasiPersistentGroups.size(), a.size());
    for (std::size_t q = 0; q < a.size(); ++q)
        expectSameExits(summary.table.quasiPersistentGroups[q].exitDistribution,
                        written.table.quasiPersistentGroups[q].exitDistribution);

    // Damaged, they are refused by name.
    const std::pair<const char*, const char*> damages[] = {
        {"quasi_persistent_groups/exit_group", "exit names group 99999"},
        {"dynamics/transient_groups/leads_to", "'dynamics/transient_groups/leads_to' holds 99999"}};
    for (const auto& [name, message] : damages) {
        const fs::path damaged = dir.path() / "damaged.h5";
        // Each turn starts from a new copy of the intact file, so the damage of the first does not
        // hide that of the second.
        fs::copy_file(path, damaged, fs::copy_options::overwrite_existing);
        const hid_t f = H5Fopen(damaged.string().c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        const std::vector<std::uint32_t> values = readAll<std::uint32_t>(f, name);
        // Every value is replaced, so the reader meets the bad number at whichever entry it looks
        // first. The length stays the same, so the shape gives no earlier reason to refuse the
        // file.
        replaceDataset<std::uint32_t>(f, name, {values.size()}, std::vector<std::uint32_t>(values.size(), 99999));
        // Closed before the reader opens the same path, so that the change is in the file and no
        // handle for writing is left on it.
        H5Fclose(f);
        try {
            readHdf5(damaged.string());
            // Reached only when readHdf5 did not throw. An exception of another type is not caught
            // here and fails the test as well.
            ADD_FAILURE() << "accepted " << name;
        } catch (const ReadError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }

    // Layout 4: the same file without the new datasets.
    const hid_t file = H5Fopen(path.string().c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    ASSERT_GE(file, 0);
    for (const char* name : {"dynamics/transient_groups", "quasi_persistent_groups/exit_start",
                             "quasi_persistent_groups/exit_group", "quasi_persistent_groups/exit_probability",
                             "quasi_persistent_groups/exit_conditional_time", "group_dynamics/leads_to_start",
                             "group_dynamics/leads_to", "group_dynamics/leads_to_share"})
        EXPECT_GE(H5Ldelete(file, name, H5P_DEFAULT), 0) << name;
    const std::int32_t four = 4;
    // The version goes down together with the datasets, since a file of layout 4 is told by this
    // number.
    const hid_t version = H5Aopen(file, "format_version", H5P_DEFAULT);
    H5Awrite(version, H5T_NATIVE_INT32, &four);
    H5Aclose(version);
    H5Fclose(file);
    const StoredCellMap old = readHdf5(path.string());
    EXPECT_EQ(old.formatVersion, 4);
    EXPECT_TRUE(old.result.attractors->transientGroups.empty());
    ASSERT_TRUE(old.result.groupDynamics);
    for (const GroupDynamics& g : *old.result.groupDynamics)
        EXPECT_TRUE(g.leadsTo.empty() && g.leadsToShare.empty());
    ASSERT_EQ(old.result.markov->quasiPersistentGroups().size(), a.size());
    for (std::size_t q = 0; q < a.size(); ++q) {
        // The groups themselves must survive: their cells are as written, and just the exit
        // distributions are empty, in the chain and in the table alike.
        EXPECT_EQ(old.result.markov->quasiPersistentGroups()[q].cells, b[q].cells);
        EXPECT_TRUE(old.result.markov->quasiPersistentGroups()[q].exitDistribution.empty());
        EXPECT_TRUE(old.result.table.quasiPersistentGroups[q].exitDistribution.empty());
    }
    // Format 3: the summary without the exit distributions.
    nlohmann::json three = nlohmann::json::parse(bytesOf(json));
    three["format_version"] = 3;
    // Taken by reference, so that the entry is erased from the document and not from a copy.
    for (nlohmann::json& q : three["quasi_persistent_groups"])
        q.erase("exit_distribution");
    // The text is parsed without a file; the second argument is the name that goes with it.
    const StoredSummary older = parseSummaryJson(three.dump(), "three.json");
    EXPECT_EQ(older.formatVersion, 3);
    ASSERT_EQ(older.table.quasiPersistentGroups.size(), a.size());
    EXPECT_TRUE(older.table.quasiPersistentGroups[0].exitDistribution.empty());
    // A field that both formats have keeps its value when the exits are missing.
    EXPECT_EQ(older.table.quasiPersistentGroups[0].absorptionSum, written.table.quasiPersistentGroups[0].absorptionSum);
}

// x' = x + 0.3 (x - x^3), y' = y / 2 + x / 10: fixed points at x = +-1, a saddle at the origin.
class DoubleWell : public System {
public:
    DoubleWell() { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        // At x = 1 the bracket is 0, so x stays 1 and y settles where y = y / 2 + 0.1, at 0.2. The
        // slope in x is 1.3 at the origin, which drives orbits away along x, and 0.4 at x = 1 and
        // x = -1, which draws them in.
        return {x(0) + 0.3 * (x(0) - x(0) * x(0) * x(0)), 0.5 * x(1) + 0.1 * x(0)};
    }
};

// A chain of one sample per cell keeps the saddle's cell cycle as a persistent
// group that its true orbits leave. Where they lead (groups of the chain) comes
// back from cells.h5 and stands in summary.json as ids of its own list; damaged,
// it is refused; a file without it reads with none.
TEST(Reader, GcmGroupsThatAreNotAttractingKeepWhereTheirOrbitsLead)
{
    const ScopedMessageStream quiet(nullptr);
    const DoubleWell well;
    AnalysisOptions options;
    options.method = Method::gcm;
    options.samples = 1;
    options.attractors = true;
    options.basins = BasinMethod::cellMap;
    // The map is given as a mapper and not by a registered name, so the metadata, here just the
    // model's name, comes from the caller.
    RunInfo info;
    info.model = "well";
    const CellMapResult written = analyze(localMapper(well), Grid({0.1, 0.0}, {2.4, 2.0}, {120, 50}), options, info);
    ASSERT_TRUE(written.groupDynamics && written.markov);
    const test::TemporaryDirectory dir;
    const fs::path path = dir.path() / "cells.h5";
    writeHdf5(path.string(), written);
    const StoredCellMap stored = readHdf5(path.string());
    ASSERT_TRUE(stored.result.groupDynamics);
    ASSERT_EQ(stored.result.groupDynamics->size(), written.groupDynamics->size());
    // Counts the groups that are not attracting. The count is compared below with the entries that
    // the summary lists as such.
    std::size_t leading = 0;
    for (std::size_t k = 0; k < written.groupDynamics->size(); ++k) {
        const GroupDynamics &x = (*stored.result.groupDynamics)[k], &y = (*written.groupDynamics)[k];
        EXPECT_EQ(x.attracting, y.attracting);
        EXPECT_EQ(x.leadsTo, y.leadsTo);
        EXPECT_EQ(x.leadsToShare, y.leadsToShare);
        // Holds in both directions: an attracting group leads nowhere else, and a group that is
        // not attracting has at least one target.
        EXPECT_EQ(y.leadsTo.empty(), y.attracting);
        leading += y.attracting ? 0 : 1;
    }
    // Without such a group the test would not touch what it is about, so this is fatal.
    ASSERT_GT(leading, 0u);

    // In the summary, each target is an attracting entry of the same list (a well's fixed point).
    const nlohmann::json summary = nlohmann::json::parse(summaryJson(stored.result));
    // The targets are given by id and may stand anywhere in the list, so the entries are indexed
    // by id before the loop follows them.
    std::map<std::uint64_t, nlohmann::json> byId;
    for (const nlohmann::json& a : summary.at("attractors"))
        byId[a.at("id").get<std::uint64_t>()] = a;
    std::size_t listed = 0;
    for (const nlohmann::json& a : summary.at("attractors")) {
        if (a.at("attracting").get<bool>()) {
            EXPECT_FALSE(a.contains("leads_to"));
            continue;
        }
        ++listed;
        ASSERT_FALSE(a.at("leads_to").empty());
        for (const nlohmann::json& l : a.at("leads_to")) {
            EXPECT_FALSE(l.at("sink").get<bool>());
            // at throws when the id is not in the list, so a target that names no entry fails the
            // test.
            const nlohmann::json& target = byId.at(l.at("id").get<std::uint64_t>());
            EXPECT_TRUE(target.at("attracting").get<bool>());
            EXPECT_EQ(target.at("kind"), "fixed point");
            // The first coordinate of the target's first point must be 1 or -1, the two attracting
            // fixed points of the map, to within 1e-8.
            EXPECT_NEAR(std::abs(target.at("orbit").at("points").at(0).at(0).get<double>()), 1.0, 1e-8);
        }
    }
    EXPECT_EQ(listed, leading);

    const fs::path damaged = dir.path() / "damaged.h5";
    fs::copy_file(path, damaged);
    hid_t f = H5Fopen(damaged.string().c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    const std::vector<std::int32_t> targets = readAll<std::int32_t>(f, "group_dynamics/leads_to");
    // Same length and type as before, so the targets alone are wrong.
    replaceDataset<std::int32_t>(f, "group_dynamics/leads_to", {targets.size()},
                                 std::vector<std::int32_t>(targets.size(), 99999));
    H5Fclose(f);
    try {
        readHdf5(damaged.string());
        ADD_FAILURE() << "accepted a target past the groups";
    } catch (const ReadError& e) {
        EXPECT_NE(std::string(e.what()).find("leads to a group that does not exist"), std::string::npos) << e.what();
    }
    // Works on in the damaged copy: removing the three datasets takes the bad targets with them.
    // The format version stays as written, so the reader has to accept their absence by itself.
    f = H5Fopen(damaged.string().c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    for (const char* name : {"group_dynamics/leads_to_start", "group_dynamics/leads_to", "group_dynamics/leads_to_share"})
        EXPECT_GE(H5Ldelete(f, name, H5P_DEFAULT), 0) << name;
    H5Fclose(f);
    const StoredCellMap older = readHdf5(damaged.string());
    ASSERT_TRUE(older.result.groupDynamics);
    for (const GroupDynamics& g : *older.result.groupDynamics)
        EXPECT_TRUE(g.leadsTo.empty());
}

TEST(Reader, DamagedFilesAreRefusedNamingTheDatasetAtFault)
{
    const test::TemporaryDirectory dir;
    for (const Damage& d : kDamages) {
        SCOPED_TRACE(d.what);
        // readGroupCells reads a part of the file, so it is expected to refuse it when the fault
        // lies in the periodic cells; for the other entries nothing is asked of it.
        const bool groupCellsAtFault = std::string(d.named).find("periodic_cell") != std::string::npos;
        const fs::path path = dir.path() / "damaged.h5";
        // Overwrites the last case's file with the intact fixture, so faults do not add up.
        fs::copy_file(kFixtures / (std::string(d.fixture) + ".h5"), path, fs::copy_options::overwrite_existing);
        const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        ASSERT_GE(file, 0);
        d.apply(file);
        // Closed before readHdf5 opens the file again, so that the reader sees the change.
        H5Fclose(file);
        try {
            readHdf5(path.string());
            ADD_FAILURE() << "read without complaint";
        } catch (const ReadError& e) {
            EXPECT_NE(std::string(e.what()).find(d.named), std::string::npos) << e.what();
            // The message must name the file as well as the fault, so that a user with many files
            // can tell which one is meant.
            EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
        }
        if (groupCellsAtFault) {
            EXPECT_THROW(readGroupCells(path.string()), ReadError);
        }
    }
}

TEST(Reader, FilesThatAreNoRunsAreRefused)
{
    const test::TemporaryDirectory dir;
    const fs::path text = dir.path() / "text.h5";
    std::ofstream(text) << "not hdf5\n";
    const fs::path json = kFixtures / "scm-v1.json";
    const std::pair<fs::path, const char*> cases[] = {
        {dir.path() / "missing.h5", "no such file"},
        {text, "not an HDF5 file"},
    };
    for (const auto& [path, named] : cases) {
        try {
            readHdf5(path.string());
            ADD_FAILURE() << path;
        } catch (const ReadError& e) {
            EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
        }
    }
    // An intact summary, from which most of the bad ones below are made by one change each. The
    // searched texts must stand in the fixture exactly so, blanks included: replace throws
    // std::out_of_range when find has found nothing.
    const std::string good = bytesOf(json);
    const std::pair<std::string, const char*> summaries[] = {
        {"{", "not JSON"},
        {"[]", "not a tessara summary"},
        {good.substr(0, good.find("\"grid\"")) + "\"x\": 1}", "'grid' is missing"},
        {std::string(good).replace(good.find("\"format_version\": 1"), 19, "\"format_version\": 7"),
         "format version 7"},
        {std::string(good).replace(good.find("\"basin_cells\""), 13, "\"basin_cell\""), "'sink'"},
        // Counts that are no counts: converting them would be undefined.
        {std::string(good).replace(good.find("\"samples_per_dim\": 1"), 20, "\"samples_per_dim\": -1.25"),
         "'samples_per_dim' holds -1.25 where a count must be"},
        {std::string(good).replace(good.find("\"samples_per_dim\": 1"), 20, "\"samples_per_dim\": 1e300"),
         "'samples_per_dim' holds 1e+300 where a count must be"},
        {std::string(good).replace(good.find("\"format_version\": 1"), 19, "\"format_version\": 1e99"),
         "'format_version' holds 1e+99 where a count must be"},
    };
    for (const auto& [summary, named] : summaries) {
        try {
            // Works on text alone; "summary.json" is a name for it and no file is opened.
            parseSummaryJson(summary, "summary.json");
            ADD_FAILURE() << summary;
        } catch (const ReadError& e) {
            EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
        }
    }
    // A missing summary is reported by the same exception type as a damaged one, so a caller needs
    // a single handler.
    EXPECT_THROW(readSummaryJson((dir.path() / "missing.json").string()), ReadError);
}

}  // namespace
}  // namespace tessara
