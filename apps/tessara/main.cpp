// The tessara program: the brake study in the working directory.
#include <iostream>
#include <string>

#include <tessara/legacy/study.hpp>
#include <tessara/version.hpp>

namespace {

// sysexits.h's EX_USAGE: the command was used incorrectly.
constexpr int exitUsage = 64;

// Repeated as the first line of the help text, so a new option has to be added in both.
const char* const usage = "Usage: tessara [--help | -h | --version]\n";

// Of the exit codes listed, 64 is exitUsage above; the others have to be kept in step with what
// runBrakeStudy returns.
const char* const help =
    "Usage: tessara [--help | -h | --version]\n"
    "\n"
    "Runs the brake study in the working directory: a sweep of one parameter of a\n"
    "friction brake, one simple cell mapping per value.\n"
    "\n"
    "Reads   brakeparams.txt  the settings, one key, a tab and a value per line:\n"
    "                         ALPHA BETA D MU0 VBELT RES DT (the brake), XCENT YCENT\n"
    "                         XWIDTH YWIDTH (the box), XCELLS YCELLS (the grid),\n"
    "                         VMIN VMAX VSTEP (the sweep) and VARY (the swept key)\n"
    "Writes  lastrun.txt      the image name and the brake's parameters of every run\n"
    "        brake_<run>.jpg  one image per run, one pixel per cell\n"
    "        standard output  the progress of every run\n"
    "\n"
    "Exit codes:\n"
    "   0  the sweep finished (also with zero runs)\n"
    "   1  more than 100 runs requested\n"
    "   2  VARY names no sweepable parameter (also: no settings file)\n"
    "   3  a setting is not a usable number, or the sweep or grid cannot run\n"
    "   4  a grid does not fit in memory\n"
    "  64  an unknown command-line argument\n"
    "\n"
    "Options:\n"
    "  -h, --help  print this text and exit\n"
    "  --version   print the version and exit\n";

}  // namespace

int main(int argc, char** argv)
{
    // Every argument is checked before any is acted on, so that no mistyped
    // command line reads or writes a file.
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument != "--help" && argument != "-h" && argument != "--version") {
            std::cerr << "Unknown argument: " << argument << '\n' << usage;
            // The first unknown argument ends the program: "--version foo" prints no version, only
            // the error and the usage on standard error.
            return exitUsage;
        }
    }
    if (argc > 1) {
        // Only the first argument decides, so "--help --version" prints the help. After the check
        // above, whatever is not --version here can only be --help or -h.
        const std::string argument = argv[1];
        if (argument == "--version")
            std::cout << "tessara " << tessara::version << '\n';
        else
            std::cout << help;
        return tessara::exitFinished;
    }
    // Reached only without arguments. The study's return value becomes the exit code of the
    // process, which is how scripts tell its outcomes apart.
    return tessara::runBrakeStudy();
}
