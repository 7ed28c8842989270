// Run under mpirun: the distributed mapping, and the pipeline with it plugged in, must return on rank 0 exactly what one process returns.
//
// Usage: mapping_check THREADS                   compare every case, exit 1 on a difference
//        mapping_check THREADS kill|alloc [RANK]  rank RANK (default 1) kills itself or runs out of
//                                                 memory while mapping
#include <csignal>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>

#include <mpi.h>

#include <tessara/core/system.hpp>
#include <tessara/distributed/distributed.hpp>
#include <tessara/models/brake.hpp>
#include <tessara/models/henon.hpp>
#include <tessara/models/microchaos.hpp>
#include <tessara/pipeline/pipeline.hpp>

namespace {

using namespace tessara;

// Wraps a model; on the chosen rank, its first step fails as asked.
class FaultySystem : public System {
public:
    // Keeps a reference to the model, so the model must outlive the wrapper. The dimension is
    // copied because it is a data member of the base and is not forwarded the way step is.
    FaultySystem(const System& inner, const std::string& fault, bool active)
        : inner_(inner), fault_(fault), active_(active)
    {
        dim = inner.dim;
    }

    arma::Col<double> step(const arma::Col<double>& x) const override
    {
        // SIGKILL cannot be caught, so the process ends here without unwinding and without
        // reaching MPI_Finalize.
        if (active_ && fault_ == "kill")
            std::raise(SIGKILL);
        // Leaves step as a failed allocation inside a model would, so the mapping has to deal with
        // it wherever it called step.
        if (active_ && fault_ == "alloc")
            throw std::bad_alloc();
        return inner_.step(x);
    }

private:
    const System& inner_;
    std::string fault_;
    bool active_;
};

struct Case {
    std::string name;
    std::unique_ptr<System> system;
    Grid grid;
    std::uint32_t samples;  // 0: simple mapping
};

// Exact equality of two sparse matrices. The structure is compared first, and the equal lengths
// established there keep the memcmp within both arrays; empty arrays return before their data
// pointers are used.
bool sameMatrix(const TransitionMatrix& a, const TransitionMatrix& b)
{
    if (a.rowStart != b.rowStart || a.column != b.column || a.probability.size() != b.probability.size())
        return false;
    // Bit for bit: the probabilities must be summed in the same order.
    return a.probability.empty() ||
           std::memcmp(a.probability.data(), b.probability.data(), a.probability.size() * sizeof(double)) == 0;
}

}  // namespace

