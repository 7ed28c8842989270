// The run path of tessara-map: the library's analysis, then the data, figures and table it writes.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include <tessara/analysis/results.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/grid.hpp>
#include <tessara/pipeline/pipeline.hpp>
#include <tessara/pipeline/sweep.hpp>
#include "map_options.hpp"

namespace tessara {

// Progress and interruption of a run. progress is called with the cells mapped
// so far; keepGoing is asked between the stages, and a false stops the run
// (MapError with exitInterrupted). stageDone, if set, is called at the end of
// each stage: "mapped", for GCM "matrix written" (the transitions, when cells.h5 keeps them)
// and "markov" (the Markov analysis), "solved", "merged", "attractors",
// "analysed" (basin table), "data written" (summary.json, cells.h5), "figures written".
struct RunHooks {
    std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
    std::function<bool()> keepGoing;
    std::function<void(const char* stage)> stageDone;
    // How the grid of a run is mapped; empty: on this process's threads
    // (localMapper). An MPI job's rank 0 sets it to map across the ranks.
    std::function<Mapper(const RunConfig& run, const System& model)> mapper;
};

// "1", "1,2" or "1,2,3,..." for a list of periods.
std::string periodText(const std::vector<std::uint32_t>& periods);
// An attractor's kind as the table shows it: "fixed point", "periodic 3", "aperiodic, quasi", "period 1,2".
std::string kindText(const SweepAttractor& a);

// Analyses the configured model into `dir`, which must exist: summary.json,
// cells.h5, basins.png and basins.svg, each written under a temporary name and
// renamed, then the file `complete`. Returns the run's attractors (sweepRun
// of its result); the result's cell arrays go into the figures. Throws
// MapError; out of memory (exitMemory) it first removes the files of those names.
SweepRun runInto(const RunConfig& config, const std::string& dir, const RunHooks& hooks);

// The terminal table of a run's attractors (sweepRun of its result).
void printTable(std::ostream& out, const RunConfig& config, const SweepRun& attractors);

// `tessara-map models`.
void printModels(std::ostream& out, const std::string& path = "");

// Creates the output directory, or checks that an existing one may be written:
// empty, or --force. Throws MapError (exitOutput).
void prepareOutputDirectory(const std::string& dir, bool force);

// Refuses, with MapError (exitMemory), a configuration whose analysis cannot fit
// in the memory this process can have (requireAnalysisMemory).
void checkMemory(const RunConfig& config);

// `tessara-map run`: checks, prepares the directory and runs; returns the exit code.
int runCommand(const RunConfig& config, std::ostream& out, const RunHooks& hooks);

// The sweep, in three separable steps. The directory holds sweep-plan.json, one
// sub-directory run_NNNN per value and, at the end, sweep.csv, sweep.json and
// sweep.svg. A run counts as complete when its directory holds `complete` and
// its summary.json is of the plan's run (model, method, grid, parameters).
std::string runDirectoryName(std::size_t index);
// Writes (or, with --resume, checks) the sweep's plan in config.out.
void prepareSweep(const RunConfig& config);
// Runs value `index` of the sweep into its sub-directory, unless the sweep is
// resumed and the run is complete. Returns false if it was skipped.
bool runSweepIndex(const RunConfig& config, std::size_t index, const RunHooks& hooks);
// Continues the attractors over the complete runs of a sweep directory and
// writes sweep.csv, sweep.json and sweep.svg. Throws MapError if a run is missing.
void buildSweepOutputs(const std::string& dir, const FigureOptions& figures);
// `tessara-map sweep`: returns the exit code. With config.someRuns it runs
// only those runs and leaves the sweep's files to mergeCommand.
int sweepCommand(const RunConfig& config, std::ostream& out, const RunHooks& hooks);

// The runs of the sweep in `dir` that are not complete, by index. Throws
// MapError (exitFailure) when dir holds no readable sweep plan.
std::vector<std::size_t> incompleteRuns(const std::string& dir);
// `tessara-map merge DIR`: the sweep's files once every run is complete; else
// MapError (exitFailure) naming the missing runs.
int mergeCommand(const std::string& dir, bool quiet, std::ostream& out);

}  // namespace tessara
