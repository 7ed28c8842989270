// libFuzzer target: arbitrary bytes as "brakeparams.txt", for the parameter file and the whole study.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "params.hpp"
#include "study.hpp"

namespace {

// Grids stay small so that an execution takes milliseconds: a cell count
// above the cap is rewritten to the cap, everything else is kept as given.
constexpr unsigned long maxCells = 8;

std::string capGrids(const std::string& text)
{
    std::string out;
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        if (!first)
            out += '\n';
        first = false;
        std::vector<std::string> pieces;
        tessara::split(line, '\t', pieces);
        if (pieces.size() >= 2 && (pieces[0] == "XCELLS" || pieces[0] == "YCELLS")) {
            char* end = nullptr;
            const unsigned long count = std::strtoul(pieces[1].c_str(), &end, 10);
            if (end != pieces[1].c_str() && count > maxCells && pieces[1].find('-') == std::string::npos) {
                out += pieces[0] + "\t" + std::to_string(maxCells);
                continue;
            }
        }
        out += line;
    }
    if (!text.empty() && text.back() == '\n')
        out += '\n';
    return out;
}

std::filesystem::path workDir;

void removeWorkDir()
{
    std::error_code ignored;
    std::filesystem::remove_all(workDir, ignored);
}

bool endsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every execution reads and writes its files in one private directory.
    char dir[] = "/tmp/tessara-fuzz-XXXXXX";
    if (!mkdtemp(dir) || chdir(dir) != 0)
        std::abort();
    workDir = dir;
    std::atexit(removeWorkDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string raw(reinterpret_cast<const char*>(data), size);
    std::ostringstream console;
    std::streambuf* const saved = std::cout.rdbuf(console.rdbuf());

    {
        std::ofstream("brakeparams.txt", std::ios::binary) << raw;
        const tessara::ParamFile params("brakeparams.txt", '\t');
        for (const char* key : {"ALPHA", "XCELLS", "VARY", "DEFAULT", ""})
            (void)params.get(key);
    }

    std::ofstream("brakeparams.txt", std::ios::binary) << capGrids(raw);
    const int code = tessara::runBrakeStudy();
    std::cout.rdbuf(saved);

    const std::string out = console.str();
    const bool closed = code == tessara::exitFinished ? endsWith(out, "Execution finished!")
                                                      : endsWith(out, "Exiting\n");
    if (code < tessara::exitFinished || code > tessara::exitOutOfMemory || !closed) {
        std::fprintf(stderr, "exit code %d with output:\n%s\n", code, out.c_str());
        std::abort();
    }
    return 0;
}
