// Model files against the built-in models they mirror: Hénon and the Duffing stroboscopic map on
// 1000 x 1000 cells on all cores (the images are checked equal first), the first-use compile and the
// cached start-up, and the Lorenz system's Poincaré map on 500 x 500 section cells.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tessara/core/engine.hpp>
#include <tessara/models/expression_model.hpp>
#include <tessara/models/native.hpp>
#include <tessara/models/registry.hpp>

namespace {

using namespace tessara;

const std::string examples = std::string(TESSARA_SOURCE_DIR) + "/examples/models/";

// The mapping of the built-in model and of its model file, each timed alone and in turn, the
// fastest of `rounds` runs each (the machine may be shared); stops if their cells differ.
void compare(benchmark::State& state, const std::string& name, std::uint32_t n, int rounds)
{
    const std::unique_ptr<System> builtIn = makeModel(name);
    const std::unique_ptr<System> file = makeModel(examples + name + ".toml");
    const ModelInfo& info = modelInfo(name);
    const Grid grid(info.center, info.width, {n, n});
    if (mapCells(*builtIn, grid) != mapCells(*file, grid)) {
        state.SkipWithError("the model file's cells differ from the built-in model's");
        return;
    }
    double builtInSeconds = 1e300;
    double fileSeconds = 1e300;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            double start = omp_get_wtime();
            benchmark::DoNotOptimize(mapCells(*builtIn, grid));
            builtInSeconds = std::min(builtInSeconds, omp_get_wtime() - start);
            start = omp_get_wtime();
            benchmark::DoNotOptimize(mapCells(*file, grid));
            fileSeconds = std::min(fileSeconds, omp_get_wtime() - start);
        }
    }
    state.counters["built_in_s"] = builtInSeconds;
    state.counters["file_s"] = fileSeconds;
    state.counters["ratio"] = fileSeconds / builtInSeconds;
    state.counters["threads"] = omp_get_max_threads();
}

void BM_HenonFileVsBuiltIn(benchmark::State& state)
{
    compare(state, "henon", 1000, 20);
}

void BM_DuffingFileVsBuiltIn(benchmark::State& state)
{
    compare(state, "duffing", 1000, 3);
}

// The compiler's run on an empty cache, then the load of the cached entry.
void BM_CompileAndCachedStart(benchmark::State& state)
{
    const std::string cache =
        (std::filesystem::temp_directory_path() / ("tessara_bench_cache_" + std::to_string(::getpid()))).string();
    setenv("XDG_CACHE_HOME", cache.c_str(), 1);
    const ModelCode code = compileModel(readModelFile(examples + "duffing.toml"));
    double compile = 0.0;
    double cached = 0.0;
    for (auto _ : state) {
        std::filesystem::remove_all(cache);
        std::string notice;
        double start = omp_get_wtime();
        const bool compiled = loadNativeModel(code, notice) != nullptr;
        compile = omp_get_wtime() - start;
        start = omp_get_wtime();
        const bool loaded = loadNativeModel(code, notice) != nullptr;
        cached = omp_get_wtime() - start;
        if (!compiled || !loaded)
            state.SkipWithError(notice.c_str());
    }
    std::filesystem::remove_all(cache);
    state.counters["first_use_s"] = compile;
    state.counters["cached_start_s"] = cached;
}

void BM_LorenzPoincare500(benchmark::State& state)
{
    const std::unique_ptr<System> lorenz = makeModel(examples + "lorenz_section.toml");
    const ModelInfo& info = modelInfo(examples + "lorenz_section.toml");
    const Grid grid(info.center, info.width, {500, 500});
    std::size_t sink = 0;
    for (auto _ : state) {
        const std::vector<std::uint32_t> image = mapCells(*lorenz, grid);
        sink = static_cast<std::size_t>(std::count(image.begin() + 1, image.end(), 0u));
    }
    state.counters["cells"] = grid.cellCount();
    state.counters["image_in_sink"] = static_cast<double>(sink) / grid.cellCount();
    state.counters["threads"] = omp_get_max_threads();
}

}  // namespace

BENCHMARK(BM_HenonFileVsBuiltIn)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_DuffingFileVsBuiltIn)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CompileAndCachedStart)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LorenzPoincare500)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
