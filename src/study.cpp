// The brake study driver and one analysis run.
#include "study.hpp"

namespace tessara {

void runAnalysis(NonlinearBrake* model, arma::Col<double> center, arma::Col<double> width,
                 arma::Col<unsigned int> cellsPerDim, unsigned long long runIndex, std::ostream& record)
{
    // TODO(foundation)
    (void)model;
    (void)center;
    (void)width;
    (void)cellsPerDim;
    (void)runIndex;
    (void)record;
}

int runBrakeStudy()
{
    // TODO(foundation)
    return exitInvalidVary;
}

}  // namespace tessara
