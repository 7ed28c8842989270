/// @file
/// The one analysis pipeline: map, solve, merge, Markov analysis and basin table of a model over a grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <tessara/analysis/attractors.hpp>
#include <tessara/analysis/basins.hpp>
#include <tessara/analysis/markov.hpp>
#include <tessara/analysis/results.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/grid.hpp>
#include <tessara/core/system.hpp>
#include <tessara/models/registry.hpp>

namespace tessara {

/// How a grid is mapped. `cells` must return what mapCells returns (an image
/// per cell index), `transitions` what mapTransitions returns for that many
/// samples per dimension; both honour MapOptions (threads, progress and its
/// stop, with Cancelled). Either may be left empty when its method is not run.
/// `system`, when set, is the model itself: the attractor stage follows its
/// point orbits (it must outlive the analysis).
struct Mapper {
    /// As mapCells.
    std::function<std::vector<std::uint32_t>(const Grid& grid, const MapOptions& options)> cells;
    /// As mapTransitions.
    std::function<TransitionMatrix(const Grid& grid, std::uint32_t samplesPerDim, const MapOptions& options)>
        transitions;
    const System* system = nullptr;  ///< the model itself, if known
    /// Threads of the attractor stage, which steps `system` (0: the analysis's).
    /// A system whose steps take turns (a Python function under the
    /// interpreter's lock) runs fastest on one: more only wait for the lock.
    unsigned systemThreads = 0;
};

/// On this process's threads: mapCells and mapTransitions of the model, which must outlive the mapper.
Mapper localMapper(const System& model);
/// The same for a vectorised model, `batchSize` states per call.
Mapper batchMapper(BatchMap map, std::size_t batchSize);

/// Simple or generalized cell mapping.
enum class Method { scm, gcm };

/// The quasi-persistence threshold (steps) that tessara-map and Python use: low
/// enough to offer a GCM attractor leaking through the discretisation (the
/// Hénon map at 200 x 200 cells leaves its attractor's component after about
/// 2000 steps, at 100 x 100 after 300 to 500) as a candidate; the attractor stage
/// then keeps only the components its true orbits stay in (docs/attractors.md).
constexpr double frontEndQuasiThreshold = 20.0;

/// What analyze runs, and how.
struct AnalysisOptions {
    Method method = Method::scm;  ///< the cell mapping
    std::uint32_t samples = 4;   ///< gcm: samples per cell and dimension
    bool mergeUntilDone = true;  ///< join adjacent groups until a pass joins nothing
    unsigned mergePasses = 0;    ///< otherwise this many passes (0: none)
    /// Axes whose first and last cells are neighbours for the merge (empty: none;
    /// a model's own analyze fills it with periodicAxes of the model and grid).
    std::vector<bool> periodic;
    unsigned threads = 0;        ///< 0: all cores
    bool keepImage = true;       ///< false: the images are dropped once solved (the result's image is empty)
    /// gcm, false: the transitions are let go once the Markov analysis is done
    /// and the dominant map taken from them, before the simple-mapping solve
    /// (the result's transitions are empty); PipelineHooks::transitionsMapped
    /// can write them first. The run then peaks at the Markov analysis (the
    /// Hénon map on 4000 x 4000 cells, 3 x 3 samples: at 1.4 times the
    /// transitions' size, against 1.9 when they are kept).
    bool keepTransitions = true;
    MarkovOptions markov;        ///< gcm
    /// @{
    /// The attractor stage after the merge: the groups (of the dominant map for
    /// gcm) judged by true orbits, and their basins by this method. Needs the
    /// mapper's system; skipped without one.
    bool attractors = false;
    BasinMethod basins = BasinMethod::orbit;
    /// @}
    /// The orbit method follows the orbits with the model's accurate copy
    /// (BasinSettings::accurateOrbits).
    bool accurateOrbits = false;
};

/// Progress and cancel. progress sees the cells mapped so far, keepGoing is
/// asked during the mapping and after each stage; a false from either stops
/// the analysis with Cancelled. stageDone, if set, is called at the end of each
/// stage: "mapped", for gcm "markov" (the Markov analysis, its groups judged
/// by true orbits when the attractor stage is asked for), "solved", "merged",
/// "attractors" (when asked for), "analysed" (the basin table).
struct PipelineHooks {
    /// Cells mapped so far; false stops.
    std::function<bool(std::uint64_t done, std::uint64_t total)> progress;
    std::function<bool()> keepGoing;                   ///< false stops
    std::function<void(const char* stage)> stageDone;  ///< the stage just done
    /// gcm: called with the transitions once mapped, before the Markov
    /// analysis: where a run writes them that lets them go (AnalysisOptions::keepTransitions).
    std::function<void(const TransitionMatrix& transitions)> transitionsMapped;
};

/// The analysis of a grid: SCM maps each cell to one image; GCM maps the
/// transition probabilities, runs the Markov analysis on them and the
/// simple-mapping solve and merge on their dominant map. `model` is what
/// the result records of the model (name, parameters, variables); its method,
/// samples and merge passes are set from the options and the merge.
CellMapResult analyze(const Mapper& mapper, const Grid& grid, const AnalysisOptions& options, RunInfo model,
                      const PipelineHooks& hooks = {});

/// What a run records of a built-in model: its name, every parameter in the
/// model's order (the given values, the defaults for the rest) and its state
/// variables. Throws std::invalid_argument for an unknown model or parameter.
RunInfo modelRunInfo(const std::string& model, const ModelParameters& parameters);

/// A built-in model from the registry. `mapper` makes the mapper for the
/// model (empty: localMapper), for example one that maps across MPI ranks.
CellMapResult analyze(const std::string& model, const ModelParameters& parameters, const Grid& grid,
                      const AnalysisOptions& options, const PipelineHooks& hooks = {},
                      const std::function<Mapper(const System& model)>& mapper = {});

}  // namespace tessara
