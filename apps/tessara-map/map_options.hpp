// Command line and config file of tessara-map, read into one checked run configuration.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <tessara/io/export.hpp>
#include <tessara/models/registry.hpp>
#include <tessara/render/figures.hpp>
#include <tessara/pipeline/pipeline.hpp>

#include "map_metrics.hpp"

namespace tessara {

// Exit codes of tessara-map (the brake program has its own, ExitCode in the legacy study).
enum MapExitCode : int {
    exitOk = 0,
    exitFailure = 1,       // an analysis or a file could not be completed
    exitUsage = 2,         // an option, model, parameter, config key or value is not usable
    exitOutput = 3,        // the output directory cannot be made, or holds another run
    exitMemory = 4,        // the grid does not fit in memory
    exitInterrupted = 130  // stopped by a signal; a sweep can be resumed
};

// A problem a user has to fix, with the message to show and the exit code.
// `excerpt`, when given, is shown below the message as it is: lines of a
// file with a caret, their control characters already escaped.
class MapError : public std::runtime_error {
public:
    MapError(const std::string& message, int code, std::string excerpt = "")
        : std::runtime_error(message), code_(code), excerpt_(std::move(excerpt))
    {
    }
    int code() const { return code_; }
    const std::string& excerpt() const { return excerpt_; }

private:
    int code_;
    std::string excerpt_;
};

enum class MapMethod { scm, gcm };

// How the basins of the attractors are found: each cell centre's true orbit (at
// the model's accuracy, or by its accurate copy), or the cell map.
enum class BasinChoice { orbit, accurate, cellMap };

// The parameter a sweep varies and its values, in run order.
struct SweepValues {
    std::string parameter;
    std::vector<double> values;
};

// Which figures a run, a sweep or `figure` draws, and how.
struct FigureOptions {
    std::vector<std::string> kinds;  // empty: the command's own (basins for a run, bands for a sweep)
    std::vector<FigureFormat> formats{FigureFormat::svg};
    FigureStyle style;
    std::string palette = "distinct";
    long long group = -1;  // absorption, measure: the persistent group; -1: the first that is not the sink's
    std::size_t xAxis = 0;
    std::size_t yAxis = 1;
    std::vector<double> at;      // the slice of an n-D grid, a value per state variable; empty: the box centre
    std::size_t coordinate = 1;  // locations: the centroid's coordinate shown (1-based)
    std::string output;          // figure: the one file to write
};

// The figure kinds of one run and of a sweep.
const std::vector<std::string>& runFigureKinds();    // basins, steps, absorption, time, measure
const std::vector<std::string>& sweepFigureKinds();  // bands, locations

// Everything one run or sweep needs, checked and completed with the model's defaults.
struct RunConfig {
    std::string model;
    ModelParameters parameters;  // every parameter of the model
    std::vector<double> center;
    std::vector<double> width;
    std::vector<std::uint32_t> cells;
    unsigned threads = 0;  // 0: all cores
    bool quiet = false;
    bool stages = false;  // each stage's wall time and peak memory on standard error
    std::string out;
    bool force = false;
    MapMethod method = MapMethod::scm;
    std::uint32_t samples = 4;  // per dimension, for gcm
    BasinChoice basins = BasinChoice::orbit;
    double quasiThreshold = frontEndQuasiThreshold;  // gcm: expected exit time (steps) above which a transient component is quasi-persistent
    unsigned mergePasses = 0;   // with mergeUntilDone false
    bool mergeUntilDone = true;
    // The datasets of cells.h5 (--save); none: no cells.h5 at all.
    Hdf5Datasets save = parseHdf5Datasets("default");
    // Run only: the metrics computed after the run (see analyzeCommand); an
    // empty list with withMetrics set stands for all the run allows.
    bool withMetrics = false;
    std::vector<std::string> metrics;
    SweepValues sweep;  // sweep only
    bool resume = false;
    // Sweep only: run only the runs firstRun..lastRun (--run-index, --runs or
    // SLURM_ARRAY_TASK_ID), and leave the sweep's files to `tessara-map merge`.
    bool someRuns = false;
    std::size_t firstRun = 0;
    std::size_t lastRun = 0;
    FigureOptions figures;
};

enum class MapCommand { help, showVersion, models, run, sweep, merge, analyze, figure };

struct ParsedCommandLine {
    MapCommand command = MapCommand::help;
    std::string text;  // the help or version text to print
    RunConfig config;  // for run and sweep; for merge, out and quiet; for figure, out (the directory) and figures
    AnalyzeConfig analyze;  // for analyze
};

// Reads the arguments after the program name. Throws MapError (exitUsage) with
// a message that names the problem and, for unknown names, lists the valid ones.
// Inside a Slurm job, SLURM_CPUS_PER_TASK is the default of --threads and
// SLURM_ARRAY_TASK_ID that of a sweep's --run-index; when set they must be
// whole numbers (else MapError naming the variable).
ParsedCommandLine parseMapCommandLine(const std::vector<std::string>& args);

// One value of a config file: its key prefixed by its tables ("run.cells"),
// its values as text (an array gives one per element) and its line.
struct ConfigEntry {
    std::string key;
    std::vector<std::string> values;
    std::size_t line = 0;
};

// Limits of a config file, checked before it is parsed.
constexpr std::size_t maxConfigBytes = 65536;
constexpr std::size_t maxConfigDepth = 8;  // tables and arrays inside one another, and dotted key parts
constexpr std::size_t maxConfigArray = 1024;

// The entries of a TOML config file in the order of the file. Throws MapError
// (exitUsage) for text beyond the limits above, text that is not TOML and
// values that are no string, number, boolean or flat array; the message starts
// with `name` and the line.
std::vector<ConfigEntry> readConfigText(const std::string& text, const std::string& name = "config file");

// Strict conversions of option values; each throws MapError naming `what`.
double parseNumber(const std::string& text, const std::string& what);               // finite, whole text
std::uint64_t parseWhole(const std::string& text, const std::string& what);         // digits only
std::vector<double> parseNumberList(const std::string& text, const std::string& what);  // comma-separated

// The values of --vary: NAME=START:STOP:STEP, with STOP included when whole
// steps reach it within rounding, or NAME=V1,V2,... Throws MapError.
SweepValues parseSweepValues(const std::string& text);

// Bytes an analysis of the configuration needs at least, for the memory check.
double estimatedBytes(const RunConfig& config);

// The help text's table of exit codes.
std::string exitCodeHelp();

}  // namespace tessara
