// The program as a user runs it: a whole brake sweep in a temporary directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "helpers.hpp"

namespace {

namespace fs = std::filesystem;

using tessara::test::ProgramResult;
using tessara::test::runTessara;

// Runs the command-line program end to end: a test writes a parameter file into a temporary
// directory, starts the binary there through runProgram, and then checks the exit code, the
// console text and the files left behind. The fixture holds the directory objects until the test
// ends, so the results of several runs can be compared with each other. A file that cannot be read
// comes back from readFile as an empty string, so callers that compare two files must first check
// that there is content.
std::string readFile(const fs::path& name)
{
    return tessara::test::readFile(name).value_or("");
}

// Runs the tessara binary in directory with the given number of OpenMP threads
// (0: the default, all cores).
ProgramResult runProgram(const fs::path& directory, int threads)
{
    tessara::test::ProgramOptions options;
    options.directory = directory;
    options.threads = threads;
    return runTessara(options);
}

class BrakeSweep : public testing::Test {
protected:
    // Owning pointers keep the TemporaryDirectory objects at fixed addresses while the vector
    // grows, and keep them alive until the fixture is destroyed.
    std::vector<std::unique_ptr<tessara::test::TemporaryDirectory>> directories;

    fs::path freshDirectory(const std::string& settings)
    {
        directories.push_back(std::make_unique<tessara::test::TemporaryDirectory>());
        const fs::path& directory = directories.back()->path();
        tessara::test::writeFile(directory / "brakeparams.txt", settings);
        return directory;
    }
};

// The bundled example, on a coarser grid and a shorter sweep of RES.
const std::string settings =
    "ALPHA\t1\nBETA\t0.1\nD\t-10\nMU0\t0.3\nVBELT\t1\nRES\t0.5\nDT\t0.1\n"
    "XCENT\t0.5\nYCENT\t-0.5\nXWIDTH\t5\nYWIDTH\t5\nXCELLS\t60\nYCELLS\t40\n"
    "VMIN\t0.5\nVMAX\t2\nVSTEP\t0.5\nVARY\tRES\n";

TEST_F(BrakeSweep, ConsoleRecordAndImages)
{
    const fs::path directory = freshDirectory(settings);
    const ProgramResult run = runProgram(directory, 0);
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(run.errors, "");

    // Each run: its setting, the initialisation, the solution, three merge
    // reports with a line per group, and the image.
    const std::string group = R"((Group \d+ has \d+ cells = periodicity \d+\n)+)";
    std::string pattern = R"(Processing 'brakeparams\.txt'\n)";
    // VMIN 0.5, VMAX 2 and VSTEP 0.5 give three runs: the end value 2 is not run itself, so
    // brake_3.jpg must not exist.
    const char* const values[] = {"0.5", "1", "1.5"};
    for (int runIndex = 0; runIndex < 3; ++runIndex) {
        // The count 2401 follows from the settings: 60 * 40 grid cells plus one.
        pattern += std::string("Setting 'RES' to ") + values[runIndex] +
                   R"(\nInitializing cell state space with 2401 cells\.\nCellMode::SCM\n)"
                   R"(SCM initialization finished\nExecuting SCM analysis\.\.\.\nNumber of PGs: \d+\n)";
        for (int pass = 0; pass < 3; ++pass)
            pattern += R"(Merging adjacent PGs, number of PGs: \d+\n)" + group;
        pattern += "Generating JPG: brake_" + std::to_string(runIndex) + R"(\.jpg\n)";
    }
    pattern += "Execution finished!";
    // regex_match has to consume the whole output, so an additional, missing or reordered line
    // fails the test.
    EXPECT_TRUE(std::regex_match(run.output, std::regex(pattern))) << run.output;

    EXPECT_EQ(readFile(directory / "lastrun.txt"),
              "Last output parameters:\n"
              "brake_0.jpg:\nAlpha = 1, Beta = 0.1, D = -10, MU0 = 0.3, Vbelt = 1, Res = 0.5, dT = 0.1\n"
              "brake_1.jpg:\nAlpha = 1, Beta = 0.1, D = -10, MU0 = 0.3, Vbelt = 1, Res = 1, dT = 0.1\n"
              "brake_2.jpg:\nAlpha = 1, Beta = 0.1, D = -10, MU0 = 0.3, Vbelt = 1, Res = 1.5, dT = 0.1\n");
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(tessara::test::isJpeg(
            tessara::test::readFile(directory / ("brake_" + std::to_string(i) + ".jpg"))))
            << i;
    }
    EXPECT_FALSE(fs::exists(directory / "brake_3.jpg"));
}

TEST_F(BrakeSweep, SameFilesOnEveryExecutionAndThreadCount)
{
    // The single-threaded run comes first because runs[0] is the reference for the default and the
    // three-thread run.
    const int threadCounts[] = {1, 0, 3};
    std::vector<fs::path> runs;
    for (int threads : threadCounts) {
        runs.push_back(freshDirectory(settings));
        const ProgramResult run = runProgram(runs.back(), threads);
        ASSERT_EQ(run.exitCode(), 0) << run.output;
    }
    for (const char* name : {"lastrun.txt", "brake_0.jpg", "brake_1.jpg", "brake_2.jpg"}) {
        const std::string first = readFile(runs[0] / name);
        // Two missing files would both read as "" and compare equal, so the reference must have
        // content.
        ASSERT_FALSE(first.empty()) << name;
        for (size_t k = 1; k < runs.size(); ++k)
            EXPECT_EQ(readFile(runs[k] / name), first) << name << " with " << threadCounts[k] << " threads";
    }
}

}  // namespace
