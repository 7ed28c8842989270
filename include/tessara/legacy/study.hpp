/// @file
/// The brake study: a sweep of one brake parameter, one analysis run per value.
#pragma once

#include <ostream>

#include <tessara/core/armadillo.hpp>

#include <tessara/models/brake.hpp>

namespace tessara {

/// Exit codes of the brake study.
enum ExitCode : int {
    exitFinished = 0,      ///< the sweep ran (also with zero runs)
    exitTooManyRuns = 1,   ///< more than 100 runs requested
    exitInvalidVary = 2,   ///< VARY names no sweepable parameter
    exitInvalidValue = 3,  ///< a setting is not a usable number, or the sweep cannot run
    exitOutOfMemory = 4,   ///< a grid does not fit in memory
};

/// One run: simple cell mapping of the box, merging, the run's two lines in
/// record, and the image `brake_<runIndex>.jpg` in the working directory.
void runAnalysis(NonlinearBrake* model, arma::Col<double> center, arma::Col<double> width,
                 arma::Col<unsigned int> cellsPerDim, unsigned long long runIndex, std::ostream& record);

/// The whole study in the working directory, reading "brakeparams.txt";
/// returns the exit code.
int runBrakeStudy();

}  // namespace tessara
