// The brake study driver and one analysis run.
#include <tessara/legacy/study.hpp>

#include <climits>
#include <cmath>
#include <fstream>
#include <new>
#include <string>

#include <tessara/core/output.hpp>
#include <tessara/io/params.hpp>
#include <tessara/legacy/scm.hpp>

namespace tessara {

namespace {

bool reportInvalid(const char* key, const std::string& text)
{
    Message() << "Invalid value for " << key << ": '" << text << "'\nExiting\n";
    return false;
}

bool readDouble(const ParamFile& params, const char* key, double& value)
{
    const std::string text = params.get(key).value;
    return toDouble(text, value) || reportInvalid(key, text);
}

bool readUnsigned(const ParamFile& params, const char* key, unsigned int& value)
{
    const std::string text = params.get(key).value;
    return toUnsigned(text, value) || reportInvalid(key, text);
}

// A width the file gives must be > 0. A missing one reads as 0.0 and keeps
// the study's old course (runs whose cells all map to the sink).
bool positiveWidth(const ParamFile& params, const char* key, double width)
{
    const KeyValuePair given = params.get(key);
    return width > 0.0 || given.key != key || reportInvalid(key, given.value);
}

struct SweptParameter {
    const char* name;
    double NonlinearBrake::*member;
};

const SweptParameter sweptParameters[] = {
    {"ALPHA", &NonlinearBrake::alpha}, {"BETA", &NonlinearBrake::beta},   {"D", &NonlinearBrake::D},
    {"MU0", &NonlinearBrake::MU0},     {"VBELT", &NonlinearBrake::Vbelt}, {"RES", &NonlinearBrake::Res},
    {"DT", &NonlinearBrake::dT},
};

// The model member a VARY text names exactly, or null for any other text.
double NonlinearBrake::*sweptMember(const std::string& name)
{
    for (const SweptParameter& parameter : sweptParameters) {
        if (name == parameter.name) {
            return parameter.member;
        }
    }
    return nullptr;
}

// The run count ceil((VMAX - VMIN) / VSTEP), when it is a count of runs: a
// finite, non-negative 32-bit value. Otherwise prints why not.
bool sweepCount(double vmin, double vmax, double vstep, unsigned long long& runCount)
{
    const double quotient = (vmax - vmin) / vstep;
    const double ceiling = std::ceil(quotient);
    const char* problem = nullptr;
    if (std::isnan(quotient)) {
        problem = "is not a number";
    } else if (std::isinf(quotient)) {
        problem = "is infinite";
    } else if (ceiling > INT_MAX) {
        problem = "is too large";
    } else if (ceiling < 0) {
        problem = "is negative";
    }
    if (problem != nullptr) {
        Message() << "Invalid sweep: (VMAX - VMIN) / VSTEP " << problem;
        if (std::isfinite(quotient)) {
            Message() << " (" << quotient << ')';
        }
        Message() << " for VMIN = " << vmin << ", VMAX = " << vmax << ", VSTEP = " << vstep << "\nExiting\n";
        return false;
    }
    runCount = static_cast<unsigned long long>(ceiling);
    return true;
}

// Every cell index, the sink's included, must fit 32 bits.
bool gridFits(const arma::Col<unsigned int>& cellsPerDim)
{
    const unsigned long long cells = 1ull * cellsPerDim(0) * cellsPerDim(1);
    const char* problem = nullptr;
    if (cells == 0) {
        problem = "gives no cells";
    } else if (cells > 4294967294ull) {
        problem = "gives more than 4294967294 cells";
    }
    if (problem != nullptr) {
        Message() << "Invalid grid: XCELLS = " << cellsPerDim(0) << ", YCELLS = " << cellsPerDim(1) << ' '
                  << problem << "\nExiting\n";
        return false;
    }
    return true;
}

}  // namespace

void runAnalysis(NonlinearBrake* model, arma::Col<double> center, arma::Col<double> width,
                 arma::Col<unsigned int> cellsPerDim, unsigned long long runIndex, std::ostream& record)
{
    SCM scm(model, center, width, cellsPerDim);
    scm.init();
    scm.solve();
    scm.mergeAdjacentPGs(3);

    const std::string fileName = "brake_" + std::to_string(runIndex) + ".jpg";
    record << fileName << ":\n";
    record << "Alpha = " << model->alpha << ", Beta = " << model->beta << ", D = " << model->D
           << ", MU0 = " << model->MU0 << ", Vbelt = " << model->Vbelt << ", Res = " << model->Res
           << ", dT = " << model->dT << '\n';
    // The record of every finished run survives a crash later in the sweep.
    record.flush();

    scm.generateJpeg(fileName, 0, 1, ColoringMethod::ByStep, 1.0, 1.0);
}

int runBrakeStudy()
{
    const ParamFile params("brakeparams.txt", '\t');

    double alpha, beta, D, MU0, Vbelt, Res, dT, xCenter, yCenter, xWidth, yWidth, vmin, vmax, vstep;
    unsigned int xCells, yCells;
    const bool valid = readDouble(params, "ALPHA", alpha) && readDouble(params, "BETA", beta) &&
                       readDouble(params, "D", D) && readDouble(params, "MU0", MU0) &&
                       readDouble(params, "VBELT", Vbelt) && readDouble(params, "RES", Res) &&
                       readDouble(params, "DT", dT) && readDouble(params, "XCENT", xCenter) &&
                       readDouble(params, "YCENT", yCenter) && readDouble(params, "XWIDTH", xWidth) &&
                       readDouble(params, "YWIDTH", yWidth) && readUnsigned(params, "XCELLS", xCells) &&
                       readUnsigned(params, "YCELLS", yCells) && readDouble(params, "VMIN", vmin) &&
                       readDouble(params, "VMAX", vmax) && readDouble(params, "VSTEP", vstep);
    if (!valid) {
        return exitInvalidValue;
    }
    const std::string vary = params.get("VARY").value;

    const arma::Col<double> center{xCenter, yCenter};
    const arma::Col<double> width{xWidth, yWidth};
    const arma::Col<unsigned int> cellsPerDim{xCells, yCells};
    NonlinearBrake model(alpha, beta, D, MU0, Vbelt, Res, dT);

    std::ofstream record("lastrun.txt");
    // Flushed at once, like every run's lines, so that a process killed in its
    // first run still leaves the header.
    record << "Last output parameters:\n" << std::flush;

    // The limit compares the quotient's 32-bit value; quotients without one
    // pass it and are refused after the VARY check.
    const double quotient = (vmax - vmin) / vstep;
    if (quotient > 100 && std::ceil(quotient) <= INT_MAX) {
        Message() << "Maximum 100 iterations are allowed!\nExiting\n";
        return exitTooManyRuns;
    }
    double NonlinearBrake::*const swept = sweptMember(vary);
    if (swept == nullptr) {
        Message() << "Invalid varying parameter!\nExiting\n";
        return exitInvalidVary;
    }
    unsigned long long runCount = 0;
    if (!sweepCount(vmin, vmax, vstep, runCount) || (runCount > 0 && !gridFits(cellsPerDim))) {
        return exitInvalidValue;
    }
    // No analysis runs on a box without extent; as the grid, checked only when a run would use it.
    if (runCount > 0 && (!positiveWidth(params, "XWIDTH", xWidth) || !positiveWidth(params, "YWIDTH", yWidth))) {
        return exitInvalidValue;
    }

    for (unsigned long long runIndex = 0; runIndex < runCount; ++runIndex) {
        const double sweepValue = static_cast<double>(runIndex) * vstep + vmin;
        Message() << "Setting '" << vary << "' to " << sweepValue << '\n';
        model.*swept = sweepValue;
        try {
            runAnalysis(&model, center, width, cellsPerDim, runIndex, record);
        } catch (const std::bad_alloc&) {
            Message() << "Not enough memory for " << 1ull * xCells * yCells + 1 << " cells\nExiting\n";
            return exitOutOfMemory;
        }
    }
    Message() << "Execution finished!";
    return exitFinished;
}

}  // namespace tessara
