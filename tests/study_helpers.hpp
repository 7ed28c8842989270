// Helpers for tests that run the brake study: a temporary working directory, files, console lines.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace tessara::test {

// Runs each test in a fresh temporary working directory, which the test may
// make read-only; it is removed afterwards.
class TempDirectory : public testing::Test {
protected:
    std::filesystem::path previous;
    std::filesystem::path directory;

    void SetUp() override
    {
        previous = std::filesystem::current_path();
        char pattern[] = "/tmp/tessara-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        directory = pattern;
        std::filesystem::current_path(directory);
    }

    void TearDown() override
    {
        std::filesystem::current_path(previous);
        std::filesystem::permissions(directory, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add);
        std::filesystem::remove_all(directory);
    }
};

// The file's bytes, or none when it cannot be opened.
inline std::optional<std::string> readFile(const std::filesystem::path& name)
{
    std::ifstream file(name, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

inline void writeFile(const std::filesystem::path& name, const std::string& content)
{
    std::ofstream(name, std::ios::binary) << content;
}

inline bool isJpeg(const std::optional<std::string>& data)
{
    return data && data->size() > 4 && data->compare(0, 2, "\xFF\xD8") == 0 &&
           data->compare(data->size() - 2, 2, "\xFF\xD9") == 0;
}

// The console lines of the driver itself, without those that each run's
// analysis prints (the end-to-end tests check those).
inline std::string driverLines(const std::string& output)
{
    static const char* const runPrefixes[] = {"Initializing cell state space with ",
                                              "CellMode::SCM",
                                              "SCM initialization finished",
                                              "Executing SCM analysis...",
                                              "Number of PGs: ",
                                              "Merging adjacent PGs, number of PGs: ",
                                              "Group ",
                                              "Generating JPG: "};
    std::string kept;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        bool fromRun = false;
        for (const char* prefix : runPrefixes)
            fromRun = fromRun || line.rfind(prefix, 0) == 0;
        if (!fromRun)
            kept += line + (lines.eof() ? "" : "\n");
    }
    return kept;
}

}  // namespace tessara::test
