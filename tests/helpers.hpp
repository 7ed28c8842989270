// Shared test helpers: temporary directories, files, the library's messages, and programs run as child
// processes.
#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <grp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <tessara/core/output.hpp>

extern char** environ;

namespace tessara::test {

namespace fs = std::filesystem;

// A fresh temporary directory, removed with everything in it (also when made
// read-only) when the object goes.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        std::string pattern = (fs::temp_directory_path() / "tessara-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            ADD_FAILURE() << "mkdtemp failed";
        path_ = pattern;
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory()
    {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(path_, ignored);
    }

    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Runs each test in a fresh temporary working directory, which the test may
// make read-only; it is removed afterwards.
class TempDirectory : public testing::Test {
protected:
    std::optional<TemporaryDirectory> temporary;
    fs::path previous;
    fs::path directory;

    void SetUp() override
    {
        previous = fs::current_path();
        temporary.emplace();
        directory = temporary->path();
        fs::current_path(directory);
    }

    void TearDown() override
    {
        fs::current_path(previous);
        temporary.reset();
    }
};

// The file's bytes, or none when it cannot be opened.
inline std::optional<std::string> readFile(const fs::path& name)
{
    std::ifstream file(name, std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

inline void writeFile(const fs::path& name, const std::string& content)
{
    std::ofstream(name, std::ios::binary) << content;
}

// The names in a directory, sorted.
inline std::vector<std::string> listing(const fs::path& directory)
{
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(directory))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline bool isJpeg(const std::optional<std::string>& data)
{
    return data && data->size() > 4 && data->compare(0, 2, "\xFF\xD8") == 0 &&
           data->compare(data->size() - 2, 2, "\xFF\xD9") == 0;
}

// ---- The library's messages ----

// Collects the library's messages from construction on (tessara/core/output.hpp);
// the previous stream gets them back when the object goes.
class CapturedMessages {
public:
    std::string text() const { return text_.str(); }

private:
    std::ostringstream text_;
    ScopedMessageStream scope_{&text_};
};

// The messages the library writes while action runs.
inline std::string messagesOf(const std::function<void()>& action)
{
    const CapturedMessages messages;
    action();
    return messages.text();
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

// ---- Programs as child processes ----

struct ProgramOptions {
    std::vector<std::string> arguments;
    fs::path directory;         // working directory; empty: the current one
    int threads = 0;            // OMP_NUM_THREADS; 0: as inherited
    bool unprivileged = false;  // as root, drop to the unprivileged user "nobody"
    rlim_t addressSpace = 0;    // 0: no limit
    int killAtSetting = 0;      // SIGKILL when this "Setting" line appears; 0: never
};

struct ProgramResult {
    std::string output;  // standard output
    std::string errors;  // standard error
    int status = -1;     // as waitpid gives it

    bool exited() const { return WIFEXITED(status); }
    // The exit code, or -1 when the program did not exit by itself.
    int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
};

// Runs binary with the options, reading its standard output line by line.
inline ProgramResult runProgram(const std::string& binary, const ProgramOptions& options = {})
{
    int out[2];
    if (pipe(out) != 0)
        return {"pipe failed", "", -1};
    // Standard error goes to an unnamed file, so that nothing appears in the working directory.
    FILE* errors = std::tmpfile();
    if (errors == nullptr)
        return {"tmpfile failed", "", -1};
    const bool dropRoot = options.unprivileged && geteuid() == 0;

    std::vector<std::string> environment;
    std::vector<std::string> overrides;
    // Under an address-space limit the machine's core count must not matter:
    // every thread would otherwise reserve its own 64 MiB malloc arena.
    if (options.addressSpace != 0) {
        overrides.emplace_back("OMP_NUM_THREADS=2");
        overrides.emplace_back("MALLOC_ARENA_MAX=1");
    } else if (options.threads > 0) {
        overrides.emplace_back("OMP_NUM_THREADS=" + std::to_string(options.threads));
    }
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        bool replaced = false;
        for (const std::string& o : overrides)
            replaced = replaced || text.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0;
        if (!replaced)
            environment.push_back(text);
    }
    environment.insert(environment.end(), overrides.begin(), overrides.end());
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> words{binary};
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const std::string directory = options.directory.string();

    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        dup2(out[1], STDOUT_FILENO);
        dup2(fileno(errors), STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        if (!directory.empty() && chdir(directory.c_str()) != 0)
            _exit(124);
        if (options.addressSpace != 0) {
            const rlimit limit{options.addressSpace, options.addressSpace};
            if (setrlimit(RLIMIT_AS, &limit) != 0)
                _exit(125);
        }
        if (dropRoot && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(126);
        execve(binary.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    ProgramResult result;
    FILE* stream = fdopen(out[0], "r");
    int settingLines = 0;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, stream) != nullptr) {
        const std::string line = buffer;
        result.output += line;
        if (line.rfind("Setting '", 0) == 0 && ++settingLines == options.killAtSetting) {
            kill(pid, SIGKILL);
            break;
        }
    }
    std::fclose(stream);
    waitpid(pid, &result.status, 0);
    std::rewind(errors);
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, errors)) > 0)
        result.errors.append(buffer, n);
    std::fclose(errors);
    return result;
}

// The tessara program built with the tests.
inline ProgramResult runTessara(const ProgramOptions& options = {})
{
    return runProgram(TESSARA_BINARY, options);
}

}  // namespace tessara::test
