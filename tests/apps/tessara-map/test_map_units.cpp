// Tests of tessara-map's library units: options and config file, sweep values, ticks, PNG, continuation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <tessara/analysis/continuation.hpp>
#include <tessara/render/figures.hpp>
#include <tessara/tessara.hpp>
#include "map_options.hpp"

namespace tessara {
namespace {

namespace fs = std::filesystem;

// Runs the parser on args and hands back the text of its refusal, so a table row needs only the
// arguments and the expected message. The exit code is checked here for every caller. If the
// parser accepts the arguments the result is an empty string, which fails the caller's comparison
// because the expected messages are not empty. An exception other than MapError passes through and
// fails the test.
std::string usageError(const std::vector<std::string>& args)
{
    try {
        parseMapCommandLine(args);
    } catch (const MapError& e) {
        EXPECT_EQ(e.code(), exitUsage) << e.what();
        // The return type is std::string, so the text is copied before the exception object is
        // destroyed.
        return e.what();
    }
    return "";
}

// Values are compared exactly, not with a tolerance. In double arithmetic 0.1 + 0.2 gives
// 0.30000000000000004 and 3 * 0.3 gives 0.8999999999999999, yet the rows demand the doubles
// written as 0.3 and 0.9. A STOP that is off the grid is not added: 0:1:0.3 ends at 0.9, since the
// next value would be 1.2.
TEST(SweepValues, RangesIncludeStopWithinRoundingAndListsKeepTheirOrder)
{
    const struct {
        std::string text;
        std::vector<double> values;
    } cases[] = {
        {"a=1.0:1.4:0.1", {1.0, 1.1, 1.2, 1.3, 1.4}},
        {"a=0:1:0.3", {0.0, 0.3, 0.6, 0.9}},
        {"D=-5:-10:-2.5", {-5.0, -7.5, -10.0}},
        {"a=0.1:0.3:0.1", {0.1, 0.2, 0.3}},
        {"a=1:1:0.5", {1.0}},
        {"Res=0.5,0.1,2", {0.5, 0.1, 2.0}},
        {" b = 0.3 ", {0.3}},
    };
    for (const auto& c : cases) {
        const SweepValues s = parseSweepValues(c.text);
        EXPECT_EQ(s.values, c.values) << c.text;
        EXPECT_EQ(s.parameter, c.text.substr(0, c.text.find('=')).find('a') != std::string::npos ? "a" : s.parameter);
    }
    // Blanks around the name are dropped, just as the " b = 0.3 " row above shows for the value.
    EXPECT_EQ(parseSweepValues(" b = 0.3 ").parameter, "b");
}

// Each row trips one rule. In the 1e-18 row the span is about 1.1e-15, roughly 1100 steps and so
// below the limit of 10000 runs, but doubles just above 1 lie about 2.2e-16 apart, so adding the
// step to 1 gives 1 again. The 1e-9 row would need about a billion runs. An empty item between two
// commas is an error and is not skipped.
TEST(SweepValues, BadValueListsAreRefused)
{
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"a", "Invalid --vary 'a': expected NAME=START:STOP:STEP or NAME=V1,V2,..."},
        {"=1,2", "Invalid --vary '=1,2': expected NAME=START:STOP:STEP or NAME=V1,V2,..."},
        {"a=1:2", "Invalid --vary 'a=1:2': expected NAME=START:STOP:STEP"},
        {"a=1:2:0", "Invalid --vary 'a=1:2:0': STEP must not be 0"},
        {"a=1:0:0.1", "Invalid --vary 'a=1:0:0.1': STEP goes away from STOP"},
        {"a=1:1.000000000000001:1e-18",
         "Invalid --vary 'a=1:1.000000000000001:1e-18': STEP is too small for distinct values"},
        {"a=0:1:1e-9", "Invalid --vary 'a=0:1:1e-9': more than 10000 runs"},
        {"a=1:2:x", "Invalid value for --vary a STEP: 'x' is not a number"},
        {"a=1,,2", "Invalid value for --vary a: '' is not a number"},
        {"a=1,nan", "Invalid value for --vary a: 'nan' is not finite"},
    };
    for (const auto& c : cases) {
        try {
            parseSweepValues(c.text);
            // Reached only when nothing was thrown. Without it an accepted text would pass
            // unnoticed, because the other checks sit in the catch block.
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const MapError& e) {
            EXPECT_EQ(e.what(), c.message);
            EXPECT_EQ(e.code(), exitUsage);
        }
    }
}

