// Tests of the brake study driver: settings files in, console output, record file and exit code out.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include <tessara/legacy/study.hpp>
#include <tessara/version.hpp>
#include "helpers.hpp"

namespace tessara {
namespace {

using test::CapturedMessages;
using test::driverLines;
using test::listing;
using test::ProgramOptions;
using test::ProgramResult;
using test::readFile;
using test::runTessara;
using test::TempDirectory;
using test::writeFile;

// Expected outputs in the table all begin with this line, even where the settings file is missing,
// because the driver announces the file before it tries to read it.
const std::string processing = "Processing 'brakeparams.txt'\n";
// A record file holding just this header means the settings were read but no run was recorded.
// That differs from a file that was never created, the result expected when a value is refused
// while reading.
const std::string header = "Last output parameters:\n";
// These values reappear in the expected record lines of alphaLine(), so a change here needs the
// same change there. A case overrides one of them by putting its own line in front, since the
// first line with a key wins.
const std::string brake =
    "ALPHA\t0.5\nBETA\t0.1\nD\t2\nMU0\t0.3\nVBELT\t1\nRES\t0.01\nDT\t0.1\n"
    "XCENT\t0\nYCENT\t0\nXWIDTH\t2\nYWIDTH\t2\n";
// Kept apart from the brake parameters so that the cell-count cases can append XCELLS and YCELLS
// of their own instead.
const std::string grid = "XCELLS\t4\nYCELLS\t4\n";

// Bounds and step are passed as text, so a case can put "-0" or "1e-9" into the file exactly as
// written.
std::string sweep(const std::string& vmin, const std::string& vmax, const std::string& vstep,
                  const std::string& vary)
{
    return brake + grid + "VMIN\t" + vmin + "\nVMAX\t" + vmax + "\nVSTEP\t" + vstep + "\nVARY\t" + vary +
           "\n";
}

// Builds the output of a sweep that finishes. With no values it is the first line followed
// directly by "Execution finished!", which is what a sweep without runs prints. The last line
// carries no line feed.
std::string settingLines(const std::string& vary, const std::vector<std::string>& values)
{
    std::string lines = processing;
    for (const std::string& value : values) {
        lines += "Setting '" + vary + "' to " + value + "\n";
    }
    return lines + "Execution finished!";
}

// Images are numbered by run from 0, not by the swept value: alpha 0, 0.25 and 0.5 belong to
// brake_0.jpg, brake_1.jpg and brake_2.jpg. An empty list gives the header alone.
std::string records(const std::vector<std::string>& parameterLines)
{
    std::string text = header;
    for (std::size_t i = 0; i < parameterLines.size(); ++i) {
        text += "brake_" + std::to_string(i) + ".jpg:\n" + parameterLines[i] + "\n";
    }
    return text;
}

// Only alpha varies here; the other values repeat those of the shared brake settings. The record
// spells some names differently from the settings keys, such as Vbelt for VBELT and dT for DT.
std::string alphaLine(const std::string& alpha)
{
    return "Alpha = " + alpha + ", Beta = 0.1, D = 2, MU0 = 0.3, Vbelt = 1, Res = 0.01, dT = 0.1";
}

// One row of the table. The name becomes part of the GoogleTest name, so it must be unique and
// consist of letters, digits and underscores. Settings that are none leave the file absent, while
// an empty string creates an empty file.
struct Case {
    std::string name;
    std::optional<std::string> settings;  // none: no settings file
    std::string output;
    std::optional<std::string> record;  // none: "lastrun.txt" is never created
    int exitCode;
};

// Test names and failure messages show the case by its name.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// The largest sweep allowed: (100 - 0) / 1 = 100 runs with values 0 to 99, as VMAX itself is not
// run. HundredAndOneRuns is its counterpart, where 100.5 / 1 also admits the value 100 and the
// sweep is refused.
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

// Besides the messages, the rows fix the order of the checks. Unreadable values come first, before
// the record file exists; then the limit of 100 runs, the VARY name, the sweep quotient, and last
// the grid and widths. The latter are refused only if there is something to run, as
// NoCellsWithoutRuns and WidthZeroWithoutRuns show.
std::vector<Case> cases()
{
    // A missing or empty settings file ends here as well, because it supplies no VARY at all.
    const std::string invalidVary = "Invalid varying parameter!\nExiting\n";
    const std::string tooMany = "Maximum 100 iterations are allowed!\nExiting\n";
    // A quotient q = (VMAX - VMIN) / VSTEP gives a run for each whole number from 0 that lies
    // below q. Steps of 0.3 up to 1 give q = 3.33 and runs at 0, 0.3, 0.6 and 0.9. A q of -0.02
    // runs nothing, whereas -1 is an error. NumberPrefixesAndUnderflow shows how numbers are read:
    // trailing text is ignored, 1e-400 becomes 0, and 0x1.999999999999ap-4 is 0.1.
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
        {"WidthZero", "XWIDTH\t0\n" + sweep("0", "1", "0.5", "D"),
         processing + "Invalid value for XWIDTH: '0'\nExiting\n", header, exitInvalidValue},
        {"WidthNegative", "XWIDTH\t-5\n" + sweep("0", "1", "0.5", "D"),
         processing + "Invalid value for XWIDTH: '-5'\nExiting\n", header, exitInvalidValue},
        {"WidthMostNegative", "YWIDTH\t-1e308\n" + sweep("0", "1", "0.5", "D"),
         processing + "Invalid value for YWIDTH: '-1e308'\nExiting\n", header, exitInvalidValue},
        {"WidthZeroWithoutRuns", "XWIDTH\t0\n" + sweep("1", "1", "0.5", "D"), settingLines("D", {}), header,
         exitFinished},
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
    // Each of these texts is refused while the settings are read. 4294967296 is 2^32, one more
    // than an unsigned 32-bit count can hold; 4294967295 still reads as a number and fails later,
    // at the grid check in GridBeyond32Bits.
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
    // The message must quote the offending text as it stands in the file. Since reading fails
    // before the record file is created, the expected record is none rather than the header.
    for (const auto& invalid : invalidValues) {
        // The invalid line comes first, so it is the one get() finds.
        table.push_back(
            {std::string("Invalid") + invalid.name,
             std::string(invalid.key) + "\t" + invalid.text + "\n" + sweep("0", "1", "0.25", "ALPHA"),
             processing + "Invalid value for " + invalid.key + ": '" + invalid.text + "'\nExiting\n",
             std::nullopt, exitInvalidValue});
    }
    // YCELLS stands first in the file, yet BETA is reported: the order in which the driver reads
    // its keys decides, not the order of the lines.
    table.push_back({"FirstInvalidKeyReported", "YCELLS\tyes\nBETA\tno\n" + sweep("0", "1", "0.25", "ALPHA"),
                     processing + "Invalid value for BETA: 'no'\nExiting\n", std::nullopt, exitInvalidValue});
    for (Case& hundred : hundredRuns()) {
        table.push_back(hundred);
    }
    return table;
}

// Each row gets its own fixture object and so its own directory. A record or image left by one
// case therefore cannot satisfy or spoil the check of another.
class BrakeStudy : public TempDirectory, public testing::WithParamInterface<Case> {};

TEST_P(BrakeStudy, OutputRecordAndExitCode)
{
    const Case& c = GetParam();
    if (c.settings) {
        writeFile("brakeparams.txt", *c.settings);
    }
    // The capture has to exist before the driver starts and stay alive until its text has been
    // read below.
    const CapturedMessages messages;
    const int exitCode = runBrakeStudy();
    EXPECT_EQ(driverLines(messages.text()), c.output);
    // Both sides are optional, and none equals only none. The comparison thus also tells an absent
    // record file from an empty one.
    EXPECT_EQ(readFile("lastrun.txt"), c.record);
    EXPECT_EQ(exitCode, c.exitCode);
}

// The name of the row serves as the suffix of the test name, so a failing case can be picked out
// with a test filter.
INSTANTIATE_TEST_SUITE_P(Settings, BrakeStudy, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& param) { return param.param.name; });

// The program itself, in a temporary working directory.
class Program : public TempDirectory {};

// Running the real executable adds what the in-process cases cannot see: the messages go to
// standard output, standard error stays empty, and the return value of the study reaches the shell
// as exit code.
TEST_F(Program, WithoutSettingsFile)
{
    const ProgramResult run = runTessara();
    EXPECT_EQ(
        run.output,
        "Processing 'brakeparams.txt'\nbrakeparams.txt not found!\nInvalid varying parameter!\nExiting\n");
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.exitCode(), exitInvalidVary);
    EXPECT_EQ(readFile("lastrun.txt"), header);
}

