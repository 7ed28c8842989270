// Memory estimates of an analysis, and the memory left to this process.
#include <tessara/core/memory.hpp>

#include <omp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <tessara/core/engine.hpp>

namespace tessara {

namespace fs = std::filesystem;

namespace {

// A number read from a file of /proc or /sys ("max" and a missing file give nothing).
bool readSystemNumber(const fs::path& path, const std::string& field, double& value)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!field.empty() && line.rfind(field, 0) != 0)
            continue;
        std::istringstream words(line.substr(field.size()));
        unsigned long long number = 0;
        if (!(words >> number))
            return false;
        value = static_cast<double>(number);
        std::string unit;
        if (words >> unit && unit == "kB")
            value *= 1024.0;
        return true;
    }
    return false;
}

// What the cgroup (v2, or v1's memory controller) leaves this process: its
// limit less its use, for the process' group and each group above it.
void cgroupRoom(MemoryLimit& limit)
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        const bool v2 = line.rfind("0::", 0) == 0;
        const auto controllers = line.find(':');
        const auto path = line.find(':', controllers + 1);
        if (controllers == std::string::npos || path == std::string::npos)
            continue;
        const std::string names = line.substr(controllers + 1, path - controllers - 1);
        if (!v2 && ("," + names + ",").find(",memory,") == std::string::npos)
            continue;
        const fs::path mount = v2 ? "/sys/fs/cgroup" : "/sys/fs/cgroup/memory";
        const char* limitName = v2 ? "memory.max" : "memory.limit_in_bytes";
        const char* useName = v2 ? "memory.current" : "memory.usage_in_bytes";
        // Inside a container the group's path may be the mount itself.
        for (fs::path group = mount / fs::path(line.substr(path + 1)).relative_path();; group = group.parent_path()) {
            double most = 0.0, used = 0.0;
            if (readSystemNumber(group / limitName, "", most) && readSystemNumber(group / useName, "", used) &&
                most - used < limit.bytes) {
                limit.bytes = std::max(0.0, most - used);
                limit.source = v2 ? "the cgroup's memory.max" : "the cgroup's memory limit";
            }
            if (group == mount || group.string().size() <= mount.string().size())
                break;
        }
    }
}

}  // namespace

MemoryLimit memoryLimit()
{
    MemoryLimit limit;
    double available = 0.0, swap = 0.0;
    if (readSystemNumber("/proc/meminfo", "MemAvailable:", available)) {
        readSystemNumber("/proc/meminfo", "SwapFree:", swap);
        limit.bytes = available + swap;
        limit.source = "the machine's free memory";
    } else {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        limit.bytes = static_cast<double>(pages) * static_cast<double>(pageSize);
        limit.source = "the machine's memory";
    }
    // The address space counts what the process has mapped already, and what
    // each worker thread maps besides the arrays: its stack and its malloc
    // arena (64 MiB reserved, whatever it holds).
    struct rlimit space {};
    if (getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        double mapped = 0.0;
        readSystemNumber("/proc/self/status", "VmSize:", mapped);
        const double workers = static_cast<double>(omp_get_max_threads()) * 72.0 * 1048576.0;
        const double room = std::max(0.0, static_cast<double>(space.rlim_cur) - mapped - workers);
        if (room < limit.bytes) {
            limit.bytes = room;
            limit.source = "the address-space limit (ulimit -v)";
        }
    }
    cgroupRoom(limit);
    return limit;
}

double peakResidentBytes()
{
    double peak = 0.0;
    if (readSystemNumber("/proc/self/status", "VmHWM:", peak))
        return peak;
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

namespace {

// Room for the stacks and heaps of the workers and the writer's chunk buffers.
constexpr double reserveBytes = 256.0 * 1048576.0;

double cellCount(const std::vector<std::uint32_t>& cells)
{
    double count = 1.0;
    for (std::uint32_t n : cells)
        count *= n;
    return count;
}

double samplesPerCell(const std::vector<std::uint32_t>& cells, std::uint32_t samplesPerDim)
{
    return std::pow(static_cast<double>(samplesPerDim), static_cast<double>(cells.size()));
}

// The transition matrix: a row start of 64 bits per cell, a column of 32 bits and a probability of 64 bits per entry.
double transitionBytesPerCell(const std::vector<std::uint32_t>& cells, std::uint32_t samplesPerDim,
                              double transitionsPerCell)
{
    const double entries = transitionsPerCell > 0.0 ? transitionsPerCell : samplesPerCell(cells, samplesPerDim);
    return 8.0 + 12.0 * entries;
}

}  // namespace

// Bytes per cell at the largest stage, measured on the Hénon map. SCM: the
// solve holds image, group and step (12 bytes); the attractor stage group,
// step, the basin labels and their uncertainty (13) and a byte of scratch;
// the write and the figures no more (the figures draw one byte per cell, once
// group and step are let go). A kept image adds its 4 bytes to each stage.
// GCM: the transition matrix, and besides it at the Markov analysis its table
// (12 bytes per cell with one absorption entry of probability 1, 20 per entry
// of the others) and its components' chain, which becomes the table's slots:
// 16 bytes per cell measured, 20 with room. Transitions let go after the
// analysis leave the rest of the run (the dominant map's group and step, the
// basins, the table, the writer's chunks: 34 bytes per cell) below that, as
// the matrix takes at least 20; transitions kept to the end add those 34 at
// the write: 40 with room.
double analysisBytes(const std::vector<std::uint32_t>& cells, std::uint32_t samplesPerDim, double transitionsPerCell,
                     bool keepImage, bool keepTransitions)
{
    const double count = cellCount(cells);
    const double image = keepImage ? 4.0 : 0.0;
    if (samplesPerDim == 0)
        return reserveBytes + count * (14.0 + image);
    return reserveBytes + count * (transitionBytesPerCell(cells, samplesPerDim, transitionsPerCell) +
                                   (keepTransitions ? 40.0 : 20.0) + image);
}

void requireAnalysisMemory(const std::vector<std::uint32_t>& cells, std::uint32_t samplesPerDim,
                           double transitionsPerCell, bool keepImage, bool keepTransitions)
{
    const MemoryLimit limit = memoryLimit();
    const double needed = analysisBytes(cells, samplesPerDim, transitionsPerCell, keepImage, keepTransitions);
    if (needed > limit.bytes) {
        char text[300];
        if (samplesPerDim == 0)
            std::snprintf(text, sizeof text, "Not enough memory: the grid needs about %.1f GiB, %s allows %.1f GiB",
                          needed / 1073741824.0, limit.source.c_str(), limit.bytes / 1073741824.0);
        else {
            char entries[64] = "one per sample";
            if (transitionsPerCell > 0.0)
                std::snprintf(entries, sizeof entries, "about %.1f per cell", transitionsPerCell);
            std::snprintf(text, sizeof text,
                          "Not enough memory: the grid needs about %.1f GiB (its transitions %.1f GiB, %s), %s allows "
                          "%.1f GiB",
                          needed / 1073741824.0,
                          cellCount(cells) * transitionBytesPerCell(cells, samplesPerDim, transitionsPerCell) /
                              1073741824.0,
                          entries, limit.source.c_str(), limit.bytes / 1073741824.0);
        }
        throw OutOfMemory(text);
    }
}

}  // namespace tessara
