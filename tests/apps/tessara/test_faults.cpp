// Fault tests of the brake study: unusable settings, unwritable output, failing writes, a killed process, no
// memory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <tessara/core/system.hpp>
#include <tessara/legacy/cell.hpp>
#include <tessara/legacy/study.hpp>
#include "helpers.hpp"

namespace tessara {
namespace {

namespace fs = std::filesystem;

using test::CapturedMessages;
using test::driverLines;
using test::ProgramOptions;
using test::ProgramResult;
using test::isJpeg;
using test::readFile;
using test::writeFile;
using FaultTest = test::TempDirectory;

// Expected outputs are assembled from this line; it comes before any refusal, so even unusable
// settings print it.
const std::string processing = "Processing 'brakeparams.txt'\n";
const std::string header = "Last output parameters:\n";

// Settings by key, in file order; a sweep of ALPHA over [0, vmax) in steps of 0.5.
std::vector<std::pair<std::string, std::string>> settings(unsigned int cells, const std::string& vmax)
{
    // The count applies to both axes, so 4 means a grid of 4 by 4. With steps of 0.5, a vmax of
    // "1" gives the runs 0 and 0.5, "1.5" gives three runs and "5" gives ten. VARY must remain the
    // last entry, because badSettings() skips it by position and later rotates it to the front.
    return {{"ALPHA", "0.5"},
            {"BETA", "0.1"},
            {"D", "2"},
            {"MU0", "0.3"},
            {"VBELT", "1"},
            {"RES", "0.01"},
            {"DT", "0.1"},
            {"XCENT", "0"},
            {"YCENT", "0"},
            {"XWIDTH", "2"},
            {"YWIDTH", "2"},
            {"XCELLS", std::to_string(cells)},
            {"YCELLS", std::to_string(cells)},
            {"VMIN", "0"},
            {"VMAX", vmax},
            {"VSTEP", "0.5"},
            {"VARY", "ALPHA"}};
}

// The entries with one value replaced.
std::vector<std::pair<std::string, std::string>> with(
    std::vector<std::pair<std::string, std::string>> entries, const std::string& key,
    const std::string& value)
{
    // The list was taken by value, so the caller's entries stay as they were. A key that does not
    // occur changes nothing and raises no error, so a misspelt key would quietly yield the valid
    // settings.
    for (auto& entry : entries)
        if (entry.first == key)
            entry.second = value;
    return entries;
}

// The line end follows each entry, the last one included. Passing "\r\n" or "\r" changes nothing
// else in the file.
std::string fileText(const std::vector<std::pair<std::string, std::string>>& entries,
                     const std::string& lineEnd = "\n")
{
    std::string text;
    for (const auto& [key, value] : entries)
        text += key + "\t" + value + lineEnd;
    return text;
}

// Matches the sweep of settings(): alpha is 0.5 times the run number, printed through a stream so
// that run 2 reads "1" and not "1.000000". Zero runs give the header alone.
std::string records(int runs)
{
    std::string text = header;
    for (int i = 0; i < runs; ++i) {
        std::ostringstream alpha;
        alpha << 0.5 * i;
        text += "brake_" + std::to_string(i) + ".jpg:\nAlpha = " + alpha.str() +
                ", Beta = 0.1, D = 2, MU0 = 0.3, Vbelt = 1, Res = 0.01, dT = 0.1\n";
    }
    return text;
}

// The output is kept unfiltered; tests that start runs pass it through driverLines() before
// comparing it with the driver's messages.
struct Outcome {
    std::string output;
    int exitCode;
};

// Writes into the current directory, so it needs the temporary directory of the fixture. Files of
// an earlier call in the same test are not removed here.
Outcome runInProcess(const std::string& settingsText)
{
    writeFile("brakeparams.txt", settingsText);
    const CapturedMessages messages;
    const int exitCode = runBrakeStudy();
    return {messages.text(), exitCode};
}

// ---- Settings that cannot be used ----

struct BadSettings {
    // Ends up in the GoogleTest name, where a hyphen is not allowed.
    std::string name;
    std::string text;
    std::string output;
    std::optional<std::string> record;  // none: "lastrun.txt" is never created
    int exitCode;
};

// Test names and failure messages show the case by its name.
void PrintTo(const BadSettings& c, std::ostream* os)
{
    *os << c.name;
}

// Rows whose record is none are refused while values are read; rows that expect the header pass
// that stage and fail at a later check.
std::vector<BadSettings> badSettings()
{
    std::vector<BadSettings> table;
    const auto valid = settings(4, "1");
    // Stops before the last entry, VARY, which holds a name and not a number. The other 16 keys
    // with three texts each give 48 rows.
    for (std::size_t k = 0; k + 1 < valid.size(); ++k) {
        const std::string& key = valid[k].first;
        for (const char* text : {"nan", "inf", "-inf"}) {
            std::string name = key + "_" + text;
            // Turns "ALPHA_-inf" into "ALPHA_minf", which is a valid test name and still differs
            // from "ALPHA_inf".
            for (char& c : name)
                c = c == '-' ? 'm' : c;
            table.push_back({name, fileText(with(valid, key, text)),
                             processing + "Invalid value for " + key + ": '" + text + "'\nExiting\n",
                             std::nullopt, exitInvalidValue});
        }
    }

    // A fixed sequence of pseudo-random bytes, some of them tabs and line feeds.
    std::mt19937 generator(7);
    std::string garbage;
    // Keeps the low eight bits of each draw. The string may contain zero bytes, which std::string
    // stores like any others.
    for (int i = 0; i < 4096; ++i)
        garbage += static_cast<char>(generator() & 0xFF);
    // Shared by the three damaged files below. In each of them the driver finds no VARY, and a
    // missing name is reported like a wrong one.
    const std::string invalidVary = "Invalid varying parameter!\nExiting\n";
    table.push_back({"BinaryGarbage", garbage, processing + invalidVary, header, exitInvalidVary});
    // A carriage return alone ends no line: the file is one line, ALPHA's value
    // runs to its end and every other key is missing.
    table.push_back(
        {"CarriageReturnsOnly", fileText(valid, "\r"), processing + invalidVary, header, exitInvalidVary});

    // A byte-order mark belongs to the first key, which then reads as missing.
    auto marked = valid;
    // Moves VARY from the end to the front and keeps the order of the rest, so the mark spoils the
    // key VARY and leaves the others readable.
    std::rotate(marked.begin(), marked.end() - 1, marked.end());
    table.push_back({"ByteOrderMarkBeforeVary", "\xEF\xBB\xBF" + fileText(marked), processing + invalidVary,
                     header, exitInvalidVary});

    // The quotient is (1 - 0) / -0.5 = -2. The step itself is a readable number, so the refusal
    // comes after the header was written.
    table.push_back(
        {"NegativeStepUpward", fileText(with(valid, "VSTEP", "-0.5")),
         processing +
             "Invalid sweep: (VMAX - VMIN) / VSTEP is negative (-2) for VMIN = 0, VMAX = 1, VSTEP = -0.5\n"
             "Exiting\n",
         header, exitInvalidValue});
    table.push_back({"ZeroRows", fileText(with(valid, "YCELLS", "0")),
                     processing + "Invalid grid: XCELLS = 4, YCELLS = 0 gives no cells\nExiting\n", header,
                     exitInvalidValue});
    // Unlike the plain "0" above, which is read and then fails the grid check, a count with a
    // minus sign is refused while reading. Hence the different message and the absent record.
    table.push_back({"MinusZeroColumns", fileText(with(valid, "XCELLS", "-0")),
                     processing + "Invalid value for XCELLS: '-0'\nExiting\n", std::nullopt,
                     exitInvalidValue});
    return table;
}

class BadSettingsTest : public FaultTest, public testing::WithParamInterface<BadSettings> {};

TEST_P(BadSettingsTest, RefusedWithItsMessageBeforeAnyRun)
{
    const BadSettings& c = GetParam();
    const Outcome outcome = runInProcess(c.text);
    // No run starts in these cases, so the whole captured text is compared without driverLines().
    EXPECT_EQ(outcome.output, c.output);
    EXPECT_EQ(readFile("lastrun.txt"), c.record);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_FALSE(fs::exists("brake_0.jpg"));
}

INSTANTIATE_TEST_SUITE_P(Faults, BadSettingsTest, testing::ValuesIn(badSettings()),
                         [](const testing::TestParamInfo<BadSettings>& param) { return param.param.name; });

// A carriage return kept at the end of a value would make VARY read "ALPHA\r", which names no
// parameter, so finishing the sweep shows that it was dropped.
TEST_F(FaultTest, CrlfFileRunsAsItsLineFeedTwin)
{
    const auto entries = settings(4, "1");
    const Outcome lf = runInProcess(fileText(entries));
    // The results must be read now, since the second run writes to the same file names.
    const std::optional<std::string> lfRecord = readFile("lastrun.txt");
    const std::optional<std::string> lfImage = readFile("brake_1.jpg");
    // Without these removals, files left by the first run could pass for results of the second.
    fs::remove("lastrun.txt");
    fs::remove("brake_0.jpg");
    fs::remove("brake_1.jpg");

    const Outcome crlf = runInProcess(fileText(entries, "\r\n"));
    EXPECT_EQ(crlf.exitCode, exitFinished);
    EXPECT_EQ(driverLines(crlf.output), processing +
                                            "Setting 'ALPHA' to 0\nSetting 'ALPHA' to 0.5\n"
                                            "Execution finished!");
    EXPECT_EQ(crlf.output, lf.output);
    EXPECT_EQ(readFile("lastrun.txt"), records(2));
    EXPECT_EQ(readFile("lastrun.txt"), lfRecord);
    EXPECT_TRUE(isJpeg(readFile("brake_1.jpg")));
    // The images are compared byte for byte, which requires the same settings to give the same
    // JPEG each time.
    EXPECT_EQ(readFile("brake_1.jpg"), lfImage);
}

TEST_F(FaultTest, ImageOnAFullDeviceIsReportedRemovedAndTheSweepGoesOn)
{
    // Opening /dev/full succeeds, but writing to it fails with "no space left". The link thus
    // leads to the write error of the second run and not to the open error tested further below.
    ASSERT_EQ(symlink("/dev/full", "brake_1.jpg"), 0);
    const Outcome outcome = runInProcess(fileText(settings(4, "1.5")));
    EXPECT_EQ(outcome.exitCode, exitFinished);
    EXPECT_EQ(driverLines(outcome.output), processing +
                                               "Setting 'ALPHA' to 0\nSetting 'ALPHA' to 0.5\n"
                                               "Failed to write output file: brake_1.jpg\n"
                                               "Setting 'ALPHA' to 1\nExecution finished!");
    // All three runs are recorded, including the one whose image was lost.
    EXPECT_EQ(readFile("lastrun.txt"), records(3));
    EXPECT_TRUE(isJpeg(readFile("brake_0.jpg")));
    // symlink_status() looks at the name itself and does not follow it, so a link left behind
    // would be noticed whatever its target.
    EXPECT_FALSE(fs::exists(fs::symlink_status("brake_1.jpg")));
    EXPECT_TRUE(isJpeg(readFile("brake_2.jpg")));
}

// ---- Memory exhaustion inside the parallel mapping ----

// Every step fails as an exhausted allocator would.
class ExhaustedSystem : public System {
public:
    // Atomic because the threads of the mapping call step() at the same time, and mutable because
    // step() is const.
    mutable std::atomic<int> calls{0};

