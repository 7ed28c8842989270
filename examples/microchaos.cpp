// Simple cell mapping of both micro-chaos maps: the chaotic attractor around the origin and its domain.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <armadillo>

#include <tessara/core/system.hpp>
#include <tessara/legacy/scm.hpp>
#include <tessara/models/microchaos.hpp>

using namespace tessara;

// Maps a box centred on the origin, finds its periodic groups, joins touching
// groups until a pass joins none, and draws the result: periodic cells black,
// every other cell a grey that tells its group, the darkest grey (group 0) for
// cells whose image sequences leave the box.
bool analyse(System& model, arma::Col<double> width, unsigned int cells, const std::string& fileName)
{
    SCM scm(&model, {0.0, 0.0}, width, {cells, cells});
    scm.init();
    scm.solve();
    unsigned long long groups = 0;
    do {
        groups = scm.numberOfPGs;
        scm.mergeAdjacentPGs(1);
    } while (scm.numberOfPGs < groups);
    if (!scm.generateJpeg(fileName, 0, 1, ColoringMethod::Grayscale, 1.0, 1.0)) {
        return false;
    }
    std::cout << "Image written to " << (std::filesystem::current_path() / fileName).string() << "\n";
    return true;
}

int main(int argc, char** argv)
{
    unsigned long cells = 400;
    if (argc > 1) {
        char* end = nullptr;
        cells = std::strtoul(argv[1], &end, 10);
        if (*end != '\0' || cells == 0 || cells > 4000) {
            std::cout << "Usage: microchaos [cells per dimension, 1 to 4000, default 400]\n";
            return 1;
        }
    }

    // Gains P, D, then alpha, zeta and the sampling periods per cell-mapping step.
    MicroChaosMapStatic staticMap(3.0, 2.0, 1.0, 0.1, 1);
    // Three periods per step: with one, a few cycles of the cell map inside this
    // attractor never touch its main group and stay groups of their own. The box
    // is then checked only every third period, so fewer cells count as escaping.
    MicroChaosMapDynamic dynamicMap(-0.75, 1.0, 1.0, -0.3, 3);

    const unsigned int n = static_cast<unsigned int>(cells);
    const bool ok = analyse(staticMap, {2.0, 4.0}, n, "microchaos_static.jpg") &&
                    analyse(dynamicMap, {7.0, 4.0}, n, "microchaos_dynamic.jpg");
    return ok ? 0 : 1;
}
