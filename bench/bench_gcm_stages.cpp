// The Hénon GCM through the pipeline, stage by stage as tessara-map runs it
// (transitions, written to the compressed HDF5 file at once, Markov analysis,
// dominant map, attractors, the rest of the file without the images, the
// transitions let go after the Markov analysis): each stage's wall time and
// peak resident memory, the high-water mark reset after each as --stages
// does, beside the size of the transition data. Not a Google Benchmark: one
// run of each stage.
//
//   bench_gcm_stages [cells per dimension (default 4000)] [samples per dimension (default 3)] [output directory]
#include <malloc.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <tessara/core/memory.hpp>
#include <tessara/io/export.hpp>
#include <tessara/models/henon.hpp>
#include <tessara/pipeline/pipeline.hpp>
#include "bench_helpers.hpp"

int main(int argc, char** argv)
{
    using namespace tessara;
    // As tessara-map: large buffers mapped on their own, so that what a stage
    // frees goes back to the system and the next stage's peak is its own.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    const unsigned side = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 4000;
    const unsigned samples = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 3;
    const std::filesystem::path dir = argc > 3 ? std::filesystem::path(argv[3]) : std::filesystem::temp_directory_path();
    const HenonMap henon;
    const Grid grid({0.0, 0.0}, {4.0, 4.0}, {side, side});
    std::printf("Henon GCM %u x %u, %u x %u samples, %d threads, %s\n", side, side, samples, samples,
                omp_get_max_threads(), bench::loadLabel().c_str());

    struct Stage {
        std::string name;
        double seconds;
        double peak;
    };
    std::vector<Stage> stages;
    // Linux resets the high-water mark to the present resident size on "5".
    const auto resetPeak = [] { std::ofstream("/proc/self/clear_refs") << "5"; };
    double start = omp_get_wtime();
    const auto done = [&](const char* stage) {
        stages.push_back({stage, omp_get_wtime() - start, peakResidentBytes()});
        resetPeak();
        start = omp_get_wtime();
    };
    resetPeak();

    AnalysisOptions options;
    options.method = Method::gcm;
    options.samples = samples;
    options.keepImage = false;
    options.keepTransitions = false;
    options.attractors = true;
    options.markov.quasiPersistentThreshold = frontEndQuasiThreshold;
    const std::string path = (dir / ("tessara_gcm_stages_" + std::to_string(getpid()) + ".h5")).string();
    Hdf5Options saved;
    saved.datasets.image = false;
    std::optional<Hdf5TransitionsFirst> file;
    double transitions = 0.0;
    std::size_t entries = 0;
    PipelineHooks hooks;
    hooks.stageDone = done;
    hooks.transitionsMapped = [&](const TransitionMatrix& P) {
        transitions = static_cast<double>(P.rowStart.size() * sizeof(P.rowStart[0]) +
                                          P.column.size() * sizeof(P.column[0]) +
                                          P.probability.size() * sizeof(P.probability[0]));
        entries = P.column.size();
        file.emplace(path, grid, P, saved);
        done("matrix written");
    };
    const CellMapResult result = analyze(localMapper(henon), grid, options, modelRunInfo("henon", {}), hooks);
    file->finish(result);
    done("written");

    std::printf("transitions %zu (%.2f per row), %.3f GB\n", entries,
                static_cast<double>(entries) / static_cast<double>(grid.cellCount() + 1), transitions / 1e9);
    std::printf("%-20s %9s %10s %16s\n", "stage", "seconds", "peak GB", "peak/transitions");
    for (const Stage& s : stages)
        std::printf("%-20s %9.2f %10.3f %16.2f\n", s.name.c_str(), s.seconds, s.peak / 1e9, s.peak / transitions);
    std::printf("file %.3f GB\n", static_cast<double>(std::filesystem::file_size(path)) / 1e9);
    std::filesystem::remove(path);
    return 0;
}
