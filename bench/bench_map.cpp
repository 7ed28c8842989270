// tessara-map's run path on the brake at 1000 x 1000 against the engine's own mapping, solve and
// merge plus the writing of summary.json and cells.h5: the whole run, and the share of its files
// and figures.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <tessara/core/engine.hpp>
#include <tessara/io/export.hpp>
#include "map_options.hpp"
#include "map_run.hpp"
#include <tessara/analysis/results.hpp>
#include <tessara/core/output.hpp>
#include <tessara/models/registry.hpp>

namespace {

namespace fs = std::filesystem;
using namespace tessara;

// Runs the same brake configuration through two paths, the engine's calls made directly and
// tessara-map's runInto, and times both by stage. Each path returns a map from stage name to
// seconds, which the benchmarks add up, compare or report singly. main first makes a scratch
// folder the current directory, since the output names "engine" and "map" are relative, and starts
// the benchmarks only if both paths write the same summary.
RunConfig brakeConfig(const std::string& out)
{
    const ParsedCommandLine parsed =
        parseMapCommandLine({"run", "--model", "brake", "--cells", "1000,1000", "--quiet", "--force", "--out", out});
    return parsed.config;
}

std::string fileText(const fs::path& path)
{
    // Binary mode and stream buffer iterators keep each byte, whitespace included, as the
    // comparison in main needs.
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The engine alone, stage by stage, into dir; seconds per stage.
std::map<std::string, double> engineRun(const RunConfig& config, const fs::path& dir)
{
    std::map<std::string, double> seconds;
    double last = omp_get_wtime();
    // Charges the time since the previous lap to the stage just ended, so the stages leave no
    // gaps: laps at 2.0 s and 2.5 s give 2.0 and 0.5. Building the grid and the model therefore
    // counts under "mapped".
    const auto lap = [&](const char* stage) {
        const double now = omp_get_wtime();
        seconds[stage] = now - last;
        last = now;
    };
    const Grid grid(config.center, config.width, config.cells);
    const std::unique_ptr<System> model = makeModel(config.model, config.parameters);
    const std::vector<std::uint32_t> image = mapCells(*model, grid);
    lap("mapped");
    CellMapSolution solution = solveCellMap(image);
    lap("solved");
    const unsigned passes = mergeAdjacentGroups(grid, solution, 0);
    lap("merged");
    const BasinTable table = basinTable(grid, solution);
    RunInfo info;
    info.model = config.model;
    // Follows the registry's order of parameters; at() throws if the configuration lacks one of
    // them.
    for (const ModelParameter& p : modelInfo(config.model).parameters)
        info.parameters.emplace_back(p.name, config.parameters.at(p.name));
    info.method = "SCM";
    info.mergePasses = passes;
    info.variables = modelInfo(config.model).stateNames;
    lap("analysed");
    writeJson((dir / "summary.json").string(), grid, info, table);
    writeHdf5((dir / "cells.h5").string(), grid, info, image, solution);
    lap("data written");
    return seconds;
}

// tessara-map's run, stage by stage, into dir.
std::map<std::string, double> mapRun(const RunConfig& config, const fs::path& dir)
{
    std::map<std::string, double> seconds;
    double last = omp_get_wtime();
    RunHooks hooks;
    // The hook holds references to this function's locals, so it may be called only until mapRun
    // returns. A stage name reported twice would keep just its later time.
    hooks.stageDone = [&](const char* stage) {
        const double now = omp_get_wtime();
        seconds[stage] = now - last;
        last = now;
    };
    runInto(config, dir.string(), hooks);
    return seconds;
}

// Since the laps join up, the sum is the wall time from the start to the last reported stage;
// anything after that is left out.
double total(const std::map<std::string, double>& seconds)
{
    double sum = 0.0;
    for (const auto& [stage, s] : seconds)
        sum += s;
    return sum;
}

// Takes a copy, so the caller's order survives the sort. Three values give index 1, the middle
// one; an even count gives the upper of the two middle ones. The list must not be empty.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_MapRunAgainstEngine(benchmark::State& state)
{
    const RunConfig config = brakeConfig("map");
    const int turns = 3;
    for (auto _ : state) {
        std::vector<double> engine, map, files, figures;
        for (int turn = 0; turn < turns; ++turn) {
            // Taking turns, so that a change in the machine's load hits both alike.
            const auto e = turn % 2 == 0 ? engineRun(config, "engine") : std::map<std::string, double>{};
            const auto m = mapRun(config, "map");
            // Even turns run the engine first and reuse that result here; odd turns left e empty
            // and run it now, after the map. Three turns thus go engine-map, map-engine,
            // engine-map.
            const auto e2 = turn % 2 == 1 ? engineRun(config, "engine") : e;
            engine.push_back(total(e2));
            map.push_back(total(m));
            // The share is formed within one turn, so both parts saw the same load: 1 s of data
            // and 2 s of figures in a 12 s run give 0.25.
            files.push_back((m.at("data written") + m.at("figures written")) / total(m));
            figures.push_back(m.at("figures written"));
        }
        // The loop body holds six runs, so its own wall time would say little; the median map run
        // is reported instead.
        state.SetIterationTime(median(map));
        state.counters["map_run_s"] = median(map);
        state.counters["engine_run_s"] = median(engine);
        state.counters["ratio"] = median(map) / median(engine);
        state.counters["files_and_figures_share"] = median(files);
        state.counters["figures_s"] = median(figures);
    }
    state.SetLabel("brake 1000 x 1000, " + std::to_string(omp_get_max_threads()) + " threads, medians of " +
                   std::to_string(turns));
}
// Without UseManualTime the times set in the loop would not be the ones reported.
BENCHMARK(BM_MapRunAgainstEngine)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Every stage of one tessara-map run, for the breakdown.
void BM_MapRunStages(benchmark::State& state)
{
    const RunConfig config = brakeConfig("map");
    for (auto _ : state) {
        const std::map<std::string, double> seconds = mapRun(config, "map");
        // Counter names come from the reported stages, so "mapped" becomes "mapped_s".
        for (const auto& [stage, s] : seconds)
            state.counters[stage + "_s"] = s;
        state.SetIterationTime(total(seconds));
    }
}
BENCHMARK(BM_MapRunStages)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    // mkdtemp replaces the six X's in place, so the string must be writable, and folder then holds
    // the real path for chdir and the removal at the end.
    std::string folder = (fs::temp_directory_path() / "bench_map_XXXXXX").string();
    if (mkdtemp(folder.data()) == nullptr || chdir(folder.c_str()) != 0) {
        std::printf("Cannot make a scratch folder\n");
        return 1;
    }
    setMessageStream(nullptr);
    benchmark::Initialize(&argc, argv);
    // Both must do the same work: the same summary, byte for byte.
    fs::create_directories("engine");
    fs::create_directories("map");
    const RunConfig config = brakeConfig("map");
    // The times of these two runs are dropped; only their summaries matter here.
    engineRun(config, "engine");
    mapRun(config, "map");
    const bool agree = fileText("engine/summary.json") == fileText("map/summary.json");
    if (agree) {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    } else {
        std::printf("The summaries of the engine and of tessara-map differ\n");
    }
    // Reached whether or not the summaries agree, so the scratch folder goes either way; a
    // mismatch shows in the exit status.
    fs::remove_all(folder);
    return agree ? 0 : 1;
}
