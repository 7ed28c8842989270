// A tessara-map session in an MPI job: rank 0 leads, the other ranks map their blocks of its grids.
#include "map_session.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <mpi.h>
#include <nlohmann/json.hpp>

#include <tessara/distributed/distributed.hpp>
#include "map_options.hpp"
#include <tessara/core/output.hpp>
#include <tessara/models/registry.hpp>

namespace tessara {

namespace {

using nlohmann::json;

// What the leader tells the followers, broadcast from rank 0.
enum Request : int { mapRequest = 1, doneRequest = 2 };

// Set by mpirun and orterun, by PMIx launchers (srun --mpi=pmix, prterun) and
// by PMI ones (MPICH's mpiexec, srun --mpi=pmi2). Without any of them this is
// a plain process, which needs no MPI at all.
bool startedByLauncher()
{
    for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMIX_RANK", "PMI_RANK"})
        if (std::getenv(name) != nullptr)
            return true;
    return false;
}

int broadcastInt(int value)
{
    MPI_Bcast(&value, 1, MPI_INT, 0, MPI_COMM_WORLD);
    return value;
}

std::string broadcastText(std::string text)
{
    int length = broadcastInt(static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(length));
    MPI_Bcast(text.data(), length, MPI_CHAR, 0, MPI_COMM_WORLD);
    return text;
}

// Everything that decides a run's mapping (samples 0: simple mapping); the
// followers rebuild model and grid from it.
json mappingOf(const RunConfig& run, std::uint32_t samples, const MapOptions& options)
{
    return {{"model", run.model}, {"parameters", run.parameters}, {"center", run.center}, {"width", run.width},
            {"cells", run.cells}, {"samples", samples},           {"threads", options.threads}};
}

// Another rank's failure as the program reports it: a lack of memory with the
// exit code a single process gives it.
MapError leaderError(const DistributedError& e)
{
    return MapError(e.what(), e.outOfMemory() ? exitMemory : exitFailure);
}

}  // namespace

MapSession::MapSession(int& argc, char**& argv)
{
    if (!startedByLauncher())
        return;
    int provided = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
    joined_ = true;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
    MPI_Comm_size(MPI_COMM_WORLD, &size_);
    // Only the main thread calls MPI, between parallel mappings.
    if (provided < MPI_THREAD_FUNNELED) {
        if (rank_ == 0)
            std::fprintf(stderr, "tessara-map: this MPI library does not support threads (MPI_THREAD_FUNNELED)\n");
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
}

MapSession::~MapSession()
{
    if (joined_)
        MPI_Finalize();
}

void MapSession::distribute(RunHooks& hooks) const
{
    if (size_ == 1)
        return;
    // Before each mapping the followers learn what to map; then all ranks map their blocks.
    hooks.mapper = [](const RunConfig& run, const System& model) {
        const Mapper ranks = distributedMapper(model, MPI_COMM_WORLD);
        Mapper m;
        m.cells = [run, ranks](const Grid& grid, const MapOptions& options) {
            broadcastInt(mapRequest);
            broadcastText(mappingOf(run, 0, options).dump());
            try {
                return ranks.cells(grid, options);
            } catch (const DistributedError& e) {
                throw leaderError(e);
            }
        };
        m.transitions = [run, ranks](const Grid& grid, std::uint32_t samples, const MapOptions& options) {
            broadcastInt(mapRequest);
            broadcastText(mappingOf(run, samples, options).dump());
            try {
                return ranks.transitions(grid, samples, options);
            } catch (const DistributedError& e) {
                throw leaderError(e);
            }
        };
        return m;
    };
}

int MapSession::follow() const
{
    setMessageStream(nullptr);
    for (;;) {
        if (broadcastInt(0) == doneRequest)
            return broadcastInt(0);
        const json mapping = json::parse(broadcastText(""));
        std::unique_ptr<System> model;
        std::unique_ptr<Grid> grid;
        MapOptions options;
        std::uint32_t samples = 0;
        try {
            model = makeModel(mapping.at("model").get<std::string>(), mapping.at("parameters").get<ModelParameters>());
            grid = std::make_unique<Grid>(mapping.at("center").get<std::vector<double>>(),
                                          mapping.at("width").get<std::vector<double>>(),
                                          mapping.at("cells").get<std::vector<std::uint32_t>>());
            samples = mapping.at("samples").get<std::uint32_t>();
            options.threads = mapping.at("threads").get<unsigned>();
        } catch (const std::exception& e) {
            // Rank 0 built the same model and grid; without them this rank cannot take part.
            std::fprintf(stderr, "tessara-map: rank %d of %d cannot set up its mapping: %s\n", rank_, size_,
                         printable(e.what()).c_str());
            MPI_Abort(MPI_COMM_WORLD, 1);
        }
        try {
            const Mapper ranks = distributedMapper(*model, MPI_COMM_WORLD);
            if (samples == 0)
                ranks.cells(*grid, options);
            else
                ranks.transitions(*grid, samples, options);
        } catch (const DistributedError&) {
            // Every rank has it; rank 0 reports it.
        }
    }
}

int MapSession::finish(int code) const
{
    if (size_ == 1)
        return code;
    broadcastInt(doneRequest);
    return broadcastInt(code);
}

}  // namespace tessara
