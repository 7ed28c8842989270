// The analyze command: the run's stored result in, the metrics out to the terminal and summary.json.
#include "map_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include <tessara/analysis/basin_metrics.hpp>
#include <tessara/analysis/invariant_measure.hpp>
#include <tessara/analysis/spectrum.hpp>
#include <tessara/analysis/wada.hpp>
#include <tessara/io/export.hpp>
#include <tessara/io/reader.hpp>
#include <tessara/models/registry.hpp>

#include "map_options.hpp"

namespace tessara {

namespace {

using nlohmann::json;

// Request errors leave with exitUsage; unreadable or unwritable files are reported with
// exitFailure instead, so a caller can tell the two apart by the code.
MapError usageError(const std::string& text)
{
    return MapError(text, exitUsage);
}

// An empty list stands for all metrics, so this is then true for each name. It decides whether a
// metric is computed; asked() decides what happens when the computation fails.
bool wanted(const AnalyzeConfig& config, const std::string& name)
{
    return config.metrics.empty() || std::find(config.metrics.begin(), config.metrics.end(), name) != config.metrics.end();
}

// False for the empty list. With metrics {"wada"} both wanted("wada") and asked("wada") hold, so a
// failure stops the command; with no list wanted still holds but asked does not, and the failure
// is noted as skipped.
bool asked(const AnalyzeConfig& config, const std::string& name)
{
    return std::find(config.metrics.begin(), config.metrics.end(), name) != config.metrics.end();
}

// The basin of each cell: the solution's group for the simple mapping, the
// most probable persistent group for the generalized one (cells that end in
// quasi-persistent groups only get a label of their own, one past the groups).
std::vector<std::uint32_t> basinLabels(const CellMapResult& r)
{
    // The stored group numbers serve as labels as they are, without renumbering.
    if (!r.markov)
        return r.solution.group;
    const MarkovAnalysis& m = *r.markov;
    std::vector<std::uint32_t> labels(m.cellCount());
    // One past the last index: with three persistent groups, 0 to 2, this label is 3 and cannot be
    // mixed up with a group's own basin.
    const auto none = static_cast<std::uint32_t>(m.persistentGroups.size());
    for (unsigned long long k = 0; k < m.cellCount(); ++k) {
        // A negative result means no persistent group. It has to be tested before the cast, which
        // would turn -1 into 4294967295.
        const long long g = m.mostProbablePersistentGroup(k);
        labels[k] = g < 0 ? none : static_cast<std::uint32_t>(g);
    }
    return labels;
}

}  // namespace

// The list that parseMetricList checks against, built once and alive until the program ends, so
// the reference stays valid. Its names must match the literals that analyzeCommand passes to
// wanted() and attempt(), and the error text of parseMetricList spells them out again: a new
// metric has to be added in all these places.
const std::vector<std::string>& metricNames()
{
    static const std::vector<std::string> names{"entropy", "uncertainty", "dimension", "wada", "measure", "spectrum"};
    return names;
}

// Splits at commas without trimming, so " wada" with a leading space is refused as unknown. Order
// and duplicates are kept, which has no effect on analyzeCommand because it just searches the
// list.
std::vector<std::string> parseMetricList(const std::string& text)
{
    std::vector<std::string> names;
    // Remembered instead of acted on at once, so that the names after "all" are still checked:
    // "all,foo" throws.
    bool all = false;
    std::stringstream list(text);
    for (std::string name; std::getline(list, name, ',');) {
        all = all || name == "all";
        if (name.empty() || name == "all")
            continue;
        if (std::find(metricNames().begin(), metricNames().end(), name) == metricNames().end())
            throw usageError("Unknown metric '" + name +
                             "'; valid metrics: all, entropy, uncertainty, dimension, wada, measure, spectrum");
        names.push_back(name);
    }
    // "all,wada" ends as the empty list, so wada is then wanted but not asked for by name, and is
    // skipped when it fails.
    if (all)
        names.clear();
    return names;
}

int analyzeCommand(const AnalyzeConfig& config, std::ostream& out)
{
    // Called for its throw on an unknown name; the returned list is dropped.
    for (const std::string& m : config.metrics)
        parseMetricList(m);
    const std::filesystem::path dir(config.dir);
    // The lambda lets `stored` be const while a ReadError is still turned into a MapError.
    const StoredCellMap stored = [&] {
        try {
            return readHdf5((dir / "cells.h5").string());
        } catch (const ReadError& e) {
            throw MapError(e.what(), exitFailure);
        }
    }();
    // The summary keeps what it holds and gains (or replaces) "metrics"; it is
    // read first, so that a damaged one stops the command before any file changes.
    const std::string summaryPath = (dir / "summary.json").string();
    json summary;
    {
        // The enclosing block closes this stream before the same path is rewritten at the end.
        std::ifstream in(summaryPath);
        if (!in)
            throw MapError("Cannot read " + summaryPath, exitFailure);
        try {
            // The arguments mean no callback, exceptions on, comments not accepted: a summary with
            // comments in it counts as damaged.
            summary = json::parse(in, nullptr, true, false);
        } catch (const json::exception&) {
            throw MapError(summaryPath + " is damaged: not JSON", exitFailure);
        }
        // An array or a plain number is valid JSON too, but storing summary["metrics"] further
        // down needs an object.
        if (!summary.is_object())
            throw MapError(summaryPath + " is damaged: not a JSON object", exitFailure);
    }
    const CellMapResult& r = stored.result;
    // Both parts must be there, because the measures and the spectrum dereference both.
    // basinLabels needs just the Markov analysis.
    const bool gcm = r.markov.has_value() && r.transitions.has_value();
    // Refused when spelled out; a default list on such a run leaves the spectrum out further down
    // instead.
    if (asked(config, "spectrum") && !gcm)
        throw usageError("The spectrum needs a GCM run's transition matrix; " + config.dir + " holds a " +
                         r.info.method + " run");
    // Stays null without --refine, and the uncertainty and Wada options then receive a null model.
    std::unique_ptr<System> model;
    if (config.refine) {
        try {
            // Made with the parameters stored with the run, not the model's defaults, so that
            // refinement maps with the same system.
            model = makeModel(r.info.model, ModelParameters(r.info.parameters.begin(), r.info.parameters.end()));
        } catch (const std::exception& e) {
            throw usageError("--refine needs the run's model, and '" + r.info.model + "' cannot be made (" +
                             e.what() + "): the grid alone decides without --refine");
        }
    }
    // One label per cell, shared by all the basin metrics; its size also sets the length of the
    // per-cell arrays below.
    const std::vector<std::uint32_t> labels = basinLabels(r);
    // Computed even when entropy is not wanted, since its basin count decides whether the boundary
    // metrics are possible. An unusable --epsilon therefore stops a request for the measure alone
    // as well.
    const BasinEntropy entropy = [&] {
        try {
            return basinEntropy(r.grid, labels, config.epsilon);
        } catch (const std::invalid_argument& e) {
            throw usageError(std::string(e.what()) + " (--epsilon)");
        }
    }();
    const bool boundaryMetrics = wanted(config, "entropy") || wanted(config, "uncertainty") ||
                                 wanted(config, "dimension") || wanted(config, "wada");
    // The empty default list wants all four boundary metrics, so a run with one basin stops here.
    // Asking for measure or spectrum by name gets past this check.
    if (entropy.basins < 2 && boundaryMetrics)
        throw usageError("The run has a single basin: its basin entropy is 0 and there is no boundary to measure");

    json metrics = json::object();
    json skipped = json::object();
    // Filled by the measure and the spectrum; the other metrics put their numbers into the summary
    // alone.
    CellMetrics cells;
    // A metric asked by name that the run cannot give stops the command; one
    // the default list holds is skipped, with the reason said.
    const auto attempt = [&](const std::string& name, const std::function<void()>& compute) {
        if (!wanted(config, name))
            return;
        // Without a local catch the exception reaches the outer one, where an invalid_argument
        // becomes a usage error.
        if (asked(config, name)) {
            compute();
            return;
        }
        try {
            compute();
        } catch (const std::exception& e) {
            skipped[name] = e.what();
            out << "Skipped " << name << ": " << e.what() << "\n";
        }
    };
    try {
        // Does not go through attempt(), because the computation that could fail was already done
        // above.
        if (wanted(config, "entropy")) {
            metrics["basin_entropy"] = {{"log", "natural"},
                                        {"epsilon", entropy.epsilon},
                                        {"basins", entropy.basins},
                                        {"boxes", entropy.boxes},
                                        {"boundary_boxes", entropy.boundaryBoxes},
                                        {"entropy", entropy.entropy},
                                        {"boundary_entropy", entropy.boundaryEntropy},
                                        {"fractal_boundary", entropy.fractalBoundary}};
            out << "Basin entropy (boxes of " << entropy.epsilon << " cells, " << entropy.boxes
                << " boxes): S_b = " << entropy.entropy << ", S_bb = " << entropy.boundaryEntropy << " over "
                << entropy.boundaryBoxes << " boundary boxes"
                << (entropy.fractalBoundary ? " (above ln 2: the boundary is fractal)\n" : "\n");
        }
        attempt("uncertainty", [&] {
            UncertaintyOptions options;
            // Null without --refine.
            options.model = model.get();
            const UncertaintyExponent u = uncertaintyExponent(r.grid, labels, options);
            // The points are stored in full beside the fit, so that the summary shows what alpha
            // was derived from.
            json points = json::array();
            for (const UncertaintyPoint& p : u.points)
                points.push_back({{"epsilon", p.epsilon},
                                  {"pairs", p.pairs},
                                  {"uncertain", p.uncertain},
                                  {"fraction", p.fraction()},
                                  {"model", p.model}});
            metrics["uncertainty"] = {{"alpha", u.alpha},
                                      {"alpha_error", u.alphaError},
                                      {"boundary_dimension", u.boundaryDimension},
                                      {"points_used", u.fit.points},
                                      {"points", points}};
            out << "Uncertainty exponent: alpha = " << u.alpha << " +- " << u.alphaError << " (" << u.fit.points
                << " scales), boundary dimension " << u.boundaryDimension << "\n";
        });
        attempt("dimension", [&] {
            const BoxDimension d = boundaryBoxDimension(r.grid, labels);
            metrics["box_dimension"] = {{"dimension", d.dimension},
                                        {"dimension_error", d.dimensionError},
                                        {"boundary_cells", d.boundaryCells},
                                        {"box_sizes", d.boxSizes},
                                        {"boxes", d.boxes}};
            out << "Box-counting dimension of the boundary: " << d.dimension << " +- " << d.dimensionError << "\n";
        });
        attempt("wada", [&] {
            WadaOptions options;
            // The same model as for the uncertainty exponent, null without --refine.
            options.model = model.get();
            const WadaResult w = wadaTest(r.grid, labels, options);
            metrics["wada"] = {{"verdict", wadaVerdictText(w.verdict)},
                               {"basins", w.basins},
                               {"boundary_cells", w.boundaryCells},
                               {"touching_all_share", w.touchingAllShare},
                               {"covered_share", w.coveredShare},
                               {"refined_cells", w.refinedCells},
                               {"uncovered_share", w.uncoveredShare}};
            out << "Wada test: " << wadaVerdictText(w.verdict) << " (" << w.basins << " basins; "
                << 100.0 * w.touchingAllShare << " % of the boundary cells touch all basins)\n";
        });
        if (wanted(config, "measure")) {
            json groups = json::array();
            // Cells that no group lists below keep the measure 0.
            cells.invariantMeasure.assign(labels.size(), 0.0);
            if (gcm) {
                // Sized for GCM runs only; for a simple mapping it stays empty.
                cells.cyclicSubgroup.assign(labels.size(), 0);
                for (const GroupMeasure& g : invariantMeasures(*r.transitions, *r.markov)) {
                    // The group's cells, probability and phase run in parallel: entry i of each
                    // belongs to the grid cell g.cells[i].
                    for (std::size_t i = 0; i < g.cells.size(); ++i) {
                        cells.invariantMeasure[g.cells[i]] = g.probability[i];
                        cells.cyclicSubgroup[g.cells[i]] = g.phase[i];
                    }
                    groups.push_back({{"group", g.group},
                                      {"period", g.period},
                                      {"cells", g.cells.size()},
                                      {"residual", g.residual},
                                      {"accurate", g.accurate()}});
                    // An inaccurate distribution is still stored, marked by "accurate": false, and
                    // does not stop the command.
                    if (!g.accurate())
                        out << "Warning: the stationary distribution of persistent group " << g.group
                            << " satisfies pi P = pi only to " << g.residual << "\n";
                }
            } else if (!r.image.empty()) {
                // Starts at 1, so group 0 gets no frequencies and is not counted among the
                // attractors printed below.
                for (std::uint32_t g = 1; g < r.solution.groupCount(); ++g) {
                    const VisitFrequencies v = cycleFrequencies(r.solution, r.image, g);
                    for (std::size_t i = 0; i < v.cells.size(); ++i)
                        cells.invariantMeasure[v.cells[i]] = v.frequency[i];
                    groups.push_back({{"group", g}, {"cells", v.cells.size()}, {"from_model", v.fromModel}});
                }
            } else {
                out << "Note: an SCM run's invariant measures need its images, which cells.h5 holds only when run "
                       "with --save all (or a list with image)\n";
            }
            // Without images `groups` is an empty array; the key is still written, and the line
            // below reports 0 attractors.
            metrics["invariant_measures"] = groups;
            out << "Invariant measures: " << groups.size() << (gcm ? " persistent groups\n" : " attractors\n");
        }
        // On a simple-mapping run with the default list the spectrum is left out without an entry
        // under "skipped".
        if (gcm && wanted(config, "spectrum")) {
            SpectrumOptions options;
            options.count = config.eigenpairs;
            const TransferSpectrum s = transferSpectrum(*r.transitions, *r.markov, options);
            // JSON has no complex type, so each eigenvalue becomes a pair: 0.5+0.2i is stored as
            // [0.5, 0.2].
            json values = json::array(), sets = json::array();
            for (const auto& l : s.eigenvalues)
                values.push_back({l.real(), l.imag()});
            // The cell file takes real and imaginary parts as separate arrays, both in the order
            // of s.eigenvalues.
            for (const auto& l : s.eigenvalues) {
                cells.eigenvalueReal.push_back(l.real());
                cells.eigenvalueImag.push_back(l.imag());
            }
            for (const auto& v : s.vectors) {
                cells.eigenvectorReal.push_back(v.real());
                cells.eigenvectorImag.push_back(v.imag());
            }
            for (const AlmostInvariantSet& a : s.sets)
                sets.push_back({{"cells", a.cells.size()}, {"staying", a.staying}});
            metrics["spectrum"] = {{"eigenvalues", values}, {"residual", s.residual}, {"almost_invariant_sets", sets}};
            out << "Transfer operator: " << s.eigenvalues.size() << " leading eigenvalues, |lambda| =";
            // The modulus is printed, so 0.6+0.8i shows as 1.
            for (const auto& l : s.eigenvalues)
                out << " " << std::abs(l);
            out << "\n";
        }
    } catch (const std::invalid_argument& e) {
        // An invalid_argument here means a request the run cannot meet; exceptions of other types
        // pass through unchanged.
        throw usageError(e.what());
    }

    if (!skipped.empty())
        metrics["skipped"] = skipped;
    // Replaces the whole earlier block: results of a previous analyze with another list of metrics
    // do not survive.
    summary["metrics"] = metrics;
    try {
        // The cell file comes first, so that a failure there leaves the summary without metrics
        // that cells.h5 does not hold.
        writeMetricsHdf5((dir / "cells.h5").string(), r.grid, cells);
        writeFileAtomically(summaryPath, summary.dump(2) + "\n");
    } catch (const ExportError& e) {
        throw MapError(e.what(), exitFailure);
    }
    return exitOk;
}

}  // namespace tessara
