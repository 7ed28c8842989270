// What the benchmarks share: resident memory now (the peak is the library's
// peakResidentBytes), the machine's load, and an SCM made ready to solve again.
#pragma once

#include <omp.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <tessara/legacy/scm.hpp>

namespace tessara::bench {

// Resident memory of the process now, in bytes.
inline double residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    double size = 0.0;
    double resident = 0.0;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// "load L on N cores": times taken on a busy machine are read with it.
inline std::string loadLabel()
{
    std::ifstream loadavg("/proc/loadavg");
    double oneMinute = 0.0;
    loadavg >> oneMinute;
    return "load " + std::to_string(oneMinute) + " on " + std::to_string(omp_get_num_procs()) + " cores";
}

// Forgets what solve and mergeAdjacentPGs found, so that solve can run again
// on the same cell images.
inline void resetSolution(SCM& scm)
{
    for (Cell& cell : scm.cellStateSpace.cells) {
        cell.status = 0;
        cell.group = 0;
        cell.stepNumber = 0;
    }
    scm.numberOfPGs = 0;
    scm.periodicity.clear();
    scm.periodicGroups.clear();
}

}  // namespace tessara::bench