// The whole text must be a number, apart from blanks around it. A decimal comma or a trailing
// letter is refused instead of being read up to the first odd character.
TEST(Numbers, StrictConversions)
{
    EXPECT_EQ(parseNumber(" -1.5e2 ", "x"), -150.0);
    EXPECT_EQ(parseNumberList("1, 2.5,-3", "x"), (std::vector<double>{1.0, 2.5, -3.0}));
    // Leading zeros do not switch to octal, where 042 would be 34.
    EXPECT_EQ(parseWhole("0042", "x"), 42u);
    // The messages keep two cases apart: text that is no number, and text that is one but has no
    // finite value. 1e999 is beyond the largest double, about 1.8e308, so it belongs to the second
    // group together with inf and -nan.
    const struct {
        std::string text;
        std::string message;
    } cases[] = {{"1,5", "Invalid value for v: '1,5' is not a number"},
                 {"", "Invalid value for v: '' is not a number"},
                 {"1.5x", "Invalid value for v: '1.5x' is not a number"},
                 {"inf", "Invalid value for v: 'inf' is not finite"},
                 {"1e999", "Invalid value for v: '1e999' is not finite"},
                 {"-nan", "Invalid value for v: '-nan' is not finite"}};
    for (const auto& c : cases) {
        try {
            parseNumber(c.text, "v");
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const MapError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // parseWhole takes digits only: a sign is refused, and so is "1.0" although its value is
    // whole. The last text is above the largest 64-bit number and must be refused, not wrapped
    // round.
    EXPECT_THROW(parseWhole("-1", "n"), MapError);
    EXPECT_THROW(parseWhole("1.0", "n"), MapError);
    EXPECT_THROW(parseWhole("99999999999999999999999", "n"), MapError);
}

// The first command line gives only a model and one parameter, so the other fields show the
// defaults. The second sets many options at once and shows that each one reaches its own field.
TEST(CommandLine, ModelDefaultsFillWhatIsNotGiven)
{
    const ParsedCommandLine p = parseMapCommandLine({"run", "--model", "henon", "--param", "a=1.2"});
    ASSERT_EQ(p.command, MapCommand::run);
    EXPECT_EQ(p.config.model, "henon");
    // Parameters are filled in one by one: the given a=1.2 stays, and b, which was not given,
    // takes the model's 0.3.
    EXPECT_EQ(p.config.parameters, (ModelParameters{{"a", 1.2}, {"b", 0.3}}));
    // Centre, width and cells are compared with the model's own entry, not with literals, so a
    // changed default there does not break this test.
    EXPECT_EQ(p.config.center, modelInfo("henon").center);
    EXPECT_EQ(p.config.width, modelInfo("henon").width);
    EXPECT_EQ(p.config.cells, modelInfo("henon").cells);
    EXPECT_EQ(p.config.out, "henon");
    EXPECT_EQ(p.config.method, MapMethod::scm);
    EXPECT_TRUE(p.config.mergeUntilDone);
    EXPECT_EQ(p.config.threads, 0u);

    const ParsedCommandLine s = parseMapCommandLine({"sweep", "--model", "brake", "--vary", "Res=0.1,0.2",
                                                     "--cells", "20,30", "--merge", "3", "--center", "1,-1",
                                                     "--width", "2,3", "--threads", "2", "--resume", "--quiet"});
    ASSERT_EQ(s.command, MapCommand::sweep);
    EXPECT_EQ(s.config.sweep.parameter, "Res");
    EXPECT_EQ(s.config.sweep.values, (std::vector<double>{0.1, 0.2}));
    EXPECT_EQ(s.config.cells, (std::vector<std::uint32_t>{20, 30}));
    EXPECT_EQ(s.config.center, (std::vector<double>{1.0, -1.0}));
    EXPECT_EQ(s.config.width, (std::vector<double>{2.0, 3.0}));
    // A number after --merge clears mergeUntilDone and is stored in mergePasses. Without the
    // option the flag is set, as the first half of the test shows.
    EXPECT_FALSE(s.config.mergeUntilDone);
    EXPECT_EQ(s.config.mergePasses, 3u);
    EXPECT_EQ(s.config.threads, 2u);
    EXPECT_TRUE(s.config.resume);
    EXPECT_TRUE(s.config.quiet);
    // The default output name depends on the command: the model name alone for run, and the model
    // name with "-sweep" added for sweep.
    EXPECT_EQ(s.config.out, "brake-sweep");

    EXPECT_EQ(parseMapCommandLine({"--version"}).text, "tessara-map 0.4.0\n");
    // Only one option name is looked for, so the help text can be reworded without touching this
    // test.
    EXPECT_NE(parseMapCommandLine({"run", "--help"}).text.find("--samples"), std::string::npos);
    EXPECT_EQ(parseMapCommandLine({"models"}).command, MapCommand::models);
}

// Apart from the value under test the arguments are valid, so the message can be compared in full.
// 4294967296 is 2 to the power 32 and would become 0 if it were cut to 32 bits before the limit
// check. The sweep 1:2:0.5 yields 1, 1.5 and 2; the 1.5 breaks the parameter's own rule, and the
// message gains the prefix "--vary: ".
TEST(CommandLine, ValueErrorsNameTheProblem)
{
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"run", "--model", "henon", "--param", "b=0.3", "--param", "a=x"},
         "Invalid value for parameter a: 'x' is not a number"},
        {{"run", "--model", "henon", "--merge", "-1"},
         "Invalid value for --merge: '-1' is neither auto nor a whole number"},
        {{"run", "--model", "henon", "--method", "xcm"}, "Unknown method 'xcm'; valid methods: scm, gcm"},
        {{"run", "--model", "pendulum", "--param", "periodsPerStep=0.5"},
         "Parameter periodsPerStep must be a whole number >= 0"},
        {{"run", "--model", "microchaos-static", "--param", "periodsPerStep=4294967296"},
         "Parameter periodsPerStep must be at most 100000"},
        {{"sweep", "--model", "pendulum", "--vary", "periodsPerStep=1:2:0.5"},
         "--vary: Parameter periodsPerStep must be a whole number >= 0"},
        {{"run", "--model", "henon", "--width", "1,-1"}, "--width must be > 0 in every dimension, got '1,-1'"},
        {{"run", "--model", "henon", "--cells", "10,x"}, "Invalid value for --cells: 'x' is not a whole number"},
        {{"run", "--model", "henon", "--method", "gcm", "--samples", "1001"},
         "--samples must be at most 1000, got '1001'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(usageError(c.args), c.message);
}

// An empty value (an unset shell variable) is refused, not read as the default.
TEST(CommandLine, EmptyValuesAreRefused)
{
    for (const char* option : {"--cells", "--width", "--center", "--method", "--merge", "--samples", "--threads",
                               "--out", "--model", "--config"})
        for (const char* command : {"run", "sweep"}) {
            std::vector<std::string> args = {command, option, ""};
            // A valid model is added so that a missing one cannot be the complaint, except where
            // the empty --model is itself the case. The --vary below does the same for sweep.
            if (std::string(option) != "--model")
                args.insert(args.end(), {"--model", "henon"});
            if (std::string(command) == "sweep")
                args.insert(args.end(), {"--vary", "a=1,2"});
            const std::string message = usageError(args);
            // rfind with start position 0 can match only at the front, so this is a starts-with
            // test. What follows the semicolon is left open.
            EXPECT_EQ(message.rfind(std::string("Empty value for ") + option + ";", 0), 0u) << command << " " << option
                                                                                         << ": " << message;
        }
    // The length 7 is needed: built from the literal alone, the string would end at the NUL and
    // hold just "he". The message shows the part before the NUL followed by dots.
    EXPECT_EQ(usageError({"run", "--model", std::string("he\0non/", 7)}),
              "An argument holds a NUL character: 'he...'");
    EXPECT_EQ(usageError({"sweep", "--model", "henon", "--vary", ""}),
              "Empty value for --vary; give a value or leave the option out");
    for (const char* option : {"--run-index", "--runs"})
        EXPECT_EQ(usageError({"sweep", option, "", "--model", "henon", "--vary", "a=1,2"}),
                  std::string("Empty value for ") + option + "; give a value or leave the option out");
}

// Gives each test a directory of its own, made before the test and removed with its contents
// afterwards. The process id in the name keeps test processes that run at the same time apart.
// Each call of write replaces the same map.toml, so only the text written last can be parsed.
class ConfigFile : public testing::Test {
protected:
    fs::path dir = fs::temp_directory_path() / ("tessara_map_config_" + std::to_string(::getpid()));
    void SetUp() override { fs::create_directories(dir); }
    void TearDown() override { fs::remove_all(dir); }
    std::string write(const std::string& text)
    {
        const fs::path path = dir / "map.toml";
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the parser opens it.
        std::ofstream(path) << text;
        return path.string();
    }
};

// The keys are the option names; values may be TOML strings, numbers or arrays; the command line wins.
TEST_F(ConfigFile, SuppliesOptionsTheCommandLineLeavesOut)
{
    const std::string file = write(
        "# a sweep of the Hénon map\n"
        "model = \"henon\"\n"
        "cells = [40, 50]\n"
        "center = \"0.5,0\"\n"
        "param = [\"b=0.2\"]\n"
        "quiet = true\n"
        "[sweep]\n"
        "vary = \"a=1:1.2:0.1\"\n"
        "merge = 2\n");
    // The file asks for 40 by 50 cells and the command line for 30 by 30, so the check on cells
    // shows which one wins. The other values checked can come only from the file, including those
    // in its [sweep] section.
    const ParsedCommandLine p = parseMapCommandLine({"sweep", "--config", file, "--cells", "30,30"});
    EXPECT_EQ(p.config.model, "henon");
    EXPECT_EQ(p.config.cells, (std::vector<std::uint32_t>{30, 30}));
    EXPECT_EQ(p.config.center, (std::vector<double>{0.5, 0.0}));
    EXPECT_EQ(p.config.parameters.at("b"), 0.2);
    EXPECT_TRUE(p.config.quiet);
    EXPECT_EQ(p.config.sweep.values, (std::vector<double>{1.0, 1.1, 1.2}));
    EXPECT_EQ(p.config.mergePasses, 2u);
}

TEST_F(ConfigFile, UnknownKeysAndBadValuesAreRefused)
{
    // The full key list is part of the message, so adding, renaming or reordering a key that run
    // accepts means changing this text too. It has no vary, and the row that sets vary at the top
    // level is refused for run.
    const std::string valid =
        "valid keys: model, map, param, center, width, cells, threads, quiet, stages, out, force, method, samples, basins, "
        "quasi-threshold, merge, save, metrics, figure, format, size, dpi, font-size, stretch, title, xlabel, "
        "ylabel, palette, group, axes, at, coordinate";
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"model = \"henon\"\ncels = [1, 2]\n", "FILE, line 2: unknown config key 'cels'; " + valid},
        {"model = \"henon\"\nvary = \"a=1,2\"\n", "FILE, line 2: unknown config key 'vary'; " + valid},
        {"model = \"henon\"\n[sweep]\ncells = 3\n", "FILE, line 3: unknown config key 'sweep.cells'; " + valid},
        {"model = \"henon\"\nquiet = 1\n", "FILE, line 2: config key 'quiet' must be true or false"},
        {"model = \"henon\"\nthis is no toml\n",
         "FILE, line 2: not valid TOML: Error while parsing key-value pair: expected '=', saw 'i'"},
        {"model = \"henon\"\ncells = [\"1,5\", 3]\n", "--cells needs 2 values (x, y), got '1,5,3'"},
    };
    for (const auto& c : cases) {
        // The path is known only at run time, so the rows write FILE in its place and the loop
        // puts the real path in.
        const std::string file = write(c.text);
        std::string message = c.message;
        const auto at = message.find("FILE");
        // The last row's message names no file. Calling replace with npos as its position would
        // throw std::out_of_range.
        if (at != std::string::npos)
            message.replace(at, 4, file);
        EXPECT_EQ(usageError({"run", "--config", file}), message) << c.text;
    }
    EXPECT_EQ(usageError({"run", "--config", (dir / "missing.toml").string()}),
              "Cannot read config file " + (dir / "missing.toml").string());
}

