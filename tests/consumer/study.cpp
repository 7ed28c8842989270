// A user's program built against tessara: a model of its own, an analysis whose
// messages it collects, the cell records it reads, an image, and the compact
// engine's results exported as HDF5 and JSON.
#include <iostream>
#include <sstream>

#include <tessara/core/engine.hpp>
#include <tessara/core/output.hpp>
#include <tessara/io/export.hpp>
#include <tessara/legacy/scm.hpp>
#include <tessara/version.hpp>

// x -> x / 4: every cell maps nearer to the cell at the origin, which maps to itself.
class Halving : public tessara::System {
public:
    Halving() { dim = 2; }
    arma::Col<double> step(const arma::Col<double>& x) const override { return x * 0.25; }
};

int main()
{
    Halving model;
    std::ostringstream messages;
    tessara::setMessageStream(&messages);
    tessara::SCM scm(&model, {0.0, 0.0}, {4.1, 4.1}, {41, 41});
    scm.init();
    scm.solve();
    const bool written = scm.generateJpeg("study.jpg", 0, 1, tessara::ColoringMethod::ByStep, 1.0, 1.0);
    tessara::setMessageStream(&std::cout);

    const tessara::Grid grid({0.0, 0.0}, {4.1, 4.1}, {41, 41});
    const std::vector<std::uint32_t> image = tessara::mapCells(model, grid);
    const tessara::CellMapSolution solution = tessara::solveCellMap(image);
    tessara::RunInfo info;
    info.model = "halving";
    info.method = "SCM";
    tessara::writeHdf5("study.h5", grid, info, image, solution);
    tessara::writeJson("study.json", grid, info, tessara::basinTable(grid, solution));

    // Reading the records after solve() is what a unit with another layout gets wrong.
    unsigned long long inOriginsGroup = 0;
    for (const tessara::Cell& cell : scm.cellStateSpace.cells)
        inOriginsGroup += cell.group == 1 ? 1 : 0;
    const bool reported = messages.str().find("Number of PGs: 2\n") != std::string::npos;
    std::cout << "tessara " << tessara::version << ": " << scm.numberOfPGs << " groups, " << inOriginsGroup
              << " cells in the origin's group, image " << (written ? "written" : "failed") << ", messages "
              << (reported ? "collected" : "missing") << '\n';
    return written && reported && scm.numberOfPGs == 2 && inOriginsGroup == 41 * 41 ? 0 : 1;
}
