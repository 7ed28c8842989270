// The program as a user runs it: a whole brake sweep in a temporary directory.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "study_helpers.hpp"

namespace {

namespace fs = std::filesystem;

// Gives an empty string for a missing file as well, so a caller comparing two files must first
// make sure that the text is not empty.
std::string readFile(const fs::path& name)
{
    return tessara::test::readFile(name).value_or("");
}

struct Execution {
    std::string output;
    // Remains -1 if the program could not be started. runProgram also reports -1 when a signal
    // ended it, so neither can pass for success.
    int exitCode = -1;
};

// Runs the tessara binary in directory with the given number of OpenMP threads
// (0: the default, all cores).
Execution runProgram(const fs::path& directory, int threads)
{
    // The directory changes only in the shell that popen starts, not in the test process, and &&
    // keeps the program from running elsewhere if cd fails. The single quotes protect spaces, but
    // a path must not itself contain a single quote.
    std::string command = "cd '" + directory.string() + "' && ";
    // The assignment in front of the command holds for that command alone, so later executions are
    // not affected.
    if (threads > 0)
        command += "OMP_NUM_THREADS=" + std::to_string(threads) + " ";
    command += "'" TESSARA_BINARY "'";
    Execution run;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.output.append(buffer, n);
    const int status = pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// A test may ask for several directories. They are collected here so that TearDown removes them
// all, even after a failed assertion has left the test early.
class BrakeSweep : public testing::Test {
protected:
    std::vector<fs::path> directories;

    fs::path freshDirectory(const std::string& settings)
    {
        char pattern[] = "/tmp/tessara-study-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        // Registered before the settings are written, so that the directory is cleaned up whatever
        // happens to the file.
        directories.push_back(pattern);
        std::ofstream(directories.back() / "brakeparams.txt", std::ios::binary) << settings;
        return directories.back();
    }

    void TearDown() override
    {
        for (const fs::path& directory : directories)
            fs::remove_all(directory);
    }
};

// The bundled example, on a coarser grid and a shorter sweep of RES.
const std::string settings =
    "ALPHA\t1\nBETA\t0.1\nD\t-10\nMU0\t0.3\nVBELT\t1\nRES\t0.5\nDT\t0.1\n"
    "XCENT\t0.5\nYCENT\t-0.5\nXWIDTH\t5\nYWIDTH\t5\nXCELLS\t60\nYCELLS\t40\n"
    "VMIN\t0.5\nVMAX\t2\nVSTEP\t0.5\nVARY\tRES\n";

// RES runs from 0.5 to 2 by 0.5 with the end left out, which gives the three values 0.5, 1 and
// 1.5. The 60 by 40 grid has 2400 cells, and index 0 makes it 2401.
TEST_F(BrakeSweep, ConsoleRecordAndImages)
{
    const fs::path directory = freshDirectory(settings);
    const Execution run = runProgram(directory, 0);
    EXPECT_EQ(run.exitCode, 0);

    // Each run: its setting, the initialisation, the solution, three merge
    // reports with a line per group, and the image.
    const std::string group = R"((Group \d+ has \d+ cells = periodicity \d+\n)+)";
    // The pattern must match the whole output, so extra or missing lines fail. Group counts and
    // sizes are left open as \d+, because they are results of the analysis and not fixed by the
    // settings.
    std::string pattern = R"(Processing 'brakeparams\.txt'\n)";
    const char* const values[] = {"0.5", "1", "1.5"};
    for (int runIndex = 0; runIndex < 3; ++runIndex) {
        pattern += std::string("Setting 'RES' to ") + values[runIndex] +
                   R"(\nInitializing cell state space with 2401 cells\.\nCellMode::SCM\n)"
                   R"(SCM initialization finished\nExecuting SCM analysis\.\.\.\nNumber of PGs: \d+\n)";
        for (int pass = 0; pass < 3; ++pass)
            pattern += R"(Merging adjacent PGs, number of PGs: \d+\n)" + group;
        pattern += "Generating JPG: brake_" + std::to_string(runIndex) + R"(\.jpg\n)";
    }
    pattern += "Execution finished!";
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
    // A fourth image would mean that the sweep also ran VMAX.
    EXPECT_FALSE(fs::exists(directory / "brake_3.jpg"));
}

// The files must agree byte for byte. The single-threaded execution comes first and serves as the
// reference for the default thread count and for three threads.
TEST_F(BrakeSweep, SameFilesOnEveryExecutionAndThreadCount)
{
    const int threadCounts[] = {1, 0, 3};
    std::vector<fs::path> runs;
    for (int threads : threadCounts) {
        runs.push_back(freshDirectory(settings));
        const Execution run = runProgram(runs.back(), threads);
        ASSERT_EQ(run.exitCode, 0) << run.output;
    }
    for (const char* name : {"lastrun.txt", "brake_0.jpg", "brake_1.jpg", "brake_2.jpg"}) {
        const std::string first = readFile(runs[0] / name);
        // Without this, a file missing from every directory would read as empty each time and
        // compare equal.
        ASSERT_FALSE(first.empty()) << name;
        for (size_t k = 1; k < runs.size(); ++k)
            EXPECT_EQ(readFile(runs[k] / name), first) << name << " with " << threadCounts[k] << " threads";
    }
}

}  // namespace
