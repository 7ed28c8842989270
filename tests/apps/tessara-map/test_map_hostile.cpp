// tessara-map given hostile input: memory it cannot have, control characters, runs that end half-way.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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
    // Directories are listed as well as files, so an empty result means that nothing at all lies
    // below dir. The iterator throws when dir does not exist, so a missing directory is an error,
    // not an empty listing.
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
#if defined(__SANITIZE_ADDRESS__)
    // GTEST_SKIP returns from the test body, so none of the cases below start a program in such a
    // build.
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit a limited address space";
#endif
    // Limits are in bytes: rlim_t{1} << 30 is 1 GiB and rlim_t{1536} << 20 is 1.5 GiB. The shift
    // is done in rlim_t because 8 << 30 overflows a 32-bit int. 12000,12000 makes 144 million
    // cells, 20000,20000 makes 400 million.
    const struct {
        std::vector<std::string> args;
        rlim_t limit;
        std::string detail;
    } cases[] = {
        {{"run", "--model", "henon", "--cells", "20000,20000", "--out", "big"}, rlim_t{1} << 30, ""},
        {{"run", "--model", "henon", "--cells", "12000,12000", "--out", "big"}, rlim_t{1536} << 20, ""},
        // About 1.2 GiB, its transitions estimated from a few cells (about 7.5 per cell).
        {{"run", "--model", "duffing", "--method", "gcm", "--cells", "3000,3000", "--out", "big"}, rlim_t{1} << 30,
         "(its transitions"},
        // Too large even for the transitions estimated from a few cells (about 2.5 per cell):
        // about 1.5 GiB in all (it runs under 2 GiB).
        {{"run", "--model", "henon", "--method", "gcm", "--samples", "3", "--cells", "4000,4000", "--out", "big"},
         rlim_t{1} << 30, " per cell), "},
        // 10^9 cells: about 13.3 GiB.
        {{"run", "--model", "henon", "--cells", "31623,31623", "--out", "big"}, rlim_t{8} << 30,
         "the grid needs about 13."},
        {{"sweep", "--model", "henon", "--cells", "12000,12000", "--vary", "a=1,1.1", "--out", "big"},
         rlim_t{1536} << 20, ""},
    };
    for (const auto& c : cases) {
        ProgramOptions options;
        options.arguments = c.args;
        options.directory = directory;
        options.addressSpace = c.limit;
        const ProgramResult r = runProgram(TESSARA_MAP_BINARY, options);
        // args[4] labels a failure: it is the --cells value in the rows without --method, and the
        // word gcm in the two that have it.
        EXPECT_EQ(r.exitCode(), exitMemory) << c.args[4] << ": " << r.errors;
        // rfind with position 0 can match at the start alone, so comparing its result with 0 tests
        // for a prefix. The amount that follows is left to c.detail.
        EXPECT_EQ(r.errors.rfind("tessara-map: Not enough memory: the grid needs about ", 0), 0u) << r.errors;
        EXPECT_NE(r.errors.find("the address-space limit (ulimit -v) allows"), std::string::npos) << r.errors;
        EXPECT_NE(r.errors.find(c.detail), std::string::npos) << r.errors;
        // The whole test directory must be empty, so the refusal has to come before big is
        // created. The cases share the directory: anything one leaves behind also fails the ones
        // after it.
        EXPECT_EQ(listing(directory), std::vector<std::string>{}) << c.args[4];
    }
}

// Memory that runs out during a run, in the mapping or after the data files
// are written: exit 4, and no file of the run's names is left to be taken for
// its results.
TEST_F(MapHostile, ARunOutOfMemoryHalfWayLeavesNoneOfItsFiles)
{
    // The grid is small enough to fit, so the shortage is thrown on purpose. A row with a stage
    // fails when stageDone reports that stage; a row without one fails inside a replaced mapper.
    // Both exception types must end in the same MapError.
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
        // The null test comes first because a std::string cannot be built from a null pointer. The
        // stage is compared as a std::string, since == on two const char* would compare addresses.
        hooks.stageDone = [&](const char* stage) {
            if (c.stage != nullptr && std::string(stage) == c.stage)
                fail();
        };
        if (c.stage == nullptr)
            hooks.mapper = [&](const RunConfig&, const System&) {
                Mapper failing;
                // fail() does not return, but its type is void, so the compiler still wants the
                // return after it. The result type is written out because it cannot be deduced
                // from an empty brace list.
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
            // runCommand has to turn both OutOfMemory and std::bad_alloc into a MapError; either
            // one escaping as it is misses the catch below and fails the test.
            runCommand(parsed.config, out, hooks);
            ADD_FAILURE() << c.name << " ran to the end";
        } catch (const MapError& e) {
            EXPECT_EQ(e.code(), exitMemory) << c.name;
            // The message speaks of the grid of 12 x 10 cells, not of the injected text about
            // images of 120 cells, so the wording must come from the run and not from the
            // exception.
            EXPECT_EQ(std::string(e.what()).rfind("Not enough memory for the grid of 12 x 10 cells", 0), 0u)
                << e.what();
        }
        // listing throws on a missing directory, so the output directory itself must still be
        // there, but with nothing in it.
        EXPECT_EQ(listing(directory / c.name), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(out.str(), "");
    }
}