// Files a hostile user writes: refused before they cost time or memory, with
// the line, and never read leniently.
TEST_F(ConfigFile, HostileFilesAreRefusedUpFrontWithTheLine)
{
    // Builds the long inputs, with piece sizes that decide which limit is met. 400000 items of 7
    // bytes exceed 64 KiB, while 2000 of them take about 14000 bytes, pass the size check and meet
    // the limit of 1024 values. Likewise 10000 times ".a" is about 20000 bytes, small enough to
    // reach the nesting check.
    const auto repeat = [](const std::string& piece, std::size_t times) {
        std::string text;
        for (std::size_t k = 0; k < times; ++k)
            text += piece;
        return text;
    };
    const struct {
        std::string text;
        std::string message;
    } cases[] = {
        {"[a" + repeat(".a", 200000) + "]\n", "FILE is larger than 64 KiB, the limit of a config file"},
        {"[a" + repeat(".a", 10000) + "]\n", "FILE, line 1: tables, arrays or keys nested deeper than 8 levels"},
        {"model = \"henon\"\n\na" + repeat(".a", 9) + " = 1\n",
         "FILE, line 3: tables, arrays or keys nested deeper than 8 levels"},
        {"x = " + repeat("[", 300) + "\n", "FILE, line 1: tables, arrays or keys nested deeper than 8 levels"},
        {"x = { a = { a = { a = { a = { a = { a = { a = { a = { a = 1 } } } } } } } } }\n",
         "FILE, line 1: tables, arrays or keys nested deeper than 8 levels"},
        {"param = [" + repeat("\"a=1\", ", 400000) + "]\n", "FILE is larger than 64 KiB, the limit of a config file"},
        {"model = \"henon\"\nparam = [" + repeat("\"a=1\", ", 2000) + "]\n",
         "FILE, line 2: config key 'param' has more than 1024 values"},
        {"model = \"henon\"\ncells = [20, 20\n",
         "FILE, line 2: not valid TOML: Error while parsing array: encountered end-of-file"},
        {"[run]\nmodel = \"henon\"\n[run]\ncells = [20, 20]\n",
         "FILE, line 3: not valid TOML: Error while parsing table header: cannot redefine existing table 'run'"},
        {"model = \"henon\"\nmodel = \"duffing\"\n",
         "FILE, line 2: not valid TOML: Error while parsing key-value pair: cannot redefine existing string 'model'"},
        {"model = \"henon\"\n[run]\nmodel = \"duffing\"\n",
         "FILE, line 3: config key 'run.model' sets model a second time"},
        {"model = \"henon\"\ncells = [{ x = 1 }]\n",
         "FILE, line 2: config key 'cells' must be a string, number or boolean, or an array of them"},
        {"model = \"henon\"\ncells = [[1], [2]]\n",
         "FILE, line 2: config key 'cells' must be a string, number or boolean, or an array of them"},
        {"model = \"henon\"\nout = \"\"\n", "FILE, line 2: config key 'out' is empty; leave it out for the default"},
        {"model = \"henon\"\ncells = []\n", "FILE, line 2: config key 'cells' is empty; leave it out for the default"},
        {"model = \"\\u0000x/\"\n", "FILE, line 1: config key 'model' holds a NUL character"},
        // Where TOML allows no character beyond ASCII, and the parser would misread one.
        {"model = \"h\u00e9non\" # Hénon\nout = 1 \u00a1\n",
         "FILE, line 2: a character beyond ASCII outside a string or comment"},
        {"model = \"henon\"\nout = \"\"\"a\\\n  \u07df\"\"\"\n",
         "FILE, line 3: a character beyond ASCII after a backslash in a multi-line string"},
    };
    for (const auto& c : cases) {
        const std::string file = write(c.text);
        std::string message = c.message;
        // No check for npos is needed here, since every message in this table contains FILE.
        message.replace(message.find("FILE"), 4, file);
        // Some inputs are hundreds of kilobytes long, so a failure prints only their first 80
        // characters.
        EXPECT_EQ(usageError({"run", "--config", file}), message) << c.text.substr(0, 80);
    }
}

