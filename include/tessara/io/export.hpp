/// @file
/// Export of results in formats other languages read without tessara: HDF5 and JSON.
/// The layouts are documented in docs/hdf5-layout.md and docs/json-schema.md.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <tessara/analysis/attractors.hpp>
#include <tessara/analysis/basins.hpp>
#include <tessara/analysis/markov.hpp>
#include <tessara/analysis/results.hpp>
#include <tessara/core/engine.hpp>
#include <tessara/core/grid.hpp>

namespace tessara {

/// A file that could not be written. The message names the file and the cause;
/// no file of the requested name is left behind (an existing one is untouched).
class ExportError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Version of the JSON schema: 2 adds the attractors of the dynamics and their
/// basins with bounds; 3 makes a GCM summary's attractors its persistent and
/// quasi-persistent groups (the dominant map's groups move to
/// dominant_map_groups); 4 adds the quasi-persistent groups' exit
/// distributions; readers accept 1 to 4.
constexpr int exportFormatVersion = 4;
/// Version of the HDF5 layout the writer writes: 3 stores version 2's datasets
/// (the same names, types and shapes) in compressed chunks; 4 adds the
/// quasi-persistent groups and the GCM groups' dynamics; 5 their exit
/// distributions and the cell groups that are not attractors; readers accept 1 to 5.
constexpr int hdf5LayoutVersion = 5;

/// Which of a result's datasets a file holds. The metadata and the groups'
/// periodic cells (/groups) are always written.
struct Hdf5Datasets {
    bool group = true;        ///< per cell
    bool step = true;         ///< per cell
    bool image = true;        ///< per cell, when the result has the images
    bool transitions = true;  ///< GCM: the transition matrix
    bool markov = true;       ///< GCM: the per-cell results, absorption rows and persistent groups
    bool basins = true;       ///< the attractors' basins (attractor, uncertain), when given

    /// Whether any dataset is chosen.
    bool any() const { return group || step || image || transitions || markov || basins; }
};

/// A comma-separated list of group, step, image, transitions, markov, basins, or one
/// of "all", "none", and "default": what re-analysis needs, everything but the
/// images (they are the mapping's result, made again by mapping). Throws
/// std::invalid_argument naming an unknown entry.
Hdf5Datasets parseHdf5Datasets(const std::string& list);
/// The list parseHdf5Datasets reads back.
std::string hdf5DatasetList(const Hdf5Datasets& datasets);

/// How writeHdf5 writes a file.
struct Hdf5Options {
    /// 0: contiguous datasets; 1..9: chunks of about 2^20 elements, shuffled
    /// and deflated at that level, compressed on all cores.
    int compression = 1;
    Hdf5Datasets datasets;  ///< which datasets it holds
};

/// Simple cell mapping: group, step and image per cell. `image` may be empty
/// (not stored). A GCM run adds its transition matrix and Markov analysis
/// (either may be null); its group, step and image are the dominant map's.
/// Basins, when given, add each cell's attractor and whether it is uncertain,
/// and with the attractors the group "dynamics"; the GCM groups judged by the
/// dynamics (`groups`) add "group_dynamics" (docs/hdf5-layout.md).
/// Writes a temporary file in the same directory and renames it at the end.
/// Throws ExportError.
void writeHdf5(const std::string& path, const Grid& grid, const RunInfo& info, const std::vector<std::uint32_t>& image,
               const CellMapSolution& solution, const TransitionMatrix* transitions = nullptr,
               const MarkovAnalysis* markov = nullptr, const Hdf5Options& options = {},
               const Basins* basins = nullptr, const AttractorAnalysis* attractors = nullptr,
               const std::vector<GroupDynamics>* groups = nullptr);

/// The same for a whole result (its image, transitions and analysis as present).
void writeHdf5(const std::string& path, const CellMapResult& result, const Hdf5Options& options = {});

/// The file writeHdf5 writes for a GCM result, in two steps, so that the run
/// can let its transitions go before it makes the rest of its results: the
/// transition matrix first (if options.datasets.transitions), then finish()
/// with everything else. The file holds the same datasets and attributes as
/// writeHdf5's, in another order. Until finish() renames it onto `path` it is
/// a hidden temporary file beside it, removed if the writer is destroyed
/// unfinished. Throws ExportError.
class Hdf5TransitionsFirst {
public:
    /// Creates the temporary file and writes the transitions (of `grid`'s cells and the sink) into it.
    Hdf5TransitionsFirst(const std::string& path, const Grid& grid, const TransitionMatrix& transitions,
                         const Hdf5Options& options = {});
    ~Hdf5TransitionsFirst();  ///< removes the temporary file if finish() has not run
    Hdf5TransitionsFirst(const Hdf5TransitionsFirst&) = delete;             ///< one writer per file
    Hdf5TransitionsFirst& operator=(const Hdf5TransitionsFirst&) = delete;  ///< one writer per file

