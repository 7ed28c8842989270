// libFuzzer target: arbitrary bytes as tessara-map's config file and as its command-line words, for the
// config reader, the option values and the checks that turn them into a run configuration. Nothing is
// analysed; the only file is the config file itself, in a temporary directory removed at exit.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "map_options.hpp"
#include <tessara/core/output.hpp>
#include <tessara/models/registry.hpp>

namespace {

namespace fs = std::filesystem;
using tessara::MapError;

fs::path configFile;

// The temporary directory goes when the process ends, however many inputs it ran.
void removeConfigDirectory()
{
    std::error_code ignored;
    fs::remove_all(configFile.parent_path(), ignored);
}

void check(bool holds, const char* what, const std::string& text)
{
    if (!holds) {
        std::fprintf(stderr, "%s does not hold for '%s'\n", what, text.c_str());
        std::abort();
    }
}

// A usable configuration or a refusal with a message; never anything else.
void checkParse(const std::vector<std::string>& args, const std::string& input)
{
    tessara::ParsedCommandLine parsed;
    try {
        parsed = tessara::parseMapCommandLine(args);
    } catch (const MapError& e) {
        check(e.code() == tessara::exitUsage && std::string(e.what()).size() > 0,
              ("a refusal is a usage error (" + std::to_string(e.code()) + ": " + e.what() + ")").c_str(), input);
        return;
    }
    if (parsed.command != tessara::MapCommand::run && parsed.command != tessara::MapCommand::sweep)
        return;
    const tessara::RunConfig& c = parsed.config;
    const tessara::ModelInfo& model = tessara::modelInfo(c.model);
    const std::size_t dim = model.stateNames.size();
    check(c.center.size() == dim && c.width.size() == dim && c.cells.size() == dim, "one value per state variable",
          input);
    double cells = 1.0;
    for (std::size_t d = 0; d < dim; ++d) {
        check(std::isfinite(c.center[d]) && std::isfinite(c.width[d]) && c.width[d] > 0.0, "a finite box", input);
        check(c.cells[d] > 0, "cells in every dimension", input);
        cells *= c.cells[d];
    }
    check(cells <= 4294967294.0, "a grid of at most 2^32 - 2 cells", input);
    check(c.parameters.size() == model.parameters.size(), "every parameter has a value", input);
    for (const auto& [name, value] : c.parameters)
        check(std::isfinite(value), "finite parameters", input);
    check(c.samples > 0, "at least one sample", input);
    for (double v : c.sweep.values)
        check(std::isfinite(v), "finite sweep values", input);
    check(parsed.command == tessara::MapCommand::run || !c.sweep.values.empty(), "a sweep has values", input);
}

void checkValues(const std::string& text)
{
    try {
        const double value = tessara::parseNumber(text, "x");
        check(std::isfinite(value), "an accepted number is finite", text);
        char exact[32];
        std::snprintf(exact, sizeof exact, "%.17g", value);
        check(tessara::parseNumber(exact, "x") == value, "a number reads back as itself", text);
    } catch (const MapError&) {
    }
    try {
        const std::uint64_t whole = tessara::parseWhole(text, "x");
        check(tessara::parseWhole(std::to_string(whole), "x") == whole, "a whole number reads back as itself",
              text);
    } catch (const MapError&) {
    }
    try {
        const tessara::SweepValues sweep = tessara::parseSweepValues(text);
        check(!sweep.parameter.empty() && !sweep.values.empty() && sweep.values.size() <= 10000,
              "a sweep names its parameter and has 1 to 10000 values", text);
    } catch (const MapError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tessara::setMessageStream(nullptr);
    std::string pattern = (fs::temp_directory_path() / "fuzz-map-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr)
        std::abort();
    configFile = fs::path(pattern) / "map.toml";
    std::atexit(removeConfigDirectory);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    // The input as a config file, read alone and through both commands.
    try {
        for (const auto& entry : tessara::readConfigText(input))
            for (const std::string& v : entry.values)
                checkValues(v);
    } catch (const MapError& e) {
        check(e.code() == tessara::exitUsage, "a bad config file is a usage error", input);
    }
    std::ofstream(configFile, std::ios::binary | std::ios::trunc) << input;
    checkParse({"run", "--config", configFile.string()}, input);
    checkParse({"sweep", "--config", configFile.string()}, input);

    // The input's lines as command-line words.
    std::vector<std::string> words;
    std::istringstream lines(input);
    std::string line;
    while (std::getline(lines, line) && words.size() < 64) {
        words.push_back(line);
        checkValues(line);
    }
    checkParse(words, input);
    return 0;
}