    // Must agree with the two-element centre, width and cell count given to the state space below.
    ExhaustedSystem() { dim = 2; }

    arma::Col<double> step(const arma::Col<double>&) const override
    {
        ++calls;
        throw std::bad_alloc();
    }
};

// The failure leaves the mapping after at most one failed step per thread:
// once its allocations fail, every further cell of a grid would fail too.
TEST(MappingFailure, StopsEachThreadAtItsFirstFailedCell)
{
    for (CellMode mode : {CellMode::SCM, CellMode::GCM}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ExhaustedSystem system;
        // 40 by 50 makes 2000 cells. A mapping that carried on after a failure would make far more
        // calls than there are usually threads.
        CellStateSpace space(&system, {0.0, 0.0}, {1.0, 1.0}, {40, 50});
        const ScopedMessageStream quiet(nullptr);
        // An exception may not leave an OpenMP parallel region by itself; that would end the
        // process. Seeing std::bad_alloc here means the mapping passed it on to the caller.
        EXPECT_THROW(space.initializeCells(mode, 2), std::bad_alloc);
        // At least one call shows that the failure came from step() and not from an allocation
        // made earlier.
        EXPECT_GE(system.calls, 1);
        EXPECT_LE(system.calls, omp_get_max_threads());
    }
}

// ---- The program as a child process ----

TEST_F(FaultTest, UnwritableDirectoryReportsEveryImageAndFinishes)
{
    writeFile("brakeparams.txt", fileText(settings(4, "1")));
    // The build tree may be closed to the unprivileged user: run a copy.
    fs::copy_file(TESSARA_BINARY, "tessara");
    // The other user needs to read and execute the copy and read the settings. The directory loses
    // its write permission last, after all files are in place.
    fs::permissions("tessara", fs::perms(0755));
    fs::permissions("brakeparams.txt", fs::perms(0644));
    fs::permissions(directory, fs::perms(0555));

    ProgramOptions options;
    // Permission bits do not stop root, so the child has to run without privileges for the
    // directory to be unwritable.
    options.unprivileged = true;
    const ProgramResult child = test::runProgram((directory / "tessara").string(), options);
    ASSERT_TRUE(WIFEXITED(child.status)) << child.output;
    EXPECT_EQ(WEXITSTATUS(child.status), exitFinished);
    EXPECT_EQ(driverLines(child.output),
              processing +
                  "Setting 'ALPHA' to 0\nFailed to open output file: brake_0.jpg\n"
                  "Setting 'ALPHA' to 0.5\nFailed to open output file: brake_1.jpg\n"
                  "Execution finished!");
    // The record file cannot be created either, yet the sweep still finishes with the normal exit
    // code and prints no message about it.
    EXPECT_FALSE(fs::exists("lastrun.txt"));
    EXPECT_FALSE(fs::exists("brake_0.jpg"));
}

TEST_F(FaultTest, KilledSweepKeepsTheRecordsOfFinishedRuns)
{
    // 5 / 0.5 gives ten runs, so the sweep is far from its end at both kill points.
    writeFile("brakeparams.txt", fileText(settings(100, "5")));
    // Killed when run k begins: runs 0 .. k-1 had finished, run k may have recorded too.
    for (const int k : {1, 3}) {
        SCOPED_TRACE(k);
        ProgramOptions options;
        options.killAtSetting = k;
        const ProgramResult child = test::runTessara(options);
        ASSERT_TRUE(WIFSIGNALED(child.status)) << child.output;
        EXPECT_EQ(WTERMSIG(child.status), SIGKILL);
        const std::optional<std::string> record = readFile("lastrun.txt");
        ASSERT_TRUE(record);
        // For k = 3 the record must list two or three runs, for k = 1 none or one. Equality with a
        // complete text also rules out a half-written entry.
        EXPECT_TRUE(*record == records(k - 1) || *record == records(k)) << *record;
        // For k = 3 this checks brake_1.jpg, the image of the second run. For k = 1 there is no
        // earlier image to check.
        if (k > 1) {
            EXPECT_TRUE(isJpeg(readFile("brake_" + std::to_string(k - 2) + ".jpg")));
        }
    }
}

TEST_F(FaultTest, GridBeyondTheAddressSpaceEndsWithExitCodeFour)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer ends the process on a failed allocation instead of throwing "
                    "std::bad_alloc, and its shadow memory does not fit under an address-space limit";
#endif
    // The first grid fails at the reservation of its records. The second's
    // records (0.85 GiB) fit, but not with their neighbour lists (0.16 GiB
    // more): it fails while cells are mapped.
    const struct {
        // Cells along each axis. The reported total is one more than the square: 60000 * 60000 + 1
        // = 3600000001 and 1450 * 1450 + 1 = 2102501.
        unsigned int cells;
        const char* total;
    } grids[] = {{60000, "3600000001"}, {1450, "2102501"}};
    for (const auto& grid : grids) {
        SCOPED_TRACE(grid.cells);
        writeFile("brakeparams.txt", fileText(settings(grid.cells, "1")));
        ProgramOptions options;
        // Limits the address space to 2^30 bytes, 1 GiB. For the second grid, 0.85 and 0.16 GiB
        // add up to 1.01 GiB, just above the limit, so growing or shrinking the cell data may
        // require another grid size.
        options.addressSpace = rlim_t(1) << 30;
        const ProgramResult child = test::runTessara(options);
        ASSERT_TRUE(WIFEXITED(child.status)) << child.output;
        EXPECT_EQ(WEXITSTATUS(child.status), exitOutOfMemory);
        // The line for ALPHA appears first because memory runs out inside the run, unlike an
        // invalid grid, which is refused before any run is announced.
        EXPECT_EQ(driverLines(child.output), processing + "Setting 'ALPHA' to 0\nNot enough memory for " +
                                                 grid.total + " cells\nExiting\n");
        // A run is recorded only once its mapping has succeeded, so the failed one leaves no
        // entry.
        EXPECT_EQ(readFile("lastrun.txt"), header);
        EXPECT_FALSE(fs::exists("brake_0.jpg"));
    }
}

}  // namespace
}  // namespace tessara