    /// Adds the rest of `result` (not its transitions, which may be gone) and
    /// renames the file onto the path; a second call throws.
    void finish(const CellMapResult& result);

private:
    std::string path_;
    std::string temporary_;
    Hdf5Options options_;
    bool finished_ = false;
};

/// @{
/// The summary: metadata and the basin table. summaryJson gives the text,
/// writeJson writes it (temporary file, then rename; throws ExportError). With
/// the attractors and their basins (both or neither), the object "dynamics".
/// A GCM table's groups are its attractors, with their kinds when `groups`
/// (CellMapResult::groupDynamics) is given.
std::string summaryJson(const Grid& grid, const RunInfo& info, const BasinTable& table,
                        const AttractorAnalysis* attractors = nullptr, const Basins* basins = nullptr,
                        const std::vector<GroupDynamics>* groups = nullptr);
void writeJson(const std::string& path, const Grid& grid, const RunInfo& info, const BasinTable& table,
               const AttractorAnalysis* attractors = nullptr, const Basins* basins = nullptr,
               const std::vector<GroupDynamics>* groups = nullptr);
/// @}
/// The summary of a whole result.
std::string summaryJson(const CellMapResult& result);
/// The object "dynamics" of summary.json alone.
std::string dynamicsJson(const AttractorAnalysis& attractors, const Basins& basins);
/// Writes the summary of a whole result.
void writeJson(const std::string& path, const CellMapResult& result);

/// Per-cell results of the basin metrics (docs/hdf5-layout.md, group /metrics).
/// Arrays left empty are not written.
struct CellMetrics {
    /// Per cell index: the invariant measure (GCM: the stationary probability
    /// within the cell's persistent group, 0 for a transient cell; SCM: the
    /// visit frequencies of the attractors' orbits), each group's summing to 1.
    std::vector<double> invariantMeasure;
    /// GCM, per cell index: the cyclic subgroup of a cell of a persistent
    /// group, 0 elsewhere (and in groups of period 1).
    std::vector<std::uint32_t> cyclicSubgroup;
    /// @{
    /// The transfer spectrum: k eigenvalues and their left eigenvectors over
    /// the grid cells, eigenvectors[j * cells + i] for cell i + 1.
    std::vector<double> eigenvalueReal, eigenvalueImag;
    std::vector<double> eigenvectorReal, eigenvectorImag;
    /// @}
};

/// Adds the group /metrics to a run's HDF5 file written by writeHdf5,
/// replacing one that is there: the file is copied under a temporary name,
/// extended, and renamed onto the original, which a failure leaves as it was.
/// Throws ExportError (also for arrays that do not fit the grid).
void writeMetricsHdf5(const std::string& path, const Grid& grid, const CellMetrics& metrics);

/// Any other file of a run (figures, tables), written the same way: a temporary
/// file in the same directory, then a rename. Throws ExportError.
void writeFileAtomically(const std::string& path, const std::string& bytes);

/// The version string the files carry.
const char* libraryVersion();

}  // namespace tessara
