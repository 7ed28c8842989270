// tessara-map: attractors, basins and sweeps of the built-in models from the command line.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "map_options.hpp"
#include "map_figure.hpp"
#include "map_run.hpp"
#include <tessara/core/memory.hpp>
#include <tessara/core/output.hpp>

#include "map_session.hpp"

using namespace tessara;

namespace {

// Turns a command line into one command and its exit code. main builds the session first; a
// process that does not lead returns through follow, while the leading one passes runProgram's
// exit code to finish. runProgram answers the short commands inside its switch, and for run and
// sweep fills hooks for stopping, progress and stage reports. These hooks refer to its locals, so
// they must not outlive the call.
volatile std::sig_atomic_t interrupted = 0;

extern "C" void onSignal(int)
{
    // Storing to a volatile sig_atomic_t is one of the few things a handler may do at any moment.
    // Nothing sets the flag back, so after one signal keepGoing stays false.
    interrupted = 1;
}

// A bar with the time left on standard error, redrawn at most ten times a second.
class ProgressBar {
public:
    bool update(std::uint64_t done, std::uint64_t total)
    {
        const auto now = std::chrono::steady_clock::now();
        // Zero done must return here, since the time left divides by the fraction. The last update
        // skips the time limit, so that the bar is erased even right after a redraw.
        if (done == 0 || (done < total && now - last_ < std::chrono::milliseconds(100)))
            return true;
        last_ = now;
        const double elapsed = std::chrono::duration<double>(now - start_).count();
        const double fraction = static_cast<double>(done) / static_cast<double>(total);
        const int width = 30;
        const int filled = static_cast<int>(fraction * width);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(width, '.');
        // With 250 of 1000 done after 10 s the fraction is 0.25, 7 of 30 places are filled (7.5
        // cut down) and 10 * 0.75 / 0.25 = 30 s are left.
        const double left = elapsed * (1.0 - fraction) / fraction;
        std::fprintf(stderr, "\r[%s] %3d%%  %s", bar.c_str(), static_cast<int>(fraction * 100.0),
                     timeText(left).c_str());
        if (done >= total)
            std::fprintf(stderr, "\r%*s\r", 60, "");
        std::fflush(stderr);
        return true;
    }
    void restart() { start_ = last_ = std::chrono::steady_clock::now() - std::chrono::seconds(1); }

private:
    static std::string timeText(double seconds)
    {
        char text[48];
        // Rounds to whole seconds: 3724.6 becomes 3725 and prints as 1 h 02 min. The trailing
        // blanks in each text help to overwrite a longer one.
        const long s = static_cast<long>(seconds + 0.5);
        if (s >= 3600)
            std::snprintf(text, sizeof text, "%ld h %02ld min left  ", s / 3600, s / 60 % 60);
        else if (s >= 60)
            std::snprintf(text, sizeof text, "%ld min %02ld s left  ", s / 60, s % 60);
        else
            std::snprintf(text, sizeof text, "%ld s left      ", s);
        return text;
    }
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    // Lies a second back so that the first update draws at once. It is computed from start_, which
    // must stay declared before it.
    std::chrono::steady_clock::time_point last_ = start_ - std::chrono::seconds(1);
};

// One line per stage on standard error: its wall time and the process's
// largest resident memory during it (the high-water mark is reset after each).
class StageReport {
public:
    explicit StageReport(double cells) : cells_(cells) { resetPeak(); }

    void done(const char* stage)
    {
        const auto now = std::chrono::steady_clock::now();
        const double peak = peakResidentBytes();
        std::fprintf(stderr, "stage %-16s %8.2f s  peak %7.3f GB  %6.2f bytes per cell\n", stage,
                     std::chrono::duration<double>(now - last_).count(), peak / 1e9, peak / cells_);
        std::fflush(stderr);
        resetPeak();
        // Read again after the printing and the reset, so that their time is not charged to the
        // next stage.
        last_ = std::chrono::steady_clock::now();
    }

private:
    // Linux resets the high-water mark to the present resident size on "5".
    static void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

    double cells_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

int runProgram(int argc, char** argv, const MapSession& session)
{
    try {
        const ParsedCommandLine parsed = parseMapCommandLine(std::vector<std::string>(argv + 1, argv + argc));
        switch (parsed.command) {
            case MapCommand::help:
            case MapCommand::showVersion:
                std::cout << parsed.text;
                return exitOk;
            case MapCommand::models:
                printModels(std::cout, parsed.config.model);
                return exitOk;
            case MapCommand::merge:
                return mergeCommand(parsed.config.out, parsed.config.quiet, std::cout);
            case MapCommand::figure:
                return figureCommand(parsed.config.out, parsed.config.figures, std::cout);
            case MapCommand::analyze: {
                std::ostringstream silent;
                setMessageStream(parsed.analyze.quiet ? nullptr : &std::cerr);
                return analyzeCommand(parsed.analyze, parsed.analyze.quiet ? silent : std::cout);
            }
            case MapCommand::run:
            case MapCommand::sweep:
                break;
        }
        const RunConfig& config = parsed.config;
        // The models' diagnostics go with the other messages to standard error.
        setMessageStream(config.quiet ? nullptr : &std::cerr);
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        ProgressBar bar;
        RunHooks hooks;
        hooks.keepGoing = [] { return interrupted == 0; };
        if (!config.quiet && isatty(STDERR_FILENO))
            hooks.progress = [&bar](std::uint64_t done, std::uint64_t total) {
                // A count of zero marks a new start, so the bar is restarted; update itself draws
                // nothing for it.
                if (done == 0)
                    bar.restart();
                return bar.update(done, total);
            };
        // A double, because 100000 x 100000 cells already pass the range of 32 bits.
        double cells = 1.0;
        for (std::uint32_t n : config.cells)
            cells *= n;
        // Declared outside the if because the hook keeps a reference to it while the command runs.
        // Without config.stages it stays empty and the high-water mark is left alone.
        std::optional<StageReport> report;
        if (config.stages) {
            report.emplace(cells);
            hooks.stageDone = [&report](const char* stage) { report->done(stage); };
        }
        session.distribute(hooks);
        return parsed.command == MapCommand::run ? runCommand(config, std::cout, hooks)
                                                 : sweepCommand(config, std::cout, hooks);
    } catch (const MapError& e) {
        std::cerr << "tessara-map: " << printable(e.what()) << "\n";
        if (!e.excerpt().empty())
            std::cerr << e.excerpt() << "\n";
        return e.code();
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler has to stand before the general
        // one, or a lack of memory would end with exitFailure.
        std::cerr << "tessara-map: Not enough memory\n";
        return exitMemory;
    } catch (const std::exception& e) {
        std::cerr << "tessara-map: " << printable(e.what()) << "\n";
        return exitFailure;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    // Large buffers always mapped on their own, so that memory a stage frees
    // goes back to the system and the next stage's peak is its own (glibc
    // would otherwise raise the threshold to the largest buffer freed).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    const MapSession session(argc, argv);
    if (!session.leads())
        return session.follow();
    // Exceptions from the command have become exit codes inside runProgram, so finish is reached
    // after a failed run too.
    return session.finish(runProgram(argc, argv, session));
}
