// `tessara-map analyze DIR`: basin metrics, invariant measures and spectra of a finished run, without remapping.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tessara {

struct AnalyzeConfig {
    std::string dir;
    // entropy, uncertainty, dimension, wada, measure, spectrum; empty: every
    // one the run allows (spectrum needs a GCM run, wada three basins).
    std::vector<std::string> metrics;
    unsigned epsilon = 5;      // box side of the basin entropy, in cells
    unsigned eigenpairs = 6;
    bool refine = false;       // map perturbed states with the run's model (built in, or its model file)
    bool quiet = false;
};

// The names --metrics accepts.
const std::vector<std::string>& metricNames();

// A comma-separated list of metric names; "all" (or an empty list) stands
// for every metric the run allows and gives an empty vector. Throws MapError
// (exitUsage) for an unknown name.
std::vector<std::string> parseMetricList(const std::string& text);

// Reads DIR/cells.h5, computes the metrics, prints them and adds them to
// DIR/summary.json under "metrics" (the file rewritten whole, atomically).
// Throws MapError: exitUsage for a metric the run cannot give (a single
// basin, boxes larger than the grid, refinement without the run's model, a
// GCM-only metric on a simple-mapping run), exitFailure for unreadable files.
int analyzeCommand(const AnalyzeConfig& config, std::ostream& out);

}  // namespace tessara
