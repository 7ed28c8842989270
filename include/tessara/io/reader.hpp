/// @file
/// Reading back what the writers of export.hpp write: a run's HDF5 file and its JSON summary.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessara/io/export.hpp>
#include <tessara/analysis/results.hpp>

namespace tessara {

/// A file that is missing, not of tessara's layout, of a newer version, or
/// damaged. The message names the file and, for a damaged one, the dataset or
/// attribute at fault.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A run's HDF5 file (docs/hdf5-layout.md), format versions up to
/// exportFormatVersion. Every count, offset and shape is checked against the
/// file's own sizes before anything is copied. The basin table is built anew
/// from the stored solution and Markov analysis (which gives the table written
/// beside them); a stored analysis knows its quasi-persistent groups by number
/// only (no cells, periods or rates: the layout keeps none).
struct StoredCellMap {
    int formatVersion = 0;       ///< of the file
    std::string tessaraVersion;  ///< of the library that wrote it
    CellMapResult result;        ///< the result as read
    /// GCM: per cell index, the expected absorption times as stored. The
    /// analysis rebuilt from the absorption rows sums them anew from the
    /// probabilities and conditional times, which may change their last bits.
    std::vector<double> expectedAbsorptionTime;
};
/// What readHdf5 reads.
struct ReadOptions {
    bool transitions = true;  ///< false: leave the transition matrix, the largest part, unread
};
/// Reads a run's HDF5 file; throws ReadError.
StoredCellMap readHdf5(const std::string& path, const ReadOptions& options = {});
/// Of the same file only the cells of the groups a sweep continues: SCM's
/// periodic cells per group (group 0 the sink's), or GCM's persistent groups.
std::vector<std::vector<std::uint32_t>> readGroupCells(const std::string& path);

/// A JSON summary (docs/json-schema.md): the run's metadata and basin table.
struct StoredSummary {
    int formatVersion = 0;       ///< of the file
    std::string tessaraVersion;  ///< of the library that wrote it
    Grid grid;                   ///< the grid of the run
    RunInfo info;                ///< what was run
    BasinTable table;            ///< the basin table
};
/// Reads a JSON summary; throws ReadError.
StoredSummary readSummaryJson(const std::string& path);
/// The same from the summary's text; `name` is used in the messages.
StoredSummary parseSummaryJson(const std::string& text, const std::string& name);

}  // namespace tessara