// Control characters a user gives come back escaped, on standard error and output.
TEST_F(MapHostile, MessagesEscapeControlCharacters)
{
    fs::create_directories("blocker");
    std::ofstream("blocker/file") << "x";
    // The literal "\x9b" "2J\r" is split because a hex escape takes in every hex digit that
    // follows: unsplit, the 2 would become part of the escape. In the expected texts a doubled
    // backslash stands for the printed escape.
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
        {{"run", "--model", "henon", "--par\nam", "a=1"}, exitUsage, "", "tessara-map: Unknown option '--par\nam'"},
    };
    for (const auto& c : cases) {
        ProgramOptions options;
        options.arguments = c.args;
        options.directory = directory;
        const ProgramResult r = runProgram(TESSARA_MAP_BINARY, options);
        EXPECT_EQ(r.exitCode(), c.code) << r.errors;
        EXPECT_EQ(r.errors.rfind(c.err, 0), 0u) << r.errors;
        // Newline is not in the list: the last row expects the one in its option name to come back
        // as it was given.
        for (const std::string& text : {r.errors, r.output})
            for (const char control : {'\x1b', '\x07', '\r'})
                EXPECT_EQ(text.find(control), std::string::npos) << text;
        if (c.out.empty())
            continue;
        // The search starts with a newline, so the line cannot be the first of the output. at + 1
        // skips that newline, and the comparison runs to the end of the output, so nothing may
        // follow the line.
        const auto at = r.output.find("\nWritten to ");
        ASSERT_NE(at, std::string::npos) << r.output;
        EXPECT_EQ(r.output.substr(at + 1), c.out);
    }
}

// ---------------------------------------------------------------- sweeps

// A finished sweep of three runs, made once and copied for every case.
class SweepHostile : public TempDirectory {
protected:
    static fs::path original;

    static void SetUpTestSuite()
    {
        // The process id keeps test processes running side by side apart. A directory left by an
        // earlier process with the same id is cleared first.
        original = fs::temp_directory_path() / ("tessara_sweep_hostile_" + std::to_string(::getpid()));
        fs::remove_all(original);
        fs::create_directories(original);
        ProgramOptions options;
        options.arguments = {"sweep", "--model", "henon", "--cells", "12,10", "--vary", "a=1.2,1.3,1.4",
                             "--quiet", "--out", "s"};
        options.directory = original;
        ASSERT_EQ(runProgram(TESSARA_MAP_BINARY, options).exitCode(), exitOk);
        // The sweep wrote sweep.json itself. With it gone from the template, finding one in a copy
        // after merge means that merge wrote it.
        fs::remove(original / "s" / "sweep.json");
    }
    static void TearDownTestSuite() { fs::remove_all(original); }

    ProgramResult run(const std::vector<std::string>& args) const
    {
        // The program runs in the test's own directory, so the name s in the arguments is the copy
        // made there and not the shared original.
        ProgramOptions options;
        options.arguments = args;
        options.directory = directory;
        return runProgram(TESSARA_MAP_BINARY, options);
    }
};
fs::path SweepHostile::original;

void editPlan(const fs::path& sweep, const std::function<void(nlohmann::json&)>& edit)
{
    // The plan is parsed in full before the ofstream below truncates the same file. What is
    // written back is still valid JSON, so merge has to refuse it for its content, not its syntax.
    std::ifstream in(sweep / "sweep-plan.json");
    nlohmann::json plan = nlohmann::json::parse(in);
    edit(plan);
    std::ofstream(sweep / "sweep-plan.json") << plan.dump(2) << "\n";
}

