// libFuzzer target: arbitrary bytes as "brakeparams.txt", for the parameter file and the whole study.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <tessara/core/output.hpp>
#include <tessara/io/params.hpp>
#include <tessara/legacy/study.hpp>

namespace {

// Work stays bounded: a run that the driver would start on more than 8 cells per
// dimension gets 8, and a sweep of 3 to 100 runs gets 2. A step of the brake can
// take 1000 integrator attempts, so 100 runs of 64 cells would take minutes under
// the sanitizers; two runs still show that runs follow one another cleanly.
constexpr unsigned int maxCells = 8;
constexpr double maxRuns = 2;

std::string exact(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// The first entry of a key wins, so a line put in front overrides the file.
std::string limitWork(const tessara::ParamFile& params)
{
    std::string overrides;
    for (const char* key : {"XCELLS", "YCELLS"}) {
        unsigned int count = 0;
        if (tessara::toUnsigned(params.get(key).value, count) && count > maxCells)
            overrides += std::string(key) + "\t" + std::to_string(maxCells) + "\n";
    }
    double vmin, vmax, vstep;
    if (tessara::toDouble(params.get("VMIN").value, vmin) && tessara::toDouble(params.get("VMAX").value, vmax) &&
        tessara::toDouble(params.get("VSTEP").value, vstep)) {
        const double quotient = (vmax - vmin) / vstep;
        if (quotient > maxRuns && quotient <= 100) {
            double capped = vmin + (maxRuns - 0.5) * vstep;
            if (!std::isfinite(capped) || std::ceil((capped - vmin) / vstep) != maxRuns)
                capped = vmin;
            overrides += "VMAX\t" + exact(capped) + "\n";
        }
    }
    return overrides;
}

std::filesystem::path workDir;
std::filesystem::path startDir;

void removeWorkDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(workDir, ignored);
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string readFile(const char* name, bool& exists)
{
    std::ifstream file(name, std::ios::binary);
    exists = static_cast<bool>(file);
    std::ostringstream content;
    if (exists)
        content << file.rdbuf();
    return content.str();
}

// The lines of text that start with prefix.
int countLines(const std::string& text, const std::string& prefix)
{
    int count = 0;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
        count += line.rfind(prefix, 0) == 0;
    return count;
}

// What the documented outcomes promise: the closing line of the exit code, no
// run before a refusal, and one record and one image for every run of a sweep.
bool outcomeHolds(int code, const std::string& out)
{
    bool recorded = false;
    const std::string record = readFile("lastrun.txt", recorded);
    const std::string header = "Last output parameters:\n";
    const int runs = countLines(out, "Setting '");
    switch (code) {
        case tessara::exitFinished: {
            bool ok = endsWith(out, "Execution finished!") && recorded && record.rfind(header, 0) == 0 &&
                      countLines(record, "brake_") == runs && out.find("Failed to") == std::string::npos;
            for (int i = 0; i < runs; ++i)
                ok = ok && std::filesystem::exists("brake_" + std::to_string(i) + ".jpg");
            return ok;
        }
        case tessara::exitTooManyRuns:
        case tessara::exitInvalidVary:
            return endsWith(out, "Exiting\n") && runs == 0 && record == header;
        case tessara::exitInvalidValue:
            return endsWith(out, "Exiting\n") && runs == 0 && (!recorded || record == header);
        case tessara::exitOutOfMemory:
            return endsWith(out, "Exiting\n");
        default:
            return false;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every execution reads and writes its files in one private directory; the
    // fuzzer's own paths stay relative to where it was started.
    std::string dir = (std::filesystem::temp_directory_path() / "tessara-fuzz-XXXXXX").string();
    if (!mkdtemp(dir.data()))
        std::abort();
    workDir = dir;
    startDir = std::filesystem::current_path();
    std::atexit(removeWorkDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string raw(reinterpret_cast<const char*>(data), size);
    for (const auto& entry : std::filesystem::directory_iterator(workDir))
        std::filesystem::remove_all(entry.path());
    std::filesystem::current_path(workDir);
    std::ostringstream console;
    const tessara::ScopedMessageStream messages(&console);

    std::string overrides;
    {
        std::ofstream("brakeparams.txt", std::ios::binary) << raw;
        const tessara::ParamFile params("brakeparams.txt", '\t');
        for (const char* key : {"ALPHA", "XCELLS", "VARY", "DEFAULT", ""})
            (void)params.get(key);
        overrides = limitWork(params);
    }
    console.str("");

    std::ofstream("brakeparams.txt", std::ios::binary) << overrides << raw;
    const int code = tessara::runBrakeStudy();

    const std::string out = console.str();
    if (!outcomeHolds(code, out)) {
        std::fprintf(stderr, "exit code %d with settings:\n%s\nand output:\n%s\n", code,
                     (overrides + raw).c_str(), out.c_str());
        std::abort();
    }
    std::filesystem::current_path(startDir);
    return 0;
}