// Exit codes: 0 when every rank agrees, 1 on a difference, 3 when the mapping reports a
// DistributedError, 4 on a bad_alloc. All ranks walk the same cases in the same order, so their
// calls on the communicator match up.
int main(int argc, char** argv)
{
    int provided = 0;
    // The funneled level allows several threads in a process as long as only the one that
    // initialised MPI makes MPI calls.
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);

    MapOptions options;
    options.threads = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 1;
    // A non-empty second argument switches from comparing to fault mode.
    const std::string fault = argc > 2 ? argv[2] : "";
    const int faultyRank = argc > 3 ? std::stoi(argv[3]) : 1;

    // Factories rather than shared objects, because each case owns its model through a unique_ptr.
    const auto brake = [] { return std::make_unique<NonlinearBrake>(1.0, 0.1, -10.0, 0.3, 1.0, 0.5, 0.1); };
    const auto henon = [] { return std::make_unique<HenonMap>(1.4, 0.3); };
    const auto microChaos = [] { return std::make_unique<MicroChaosMapStatic>(2.3, 1.1, 1.2, 0.2, 1); };
    const Case cases[] = {
        {"brake scm", brake(), Grid({0.5, -0.5}, {5.0, 5.0}, {37, 23}), 0},
        {"brake gcm", brake(), Grid({0.5, -0.5}, {5.0, 5.0}, {13, 11}), 3},
        {"henon scm", henon(), Grid({0.0, 0.0}, {3.0, 1.0}, {61, 31}), 0},
        {"henon gcm", henon(), Grid({0.0, 0.0}, {3.0, 1.0}, {23, 19}), 3},
        {"micro-chaos scm", microChaos(), Grid({0.0, 0.0}, {4.0, 4.0}, {41, 29}), 0},
        {"micro-chaos gcm", microChaos(), Grid({0.0, 0.0}, {4.0, 4.0}, {17, 9}), 4},
        // Fewer cells than ranks leaves blocks empty.
        {"one cell", microChaos(), Grid({0.0, 0.0}, {4.0, 4.0}, {1, 1}), 0},
        {"one cell gcm", microChaos(), Grid({0.0, 0.0}, {4.0, 4.0}, {1, 1}), 2},
    };

    int failures = 0;
    for (const Case& c : cases) {
        // Fault mode uses the first case only, a simple mapping. The wrapper is built on every
        // rank but is active on the chosen one alone, so the others map normally until the failure
        // reaches them.
        if (!fault.empty()) {
            const FaultySystem faulty(*c.system, fault, rank == faultyRank);
            try {
                mapCellsDistributed(faulty, c.grid, options, MPI_COMM_WORLD);
            } catch (const DistributedError& e) {
                // Only rank 0 prints, so the message is not repeated by every surviving rank.
                if (rank == 0)
                    std::cerr << e.what() << (e.outOfMemory() ? " (a lack of memory)" : "") << '\n';
                MPI_Finalize();
                return 3;
            } catch (const std::bad_alloc&) {
                // Rank 0's own failure reaches it as it would reach one process.
                std::cerr << "rank " << rank << ": std::bad_alloc\n";
                MPI_Finalize();
                return 4;
            }
            // Reached when the mapping returned without throwing; the failure count is still 0 as
            // the loop is left.
            break;
        }
        bool same = true;
        if (c.samples == 0) {
            const auto image = mapCellsDistributed(*c.system, c.grid, options, MPI_COMM_WORLD);
            // Only rank 0 holds the assembled image, so only it computes the single-process
            // reference. The other ranks must get an empty result.
            if (rank == 0)
                same = image == mapCells(*c.system, c.grid, options);
            else
                same = image.empty();
        } else {
            const auto matrix = mapTransitionsDistributed(*c.system, c.grid, c.samples, options, MPI_COMM_WORLD);
            if (rank == 0)
                same = sameMatrix(matrix, mapTransitions(*c.system, c.grid, c.samples, options));
            else
                same = matrix.rowStart.empty();
        }
        if (!same) {
            std::cerr << "rank " << rank << ": " << c.name << " differs from the single-process mapping\n";
            ++failures;
        }
        // The pipeline with the ranks' mapper: rank 0 analyses, the others map their blocks only.
        AnalysisOptions analysis;
        // The sample count selects the method here just as it selected the mapping above: 0 is
        // scm, anything else gcm.
        analysis.method = c.samples == 0 ? Method::scm : Method::gcm;
        analysis.samples = c.samples;
        analysis.threads = options.threads;
        const Mapper ranks = distributedMapper(*c.system, MPI_COMM_WORLD);
        // On rank 0 analyze calls the mapper itself. The other ranks must call the mapper's
        // matching function, cells or transitions, with the same grid and sample count, so that
        // they take part in that mapping.
        if (rank == 0) {
            const CellMapResult a = analyze(ranks, c.grid, analysis, RunInfo{});
            const CellMapResult b = analyze(localMapper(*c.system), c.grid, analysis, RunInfo{});
            same = a.image == b.image && a.solution.group == b.solution.group && a.solution.step == b.solution.step &&
                   a.table.attractors.size() == b.table.attractors.size() &&
                   a.table.persistentGroups.size() == b.table.persistentGroups.size() &&
                   a.table.sink.basinCells == b.table.sink.basinCells;
        } else if (c.samples == 0) {
            same = ranks.cells(c.grid, options).empty();
        } else {
            same = ranks.transitions(c.grid, c.samples, options).rowStart.empty();
        }
        // The flag is reused, but a difference in the bare mapping was already counted, so one
        // case can add two failures on a rank.
        if (!same) {
            std::cerr << "rank " << rank << ": " << c.name << ": the pipeline differs from the single-process one\n";
            ++failures;
        }
    }
    int total = 0;
    // Sums the failures over all ranks, so a difference seen on a single rank makes every process
    // return 1.
    MPI_Allreduce(&failures, &total, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    MPI_Finalize();
    return total == 0 ? 0 : 1;
}
