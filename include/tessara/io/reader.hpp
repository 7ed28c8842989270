// Reading back what the writers of export.hpp write: a run's HDF5 file and its JSON summary.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <tessara/io/export.hpp>
#include <tessara/analysis/results.hpp>

namespace tessara {

// A file that is missing, not of tessara's layout, of a newer version, or
// damaged. The message names the file and, for a damaged one, the dataset or
// attribute at fault.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A run's HDF5 file (docs/hdf5-layout.md), format versions up to
// exportFormatVersion. Every count, offset and shape is checked against the
// file's own sizes before anything is copied. The basin table is built anew
// from the stored solution and Markov analysis (which gives the table written
// beside them); a stored analysis knows its quasi-persistent groups by number
// only (no cells, periods or rates: the layout keeps none).
struct StoredCellMap {
    int formatVersion = 0;
    std::string tessaraVersion;  // of the library that wrote it
    CellMapResult result;
    // GCM: per cell index, the expected absorption times as stored. The
    // analysis rebuilt from the absorption rows sums them anew from the
    // probabilities and conditional times, which may change their last bits.
    std::vector<double> expectedAbsorptionTime;
};
struct ReadOptions {
    bool transitions = true;  // false: leave the transition matrix, the largest part, unread
};
StoredCellMap readHdf5(const std::string& path, const ReadOptions& options = {});
// Of the same file only the cells of the groups a sweep continues: SCM's
// periodic cells per group (group 0 the sink's), or GCM's persistent groups.
std::vector<std::vector<std::uint32_t>> readGroupCells(const std::string& path);

// A JSON summary (docs/json-schema.md): the run's metadata and basin table.
struct StoredSummary {
    int formatVersion = 0;
    std::string tessaraVersion;
    Grid grid;
    RunInfo info;
    BasinTable table;
};
StoredSummary readSummaryJson(const std::string& path);
// The same from the summary's text; `name` is used in the messages.
StoredSummary parseSummaryJson(const std::string& text, const std::string& name);

// The arrays a stored Markov analysis is made of, as the HDF5 layout keeps them.
struct StoredMarkovArrays {
    std::vector<std::uint64_t> rowStart;        // absorption rows over the cells: cells + 1 offsets
    std::vector<std::uint32_t> target;          // < persistent groups: persistent; else quasi-persistent
    std::vector<double> probability;
    std::vector<double> conditionalTime;
    std::vector<std::uint64_t> groupStart;      // persistent groups: groups + 1 offsets into groupCells
    std::vector<std::uint32_t> groupCells;
    std::vector<std::uint64_t> periods;         // per persistent group
    std::uint64_t quasiPersistentGroups = 0;
};
// The one place a MarkovAnalysis is built from stored data. Throws
// std::invalid_argument, saying which, when the arrays do not fit together.
MarkovAnalysis storedMarkovAnalysis(const StoredMarkovArrays& stored);

}  // namespace tessara