// Strings are TOML strings: escapes and multi-line strings are decoded; a
// dotted key names a section's key.
TEST_F(ConfigFile, StringsAreDecodedAsTomlStrings)
{
    const std::string file = write(
        "run.model = \"he\\u006Eon\"\n"
        "run.out = \"tab\\there\"\n"
        "run.center = \"\"\"\n0.5,\\\n   0\"\"\"\n"
        "run.width = '''1,2'''\n");
    const ParsedCommandLine p = parseMapCommandLine({"run", "--config", file});
    EXPECT_EQ(p.config.model, "henon");
    EXPECT_EQ(p.config.out, "tab\there");
    EXPECT_EQ(p.config.center, (std::vector<double>{0.5, 0.0}));
    EXPECT_EQ(p.config.width, (std::vector<double>{1.0, 2.0}));
}

// The first ranges pin exact ticks; 0.6000000000000001 is what 3 * 0.2 gives in doubles. The
// ranges in the loop are checked by properties instead: 3 to 11 ticks, a spacing of 1, 2 or 5
// times a power of ten, and each tick inside the range and a multiple of the spacing.
TEST(Ticks, NiceNumbersInsideTheRange)
{
    EXPECT_EQ(niceTicks(-2.0, 2.0), (std::vector<double>{-2.0, -1.0, 0.0, 1.0, 2.0}));
    EXPECT_EQ(niceTicks(0.0, 1.0), (std::vector<double>{0.0, 0.2, 0.4, 0.6000000000000001, 0.8, 1.0}));
    EXPECT_EQ(niceTicks(-2.0, 3.0), (std::vector<double>{-2.0, -1.0, 0.0, 1.0, 2.0, 3.0}));
    const double ranges[][2] = {{-3.5, 3.5}, {0.001, 0.0047}, {-1e6, 3e6}, {17.3, 17.9}, {-0.5, 4.5}};
    for (const auto& r : ranges) {
        const std::vector<double> t = niceTicks(r[0], r[1]);
        // This has to be an ASSERT, because t[0] and t[1] are read below.
        ASSERT_GE(t.size(), 3u) << r[0] << " " << r[1];
        EXPECT_LE(t.size(), 11u);
        const double spacing = t[1] - t[0];
        // Scales the spacing into the range from 1 to 10. For 0.0005 the logarithm is about -3.3,
        // its floor is -4, and 0.0005 / 0.0001 gives 5.
        const double mantissa = spacing / std::pow(10.0, std::floor(std::log10(spacing)));
        EXPECT_TRUE(std::abs(mantissa - 1) < 1e-9 || std::abs(mantissa - 2) < 1e-9 || std::abs(mantissa - 5) < 1e-9)
            << spacing;
        for (double v : t) {
            EXPECT_GE(v, r[0] - 1e-12 * std::abs(r[0]));
            EXPECT_LE(v, r[1] + 1e-12 * std::abs(r[1]));
            EXPECT_NEAR(v / spacing, std::round(v / spacing), 1e-9);
        }
    }
    // The spacing sets the number of decimals: 0.2 gives one, 1 gives none and 0.0005 gives four.
    // This hides rounding noise in the tick, and a tiny negative value prints as "0.0" without a
    // minus sign.
    EXPECT_EQ(tickLabel(0.6000000000000001, 0.2), "0.6");
    EXPECT_EQ(tickLabel(-1e-17, 0.5), "0.0");
    EXPECT_EQ(tickLabel(-2.0, 1.0), "-2");
    EXPECT_EQ(tickLabel(0.0025, 0.0005), "0.0025");
}

