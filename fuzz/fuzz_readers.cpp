// libFuzzer target: the readers of stored results. The first byte chooses one: a sweep's plan (the
// checks of `tessara-map merge`), a JSON summary, or a run's HDF5 file (a valid file made by the
// harness, whose dataset contents and attributes the remaining bytes overwrite). A refusal is
// MapError or ReadError with a message; nothing else may come out. Files live in a temporary
// directory removed at exit.
#include <hdf5.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <tessara/core/output.hpp>
#include <tessara/io/export.hpp>
#include <tessara/io/reader.hpp>
#include <tessara/pipeline/pipeline.hpp>

#include "map_run.hpp"

namespace {

namespace fs = std::filesystem;

// Feeds altered stored results to three readers and aborts when one breaks its promise.
// Initialization makes the work directory, runs one small analysis and keeps the bytes of its HDF5
// file in memory; it must finish before the first input. Each input then picks a reader by its
// first byte. The HDF5 route writes the kept bytes to disk, damages that copy in place and reads
// it back, so damage never carries over from one input to the next.
fs::path work;
std::string runFile;  // the valid HDF5 file's bytes

// Aborting, rather than throwing, keeps a broken promise from being caught as a refusal and makes
// libFuzzer report the input that caused it.
void check(bool holds, const char* what)
{
    if (!holds) {
        std::fprintf(stderr, "%s does not hold\n", what);
        std::abort();
    }
}

void removeWork()
{
    // The overload taking an error code reports a failed removal without throwing, which matters
    // in an exit handler, where an escaping exception would terminate the process.
    std::error_code ignored;
    fs::remove_all(work, ignored);
}

void writeBytes(const fs::path& path, const char* data, std::size_t size)
{
    // The stream is a temporary, so the file is flushed and closed before this returns and callers
    // can open it at once.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(data, static_cast<std::streamsize>(size));
}

// What the fuzzed bytes may change: datasets by element, attributes by value.
const char* const kDatasets[] = {"group", "step", "image", "groups/periodicity", "groups/periodic_cell_start",
                                 "groups/periodic_cells", "groups/cycle_period", "groups/cycle_group",
                                 "transitions/row_start", "transitions/column", "transitions/probability",
                                 "absorption/row_start", "absorption/group", "absorption/probability",
                                 "absorption/conditional_time", "persistent_groups/period",
                                 "persistent_groups/cell_start", "persistent_groups/cells",
                                 "expected_absorption_time"};
const char* const kAttributes[] = {"groups", "grid_cells", "cells_per_dim", "center", "width", "format_version",
                                   "samples_per_dim", "merge_passes", "parameter_values"};

// Each record of 12 bytes: what (dataset or attribute), which element, and 8 bytes of value, written
// in the item's own stored type.
void damage(hid_t file, const std::uint8_t* data, std::size_t size)
{
    constexpr std::size_t datasets = sizeof kDatasets / sizeof *kDatasets;
    constexpr std::size_t attributes = sizeof kAttributes / sizeof *kAttributes;
    // Trailing bytes that don't fill a record are ignored; an input shorter than 12 bytes leaves
    // the file valid.
    for (std::size_t at = 0; at + 12 <= size; at += 12) {
        // With 19 datasets and 9 attributes there are 29 items: 0 to 18 are datasets, 19 to 27
        // attributes, and 28 the quasi-persistent count. A first byte of 29 wraps round to dataset
        // 0.
        const std::size_t item = data[at] % (datasets + attributes + 1);
        // Two bytes, low one first: 5 and 1 give 5 + 256 = 261. The index is reduced to the item's
        // real size where it is used.
        const std::size_t element = static_cast<std::size_t>(data[at + 1]) | static_cast<std::size_t>(data[at + 2]) << 8;
        const bool shrink = (data[at + 3] & 1u) != 0;
        unsigned char value[8];
        std::memcpy(value, data + at + 4, 8);
        if (item == datasets + attributes) {
            // A quasi-persistent count, the attribute the Markov analysis sizes from.
            const hid_t group = H5Gopen2(file, "persistent_groups", H5P_DEFAULT);
            if (group >= 0) {
                const hid_t a = H5Aopen(group, "quasi_persistent_groups", H5P_DEFAULT);
                if (a >= 0) {
                    H5Awrite(a, H5T_NATIVE_UINT64, value);
                    H5Aclose(a);
                }
                H5Gclose(group);
            }
            continue;
        }
        if (item >= datasets) {
            const hid_t a = H5Aopen(file, kAttributes[item - datasets], H5P_DEFAULT);
            if (a < 0)
                continue;
            const hid_t type = H5Aget_type(a);
            const hid_t space = H5Aget_space(a);
            const hssize_t n = H5Sget_simple_extent_npoints(space);
            const std::size_t bytes = H5Tget_size(type);
            // The value has just 8 bytes to copy from, so wider types are left alone, and an empty
            // attribute would make the modulo below divide by zero.
            if (n > 0 && bytes <= 8 && H5Tget_class(type) != H5T_STRING) {
                std::vector<unsigned char> all(static_cast<std::size_t>(n) * bytes);
                // HDF5 reads and writes attributes whole, so changing one element means reading
                // all, patching and writing all back. Using the stored type in memory avoids
                // conversion, and the raw bits arrive unchanged.
                H5Aread(a, type, all.data());
                // The modulo applies before the multiplication: element 261 of 2 doubles is
                // element 1, at byte offset 8.
                std::memcpy(all.data() + element % static_cast<std::size_t>(n) * bytes, value, bytes);
                H5Awrite(a, type, all.data());
            }
            H5Sclose(space);
            H5Tclose(type);
            H5Aclose(a);
            continue;
        }
        const char* name = kDatasets[item];
        const hid_t set = H5Dopen2(file, name, H5P_DEFAULT);
        if (set < 0)
            continue;
        const hid_t type = H5Dget_type(set);
        const hid_t space = H5Dget_space(set);
        const int rank = H5Sget_simple_extent_ndims(space);
        const hssize_t n = H5Sget_simple_extent_npoints(space);
        const std::size_t bytes = H5Tget_size(type);
        if (rank == 1 && shrink && n > 0) {
            // A one-dimensional dataset made shorter or longer: its values, cycled, in a new dataset.
            std::vector<unsigned char> all(static_cast<std::size_t>(n) * bytes);
            H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, all.data());
            // The new length is 0 to 511, whatever the old one was: element 600 gives 88. Four old
            // values stretched to six repeat as 0, 1, 2, 3, 0, 1.
            const hsize_t length = element % 512;
            std::vector<unsigned char> changed(length * bytes);
            for (std::size_t k = 0; k < changed.size(); ++k)
                changed[k] = all[k % all.size()];
            H5Sclose(space);
            H5Dclose(set);
            // Unlinking frees the name for the replacement, which a later record can then open and
            // damage again. The type handle stays open until the new dataset has been created with
            // it.
            H5Ldelete(file, name, H5P_DEFAULT);
            const hid_t shorter = H5Screate_simple(1, &length, nullptr);
            const hid_t created = H5Dcreate2(file, name, type, shorter, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
            if (created >= 0) {
                if (length > 0)
                    H5Dwrite(created, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, changed.data());
                H5Dclose(created);
            }
            H5Sclose(shorter);
            H5Tclose(type);
            continue;
        }
        // The count covers all dimensions, so a dataset of higher rank is patched at a flattened
        // index. A one-dimensional one gets here when its shrink bit is clear.
        if (n > 0 && bytes <= 8) {
            std::vector<unsigned char> all(static_cast<std::size_t>(n) * bytes);
            H5Dread(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, all.data());
            std::memcpy(all.data() + element % static_cast<std::size_t>(n) * bytes, value, bytes);
            H5Dwrite(set, type, H5S_ALL, H5S_ALL, H5P_DEFAULT, all.data());
        }
        H5Sclose(space);
        H5Tclose(type);
        H5Dclose(set);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tessara::setMessageStream(nullptr);
    // Turns off HDF5's automatic printing of its error stack; failed calls still return negative
    // values, which the code here tests.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    std::string pattern = (fs::temp_directory_path() / "fuzz-readers-XXXXXX").string();
    // mkdtemp replaces the X characters inside the buffer, so the string must be writable and
    // holds the real directory name afterwards.
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    work = pattern;
    std::atexit(removeWork);
    // A small GCM run with transitions, absorption rows and persistent groups: every dataset the reader checks.
    tessara::AnalysisOptions options;
    options.method = tessara::Method::gcm;
    options.samples = 2;
    options.threads = 1;
    // A grid of 6 by 5 has 30 cells, so a two-byte element index can reach every one of them.
    const tessara::CellMapResult result =
        tessara::analyze("henon", {}, tessara::Grid({0.0, 0.0}, {3.0, 3.0}, {6, 5}), options);
    tessara::writeHdf5((work / "run.h5").string(), result);
    std::ifstream in(work / "run.h5", std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    runFile = bytes.str();
    // Opening an output stream doesn't create directories, so this one must exist before the plan
    // is written into it.
    fs::create_directories(work / "sweep");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The remainder selects 0 for the sweep plan, 1 for the JSON summary and 2 for the HDF5 file;
    // a first byte of 7 selects 1. The text starts one byte later and may be empty.
    const unsigned reader = data[0] % 3u;
    const char* text = reinterpret_cast<const char*>(data) + 1;
    if (reader == 0) {
        writeBytes(work / "sweep" / "sweep-plan.json", text, size - 1);
        try {
            // The directory holds a plan but no results of any run, so an accepted plan must
            // report at least one run as incomplete.
            const std::vector<std::size_t> missing = tessara::incompleteRuns((work / "sweep").string());
            check(!missing.empty() && missing.size() <= 10000, "a checked plan has 1 to 10000 runs, none complete");
        } catch (const tessara::MapError& e) {
            check(e.code() == tessara::exitFailure && std::strlen(e.what()) < 1000, "a short refusal");
        }
    } else if (reader == 1) {
        try {
            // The length is passed explicitly because the input has no terminating NUL and may
            // contain NUL bytes of its own.
            const tessara::StoredSummary s = tessara::parseSummaryJson(std::string(text, size - 1), "fuzz.json");
            check(s.grid.cellCount() > 0, "a summary has a grid");
        } catch (const tessara::ReadError& e) {
            check(std::strlen(e.what()) > 0, "a refusal has a message");
        }
    } else {
        const fs::path path = work / "damaged.h5";
        writeBytes(path, runFile.data(), runFile.size());
        const hid_t file = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
        // This tests the harness, not the reader: the file has just been rewritten from the
        // undamaged bytes.
        check(file >= 0, "the harness's file opens");
        damage(file, data + 1, size - 1);
        // Closing writes the damage out before the reader opens the same path. HDF5 keeps a file
        // open while objects in it are open, so damage has to release each handle it takes.
        H5Fclose(file);
        try {
            const tessara::StoredCellMap stored = tessara::readHdf5(path.string());
            // There is one entry more than there are cells: 30 cells need 31. Widening to 64 bits
            // before adding 1 keeps the sum from wrapping at the 32-bit limit.
            check(stored.result.solution.group.size() == std::uint64_t{stored.result.grid.cellCount()} + 1,
                  "a group per cell index");
        } catch (const tessara::ReadError& e) {
            check(std::strlen(e.what()) > 0, "a refusal has a message");
        }
    }
    return 0;
}