// Settings that would run, so that any run would leave files behind.
const std::string runnable = sweep("0", "1", "0.5", "ALPHA");

// Opens the help text and also closes the error message for an unknown argument, so both tests
// below depend on it.
const char* const usage = "Usage: tessara [--help | -h | --version]\n";

TEST_F(Program, HelpTellsWhatItReadsWritesAndReturnsAndTouchesNoFile)
{
    // With usable settings in place, an option that failed to stop the program would start a sweep
    // and leave lastrun.txt and images in the listing.
    writeFile("brakeparams.txt", runnable);
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        ProgramOptions options;
        options.arguments = {option};
        const ProgramResult run = runTessara(options);
        EXPECT_EQ(run.exitCode(), 0);
        EXPECT_EQ(run.errors, "");
        // Searching backwards from position 0 can match nowhere but at the very start, so a result
        // of 0 means that the help begins with the usage line.
        EXPECT_EQ(run.output.rfind(usage, 0), 0u) << run.output;
        // Fragments are checked instead of the whole text, which leaves the rest of the wording
        // free to change.
        for (const char* part : {"brakeparams.txt", "lastrun.txt", "brake_<run>.jpg", "standard output",
                                 "Exit codes:", "   0  the sweep finished", "   1  more than 100 runs",
                                 "   2  VARY names no sweepable", "   3  a setting is not a usable",
                                 "   4  a grid does not fit", "  64  an unknown command-line argument",
                                 "--version"})
            EXPECT_NE(run.output.find(part), std::string::npos) << part;
        EXPECT_EQ(listing(directory), std::vector<std::string>{"brakeparams.txt"});
    }
}

