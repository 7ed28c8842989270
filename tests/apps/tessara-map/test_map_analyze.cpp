// tessara-map analyze as a user runs it: the metrics of finished runs, and the bad inputs that exit 2.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <hdf5.h>
#include <nlohmann/json.hpp>

#include "helpers.hpp"

using namespace tessara::test;

namespace {

// Every launch of the program in these tests goes through here, so they share a thread count of
// two. The result carries the exit code, the standard output and the errors, which the callers
// check separately.
ProgramResult map(const std::vector<std::string>& arguments)
{
    ProgramOptions options;
    options.arguments = arguments;
    options.threads = 2;
    return runProgram(TESSARA_MAP_BINARY, options);
}

// Reads summary.json afresh on each call, so the caller sees what the latest command left there.
// Both a file that does not parse and a missing "metrics" key throw, which ends the test as a
// failure.
nlohmann::json metricsOf(const fs::path& dir)
{
    std::ifstream in(dir / "summary.json");
    return nlohmann::json::parse(in).at("metrics");
}

// The whole of a file's bytes.
std::string bytesOf(const fs::path& path)
{
    // Binary mode leaves line endings alone, so two results can be compared for byte equality. A
    // file that does not open gives an empty string.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sum of /metrics/invariant_measure over the grid cells and the sink, read with HDF5's own library.
double measureTotal(const fs::path& file)
{
    const hid_t f = H5Fopen(file.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    const hid_t set = H5Dopen2(f, "metrics/invariant_measure", H5P_DEFAULT);
    const hid_t space = H5Dget_space(set);
    // The size comes from the dataspace's total number of points, so the grid is read flat
    // whatever its number of dimensions.
    std::vector<double> values(static_cast<std::size_t>(H5Sget_simple_extent_npoints(space)));
    H5Dread(set, H5T_NATIVE_DOUBLE, H5S_ALL, H5S_ALL, H5P_DEFAULT, values.data());
    // The sink is no cell of the grid, so its share is stored as an attribute of the dataset and
    // has to be added to the sum separately.
    double sink = 0.0;
    const hid_t attribute = H5Aopen(set, "sink", H5P_DEFAULT);
    H5Aread(attribute, H5T_NATIVE_DOUBLE, &sink);
    // The handles are released in the reverse order of their opening, the file last.
    H5Aclose(attribute);
    H5Sclose(space);
    H5Dclose(set);
    H5Fclose(f);
    double total = sink;
    for (double v : values)
        total += v;
    return total;
}

}  // namespace

TEST(MapAnalyze, SimpleMappingRunGetsItsMetricsAndRefusesWhatItCannotGive)
{
    TemporaryDirectory temp;
    const std::string dir = (temp.path() / "henon").string();
    // An ASSERT, because everything after it reads the directory that this run creates.
    ASSERT_EQ(map({"run", "--model", "henon", "--cells", "200,200", "--out", dir, "--quiet"}).exitCode(), 0);
    // No --metrics here, so analyze picks the metrics that suit the run. For a simple-mapping run
    // that leaves out the spectrum, as checked below.
    const ProgramResult all = map({"analyze", dir});
    ASSERT_EQ(all.exitCode(), 0) << all.errors;
    EXPECT_NE(all.output.find("Basin entropy"), std::string::npos);
    const nlohmann::json m = metricsOf(dir);
    EXPECT_EQ(m.at("basin_entropy").at("log"), "natural");
    EXPECT_GT(m.at("basin_entropy").at("boundary_boxes").get<int>(), 0);
    EXPECT_GE(m.at("uncertainty").at("points_used").get<int>(), 5);
    EXPECT_TRUE(m.contains("box_dimension"));
    EXPECT_FALSE(m.contains("spectrum"));
    // The run's own keys stay.
    std::ifstream in(fs::path(dir) / "summary.json");
    // analyze adds its metrics to the summary that the run wrote, so a key from the run itself
    // must still be there afterwards.
    EXPECT_EQ(nlohmann::json::parse(in).at("model"), "henon");

    // Arguments that must be refused, each with a part of the message that tells this refusal from
    // the others. A part is enough, as the check below is a search and not a comparison.
    struct Bad {
        std::vector<std::string> arguments;
        const char* message;
    };
    // The value 500 for --epsilon is larger than the 200 cells along either side of this grid.
    const Bad cases[] = {
        {{"analyze", dir, "--metrics", "spectrum"}, "needs a GCM run"},
        {{"analyze", dir, "--epsilon", "500"}, "do not fit"},
        {{"analyze", dir, "--metrics", "colour"}, "Unknown metric"},
        {{"analyze"}, "needs a run's directory"},
    };
    for (const Bad& c : cases) {
        const ProgramResult r = map(c.arguments);
        EXPECT_EQ(r.exitCode(), 2) << c.message;
        EXPECT_NE(r.errors.find(c.message), std::string::npos) << r.errors;
    }
    // A directory that does not exist exits 1 where the bad requests above exit 2, so a script can
    // tell the two kinds of failure apart.
    EXPECT_EQ(map({"analyze", (temp.path() / "nothing").string()}).exitCode(), 1);
}

TEST(MapAnalyze, GcmRunGetsMeasuresAndSpectrumAndASingleBasinIsRefused)
{
    TemporaryDirectory temp;
    const std::string dir = (temp.path() / "brake").string();
    // The directory made here serves the whole first part of the test: it is analysed by name,
    // then by default, and finally with its summary damaged.
    ASSERT_EQ(map({"run", "--model", "brake", "--cells", "60,60", "--method", "gcm", "--samples", "3", "--out", dir,
                   "--quiet"})
                  .exitCode(),
              0);
    const ProgramResult r = map({"analyze", dir, "--metrics", "measure,spectrum", "--eigenpairs", "4"});
    ASSERT_EQ(r.exitCode(), 0) << r.errors;
    const nlohmann::json m = metricsOf(dir);
    ASSERT_EQ(m.at("spectrum").at("eigenvalues").size(), 4u);
    // An eigenvalue is stored as an array of numbers. The first number of the first one must be 1,
    // the largest eigenvalue a stochastic matrix can have.
    EXPECT_NEAR(m.at("spectrum").at("eigenvalues")[0][0].get<double>(), 1.0, 1e-9);
    // The residual is checked for each group on its own, so one badly solved group cannot hide
    // behind the others.
    for (const auto& g : m.at("invariant_measures"))
        EXPECT_LE(g.at("residual").get<double>(), 1e-12);
    // Each persistent group's measure sums to 1 in cells.h5, and the run's own reader still reads the file.
    EXPECT_NEAR(measureTotal(fs::path(dir) / "cells.h5"), static_cast<double>(m.at("invariant_measures").size()),
                1e-12);
    // By default what the small grid cannot give is skipped and said; asked by name it is refused.
    const ProgramResult everything = map({"analyze", dir});
    ASSERT_EQ(everything.exitCode(), 0) << everything.errors;
    EXPECT_NE(everything.output.find("Skipped uncertainty"), std::string::npos) << everything.output;
    EXPECT_TRUE(metricsOf(dir).at("skipped").contains("uncertainty"));
    // The same metric on the same run as just above: naming it turns the skip into exit code 2.
    EXPECT_EQ(map({"analyze", dir, "--metrics", "uncertainty"}).exitCode(), 2);

    // A damaged summary stops the command before any file changes.
    const std::string cells = bytesOf(fs::path(dir) / "cells.h5");
    // Opening the stream empties the file, and the temporary is destroyed at the end of the
    // statement, so the cut-off JSON is on disk before analyze starts.
    std::ofstream(fs::path(dir) / "summary.json") << "{\"model\": ";
    const ProgramResult damaged = map({"analyze", dir});
    EXPECT_EQ(damaged.exitCode(), 1);
    EXPECT_NE(damaged.errors.find("damaged"), std::string::npos) << damaged.errors;
    // The measures are stored in cells.h5, so analyze does write to this file when it succeeds.
    // Equal bytes show that the summary was read before that writing began.
    EXPECT_EQ(bytesOf(fs::path(dir) / "cells.h5"), cells);

    const std::string single = (temp.path() / "single").string();
    // The exact analysis at this grid sends everything to the sink (the attractor only leaks more slowly).
    ASSERT_EQ(map({"run", "--model", "henon", "--cells", "60,60", "--method", "gcm", "--samples", "2",
                   "--quasi-threshold", "inf", "--out", single, "--quiet"})
                  .exitCode(),
              0);
    // With every cell in the sink there is one basin and no boundary, so there is nothing for the
    // basin entropy to measure.
    const ProgramResult one = map({"analyze", single, "--metrics", "entropy"});
    EXPECT_EQ(one.exitCode(), 2);
    EXPECT_NE(one.errors.find("single basin"), std::string::npos) << one.errors;
}

TEST(MapAnalyze, RunComputesTheMetricsItIsAskedFor)
{
    TemporaryDirectory temp;
    const std::string dir = (temp.path() / "henon").string();
    const ProgramResult r =
        map({"run", "--model", "henon", "--cells", "200,200", "--out", dir, "--metrics", "entropy,dimension"});
    ASSERT_EQ(r.exitCode(), 0) << r.errors;
    EXPECT_NE(r.output.find("Basin entropy"), std::string::npos);
    // The run command stores its metrics in the same place as analyze, so the same reader serves
    // for both.
    const nlohmann::json m = metricsOf(dir);
    EXPECT_TRUE(m.contains("basin_entropy"));
    EXPECT_TRUE(m.contains("box_dimension"));
    // Only the two metrics named in --metrics may appear, not the default set.
    EXPECT_FALSE(m.contains("uncertainty"));

    // A GCM-only metric on a simple-mapping run is refused before anything runs.
    const std::string refused = (temp.path() / "refused").string();
    const ProgramResult bad = map({"run", "--model", "henon", "--out", refused, "--metrics", "spectrum"});
    EXPECT_EQ(bad.exitCode(), 2);
    EXPECT_NE(bad.errors.find("needs --method gcm"), std::string::npos) << bad.errors;
    // The directory must not even have been created, which shows that the check comes before any
    // output.
    EXPECT_FALSE(fs::exists(refused));
}

TEST(MapAnalyze, RefinementNeedsTheRunsModel)
{
    // A run of a model file refines with that file; once it is gone, --refine is refused.
    TemporaryDirectory temp;
    const fs::path model = temp.path() / "henon.toml";
    // The test works on a copy because it deletes the model file later; the example in the source
    // tree must stay.
    fs::copy_file(fs::path(TESSARA_SOURCE_DIR) / "examples" / "models" / "henon.toml", model);
    const std::string dir = (temp.path() / "run").string();
    ASSERT_EQ(map({"run", "--model", model.string(), "--cells", "100,100", "--out", dir, "--quiet"}).exitCode(), 0);
    const ProgramResult refined = map({"analyze", dir, "--refine", "--metrics", "uncertainty"});
    ASSERT_EQ(refined.exitCode(), 0) << refined.errors;
    // The flag on the last point tells that the refined end of the series came from the model and
    // not from the stored cells.
    EXPECT_TRUE(metricsOf(dir).at("uncertainty").at("points").back().at("model").get<bool>());
    fs::remove(model);
    const ProgramResult gone = map({"analyze", dir, "--refine", "--metrics", "uncertainty"});
    EXPECT_EQ(gone.exitCode(), 2);
    EXPECT_NE(gone.errors.find("--refine needs the run's model"), std::string::npos) << gone.errors;
    // Without --refine the stored run is enough, so the missing model file does not matter and the
    // same metric succeeds.
    EXPECT_EQ(map({"analyze", dir, "--metrics", "uncertainty"}).exitCode(), 0);
}
