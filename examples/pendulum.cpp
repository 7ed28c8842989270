// Simple cell mapping of the controlled inverted pendulum with dry friction: where friction holds it.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <tessara/core/system.hpp>
#include <tessara/legacy/scm.hpp>
#include <tessara/models/pendulum.hpp>

using namespace tessara;

int main(int argc, char** argv)
{
    unsigned long cells = 400;
    if (argc > 1) {
        char* end = nullptr;
        cells = std::strtoul(argv[1], &end, 10);
        if (*end != '\0' || cells == 0 || cells > 4000) {
            std::cout << "Usage: pendulum [cells per dimension, 1 to 4000, default 400]\n";
            return 1;
        }
    }

    // Gains P, D, then alpha, delta, the friction force F and the periods per
    // step: the static micro-chaos map of examples/microchaos.cpp plus friction.
    InvPend2D pendulum(3.0, 2.0, 1.0, 0.1, 0.3, 1);

    const unsigned int n = static_cast<unsigned int>(cells);
    SCM scm(&pendulum, {0.0, 0.0}, {2.0, 4.0}, {n, n});
    scm.init();
    scm.solve();
    // Every cell on the sticking segment is its own periodic group; touching
    // groups are joined along the segment a few at a time, so merge until a
    // pass joins none.
    unsigned long long groups = 0;
    do {
        groups = scm.numberOfPGs;
        scm.mergeAdjacentPGs(1);
    } while (scm.numberOfPGs < groups);

    // Periodic cells black, every other cell a grey that tells its group, the
    // darkest grey (group 0) for cells whose image sequences leave the box.
    const std::string fileName = "pendulum.jpg";
    if (!scm.generateJpeg(fileName, 0, 1, ColoringMethod::Grayscale, 1.0, 1.0)) {
        return 1;
    }
    std::cout << "Image written to " << (std::filesystem::current_path() / fileName).string() << "\n";
    return 0;
}
