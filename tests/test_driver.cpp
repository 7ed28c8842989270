// Tests of the brake study driver: settings files in, console output, record file and exit code out.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <tessara/study.hpp>
#include "study_helpers.hpp"

namespace tessara {
namespace {

using test::driverLines;
using test::readFile;
using test::TempDirectory;
using test::writeFile;

const std::string processing = "Processing 'brakeparams.txt'\n";
// This line alone is the whole record when no run takes place.
const std::string header = "Last output parameters:\n";
const std::string brake =
    "ALPHA\t0.5\nBETA\t0.1\nD\t2\nMU0\t0.3\nVBELT\t1\nRES\t0.01\nDT\t0.1\n"
    "XCENT\t0\nYCENT\t0\nXWIDTH\t2\nYWIDTH\t2\n";
// Kept apart from brake, because the cases about cell counts append their own XCELLS and YCELLS
// instead.
const std::string grid = "XCELLS\t4\nYCELLS\t4\n";

// The bounds are passed as text, not as numbers, so that cases can choose the exact spelling, such
// as "-0" or "1e-9".
std::string sweep(const std::string& vmin, const std::string& vmax, const std::string& vstep,
                  const std::string& vary)
{
    return brake + grid + "VMIN\t" + vmin + "\nVMAX\t" + vmax + "\nVSTEP\t" + vstep + "\nVARY\t" + vary +
           "\n";
}

// Builds the console output of a successful sweep as driverLines leaves it. With no values it is
// just the first line and the closing one, which has no newline at its end.
std::string settingLines(const std::string& vary, const std::vector<std::string>& values)
{
    std::string lines = processing;
    for (const std::string& value : values) {
        lines += "Setting '" + vary + "' to " + value + "\n";
    }
    return lines + "Execution finished!";
}

// Builds the expected record. The position in the list gives the image number, so the lines must
// be in run order.
std::string records(const std::vector<std::string>& parameterLines)
{
    std::string text = header;
    for (std::size_t i = 0; i < parameterLines.size(); ++i) {
        text += "brake_" + std::to_string(i) + ".jpg:\n" + parameterLines[i] + "\n";
    }
    return text;
}

// The fixed values repeat those in brake and must change together with it.
std::string alphaLine(const std::string& alpha)
{
    return "Alpha = " + alpha + ", Beta = 0.1, D = 2, MU0 = 0.3, Vbelt = 1, Res = 0.01, dT = 0.1";
}

struct Case {
    std::string name;
    std::optional<std::string> settings;  // none: no settings file
    std::string output;
    std::optional<std::string> record;  // none: "lastrun.txt" is never created
    int exitCode;
};

// A quotient of exactly 100 is still accepted. HundredAndOneRuns covers the other side of the
// limit, where 100.5 would need a 101st run at 100.
std::vector<Case> hundredRuns()
{
    std::vector<std::string> values, lines;
    for (int i = 0; i < 100; ++i) {
        values.push_back(std::to_string(i));
        lines.push_back(alphaLine(std::to_string(i)));
    }
    return {{"ExactlyHundredRuns", sweep("0", "100", "1", "ALPHA"), settingLines("ALPHA", values),
             records(lines), exitFinished}};
}

// The expected number of runs is (VMAX - VMIN) / VSTEP rounded up, so VMAX itself is not run: 0 to
// 1 by 0.25 gives four runs, by 0.3 also four, and a quotient of -0.02 gives none. Several cases
// fix the order of the checks: too many runs is reported before an invalid VARY, and that before
// an invalid sweep. A grid without cells is an error only if there is something to run.
std::vector<Case> cases()
{
    const std::string invalidVary = "Invalid varying parameter!\nExiting\n";
    const std::string tooMany = "Maximum 100 iterations are allowed!\nExiting\n";
    std::vector<Case> table = {
        {"NoSettingsFile", std::nullopt, processing + "brakeparams.txt not found!\n" + invalidVary, header,
         exitInvalidVary},
        {"EmptySettingsFile", "", processing + invalidVary, header, exitInvalidVary},
        {"QuarterSteps", sweep("0", "1", "0.25", "ALPHA"),
         settingLines("ALPHA", {"0", "0.25", "0.5", "0.75"}),
         records({alphaLine("0"), alphaLine("0.25"), alphaLine("0.5"), alphaLine("0.75")}), exitFinished},
        {"ThreeTenthSteps", sweep("0", "1", "0.3", "ALPHA"),
         settingLines("ALPHA", {"0", "0.3", "0.6", "0.9"}),
         records({alphaLine("0"), alphaLine("0.3"), alphaLine("0.6"), alphaLine("0.9")}), exitFinished},
        {"EqualBoundsRunNothing", sweep("1", "1", "0.5", "ALPHA"), settingLines("ALPHA", {}), header,
         exitFinished},
        {"QuotientAboveMinusOneRunsNothing", sweep("1", "0.99", "0.5", "ALPHA"), settingLines("ALPHA", {}),
         header, exitFinished},
        {"HundredAndOneRuns", sweep("0", "100.5", "1", "ALPHA"), processing + tooMany, header,
         exitTooManyRuns},
        {"TooManyRunsBeforeInvalidVary", sweep("0", "1000", "1", "alpha"), processing + tooMany, header,
         exitTooManyRuns},
        {"LowerCaseVary", sweep("0", "1", "0.25", "alpha"), processing + invalidVary, header,
         exitInvalidVary},
        {"InvalidVaryBeforeInvalidSweep", sweep("0", "1", "0", "SPEED"), processing + invalidVary, header,
         exitInvalidVary},
        {"QuotientNotANumber", sweep("1", "1", "0", "ALPHA"),
         processing +
             "Invalid sweep: (VMAX - VMIN) / VSTEP is not a number for VMIN = 1, VMAX = 1, VSTEP = 0\n"
             "Exiting\n",
         header, exitInvalidValue},
        {"QuotientInfinite", sweep("0", "1", "-0", "ALPHA"),
         processing + "Invalid sweep: (VMAX - VMIN) / VSTEP is infinite for VMIN = 0, VMAX = 1, VSTEP = -0\n"
                      "Exiting\n",
         header, exitInvalidValue},
        {"QuotientBeyond32Bits", sweep("0", "3", "1e-9", "ALPHA"),
         processing + "Invalid sweep: (VMAX - VMIN) / VSTEP is too large (3e+09) for VMIN = 0, VMAX = 3, "
                      "VSTEP = 1e-09\nExiting\n",
         header, exitInvalidValue},
        {"QuotientMinusOne", sweep("1", "0", "1", "ALPHA"),
         processing +
             "Invalid sweep: (VMAX - VMIN) / VSTEP is negative (-1) for VMIN = 1, VMAX = 0, VSTEP = 1\n"
             "Exiting\n",
         header, exitInvalidValue},
        {"NoCells", brake + "XCELLS\t0.9\nYCELLS\t4\nVMIN\t0\nVMAX\t1\nVSTEP\t0.5\nVARY\tD\n",
         processing + "Invalid grid: XCELLS = 0, YCELLS = 4 gives no cells\nExiting\n", header,
         exitInvalidValue},
        {"NoCellsWithoutRuns", brake + "XCELLS\t0\nYCELLS\t4\nVMIN\t1\nVMAX\t1\nVSTEP\t0.5\nVARY\tD\n",
         settingLines("D", {}), header, exitFinished},
        {"GridBeyond32Bits", brake + "XCELLS\t4294967295\nYCELLS\t1\nVMIN\t0\nVMAX\t1\nVSTEP\t0.5\nVARY\tD\n",
         processing +
             "Invalid grid: XCELLS = 4294967295, YCELLS = 1 gives more than 4294967294 cells\nExiting\n",
         header, exitInvalidValue},
        {"SweepOfDT", sweep("0.1", "0.3", "0.1", "DT"), settingLines("DT", {"0.1", "0.2"}),
         records({"Alpha = 0.5, Beta = 0.1, D = 2, MU0 = 0.3, Vbelt = 1, Res = 0.01, dT = 0.1",
                  "Alpha = 0.5, Beta = 0.1, D = 2, MU0 = 0.3, Vbelt = 1, Res = 0.01, dT = 0.2"}),
         exitFinished},
        {"NumberPrefixesAndUnderflow",
         "ALPHA\t 1e-400\nBETA\t4.9e-324 m/s\nD\t2\nMU0\t.3\nVBELT\t+1\nRES\t1e-2\nDT\t0x1.999999999999ap-4\n"
         "XCELLS\t 12.5\nYCELLS\t+4\nVMIN\t2\nVMAX\t3\nVSTEP\t1\nVARY\tD\n",
         settingLines("D", {"2"}),
         records({"Alpha = 0, Beta = 4.94066e-324, D = 2, MU0 = 0.3, Vbelt = 1, Res = 0.01, dT = 0.1"}),
         exitFinished},
    };
    // Texts that must be refused when the settings are read. This happens before the record file
    // is created, hence the missing record in these cases, whereas the sweep and grid errors above
    // leave the header behind.
    const struct {
        const char* name;
        const char* key;
        const char* text;
    } invalidValues[] = {
        {"NoNumber", "XCELLS", "abc"},
        {"MinusCellCount", "YCELLS", "-5"},
        {"CellCountBeyond32Bits", "XCELLS", "4294967296"},
        {"NotFinite", "ALPHA", "nan"},
        {"Infinite", "VSTEP", "inf"},
        {"Overflow", "DT", "1e999"},
    };
    for (const auto& invalid : invalidValues) {
        // The invalid line comes first, so it is the one get() finds.
        table.push_back(
            {std::string("Invalid") + invalid.name,
             std::string(invalid.key) + "\t" + invalid.text + "\n" + sweep("0", "1", "0.25", "ALPHA"),
             processing + "Invalid value for " + invalid.key + ": '" + invalid.text + "'\nExiting\n",
             std::nullopt, exitInvalidValue});
    }
    // YCELLS comes first in the file but BETA is reported, so the order in which the driver reads
    // its keys decides, not the order of the lines.
    table.push_back({"FirstInvalidKeyReported", "YCELLS\tyes\nBETA\tno\n" + sweep("0", "1", "0.25", "ALPHA"),
                     processing + "Invalid value for BETA: 'no'\nExiting\n", std::nullopt, exitInvalidValue});
    for (Case& hundred : hundredRuns()) {
        table.push_back(hundred);
    }
    return table;
}

// Each case runs in its own empty directory, so a lastrun.txt found afterwards was written by that
// case.
class BrakeStudy : public TempDirectory, public testing::WithParamInterface<Case> {};

TEST_P(BrakeStudy, OutputRecordAndExitCode)
{
    const Case& c = GetParam();
    // A missing file and an empty one are different cases: only the missing one makes the driver
    // print "not found".
    if (c.settings) {
        writeFile("brakeparams.txt", *c.settings);
    }
    // The driver runs inside the test process, so its standard output is captured. Fetching the
    // text also ends the capture, which has to happen before the checks report anything.
    testing::internal::CaptureStdout();
    const int exitCode = runBrakeStudy();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(driverLines(output), c.output);
    // Compares optionals: a file that was never created differs from an empty one.
    EXPECT_EQ(readFile("lastrun.txt"), c.record);
    EXPECT_EQ(exitCode, c.exitCode);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Settings, BrakeStudy, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

class Program : public TempDirectory {};

// Starts the built binary as a separate process, which also covers the way main passes on the exit
// code. No analysis runs here, so the output is compared whole, without driverLines.
TEST_F(Program, WithoutSettingsFile)
{
    FILE* pipe = popen(TESSARA_BINARY, "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    // Reads up to the end of the output before closing the pipe. Closing earlier could kill the
    // program while it is still writing and change its status.
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        output += buffer;
    }
    const int status = pclose(pipe);
    EXPECT_EQ(
        output,
        "Processing 'brakeparams.txt'\nbrakeparams.txt not found!\nInvalid varying parameter!\nExiting\n");
    // pclose returns a wait status, not the exit code. WEXITSTATUS has a meaning only after a
    // normal exit, so this check must come first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), exitInvalidVary);
    EXPECT_EQ(readFile("lastrun.txt"), header);
}

}  // namespace
}  // namespace tessara
