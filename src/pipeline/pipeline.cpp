// The analysis pipeline: the one sequence of map, Markov analysis, solve, merge and basin table.
#include <tessara/pipeline/pipeline.hpp>

#include <algorithm>
#include <iomanip>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessara {

namespace {

// The end of a stage: reported, then the analysis stops if it was asked to.
void stageEnd(const PipelineHooks& hooks, const char* stage)
{
    if (hooks.stageDone)
        hooks.stageDone(stage);
    if (hooks.keepGoing && !hooks.keepGoing())
        throw Cancelled();
}

// Mass that enters a quasi-persistent group counts as its basin even where the
// group is far larger than the attractor it holds; its mass then leaks through
// the discretisation to other groups. Says so, with the attractor's basin by
// the dynamics and where the leaking mass ends in the chain.
void oversizedQuasiWarning(const CellMapResult& r, const GroupDynamics& g, std::vector<std::string>& warnings)
{
    const MarkovAnalysis& markov = *r.markov;
    const std::size_t cells = markov.quasiPersistentGroups()[g.group].cells.size();
    if (cells <= 50 * std::max<std::uint64_t>(g.attractorCells, 1))
        return;
    const QuasiGroupRow& row = r.table.quasiPersistentGroups[g.group];
    const double gridCells = static_cast<double>(r.table.gridCells);
    std::ostringstream text;
    text << std::setprecision(4) << "GCM: quasi-persistent group " << g.group << " (#"
         << markov.persistentGroups().size() + g.group << ", " << kindName(g) << ") has " << cells
         << " cells, its attractor's orbits visit " << g.attractorCells << "; its basin fraction "
         << row.absorptionSum / gridCells
         << " is the mean probability of entering those cells and may overstate the attractor's basin";
    // The attractors of the dynamics whose cells lie in the group, with their basins.
    bool listed = false;
    for (const Attractor& a : r.attractors->attractors) {
        const bool inside = std::any_of(a.cells.begin(), a.cells.end(), [&](std::uint32_t c) {
            return markov.quasiPersistentGroupOf(c) == static_cast<long long>(g.group);
        });
        if (inside && r.basins && a.id < r.basins->fractions.size()) {
            text << (listed ? ", " : " (the dynamics' basins of the attractors in its cells: ") << "attractor "
                 << a.id << " (" << kindName(a.kind) << ") " << r.basins->fractions[a.id].fraction;
            listed = true;
        }
    }
    if (listed)
        text << ")";
    if (!row.exitDistribution.empty()) {
        text << "; the chain leaves them after " << row.expectedExitTime
             << " steps on average, a leak of the discretisation, and that mass ends in";
        for (std::size_t k = 0; k < row.exitDistribution.size(); ++k) {
            const ExitShare& e = row.exitDistribution[k];
            text << (k == 0 ? " " : ", ")
                 << (r.table.persistentGroups[e.group].sink ? std::string("the sink") : "#" + std::to_string(e.group))
                 << " with probability " << e.probability << " (" << row.absorptionSum / gridCells * e.probability
                 << " of the grid)";
        }
    }
    warnings.push_back(text.str());
}

// The groups of the chain judged by true orbits from their cells. A
// quasi-persistent group whose orbits leave it is no attractor: the analysis
// runs again with its component solved as transient, so that its mass goes on
// to where the chain takes it. The identification's warnings go to `warnings`.
std::vector<GroupDynamics> judgeMarkovGroups(const System& system, const Grid& grid, const TransitionMatrix& P,
                                             const MarkovOptions& options, unsigned threads,
                                             std::optional<MarkovAnalysis>& markov, std::vector<std::string>& warnings)
{
    AttractorSettings settings;
    settings.threads = threads;
    std::vector<GroupDynamics> groups = identifyMarkovGroups(system, grid, *markov, settings, &warnings);
    MarkovOptions again = options;
    for (const GroupDynamics& g : groups)
        if (g.persistence == TargetKind::QuasiPersistent && !g.attracting) {
            const std::vector<unsigned long long>& cells = markov->quasiPersistentGroups()[g.group].cells;
            again.notQuasiPersistent.push_back(*std::min_element(cells.begin(), cells.end()));
        }
    if (again.notQuasiPersistent.size() > options.notQuasiPersistent.size()) {
        // The first analysis goes before the second is made, not after.
        markov.reset();
        markov = analyzeMarkovChain(P, again);
        warnings.clear();
        groups = identifyMarkovGroups(system, grid, *markov, settings, &warnings);
    }
    return groups;
}

}  // namespace

Mapper localMapper(const System& model)
{
    Mapper m;
    m.system = &model;
    m.cells = [&model](const Grid& grid, const MapOptions& options) { return mapCells(model, grid, options); };
    m.transitions = [&model](const Grid& grid, std::uint32_t samples, const MapOptions& options) {
        return mapTransitions(model, grid, samples, options);
    };
    return m;
}

Mapper batchMapper(BatchMap map, std::size_t batchSize)
{
    Mapper m;
    m.cells = [map, batchSize](const Grid& grid, const MapOptions& options) {
        return mapCells(map, grid, batchSize, options);
    };
    m.transitions = [map, batchSize](const Grid& grid, std::uint32_t samples, const MapOptions& options) {
        return mapTransitions(map, grid, samples, batchSize, options);
    };
    return m;
}

