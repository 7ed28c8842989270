// Generalized cell mapping of the friction brake: GCM::solve coloured by step number, then the
// complete Markov-chain analysis of the same transition probabilities, as a table and a picture.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <vector>

#include <tessara/analysis/markov.hpp>
#include <tessara/legacy/gcm.hpp>
#include <tessara/legacy/markov_cells.hpp>
#include <tessara/models/brake.hpp>

namespace {

// For every group of each kind, the number of cells whose most probable group it is (the
// colour they get in the picture; a tie goes to the persistent group of smallest index).
void countMostProbable(const tessara::MarkovAnalysis& a, std::vector<unsigned long long>& persistent,
                       std::vector<unsigned long long>& quasi, unsigned long long& boundary)
{
    persistent.assign(a.persistentGroups().size(), 0);
    quasi.assign(a.quasiPersistentGroups().size(), 0);
    boundary = 0;
    for (unsigned long long c = 0; c < a.cellCount(); ++c) {
        tessara::AbsorptionEntry best{tessara::TargetKind::Persistent, 0, -1.0, 0.0};
        for (const tessara::AbsorptionEntry& e : a.absorption(c))
            if (e.probability > best.probability)
                best = e;
        ++(best.kind == tessara::TargetKind::Persistent ? persistent : quasi)[best.group];
        if (a.domicileCount(c) > 1)
            ++boundary;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long cells = 200;
    if (argc > 1) {
        char* end = nullptr;
        cells = std::strtoul(argv[1], &end, 10);
        if (*end != '\0' || cells == 0 || cells > 2000) {
            std::cout << "Usage: gcm_brake [cells per dimension, 1 to 2000, default 200]\n";
            return 1;
        }
    }

    // D < 0 damps the brake into a focus at the origin: its domain is coloured by
    // the steps into it, cells that leave the box are grey.
    tessara::NonlinearBrake brake(1.0, 0.1, -5.0, 0.3, 1.0, 0.01, 0.1);
    const unsigned int n = static_cast<unsigned int>(cells);
    // 4 x 4 sample states per cell give each cell's images and their probabilities.
    tessara::GCM gcm(&brake, {0.0, 0.0}, {4.0, 4.0}, {n, n}, 4);
    gcm.init();
    if (!gcm.solve())
        return 1;
    const std::filesystem::path image = std::filesystem::current_path() / "gcm_brake.jpg";
    if (!gcm.generateJpeg(image.string(), 0, 1, tessara::ColoringMethod::ByStep, 1.0, 1.0))
        return 1;
    std::cout << gcm.numberOfPersistentGroups << " absorbing cells\n";
    std::cout << "Image written to " << image.string() << std::endl;

    // The complete analysis: closed classes of any size, the probability of ending in each, and
    // the transient components that leak so slowly (expected exit time above 1e6 steps) that they
    // are attractors of the discretised chain, the quasi-persistent groups.
    const tessara::MarkovAnalysis markov = tessara::analyzeMarkovChain(gcm.cellStateSpace);
    std::vector<unsigned long long> persistent, quasi;
    unsigned long long boundary = 0;
    countMostProbable(markov, persistent, quasi, boundary);

    std::printf("\nPersistent groups (closed classes; group 0 is the sink, all that leaves the box)\n");
    std::printf("%6s %10s %7s %22s\n", "group", "cells", "period", "most probable group of");
    for (std::size_t g = 0; g < markov.persistentGroups().size(); ++g)
        std::printf("%6zu %10zu %7llu %16llu cells\n", g, markov.persistentGroups()[g].size(), markov.periods()[g],
                    persistent[g]);
    if (!markov.quasiPersistentGroups().empty()) {
        std::printf("\nQuasi-persistent groups (transient, leaving only through the discretisation)\n");
        std::printf("%6s %10s %7s %22s %14s %12s\n", "group", "cells", "period", "most probable group of",
                    "escape rate", "exit time");
        for (std::size_t q = 0; q < markov.quasiPersistentGroups().size(); ++q) {
            const tessara::QuasiPersistentGroup& group = markov.quasiPersistentGroups()[q];
            std::printf("%6zu %10zu %7llu %16llu cells %14.3e %12.3e\n", q, group.cells.size(), group.period,
                        quasi[q], group.escapeRate, group.expectedExitTime);
        }
    }
    std::printf("\n%llu boundary cells (more than one group possible), largest transient component %llu "
                "cells (%s)\n",
                boundary, markov.largestTransientComponent(), markov.largestComponentSolver().c_str());
    if (!markov.ok())
        std::printf("Some component solves failed their checks; their cells' results are not to be trusted\n");
    std::fflush(stdout);

    // Each cell in the colour of its most probable group, persistent cells near black, boundary
    // cells pale.
    const std::filesystem::path picture = std::filesystem::current_path() / "gcm_brake_markov.jpg";
    if (!tessara::writeMarkovJpeg(picture.string(), gcm.cellStateSpace, markov))
        return 1;
    std::cout << "Image written to " << picture.string() << std::endl;
    return 0;
}