// Plans and runs tampered with: merge refuses them (exit 1) with a short
// message, writes no sweep files, and never hangs on what is not a file.
TEST_F(SweepHostile, MergeTrustsNoTamperedPlanOrRun)
{
    using nlohmann::json;
    const struct {
        const char* name;
        std::function<void(const fs::path& sweep)> tamper;
        std::string message;  // the start of the message after "tessara-map: "
    } cases[] = {
        {"unknown model", [](const fs::path& s) { editPlan(s, [](json& p) { p["model"] = "lorenz"; }); },
         "s/sweep-plan.json is damaged: Unknown model 'lorenz'"},
        {"width 0", [](const fs::path& s) { editPlan(s, [](json& p) { p["width"][0] = 0; }); },
         "s/sweep-plan.json is damaged: --width must be > 0"},
        {"cells -1", [](const fs::path& s) { editPlan(s, [](json& p) { p["cells"][0] = -1; }); },
         "s/sweep-plan.json is damaged: "},
        {"method xyz", [](const fs::path& s) { editPlan(s, [](json& p) { p["method"] = "xyz"; }); },
         "s/sweep-plan.json is damaged: Unknown method 'xyz'"},
        {"version 99", [](const fs::path& s) { editPlan(s, [](json& p) { p["version"] = 99; }); },
         "s/sweep-plan.json has version 99; this tessara reads versions 1 and 2"},
        {"an extra key", [](const fs::path& s) { editPlan(s, [](json& p) { p["extra"] = 1; }); },
         "s/sweep-plan.json is damaged: it is not the plan of the sweep it names"},
        {"a parameter dropped",
         [](const fs::path& s) { editPlan(s, [](json& p) { p["parameters"].erase("b"); }); },
         "s/sweep-plan.json is damaged: it is not the plan of the sweep it names"},
        {"2000000 values",
         [](const fs::path& s) {
             editPlan(s, [](json& p) { p["vary"]["values"] = std::vector<double>(2000000, 1.25); });
         },
         "s/sweep-plan.json is damaged: 2000000 values, not 1 to 10000"},
        {"a model name of 1 MB",
         [](const fs::path& s) { editPlan(s, [](json& p) { p["model"] = std::string(1 << 20, 'x'); }); },
         "s/sweep-plan.json is damaged: Unknown model 'xxxx"},
        {"a plan that is a FIFO",
         [](const fs::path& s) {
             // Opening a FIFO for reading blocks until a writer comes, and none does here. The
             // file's type therefore has to be checked before it is opened.
             fs::remove(s / "sweep-plan.json");
             ASSERT_EQ(mkfifo((s / "sweep-plan.json").c_str(), 0600), 0);
         },
         "Cannot read s/sweep-plan.json: not a regular file"},
        {"a summary that is a FIFO",
         [](const fs::path& s) {
             fs::remove(s / "run_0001" / "summary.json");
             ASSERT_EQ(mkfifo((s / "run_0001" / "summary.json").c_str(), 0600), 0);
         },
         "1 run is not complete in s: run_0001; run them again (indices 1) and merge again"},
        {"cells.h5 of another run",
         [](const fs::path& s) {
             // The copied file is intact in itself but belongs to a = 1.4, while run_0000 is a =
             // 1.2. A test of whether it can be read would not notice.
             fs::copy_file(s / "run_0002" / "cells.h5", s / "run_0000" / "cells.h5",
                           fs::copy_options::overwrite_existing);
         },
         "1 run is not complete in s: run_0000; run them again (indices 0) and merge again"},
        {"a truncated cells.h5",
         [](const fs::path& s) { fs::resize_file(s / "run_0001" / "cells.h5", 3000); },
         "1 run is not complete in s: run_0001; run them again (indices 1) and merge again"},
        {"the attractor list 10000 times",
         [](const fs::path& s) {
             std::ifstream in(s / "run_0002" / "summary.json");
             json summary = json::parse(in);
             const json one = summary["attractors"];
             // The list is copied into one before the loop, so each pass adds the original entries
             // and not the grown list: it ends 10001 times as long.
             for (int k = 0; k < 10000; ++k)
                 summary["attractors"].insert(summary["attractors"].end(), one.begin(), one.end());
             in.close();
             std::ofstream(s / "run_0002" / "summary.json") << summary.dump();
         },
         "1 run is not complete in s: run_0002; run them again (indices 2) and merge again"},
        {"every run tampered",
         [](const fs::path& s) {
             // Append mode keeps the file's earlier bytes and adds one after them. With three runs
             // in a row affected, the message gives the indices as the range 0:2.
             for (const char* r : {"run_0000", "run_0001", "run_0002"})
                 std::ofstream(s / r / "cells.h5", std::ios::app) << "x";
         },
         "3 runs are not complete in s: run_0000, run_0001, run_0002; run them again (indices 0:2) and merge again"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path sweep = directory / "s";
        // Tampering changes the tree, so each case starts from a new copy of the original.
        fs::remove_all(sweep);
        fs::copy(original / "s", sweep, fs::copy_options::recursive);
        c.tamper(sweep);
        const ProgramResult r = run({"merge", "s"});
        EXPECT_EQ(r.exitCode(), exitFailure) << r.errors;
        EXPECT_EQ(r.errors.rfind("tessara-map: " + c.message, 0), 0u) << r.errors.substr(0, 300);
        // Some plans hold a model name of 1 MB or 2000000 values. The bound makes sure that such
        // input is not echoed whole into the message.
        EXPECT_LT(r.errors.size(), 400u);
        EXPECT_FALSE(fs::exists(sweep / "sweep.json"));
    }
}

// A run whose check fails is not complete: resume redoes it. A forced sweep
// of fewer values leaves no run beyond its own marked complete.
TEST_F(SweepHostile, ResumeRedoesFailedRunsAndForceUnmarksStaleOnes)
{
    const fs::path sweep = directory / "s";
    fs::copy(original / "s", sweep, fs::copy_options::recursive);
    // The bytes are kept so that the redone run can be compared with them: the same a = 1.3 must
    // give the same file again.
    const std::string intact = test::readFile(sweep / "run_0001" / "cells.h5").value();
    fs::resize_file(sweep / "run_0001" / "cells.h5", 3000);
    const ProgramResult resumed =
        run({"sweep", "--model", "henon", "--cells", "12,10", "--vary", "a=1.2,1.3,1.4", "--out", "s", "--resume"});
    EXPECT_EQ(resumed.exitCode(), exitOk) << resumed.errors;
    EXPECT_NE(resumed.output.find("run_0000  a = 1.2  (complete, skipped)\nrun_0001  a = 1.3\nrun_0002  a = 1.4  "
                                  "(complete, skipped)\n"),
              std::string::npos)
        << resumed.output;
    EXPECT_EQ(test::readFile(sweep / "run_0001" / "cells.h5").value(), intact);

    // An earlier release's empty marker still counts, when cells.h5 reads back as the plan's run.
    std::ofstream(sweep / "run_0000" / "complete", std::ios::trunc).close();
    // Both markers are now empty, so the data has to decide. run_0000 still holds its own cells.h5
    // and passes; run_0002 gets that of a = 1.3 where the plan says 1.4, and is the one run
    // reported.
    std::ofstream(sweep / "run_0002" / "complete", std::ios::trunc).close();
    fs::copy_file(sweep / "run_0001" / "cells.h5", sweep / "run_0002" / "cells.h5", fs::copy_options::overwrite_existing);
    const ProgramResult merged = run({"merge", "s"});
    EXPECT_EQ(merged.exitCode(), exitFailure);
    EXPECT_EQ(merged.errors, "tessara-map: 1 run is not complete in s: run_0002; run them again (indices 2) and merge "
                             "again\n");

    // The new sweep has one value, so it owns run_0000 alone. If the markers of run_0001 and
    // run_0002 stayed, runs of the old sweep would still look finished.
    const ProgramResult forced =
        run({"sweep", "--model", "henon", "--cells", "12,10", "--vary", "a=1.3", "--out", "s", "--force", "--quiet"});
    EXPECT_EQ(forced.exitCode(), exitOk) << forced.errors;
    EXPECT_TRUE(fs::exists(sweep / "run_0000" / "complete"));
    EXPECT_FALSE(fs::exists(sweep / "run_0001" / "complete"));
    EXPECT_FALSE(fs::exists(sweep / "run_0002" / "complete"));
    EXPECT_EQ(run({"merge", "s"}).exitCode(), exitOk);
}

}  // namespace
}  // namespace tessara