CellMapResult analyze(const Mapper& mapper, const Grid& grid, const AnalysisOptions& options, RunInfo model,
                      const PipelineHooks& hooks)
{
    const bool gcm = options.method == Method::gcm;
    if (gcm ? !mapper.transitions : !mapper.cells)
        throw std::invalid_argument(std::string("analyze: the mapper cannot map ") +
                                    (gcm ? "transition probabilities" : "cell images"));
    MapOptions mapping;
    mapping.threads = options.threads;
    mapping.progress = [&hooks](std::uint64_t done, std::uint64_t total) {
        if (hooks.keepGoing && !hooks.keepGoing())
            return false;
        return !hooks.progress || hooks.progress(done, total);
    };
    CellMapResult r{grid, std::move(model), {}, {}, {}, {}, {}, {}, {}, {}};
    r.info.method = gcm ? "GCM" : "SCM";
    r.info.samplesPerDim = gcm ? options.samples : 1;
    const unsigned systemThreads = mapper.systemThreads != 0 ? mapper.systemThreads : options.threads;
    const bool judged = options.attractors && mapper.system != nullptr;
    // GCM: the transitions, their Markov analysis, and the dominant map that
    // the simple-mapping solve and merge unravel as for SCM. The transitions
    // may go before the solve: nothing after it reads them.
    std::vector<std::string> groupWarnings;
    if (gcm) {
        r.transitions = mapper.transitions(grid, options.samples, mapping);
        stageEnd(hooks, "mapped");
        if (hooks.transitionsMapped)
            hooks.transitionsMapped(*r.transitions);
        r.markov = analyzeMarkovChain(*r.transitions, options.markov);
        if (judged)
            r.groupDynamics = judgeMarkovGroups(*mapper.system, grid, *r.transitions, options.markov, systemThreads,
                                                r.markov, groupWarnings);
        if (options.keepTransitions) {
            r.image = dominantImages(*r.transitions);
        } else {
            r.image = dominantImages(std::move(*r.transitions));
            r.transitions.reset();
        }
        stageEnd(hooks, "markov");
    } else {
        r.image = mapper.cells(grid, mapping);
        stageEnd(hooks, "mapped");
    }
    r.solution = solveCellMap(r.image, options.threads);
    if (!options.keepImage)
        std::vector<std::uint32_t>().swap(r.image);
    stageEnd(hooks, "solved");
    // A pass that joins nothing changes nothing: the passes that joined reproduce the result.
    r.info.mergePasses = options.mergeUntilDone || options.mergePasses > 0
                             ? mergeAdjacentGroups(grid, r.solution, options.mergeUntilDone ? 0 : options.mergePasses,
                                                   options.threads, options.periodic)
                             : 0;
    stageEnd(hooks, "merged");
    if (judged) {
        AttractorSettings settings;
        settings.threads = systemThreads;
        r.attractors = identifyAttractors(*mapper.system, grid, r.solution, settings);
        BasinSettings basinSettings;
        basinSettings.threads = systemThreads;
        basinSettings.accurateOrbits = options.accurateOrbits;
        r.basins = options.basins == BasinMethod::orbit
                       ? orbitBasins(*mapper.system, grid, r.solution, *r.attractors, basinSettings)
                       : cellMapBasins(grid, r.solution, *r.attractors);
        stageEnd(hooks, "attractors");
    }
    if (gcm) {
        r.table = basinTable(grid, r.solution, *r.markov);
        if (judged) {
            for (const GroupDynamics& g : *r.groupDynamics)
                if (g.persistence == TargetKind::QuasiPersistent && g.attracting)
                    oversizedQuasiWarning(r, g, groupWarnings);
            r.attractors->warnings.insert(r.attractors->warnings.end(), groupWarnings.begin(), groupWarnings.end());
            addMarkovWarnings(*r.markov, *r.attractors);
        }
    } else {
        r.table = basinTable(grid, r.solution);
    }
    stageEnd(hooks, "analysed");
    return r;
}

RunInfo modelRunInfo(const std::string& model, const ModelParameters& parameters)
{
    const ModelInfo& info = modelInfo(model);
    const ModelParameters values = resolveParameters(info, parameters);
    RunInfo r;
    r.model = model;
    for (const ModelParameter& p : info.parameters)
        r.parameters.emplace_back(p.name, values.at(p.name));
    r.variables = info.stateNames;
    return r;
}

CellMapResult analyze(const std::string& model, const ModelParameters& parameters, const Grid& grid,
                      const AnalysisOptions& options, const PipelineHooks& hooks,
                      const std::function<Mapper(const System& model)>& mapper)
{
    RunInfo info = modelRunInfo(model, parameters);
    const std::unique_ptr<System> system = makeModel(model, parameters);
    AnalysisOptions withAxes = options;
    if (withAxes.periodic.empty())
        withAxes.periodic = periodicAxes(modelInfo(model), grid);
    Mapper m = mapper ? mapper(*system) : localMapper(*system);
    if (m.system == nullptr)
        m.system = system.get();
    return analyze(m, grid, withAxes, std::move(info), hooks);
}

}  // namespace tessara