TEST(Png, RoundTripsAndShowsTheStateAxisUpward)
{
    // The inputs cover each remainder modulo 3: one byte left over ends in two padding signs, two
    // bytes in one, and a full group of three in none.
    EXPECT_EQ(base64(""), "");
    EXPECT_EQ(base64("f"), "Zg==");
    EXPECT_EQ(base64("fo"), "Zm8=");
    EXPECT_EQ(base64("foo"), "Zm9v");
    EXPECT_EQ(base64("foobar"), "Zm9vYmFy");

    // In image order: the sink's basin in the top row, basin 2 with an
    // uncertain cell in the middle, basin 1 with an attractor cell at the bottom.
    BasinPicture picture;
    picture.cellsX = 3;
    picture.cellsY = 3;
    // The three arrays run in parallel, row by row with 3 cells to a row, so index 5 is the right
    // cell of the middle row and index 7 the middle cell of the bottom row.
    picture.basin = {0, 0, 0, 2, 2, 2, 1, 1, 1};
    picture.attractor = {0, 0, 0, 0, 0, 0, 0, 1, 0};
    picture.uncertain = {0, 0, 0, 0, 0, 1, 0, 0, 0};
    const std::vector<Rgb> pixels = basinPixels(picture);
    const auto same = [](Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; };
    const Palette& palette = defaultPalette();
    EXPECT_TRUE(same(pixels[0], sinkColour()));
    // Basin numbers start at 1 because 0 is the sink, while basinColour and attractorColour count
    // from 0: basin 1 takes index 0. uncertainColour is given the basin number itself, and there 0
    // yields the boundary colour.
    EXPECT_TRUE(same(pixels[6], basinColour(palette, 0)));
    EXPECT_TRUE(same(pixels[7], attractorColour(palette, 0)));
    EXPECT_TRUE(same(pixels[4], basinColour(palette, 1)));
    EXPECT_TRUE(same(pixels[5], uncertainColour(palette, 2)));
    EXPECT_TRUE(same(uncertainColour(palette, 0), boundaryColour()));
    EXPECT_FALSE(same(basinColour(palette, 0), attractorColour(palette, 0)));
    const std::vector<Rgb> other = basinPixels(picture, *findPalette("okabe-ito"));
    EXPECT_TRUE(same(other[6], findPalette("okabe-ito")->colours[0]));

    std::uint32_t w = 0, h = 0;
    const std::vector<Rgb> back = decodePng(encodePng(pixels, 3, 3), w, h);
    ASSERT_EQ(w, 3u);
    ASSERT_EQ(h, 3u);
    for (std::size_t k = 0; k < pixels.size(); ++k)
        EXPECT_TRUE(same(back[k], pixels[k])) << k;
    EXPECT_THROW(decodePng("not a png", w, h), std::runtime_error);

    // 256 colours fit a palette, 257 do not: both round-trip exactly.
    for (const std::size_t colours : {256u, 257u}) {
        std::vector<Rgb> many(colours * 2);
        // Gives every column its own colour, repeated in both rows. Red holds the low 8 bits of
        // the column and green the rest, so column 256 becomes (0, 1, 7) and stays distinct from
        // column 0, which is (0, 0, 7).
        for (std::size_t k = 0; k < many.size(); ++k)
            many[k] = {static_cast<std::uint8_t>(k % colours), static_cast<std::uint8_t>(k % colours / 256), 7};
        const std::vector<Rgb> again = decodePng(encodePng(many, static_cast<std::uint32_t>(colours), 2), w, h);
        // Stops the test on a wrong size before the loop indexes both vectors.
        ASSERT_EQ(again.size(), many.size());
        for (std::size_t k = 0; k < many.size(); ++k)
            ASSERT_TRUE(same(again[k], many[k])) << colours << " colours, pixel " << k;
    }
}