TEST_F(Program, VersionIsTheProjectVersion)
{
    writeFile("brakeparams.txt", runnable);
    ProgramOptions options;
    options.arguments = {"--version"};
    const ProgramResult run = runTessara(options);
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(run.output, std::string("tessara ") + TESSARA_VERSION + "\n");
    // The comparison above would also pass with a malformed TESSARA_VERSION, as both sides would
    // share it. The pattern demands three numbers separated by dots.
    EXPECT_TRUE(std::regex_match(run.output, std::regex("tessara [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << run.output;
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(listing(directory), std::vector<std::string>{"brakeparams.txt"});
}

TEST_F(Program, UnknownArgumentIsRefusedWithExitCode64AndTouchesNoFile)
{
    writeFile("brakeparams.txt", runnable);
    // All arguments must be checked before any option acts: "--help extra" reports "extra" and
    // prints no help. An empty argument counts as unknown, and so does "--", which does not end
    // the options here.
    const struct {
        std::vector<std::string> arguments;
        const char* unknown;
    } cases[] = {
        {{"file.txt"}, "file.txt"},   {{"--helpx"}, "--helpx"},        {{"-v"}, "-v"},
        {{""}, ""},                   {{"--help", "extra"}, "extra"},  {{"brakeparams.txt"}, "brakeparams.txt"},
        {{"--version", "-x"}, "-x"},  {{"-h", "--help", "--"}, "--"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unknown);
        ProgramOptions options;
        options.arguments = c.arguments;
        const ProgramResult run = runTessara(options);
        EXPECT_EQ(run.exitCode(), 64);
        EXPECT_EQ(run.output, "");
        EXPECT_EQ(run.errors, std::string("Unknown argument: ") + c.unknown + "\n" + usage);
        EXPECT_EQ(listing(directory), std::vector<std::string>{"brakeparams.txt"});
        // The listing compares names alone, so the content is compared too, in case the settings
        // file was rewritten.
        EXPECT_EQ(readFile("brakeparams.txt"), runnable);
    }
}

}  // namespace
}  // namespace tessara
