// tessara-map given hostile input: memory it cannot have, control characters, runs that end half-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <tessara/core/output.hpp>

#include "helpers.hpp"
#include "map_options.hpp"
#include "map_run.hpp"

namespace tessara {
namespace {

namespace fs = std::filesystem;
using test::ProgramOptions;
using test::ProgramResult;
using test::runProgram;
using test::TempDirectory;

// Every file and directory below dir, relative to it, sorted.
std::vector<std::string> listing(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
        names.push_back(fs::relative(e.path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

class MapHostile : public TempDirectory {};

// Refused at once, before a directory is made, under an address-space limit:
// the limit is part of the memory check, and the message names it.
TEST_F(MapHostile, GridsBeyondTheAddressSpaceLimitAreRefusedUpFront)
{
    const struct {
        std::vector<std::string> args;
        rlim_t limit;
    } cases[] = {
        {{"run", "--model", "henon", "--cells", "20000,20000", "--out", "big"}, rlim_t{1} << 30},
        {{"run", "--model", "henon", "--cells", "8000,8000", "--out", "big"}, rlim_t{1536} << 20},
        {{"run", "--model", "duffing", "--method", "gcm", "--cells", "2000,2000", "--out", "big"}, rlim_t{1} << 30},
        {{"sweep", "--model", "henon", "--cells", "8000,8000", "--vary", "a=1,1.1", "--out", "big"},
         rlim_t{1536} << 20},
    };
    for (const auto& c : cases) {
        ProgramOptions options;
        options.arguments = c.args;
        options.directory = directory;
        options.addressSpace = c.limit;
        const ProgramResult r = runProgram(TESSARA_MAP_BINARY, options);
        EXPECT_EQ(r.exitCode(), exitMemory) << c.args[4] << ": " << r.errors;
        EXPECT_EQ(r.errors.rfind("tessara-map: Not enough memory: the grid needs about ", 0), 0u) << r.errors;
        EXPECT_NE(r.errors.find("the address-space limit (ulimit -v) allows"), std::string::npos) << r.errors;
        EXPECT_EQ(listing(directory), std::vector<std::string>{}) << c.args[4];
    }
}

// Memory that runs out during a run, in the mapping or after the data files
// are written: exit 4, and no file of the run's names is left to be taken for
// its results.
TEST_F(MapHostile, ARunOutOfMemoryHalfWayLeavesNoneOfItsFiles)
{
    const struct {
        const char* name;
        bool gcm;
        const char* stage;  // where the memory ends; null: in the mapping
        bool engine;        // the engine's OutOfMemory, else std::bad_alloc
    } cases[] = {
        {"mapping", false, nullptr, true},
        {"solve", false, "mapped", false},
        {"figures", false, "data written", false},
        {"gcm-figures", true, "data written", false},
        {"gcm-mapping", true, nullptr, true},
    };
    const ScopedMessageStream quiet(nullptr);
    for (const auto& c : cases) {
        const ParsedCommandLine parsed = parseMapCommandLine(
            {"run", "--model", "henon", "--cells", "12,10", "--quiet", "--method", c.gcm ? "gcm" : "scm", "--out",
             c.name});
        RunHooks hooks;
        const auto fail = [&c] {
            if (c.engine)
                throw OutOfMemory("Not enough memory for the images of 120 cells");
            throw std::bad_alloc();
        };
        hooks.stageDone = [&](const char* stage) {
            if (c.stage != nullptr && std::string(stage) == c.stage)
                fail();
        };
        if (c.stage == nullptr)
            hooks.mapper = [&](const RunConfig&, const System&) {
                Mapper failing;
                failing.cells = [&](const Grid&, const MapOptions&) -> std::vector<std::uint32_t> {
                    fail();
                    return {};
                };
                failing.transitions = [&](const Grid&, std::uint32_t, const MapOptions&) -> TransitionMatrix {
                    fail();
                    return {};
                };
                return failing;
            };
        std::ostringstream out;
        try {
            runCommand(parsed.config, out, hooks);
            ADD_FAILURE() << c.name << " ran to the end";
        } catch (const MapError& e) {
            EXPECT_EQ(e.code(), exitMemory) << c.name;
            EXPECT_EQ(std::string(e.what()).rfind("Not enough memory for the grid of 12 x 10 cells", 0), 0u)
                << e.what();
        }
        EXPECT_EQ(listing(directory / c.name), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(out.str(), "");
    }
}

// Control characters a user gives come back escaped, on standard error and output.
TEST_F(MapHostile, MessagesEscapeControlCharacters)
{
    fs::create_directories("blocker");
    std::ofstream("blocker/file") << "x";
    const struct {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string err;
    } cases[] = {
        {{"run", "--model", "henon", "--cells", "6,6", "--quiet", "--out", "e\x1b[31mred"}, exitOk, "", ""},
        {{"run", "--model", "henon", "--cells", "6,6", "--out", "e\x1b[31mred\x07"}, exitOk,
         "Written to e\\x1b[31mred\\x07\n", ""},
        {{"run", "--model", "henon\x1b]0;title\x07"}, exitUsage, "",
         "tessara-map: Unknown model 'henon\\x1b]0;title\\x07'"},
        {{"run", "--model", "henon", "--out", "blocker/file/\x9b" "2J\r"}, exitOutput, "",
         "tessara-map: Cannot create output directory blocker/file/\\x9b2J\\r"},
        {{"run", "--model", "henon", "--par\nam", "a=1"}, exitUsage, "", "tessara-map: Unknown option '--par\\nam'"},
    };
    for (const auto& c : cases) {
        ProgramOptions options;
        options.arguments = c.args;
        options.directory = directory;
        const ProgramResult r = runProgram(TESSARA_MAP_BINARY, options);
        EXPECT_EQ(r.exitCode(), c.code) << r.errors;
        EXPECT_EQ(r.errors.rfind(c.err, 0), 0u) << r.errors;
        for (const std::string& text : {r.errors, r.output})
            for (const char control : {'\x1b', '\x07', '\r'})
                EXPECT_EQ(text.find(control), std::string::npos) << text;
        if (c.out.empty())
            continue;
        const auto at = r.output.find("\nWritten to ");
        ASSERT_NE(at, std::string::npos) << r.output;
        EXPECT_EQ(r.output.substr(at + 1), c.out);
    }
}

}  // namespace
}  // namespace tessara