AttractorFootprint footprint(std::vector<std::uint32_t> cells, double x, double y)
{
    return {std::move(cells), {x, y}};
}

// In the second row {11, 12} shares two cells with id 4 and {12, 13} only one, so the first keeps
// 4. The loser then finds only id 9 unclaimed, about 1.06 away, and gets the new id 12. In the
// third row no cells are shared: the distances 0.05 and 0.07 are within reach, but the last
// footprint lies 0.8 from its nearest predecessors and counts as new.
TEST(Continuation, OverlapFirstThenNearestCentroidThenNewIds)
{
    const std::vector<AttractorFootprint> previous = {footprint({10, 11, 12}, 0.1, 0.1),
                                                      footprint({50, 51}, 0.5, 0.5),
                                                      footprint({90}, 0.9, 0.9)};
    const std::vector<std::uint32_t> previousIds = {4, 7, 9};
    const struct {
        std::string what;
        std::vector<AttractorFootprint> current;
        std::vector<std::uint32_t> ids;
        std::uint32_t nextId;
    } cases[] = {
        {"the same attractors, in another order",
         {footprint({90}, 0.9, 0.9), footprint({10, 11, 12}, 0.1, 0.1), footprint({50, 51}, 0.5, 0.5)},
         {9, 4, 7},
         12},
        {"the largest overlap wins; the loser falls back to its centroid",
         {footprint({11, 12}, 0.11, 0.1), footprint({12, 13}, 0.2, 0.1), footprint({51, 70}, 0.6, 0.5)},
         {4, 12, 7},
         13},
        {"no overlap: the nearest centroid within reach, a far one is new",
         {footprint({1}, 0.85, 0.9), footprint({2}, 0.45, 0.45), footprint({3}, 0.1, 0.9)},
         {9, 7, 12},
         13},
        {"an attractor vanishes, one appears", {footprint({10, 11}, 0.1, 0.1), footprint({200}, 0.95, 0.2)}, {4, 12}, 13},
        {"everything vanishes", {}, {}, 12},
    };
    for (const auto& c : cases) {
        // Starts at 12 although the highest previous id is 9, so a new id must come from this
        // counter and not from the previous list. The call advances it once for each new id: it
        // ends at 13 after one new attractor and stays at 12 when there is none.
        std::uint32_t nextId = 12;
        EXPECT_EQ(continueAttractors(previous, previousIds, c.current, nextId), c.ids) << c.what;
        EXPECT_EQ(nextId, c.nextId) << c.what;
    }
    // With no predecessors every attractor is new, and ids are handed out in list order.
    std::uint32_t nextId = 1;
    EXPECT_EQ(continueAttractors({}, {}, {footprint({1}, 0, 0), footprint({2}, 1, 1)}, nextId),
              (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(nextId, 3u);
    // The common cells are 3 and 7. Both lists are in ascending order, like the other cell lists
    // in these tests.
    EXPECT_EQ(sharedCells({1, 3, 5, 7}, {2, 3, 4, 7, 9}), 2u);
}

}  // namespace
}  // namespace tessara

// The program's exit codes and the brake study's (from the umbrella header) live in one unit.
TEST(MapExitCodes, StandBesideTheBrakeStudysInOneUnit)
{
    // Naming both sets in one function is part of the test, since clashing declarations would not
    // compile. The same number can mean different things in the two sets: 3 is exitOutput here and
    // exitInvalidValue in the study.
    const int program[] = {tessara::exitOk, tessara::exitFailure, tessara::exitUsage, tessara::exitOutput,
                           tessara::exitMemory, tessara::exitInterrupted};
    const int study[] = {tessara::exitFinished, tessara::exitTooManyRuns, tessara::exitInvalidVary,
                         tessara::exitInvalidValue, tessara::exitOutOfMemory};
    // The numbers are written out so that renumbering a constant fails here. 130 follows the shell
    // convention of 128 plus the signal number, with 2 for SIGINT.
    EXPECT_EQ(std::vector<int>(std::begin(program), std::end(program)), (std::vector<int>{0, 1, 2, 3, 4, 130}));
    EXPECT_EQ(std::vector<int>(std::begin(study), std::end(study)), (std::vector<int>{0, 1, 2, 3, 4}));
}
