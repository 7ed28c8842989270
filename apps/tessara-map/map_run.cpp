// The run path of tessara-map: the library's analysis, then the data, figures and table it writes.
#include "map_run.hpp"

#include "map_figure.hpp"
#include "map_metrics.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <new>
#include <optional>
#include <ostream>
#include <sstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <tessara/analysis/attractors.hpp>
#include <tessara/analysis/basins.hpp>
#include <tessara/analysis/markov.hpp>
#include <tessara/analysis/results.hpp>
#include <tessara/core/memory.hpp>
#include <tessara/core/output.hpp>
#include <tessara/io/export.hpp>
#include <tessara/io/reader.hpp>
#include <tessara/models/registry.hpp>
#include <tessara/pipeline/sweep.hpp>

namespace tessara {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {


// The marker is removed as the first step of a run and written as its last, after the data and
// figures, so a run that stops in between has none and is not taken as complete.
const char* kCompleteMarker = "complete";
// The plan fixes which sweep a directory belongs to. Whole sweeps, array tasks, resumes and merges
// read or compare it before they touch or combine run directories.
const char* kPlanFile = "sweep-plan.json";

std::string formatted(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

std::string listText(const std::vector<double>& values)
{
    std::string text;
    for (std::size_t k = 0; k < values.size(); ++k)
        text += (k ? ", " : "") + formatted(values[k]);
    return text;
}

// Follows the registry's parameter order and looks each name up with at(), so the configuration
// must already hold every parameter of the model; a missing one throws instead of being left out
// of the heading.
std::string parameterText(const RunConfig& config)
{
    const ModelInfo& model = modelInfo(config.model);
    std::string text;
    for (const ModelParameter& p : model.parameters)
        text += (text.empty() ? "" : ", ") + p.name + " = " + formatted(config.parameters.at(p.name));
    return text;
}

// Needs at least one grid dimension, since cells[0] is read before the loop. A 100 by 50 GCM grid
// with 4 samples gives "100 x 50 cells, generalized cell mapping, 4 samples per dimension, merged
// until no pass joins".
std::string methodText(const RunConfig& config)
{
    std::string text = std::to_string(config.cells[0]);
    for (std::size_t d = 1; d < config.cells.size(); ++d)
        text += " x " + std::to_string(config.cells[d]);
    text += " cells, ";
    text += config.method == MapMethod::scm ? "simple cell mapping"
                                           : "generalized cell mapping, " + std::to_string(config.samples) +
                                                 " samples per dimension";
    text += config.mergeUntilDone ? ", merged until no pass joins"
                                  : ", " + std::to_string(config.mergePasses) + " merge passes";
    return text;
}

// A sweep's small files (plan, summaries, markers): regular files only, so
// that a FIFO or a device in their place cannot hang or flood the reader.
constexpr std::uintmax_t kMaxSweepFile = 64u << 20;

// The type is checked before the open because opening a FIFO can itself block. A file of exactly
// 64 MiB is still read. Failures carry exitFailure, so a caller that wants another exit code has
// to catch and rethrow, as prepareSweep does for a resume.
std::string readFile(const fs::path& path)
{
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (error || !fs::is_regular_file(status))
        throw MapError("Cannot read " + path.string() + (error ? "" : ": not a regular file"), exitFailure);
    if (fs::file_size(path, error) > kMaxSweepFile)
        throw MapError("Cannot read " + path.string() + ": larger than " + std::to_string(kMaxSweepFile >> 20) + " MiB",
                       exitFailure);
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw MapError("Cannot read " + path.string(), exitFailure);
    std::ostringstream text;
    // Copying an empty file sets a failure flag on `text` only, and the result is an empty string,
    // not an error. runComplete depends on this to recognise a marker without hashes.
    text << in.rdbuf();
    return text.str();
}

// At most the first 120 bytes of a text a message quotes from a file.
std::string excerpt(const std::string& text)
{
    return text.size() <= 120 ? text : text.substr(0, 120) + "...";
}

// The SHA-256 of a file's bytes, in hex; empty if it cannot be read.
std::string fileHash(const fs::path& path)
{
    // An empty result means failure and nothing else: a readable file of zero bytes still has a
    // digest of 64 hex digits. Callers can therefore test for empty to tell an unreadable file
    // from any content.
    std::error_code error;
    if (!fs::is_regular_file(path, error))
        return "";
    std::ifstream in(path, std::ios::binary);
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!in || !context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return "";
    std::vector<char> buffer(1 << 20);
    // The last, short read sets the stream's fail state but still delivers bytes, so gcount()
    // decides what is hashed. A file of 1.5 MiB gives one block of 1048576 bytes and one of 524288
    // before the loop ends.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        if (in.gcount() > 0 &&
            EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(in.gcount())) != 1)
            return "";
    }
    // The loop ends in the same way at the end of the file and on a read error; only bad() tells
    // them apart. Without this test the hash of a partly read file would be returned as that of
    // the whole.
    if (in.bad())
        return "";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
        return "";
    std::string hex;
    // Two hex digits and the terminating null for each byte; the zero padding keeps a byte such as
    // 0x0a at two digits, so the 32 bytes of a SHA-256 digest always give 64 characters.
    char pair[3];
    for (unsigned int k = 0; k < length; ++k) {
        std::snprintf(pair, sizeof pair, "%02x", digest[k]);
        hex += pair;
    }
    return hex;
}

// The files a completed run's marker vouches for, by content.
const char* const kHashedFiles[] = {"summary.json", "cells.h5"};

// Hashes the files as they are on disk at the time of the call, so both must be finished first. A
// file that cannot be read is recorded as the bare prefix "sha256:", which runComplete does not
// accept because it refuses an empty hash before comparing.
std::string completeMarker(const fs::path& dir)
{
    json hashes = json::object();
    for (const char* name : kHashedFiles)
        hashes[name] = "sha256:" + fileHash(dir / name);
    return json{{"files", hashes}}.dump(2) + "\n";
}

// The end of a stage: reported, then the run stops if it was asked to.
void stageEnd(const RunHooks& hooks, const char* stage)
{
    // The stage is reported before the interruption test, so the finished stage is still announced
    // when the run stops right after it. Both hooks are optional; without keepGoing a run cannot
    // be stopped here.
    if (hooks.stageDone)
        hooks.stageDone(stage);
    if (hooks.keepGoing && !hooks.keepGoing())
        throw MapError("Interrupted", exitInterrupted);
}


// Every period of an attractor, separated by ';' so that the CSV keeps its columns.
std::string csvPeriods(const std::vector<std::uint32_t>& periods)
{
    // All periods are kept, {2, 4, 8} giving "2;4;8", unlike periodText, which shortens the list
    // for the table. No periods give an empty column.
    std::string text;
    for (std::size_t k = 0; k < periods.size(); ++k)
        text += (k ? ";" : "") + std::to_string(periods[k]);
    return text;
}

// The figure options every run of a sweep draws with, as the plan records them.
json figuresJson(const FigureOptions& f)
{
    // This object is both stored in the plan and compared with a new one by planDifference, so a
    // key added, renamed or written differently here makes existing plans count as run with other
    // figure options. The `output` option belongs to the figure command and is not recorded.
    json formats = json::array();
    for (FigureFormat format : f.formats)
        formats.push_back(format == FigureFormat::svg ? "svg" : format == FigureFormat::png ? "png" : "pdf");
    return {{"kinds", f.kinds},
            {"formats", formats},
            {"width", f.style.width},
            {"height", f.style.height},
            {"dpi", f.style.dpi},
            {"font_size", f.style.fontSize},
            {"stretch", f.style.stretch},
            {"title", f.style.title},
            {"xlabel", f.style.xLabel},
            {"ylabel", f.style.yLabel},
            {"palette", f.palette},
            {"group", f.group},
            {"axes", {f.xAxis, f.yAxis}},
            {"at", f.at},
            {"coordinate", f.coordinate}};
}

// Version 2 records what changes a run's results and figures besides the
// model and grid: the basin method, the quasi-persistence threshold (GCM) and
// the figure options. A version 1 plan knows none of them.
json planJson(const RunConfig& config, int version = 2)
{
    // Plans are compared as whole JSON values, so whatever goes in here decides whether two
    // configurations are the same sweep. Settings that do not change results, such as the thread
    // count, the output directory and quiet, stay out, and a sweep can be resumed with other
    // values of them.
    json plan = {{"format", "tessara-map sweep plan"},
            {"version", version},
            {"model", config.model},
            {"parameters", config.parameters},
            {"center", config.center},
            {"width", config.width},
            {"cells", config.cells},
            {"method", config.method == MapMethod::scm ? "scm" : "gcm"},
            {"samples", config.samples},
            {"merge", config.mergeUntilDone ? json("auto") : json(config.mergePasses)},
            {"vary", {{"parameter", config.sweep.parameter}, {"values", config.sweep.values}}}};
    if (version >= 2) {
        plan["basins"] = config.basins == BasinChoice::orbit      ? "orbit"
                         : config.basins == BasinChoice::accurate ? "accurate"
                                                                  : "cellmap";
        // Recorded for GCM only, so a different threshold does not set two SCM sweeps apart. JSON
        // has no infinity, and the library would write null for it; the text "inf" keeps the value
        // readable and can go back to the option parser as it is.
        if (config.method == MapMethod::gcm)
            plan["quasi_threshold"] = std::isinf(config.quasiThreshold) ? json("inf") : json(config.quasiThreshold);
        plan["figures"] = figuresJson(config.figures);
    }
    return plan;
}

// The plan without its figure options, which the option parser does not read back from it.
json withoutFigures(json plan)
{
    // The plan is taken by value, so the caller's copy keeps its figures. Erasing a key that is
    // not there does nothing, which lets version 1 plans pass through unchanged.
    plan.erase("figures");
    return plan;
}

// The number as the option parser reads it back, to the last bit.
std::string exactText(double value)
{
    // Seventeen significant digits identify any double: 0.1 becomes 0.10000000000000001 and reads
    // back as the same bits. The longest such text, with sign and a three-digit exponent, has 24
    // characters and fits the buffer.
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// A sweep's plan, read and checked as the command line that would have
// written it: the model, every parameter, the box, grid, method and varied
// values pass the option checks, and the plan is exactly what that sweep
// writes. Anything else is damaged (MapError with `code`), the message quoting
// at most an excerpt of the file.
json readPlan(const fs::path& root, int code)
{
    const fs::path file = root / kPlanFile;
    const std::string name = file.string();
    json plan;
    // Run index and thread count are given explicitly so that their defaults do not come from the
    // Slurm job the program may be running in. Index 0 exists in every plan with at least one
    // value, and neither option is part of the plan, so the comparison at the end is not affected.
    std::vector<std::string> args = {"sweep", "--run-index", "0", "--threads", "1"};
    try {
        plan = json::parse(readFile(file));
        // The object test comes first because value() throws on any other JSON type. A missing
        // "format" yields null, which differs from the expected text and gives the same message as
        // a wrong one.
        if (!plan.is_object() || plan.value("format", json()) != "tessara-map sweep plan")
            throw MapError(name + " is damaged: not a tessara-map sweep plan", code);
        if (plan.at("version") != 1 && plan.at("version") != 2)
            throw MapError(name + " has version " + excerpt(plan.at("version").dump()) +
                               "; this tessara reads versions 1 and 2",
                           code);
        const json& vary = plan.at("vary");
        const std::string varied = vary.at("parameter").get<std::string>();
        const std::vector<double> values = vary.at("values").get<std::vector<double>>();
        // Checked before the values are turned into one long option. Ten thousand values use the
        // indices 0 to 9999, so the run directories of an accepted plan all have four digits.
        if (values.empty() || values.size() > 10000)
            throw MapError(name + " is damaged: " + std::to_string(values.size()) + " values, not 1 to 10000", code);
        args.insert(args.end(), {"--model", plan.at("model").get<std::string>()});
        // The varied parameter is left out here because --vary below supplies its values. The
        // others are written with exactText, since a rounded value would make the rebuilt plan
        // differ from the file.
        for (const auto& [parameter, value] : plan.at("parameters").items())
            if (parameter != varied)
                args.insert(args.end(), {"--param", parameter + "=" + exactText(value.get<double>())});
        const auto list = [](const std::vector<double>& numbers) {
            std::string text;
            for (double v : numbers)
                text += (text.empty() ? "" : ",") + exactText(v);
            return text;
        };
        // Counts go to the option parser as the file writes them, for its checks.
        std::string cells;
        for (const json& n : plan.at("cells").get<std::vector<json>>())
            cells += (cells.empty() ? "" : ",") + n.dump();
        // The entry is either a text such as "auto", passed without quotes, or a number, passed as
        // the file writes it. Using dump() on the text would hand the quotation marks to the
        // option parser.
        const json& merge = plan.at("merge");
        args.insert(args.end(), {"--center", list(plan.at("center").get<std::vector<double>>()), "--width",
                                 list(plan.at("width").get<std::vector<double>>()), "--cells", cells, "--method",
                                 plan.at("method").get<std::string>(), "--merge",
                                 merge.is_string() ? merge.get<std::string>() : merge.dump(),
                                 "--vary", varied + "=" + list(values)});
        // An SCM plan records a sample count too, but it is not passed on; the comparison below
        // then asks that it equals what the parser leaves when the option is not given.
        if (plan.at("method") == "gcm")
            args.insert(args.end(), {"--samples", plan.at("samples").dump()});
        if (plan.at("version") == 2) {
            args.insert(args.end(), {"--basins", plan.at("basins").get<std::string>()});
            if (plan.at("method") == "gcm") {
                const json& q = plan.at("quasi_threshold");
                args.insert(args.end(), {"--quasi-threshold", q.is_string() ? q.get<std::string>() : exactText(q.get<double>())});
            }
            // The figure options are compared, not used: they must only have the recorded shape.
            const json& figures = plan.at("figures");
            const json shape = figuresJson(FigureOptions{});
            bool fits = figures.is_object() && figures.size() == shape.size();
            for (const auto& [key, value] : shape.items())
                fits = fits && figures.contains(key) && figures.at(key).type() == value.type();
            if (!fits)
                throw MapError(name + " is damaged: its figure options are not those a sweep records", code);
        }
    } catch (const json::exception& e) {
        throw MapError(name + " is damaged: " + excerpt(e.what()), code);
    }
    RunConfig config;
    try {
        // The parser applies the same checks as for a typed command. Its message would speak of
        // options the user never gave, so it is shortened and put behind the plan's file name as
        // damage to that file.
        config = parseMapCommandLine(args).config;
    } catch (const MapError& e) {
        throw MapError(name + " is damaged: " + excerpt(e.what()), code);
    }
    // The plan is rebuilt from the parsed options in the file's own version and must match it.
    // This catches what the options cannot carry, such as an extra key or a varied parameter whose
    // recorded base value was changed. Figure options are left out because they were not among the
    // arguments.
    if (withoutFigures(planJson(config, plan.at("version").get<int>())) != withoutFigures(plan))
        throw MapError(name + " is damaged: it is not the plan of the sweep it names", code);
    return plan;
}

// Why a sweep with this configuration may not go on in a directory holding
// `plan` ("holds a different sweep", ...): empty when it is the same sweep
// with the same settings.
std::string planDifference(const json& plan, const RunConfig& config)
{
    const json wanted = planJson(config);
    // The result is never empty for a version 1 plan, even when everything it records matches,
    // because its basin method and figure options are unknown. Such a sweep cannot be resumed, but
    // it can still be merged, since merging reads the plan without coming here.
    if (plan.at("version") == 1)
        return withoutFigures(planJson(config, 1)) == plan
                   ? "holds a sweep planned by an earlier tessara, which did not record --basins, --quasi-threshold "
                     "and the figure options; start the sweep anew in another directory"
                   : "holds a different sweep";
    if (withoutFigures(wanted) == withoutFigures(plan) && wanted.at("figures") == plan.at("figures"))
        return "";
    // From here on the plans differ; this finds out whether only named settings do. The null
    // default makes a key that is absent on both sides equal, as the threshold is in two SCM
    // plans.
    std::vector<std::string> changed;
    for (const char* key : {"basins", "quasi_threshold", "figures"})
        if (wanted.value(key, json()) != plan.value(key, json()))
            changed.push_back(key == std::string("basins") ? "--basins"
                              : key == std::string("quasi_threshold") ? "--quasi-threshold"
                                                                      : "the figure options");
    // The three settings are taken out of both plans, and what is left must agree. If the model,
    // grid, method or values differ as well, naming only the changed settings would mislead, so
    // the general message is given.
    json rest = withoutFigures(plan), wantedRest = withoutFigures(wanted);
    rest.erase("basins"), rest.erase("quasi_threshold"), wantedRest.erase("basins"), wantedRest.erase("quasi_threshold");
    if (rest != wantedRest || changed.empty())
        return "holds a different sweep";
    // Joins the names as a sentence does: two give "--basins and the figure options", three give
    // "--basins, --quasi-threshold and the figure options".
    std::string list;
    for (std::size_t k = 0; k < changed.size(); ++k)
        list += (k == 0 ? "" : k + 1 == changed.size() ? " and " : ", ") + changed[k];
    return "holds a sweep run with other " + list + " than given now; give the sweep's own (see " +
           std::string(kPlanFile) + ") or start the sweep anew in another directory";
}

// Whether a run directory's summary.json is of run `index` of the plan: the
// same model, method, grid and parameters, the varied one at its value. A
// directory left by another sweep (written into with --force) is not.
bool summaryFitsPlan(const fs::path& runDir, const json& plan, std::size_t index)
{
    try {
        const fs::path file = runDir / "summary.json";
        const StoredSummary summary = parseSummaryJson(readFile(file), file.string());
        // A summary of an SCM run stores one sample per dimension whatever the plan says, so its
        // count is compared with 1; for GCM it must be the plan's own.
        const bool scm = plan.at("method") == "scm";
        if (summary.info.model != plan.at("model") || summary.info.method != (scm ? "SCM" : "GCM") ||
            json(summary.info.samplesPerDim) != (scm ? json(1) : plan.at("samples")) ||
            json(summary.grid.center()) != plan.at("center") || json(summary.grid.width()) != plan.at("width") ||
            json(summary.grid.cellsPerDim()) != plan.at("cells"))
            return false;
        const json& vary = plan.at("vary");
        const json& parameters = plan.at("parameters");
        // Equal counts together with the test in the loop that each name is known make the two
        // sets of names the same. Without the count, a summary that lacks a parameter would pass.
        if (summary.info.parameters.size() != parameters.size())
            return false;
        for (const auto& [name, value] : summary.info.parameters) {
            if (!parameters.contains(name))
                return false;
            // The varied parameter is compared with the value of this run, not with the plan's
            // base value: for values 0.1, 0.2, 0.3 and index 1 it must be 0.2. An index beyond the
            // list throws a JSON exception and the run counts as not fitting.
            const json expected = name == vary.at("parameter") ? vary.at("values").at(index) : parameters.at(name);
            if (json(value) != expected)
                return false;
        }
        return true;
    } catch (const json::exception&) {
        return false;
    } catch (const ReadError&) {
        return false;
    } catch (const MapError&) {
        return false;
    }
}

// A run is complete when its marker is there, its summary is of the plan's
// run, and its files are those the marker vouches for: a truncated or swapped
// cells.h5 is not. A marker without hashes (an earlier release's, empty) asks
// instead that cells.h5 read back as the plan's run.
bool runComplete(const fs::path& runDir, const json& plan, std::size_t index)
{
    try {
        // A missing marker makes readFile throw, which ends in the answer false like every other
        // read or parse problem below. A damaged run is therefore run again on resume or listed by
        // merge, instead of stopping the check of the others.
        const std::string text = readFile(runDir / kCompleteMarker);
        if (!summaryFitsPlan(runDir, plan, index))
            return false;
        // Nothing vouches for the data here, so cells.h5 itself is opened and its model,
        // parameters and grid are compared with the plan. The parameters become a map so that
        // their stored order does not matter, with the varied one set to this run's value.
        if (text.empty()) {
            const StoredCellMap stored = readHdf5((runDir / "cells.h5").string(), {false});
            const json& vary = plan.at("vary");
            ModelParameters expected = plan.at("parameters").get<ModelParameters>();
            expected[vary.at("parameter").get<std::string>()] = vary.at("values").at(index).get<double>();
            const RunInfo& info = stored.result.info;
            return info.model == plan.at("model") &&
                   ModelParameters(info.parameters.begin(), info.parameters.end()) == expected &&
                   json(stored.result.grid.center()) == plan.at("center") &&
                   json(stored.result.grid.width()) == plan.at("width") &&
                   json(stored.result.grid.cellsPerDim()) == plan.at("cells");
        }
        // Both files are hashed again from disk, so the check takes time in proportion to
        // cells.h5. The empty hash is refused first because completeMarker writes the bare prefix
        // for an unreadable file, which would otherwise match another failed read.
        const json marker = json::parse(text);
        for (const char* name : kHashedFiles) {
            const std::string hash = fileHash(runDir / name);
            if (hash.empty() || marker.at("files").at(name) != "sha256:" + hash)
                return false;
        }
        return true;
    } catch (const MapError&) {
        return false;
    } catch (const json::exception&) {
        return false;
    } catch (const ReadError&) {
        return false;
    }
}

// Gives one run of the sweep as an ordinary configuration: the varied parameter replaced by its
// value and the output moved to the run's own directory. An index outside the values throws from
// at(). The sweep's configuration is copied, so runs do not affect one another.
RunConfig runConfigOf(const RunConfig& config, std::size_t index)
{
    RunConfig run = config;
    run.parameters[config.sweep.parameter] = config.sweep.values.at(index);
    run.out = (fs::path(config.out) / runDirectoryName(index)).string();
    return run;
}

// The part of a sweep that one array task runs: every task writes the same plan
// into the shared directory, which may already hold the plan and other tasks'
// runs, but no other sweep and (without --force) nothing else.
void prepareSweepPart(const RunConfig& config, const fs::path& plan, const std::string& text)
{
    std::error_code error;
    fs::create_directories(config.out, error);
    if (error)
        throw MapError("Cannot create output directory " + config.out + ": " + error.message(), exitOutput);
    // An existing plan is checked whether or not --force was given, because other tasks may
    // already be writing runs for it; --force does not replace it in this mode. A matching plan is
    // left as it is.
    if (fs::exists(plan, error)) {
        const std::string difference = planDifference(readPlan(config.out, exitOutput), config);
        if (!difference.empty())
            throw MapError(config.out + " " + difference, exitOutput);
        return;
    }
    // Another task may be writing the plan right now, under its hidden temporary name.
    const std::string planBeingWritten = std::string(".") + kPlanFile;
    // Entries starting with the plan's name, its hidden temporary name or "run_" are accepted,
    // since another task may have created them a moment ago. Anything else suggests that the
    // directory is used for something different, and the task stops before writing.
    if (!config.force)
        for (const fs::directory_entry& entry : fs::directory_iterator(config.out, error)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(kPlanFile, 0) != 0 && name.rfind(planBeingWritten, 0) != 0 && name.rfind("run_", 0) != 0)
                throw MapError("Output directory " + config.out + " holds other files; use --force to write into it",
                               exitOutput);
        }
    // Tasks that start together can all find no plan and arrive here. They write the same text,
    // and the atomic write means that a task reading the plan meanwhile does not see half of it.
    writeFileAtomically(plan.string(), text);
}

}  // namespace

std::string kindText(const SweepAttractor& a)
{
    // Without a kind only the periods are shown, for example "period 3". With one, a periodic
    // attractor of period 3 whose group is quasi-persistent reads "periodic 3, quasi"; the suffix
    // is dropped when the kind already says quasi-persistent.
    if (a.kind.empty())
        return "period " + periodText(a.periods);
    std::string text = a.kind;
    if ((a.kind == "periodic" || a.kind == "persistent" || a.kind == "quasi-persistent" || a.kind == "saddle" ||
         a.kind == "repeller") && !a.periods.empty())
        text += " " + periodText(a.periods);
    if (a.persistence == "quasi-persistent" && a.kind != a.persistence)
        text += ", quasi";
    if (a.neutral)
        text += ", neutral";  // multipliers on the unit circle: not shown to attract
    return text;
}

// Shows at most three periods to keep the table column narrow: {1, 2, 3, 4} becomes "1,2,3,...".
std::string periodText(const std::vector<std::uint32_t>& periods)
{
    std::string text;
    for (std::size_t k = 0; k < periods.size() && k < 3; ++k)
        text += (k ? "," : "") + std::to_string(periods[k]);
    if (periods.size() > 3)
        text += ",...";
    return text;
}

void checkMemory(const RunConfig& config)
{
    const bool gcm = config.method == MapMethod::gcm;
    const std::uint32_t samples = gcm ? config.samples : 0;
    // Must be the same decision as in analyseInto: if a figure reads the transitions they are held
    // until the figures are drawn, so they count towards the memory needed.
    const bool keepTransitions = figuresReadTransitions(config.figures);
    try {
        try {
            // The first attempt uses no estimate of transitions per row, passed as 0.0. If it
            // fits, nothing needs to be sampled. For SCM a failure is final, and the rethrow
            // reaches the outer handler, which turns it into a MapError.
            requireAnalysisMemory(config.cells, samples, 0.0, config.save.image, keepTransitions);
            return;
        } catch (const OutOfMemory&) {
            if (!gcm)
                throw;
        }
        // A GCM grid that does not fit even if every sample had an image cell
        // of its own has its transitions estimated from a thousand cells, with
        // a fifth more for the sample's error, before it is refused.
        const std::unique_ptr<System> model = makeModel(config.model, config.parameters);
        // Example of the margin: if the sampled cells average 10 transitions a row, the second
        // check asks for room for 12. Should that fail too, the outer handler reports it with
        // exitMemory.
        const double perRow = sampledTransitionsPerRow(*model, Grid(config.center, config.width, config.cells), samples);
        requireAnalysisMemory(config.cells, samples, 1.2 * perRow, config.save.image, keepTransitions);
    } catch (const OutOfMemory& e) {
        throw MapError(e.what(), exitMemory);
    }
}

// Accepts a missing directory, which is made with its parents, or an empty one. With force a
// filled directory is accepted as it is and nothing in it is deleted here, so later steps have to
// deal with leftovers of earlier runs.
void prepareOutputDirectory(const std::string& dir, bool force)
{
    std::error_code error;
    if (fs::exists(dir, error)) {
        if (!fs::is_directory(dir, error))
            throw MapError("Output path " + dir + " exists and is not a directory", exitOutput);
        if (!force && !fs::is_empty(dir, error))
            throw MapError("Output directory " + dir + " is not empty; use --force to write into it", exitOutput);
        if (error)
            throw MapError("Cannot read output directory " + dir + ": " + error.message(), exitOutput);
        return;
    }
    fs::create_directories(dir, error);
    if (error)
        throw MapError("Cannot create output directory " + dir + ": " + error.message(), exitOutput);
}

namespace {

// The files a run writes, the completion marker last.
const char* const kRunFiles[] = {"summary.json", "cells.h5", "basins.png", "basins.svg", kCompleteMarker};

SweepRun analyseInto(const RunConfig& config, const std::string& dir, const RunHooks& hooks)
{
    const fs::path out(dir);
    std::error_code ignored;
    // An old marker goes before anything else is written. If it stayed, a run stopped later could
    // leave it beside a mixture of old and new files.
    fs::remove(out / kCompleteMarker, ignored);

    AnalysisOptions options;
    options.method = config.method == MapMethod::gcm ? Method::gcm : Method::scm;
    options.samples = config.samples;
    options.mergeUntilDone = config.mergeUntilDone;
    options.mergePasses = config.mergePasses;
    options.threads = config.threads;
    options.keepImage = config.save.image;
    options.attractors = true;
    options.markov.quasiPersistentThreshold = config.quasiThreshold;
    options.basins = config.basins == BasinChoice::cellMap ? BasinMethod::cellMap : BasinMethod::orbit;
    options.accurateOrbits = config.basins == BasinChoice::accurate;
    // The transitions, the largest part of a GCM run, are written as soon as
    // they are mapped and let go after the Markov analysis, unless a figure reads them.
    options.keepTransitions = figuresReadTransitions(config.figures);
    // The last hook stays empty unless this is a GCM run that saves its transitions; it is filled
    // in below. It captures local variables by reference, so it can be called only while this
    // function is running, which holds because analyze is called from here.
    PipelineHooks stages{hooks.progress, hooks.keepGoing, hooks.stageDone, {}};
    const std::string cellsFile = (out / "cells.h5").string();
    Hdf5Options saved;
    saved.datasets = config.save;
    // Writing cells.h5 can be split in two: the hook opens it with the transitions, and finish()
    // adds the rest once the result is known. The object lives outside the hook to span both
    // steps, and whether it is set later tells which way the file is written.
    std::optional<Hdf5TransitionsFirst> cells;
    if (options.method == Method::gcm && config.save.transitions)
        stages.transitionsMapped = [&](const TransitionMatrix& transitions) {
            // The export error is translated here because the handler around analyze knows only
            // Cancelled; the one that handles ExportError covers the writing after the analysis.
            try {
                cells.emplace(cellsFile, Grid(config.center, config.width, config.cells), transitions, saved);
            } catch (const ExportError& e) {
                throw MapError(e.what(), exitFailure);
            }
            stageEnd(hooks, "matrix written");
        };
    std::function<Mapper(const System&)> mapper;
    // The caller's mapper also wants the run's configuration, which analyze does not pass, so it
    // is wrapped. Without one, the empty function is handed on.
    if (hooks.mapper)
        mapper = [&](const System& model) { return hooks.mapper(config, model); };
    // Declared before the try block because the later steps use it; until analyze returns, only
    // its grid is filled, and that is the grid analyze works on.
    CellMapResult result{Grid(config.center, config.width, config.cells), {}, {}, {}, {}, {}, {}, {}, {}, {}};
    try {
        result = analyze(config.model, config.parameters, result.grid, options, stages, mapper);
    } catch (const Cancelled&) {
        throw MapError("Interrupted", exitInterrupted);
    }
    // Taken while the result is still whole, before releaseUndrawn is applied to it. These rows
    // are what the caller prints.
    const SweepRun attractors = sweepRun(result);
    try {
        writeJson((out / "summary.json").string(), result);
        // Three cases: the file was begun by the hook and is finished, it is written in one go, or
        // no dataset is wanted. In the last case a cells.h5 left in the directory would belong to
        // another run and is removed.
        if (cells) {
            cells->finish(result);
        } else if (config.save.any()) {
            writeHdf5(cellsFile, result, saved);
        } else {
            fs::remove(out / "cells.h5", ignored);  // an earlier run's, written into with --force
        }
        stageEnd(hooks, "data written");
        // The figures are drawn from the result as `tessara-map figure` draws them from the files.
        releaseUndrawn(result, config.figures);
        writeFigureFiles(out.string(), runFigures(result, out.string(), config.figures));
        // This must come after both data files are closed, since it hashes them, and after the
        // figures, so that a failure to draw leaves the run incomplete.
        writeFileAtomically((out / kCompleteMarker).string(), completeMarker(out));
        // Only reported, not passed to stageEnd: the marker is already there and the run is
        // complete, so a request to stop arriving now must not turn it into an interrupted one.
        if (hooks.stageDone)
            hooks.stageDone("figures written");
    } catch (const ExportError& e) {
        throw MapError(e.what(), exitFailure);
    }
    return attractors;
}

}  // namespace

SweepRun runInto(const RunConfig& config, const std::string& dir, const RunHooks& hooks)
{
    try {
        return analyseInto(config, dir, hooks);
    } catch (const std::exception& e) {
        // Only the two out-of-memory exceptions continue below. All others, an interruption
        // included, pass on unchanged and leave their files in place, without a marker. By the
        // time the handler has been left, the analysis has been unwound and its memory released,
        // so the clean-up and the message have room to work.
        if (dynamic_cast<const std::bad_alloc*>(&e) == nullptr && dynamic_cast<const OutOfMemory*>(&e) == nullptr)
            throw;
    }
    // Out of memory: files of a run that ended half-way must not pass for its results.
    for (const char* name : kRunFiles) {
        std::error_code ignored;
        fs::remove(fs::path(dir) / name, ignored);
    }
    throw MapError("Not enough memory for the grid of " + methodText(config), exitMemory);
}

namespace {

// What summary.json in `dir` says beside the table: where the mass of the GCM's
// quasi-persistent groups ends once it leaves them, the groups of the cell map
// that are not attractors (kind, location, where their cells lead) and the warnings.
void printNotes(std::ostream& out, const std::string& dir)
{
    // The notes come from the file just written, not from the result in memory, which has been let
    // go by then. A missing or unreadable file ends in a MapError, so printTable checks that it
    // exists.
    const json summary = json::parse(readFile(fs::path(dir) / "summary.json"));
    char share[64];
    if (summary.at("method") == "GCM")
        for (const json& a : summary.at("attractors")) {
            if (!a.contains("exit_distribution") || a.at("exit_distribution").empty())
                continue;
            std::snprintf(share, sizeof share, "%.3g", a.at("expected_exit_time").get<double>());
            out << "quasi-persistent #" << a.at("id").get<std::uint64_t>() << ": left after " << share
                << " steps on average; then ends in";
            const char* separator = " ";
            for (const json& e : a.at("exit_distribution")) {
                // Each destination is the sink or another group by id. A probability of 0.25 is
                // shown as "25.0 %", followed by the fraction of the whole grid that ends there.
                const bool sink = e.at("sink").get<bool>();
                std::snprintf(share, sizeof share, " %.1f %% (%.6f of the grid)",
                              100.0 * e.at("probability").get<double>(), e.at("fraction").get<double>());
                out << separator
                    << (sink ? std::string("the sink") : "#" + std::to_string(e.at("id").get<std::uint64_t>()))
                    << share;
                separator = ", ";
            }
            out << "\n";
        }
    // GCM groups that are not attracting, where their true orbits end: ids of the table's rows.
    const bool gcm = summary.at("method") == "GCM";
    if (gcm)
        for (const json& a : summary.at("attractors")) {
            if (!a.contains("leads_to"))
                continue;
            // The location is the first point of the true orbit when the summary has one, and the
            // centroid of the group's cells otherwise.
            const json& at = a.contains("orbit") ? a.at("orbit").at("points").at(0) : a.at("centroid");
            out << "not an attractor: #" << a.at("id").get<std::uint64_t>() << ", " << a.at("kind").get<std::string>()
                << " at " << listText(at.get<std::vector<double>>()) << "; its cells lead to";
            const char* separator = "";
            for (const json& l : a.at("leads_to")) {
                std::snprintf(share, sizeof share, " %.0f %%", 100.0 * l.at("share").get<double>());
                // The order of the tests matters: the sink is asked for first, then a null id, and
                // only then is the id read as a number, which would throw for null.
                out << separator << (l.at("sink").get<bool>() ? std::string(" the sink")
                        : l.at("id").is_null()   ? std::string(" an attractor no group holds")
                                                 : " #" + std::to_string(l.at("id").get<std::uint64_t>()))
                    << share;
                separator = ",";
            }
            out << "\n";
        }
    if (!summary.contains("dynamics"))
        return;
    const json& d = summary.at("dynamics");
    // In a GCM run these are groups of the simple mapping, whose attractor ids are not the table's.
    for (const json& t : d.at("transient_groups")) {
        out << (gcm ? "not an attractor of the simple mapping: cell group " : "not an attractor: cell group ")
            << t.at("group").get<std::uint32_t>() << ", " << t.at("kind").get<std::string>() << " at "
            << listText(t.at("location").get<std::vector<double>>()) << "; its cells lead to";
        if (gcm)
            out << " (simple-mapping ids)";
        const char* separator = "";
        for (const json& l : t.at("leads_to")) {
            // In this list id 0 stands for the sink, unlike the GCM attractors above, where a
            // separate flag tells it.
            const std::uint32_t id = l.at("attractor").get<std::uint32_t>();
            std::snprintf(share, sizeof share, " %.0f %%", 100.0 * l.at("share").get<double>());
            out << separator << (id == 0 ? std::string(" the sink") : " #" + std::to_string(id)) << share;
            if (gcm)
                separator = ",";
        }
        out << "\n";
    }
    for (const json& w : d.at("warnings"))
        out << "warning: " << w.get<std::string>() << "\n";
}

// "± 0.0017", the half-width of a 95 % interval; "-" where there is none (cell-map basins).
std::string errorText(double error95)
{
    // NaN marks that no interval was computed, and printing it as a number would put "nan" into
    // the table.
    if (std::isnan(error95))
        return "-";
    char text[32];
    // The sign takes two bytes in UTF-8 but one column on screen, and printf pads by bytes. "±
    // 0.001700" is 11 bytes, padded to 14, and so fills the 13 columns of the heading "95 %
    // interval".
    std::snprintf(text, sizeof text, "± %.6f", error95);
    return text;
}

}  // namespace

void printTable(std::ostream& out, const RunConfig& config, const SweepRun& summary)
{
    out << config.model << ": " << parameterText(config) << "\n" << methodText(config) << "\n\n";
    const bool gcm = config.method == MapMethod::gcm;
    out << (gcm ? "  id  kind                   cells  basin fraction  most probable  escape\n"
                : "  id  kind                   cells  basin fraction  95 % interval  worst case\n");
    char line[256];
    for (const SweepAttractor& a : summary.attractors) {
        // Starts empty and stays so for an SCM attractor without bounds, which leaves its last two
        // columns blank. For GCM the quasi-persistent case has to be tested first: its row shows a
        // dash, the escape rate and the exit time in place of a most probable fraction.
        char detail[96] = "";
        if (gcm && a.persistence == "quasi-persistent")
            std::snprintf(detail, sizeof detail, "  %13s  rate %.3g, exit time %.3g", "-", a.escapeRate,
                          a.expectedExitTime);
        else if (gcm)
            std::snprintf(detail, sizeof detail, "  %13.6f", a.mostProbableFraction);
        else if (!std::isnan(a.lower))
            std::snprintf(detail, sizeof detail, "  %-14s  [%.6f, %.6f]", errorText(a.error95).c_str(), a.lower,
                          a.upper);
        std::snprintf(line, sizeof line, "%4u  %-20s %7llu  %14.6f%s\n", a.number, kindText(a).c_str(),
                      static_cast<unsigned long long>(a.attractorCells), a.basinFraction, detail);
        out << line;
    }
    char detail[96] = "";
    if (gcm)
        std::snprintf(detail, sizeof detail, "  %13.6f", summary.sinkMostProbable);
    else if (!std::isnan(summary.sinkLower))
        std::snprintf(detail, sizeof detail, "  %-14s  [%.6f, %.6f]", errorText(summary.sinkError95).c_str(),
                      summary.sinkLower, summary.sinkUpper);
    std::snprintf(line, sizeof line, "sink  %-20s %7s  %14.6f%s\n", "-", "-", summary.sinkFraction, detail);
    out << line;
    // The test for an empty output name keeps a summary.json that happens to lie in the working
    // directory from being read as this run's.
    if (!config.out.empty() && fs::exists(fs::path(config.out) / "summary.json"))
        printNotes(out, config.out);
}

void printModels(std::ostream& out, const std::string& path)
{
    // An empty name lists the whole registry; otherwise the list holds just the one model, so both
    // cases share the loop below.
    const std::vector<ModelInfo> models = path.empty() ? modelRegistry() : std::vector<ModelInfo>{modelInfo(path)};
    for (const ModelInfo& m : models) {
        out << m.name << " (" << m.className << "): " << m.description << "\n";
        out << "  state: ";
        for (std::size_t d = 0; d < m.stateNames.size(); ++d)
            out << (d ? ", " : "") << m.stateNames[d];
        out << "\n  box: center " << listText(m.center) << ", width " << listText(m.width) << ", cells ";
        for (std::size_t d = 0; d < m.cells.size(); ++d)
            out << (d ? "," : "") << m.cells[d];
        out << "\n  parameters:\n";
        for (const ModelParameter& p : m.parameters) {
            // The alignment switches stay in force on the stream while setw counts for one item
            // only, hence the change to right alignment before the number and a width before each
            // of the two.
            out << "    " << std::left << std::setw(15) << p.name << std::right << std::setw(8)
                << formatted(p.defaultValue) << "  " << p.meaning;
            if (p.whole)
                out << (std::isfinite(p.maximum) ? " (whole number, 0 to " + formatted(p.maximum) + ")"
                                                 : std::string(" (whole number)"));
            out << "\n";
        }
        for (const std::string& note : m.notes)
            out << "  note: " << note << "\n";
        out << "\n";
    }
}

int runCommand(const RunConfig& config, std::ostream& out, const RunHooks& hooks)
{
    // The memory check comes before the directory is made, so a grid that is refused leaves
    // nothing on disk.
    checkMemory(config);
    prepareOutputDirectory(config.out, config.force);
    const SweepRun attractors = runInto(config, config.out, hooks);
    if (!config.quiet) {
        printTable(out, config, attractors);
        out << "\nWritten to " << printable(config.out) << "\n";
    }
    // The metrics work on the directory just written, so they can start only after runInto has
    // returned. Their exit code becomes that of the command: a finished run can still end in a
    // failure if the metrics do. When quiet, their output goes to a stream that is thrown away.
    if (config.withMetrics) {
        AnalyzeConfig metrics;
        metrics.dir = config.out;
        metrics.metrics = config.metrics;
        metrics.quiet = config.quiet;
        std::ostringstream silent;
        if (!config.quiet)
            out << "\n";
        return analyzeCommand(metrics, config.quiet ? silent : out);
    }
    return exitOk;
}

// Four digits are the least width, not a limit: 7 gives "run_0007" and 12345 gives "run_12345".
// Every step that looks for a run builds its name here.
std::string runDirectoryName(std::size_t index)
{
    char name[32];
    std::snprintf(name, sizeof name, "run_%04zu", index);
    return name;
}

namespace {

// A sweep written with --force over another may find runs beyond its own:
// their markers go, so that no merge or resume takes them for its runs.
void markStaleRuns(const std::string& dir, std::size_t runs)
{
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
        const std::string name = entry.path().filename().string();
        std::size_t index = 0;
        // Only "run_" followed by digits alone is looked at, so a directory such as "run_old" is
        // left untouched.
        if (name.size() < 5 || name.rfind("run_", 0) != 0 || name.find_first_not_of("0123456789", 4) != std::string::npos)
            continue;
        try {
            // A number too long for the type makes stoul throw; it is then treated as lying beyond
            // the sweep, and its marker goes as well.
            index = std::stoul(name.substr(4));
        } catch (const std::exception&) {
            index = runs;  // beyond any index
        }
        // The second test catches names with the right number in another spelling, for example
        // "run_7", where the sweep's own directory is "run_0007". Only the marker is removed, not
        // the data.
        if (index >= runs || name != runDirectoryName(index))
            fs::remove(entry.path() / kCompleteMarker, error);
    }
}

}  // namespace

void prepareSweep(const RunConfig& config)
{
    const fs::path plan = fs::path(config.out) / kPlanFile;
    const std::string text = planJson(config).dump(2) + "\n";
    std::error_code error;
    // Resuming is tested first and therefore also decides for a sweep that runs only some indices.
    // It needs an existing plan that matches in every setting, figure options included, and does
    // not write the plan again.
    if (config.resume) {
        if (!fs::exists(plan, error))
            throw MapError("Cannot resume: " + config.out + " holds no sweep (" + kPlanFile + " is missing)",
                           exitOutput);
        json existing;
        try {
            existing = readPlan(config.out, exitOutput);
        } catch (const MapError& e) {
            // Wrapped so that every reason a plan cannot be read ends in exitOutput and says that
            // resuming was the aim, readFile's own errors included.
            throw MapError(std::string("Cannot resume: ") + e.what(), exitOutput);
        }
        const std::string difference = planDifference(existing, config);
        if (!difference.empty())
            throw MapError("Cannot resume: " + config.out + " " + difference, exitOutput);
        return;
    }
    if (config.someRuns) {
        prepareSweepPart(config, plan, text);
        return;
    }
    prepareOutputDirectory(config.out, config.force);
    // Markers beyond the new sweep go before the new plan is written, so the plan does not stand
    // beside runs it could be wrongly credited with. Markers within the range stay until their
    // runs start again.
    markStaleRuns(config.out, config.sweep.values.size());
    writeFileAtomically(plan.string(), text);
}

// Returns true when the run was made and false when a complete one was kept. prepareSweep must
// have been called before, because it checks that the directory belongs to this sweep.
bool runSweepIndex(const RunConfig& config, std::size_t index, const RunHooks& hooks)
{
    const RunConfig run = runConfigOf(config, index);
    std::error_code error;
    // Only a resumed sweep trusts what is there: a run given again is run again.
    if (config.resume && runComplete(run.out, planJson(config), index))
        return false;
    // A directory left by an unfinished run is reused; the analysis removes its marker first and
    // writes the files anew.
    fs::create_directories(run.out, error);
    if (error)
        throw MapError("Cannot create output directory " + run.out + ": " + error.message(), exitOutput);
    runInto(run, run.out, hooks);
    return true;
}

// Needs every run of the plan to be complete and works from the files alone, so a sweep in one
// process and one spread over array tasks go through the same steps. All runs are checked and
// loaded before the first output is written, so a missing one leaves earlier sweep files
// untouched.
void buildSweepOutputs(const std::string& dir, const FigureOptions& figures)
{
    const fs::path root(dir);
    json plan;
    std::string parameter;
    std::vector<double> values, center, width;
    plan = readPlan(root, exitFailure);
    try {
        parameter = plan.at("vary").at("parameter").get<std::string>();
        values = plan.at("vary").at("values").get<std::vector<double>>();
        center = plan.at("center").get<std::vector<double>>();
        width = plan.at("width").get<std::vector<double>>();
    } catch (const json::exception&) {
        throw MapError((root / kPlanFile).string() + " is damaged", exitFailure);
    }

    std::vector<SweepRun> summaries;
    for (std::size_t r = 0; r < values.size(); ++r) {
        const fs::path runDir = root / runDirectoryName(r);
        if (!runComplete(runDir, plan, r))
            throw MapError("Run " + runDir.string() + " is not complete", exitFailure);
        try {
            // The attractors of the dynamics and the Markov analysis (its quasi-persistent groups)
            // from cells.h5, without the transitions.
            summaries.push_back(sweepRun(readHdf5((runDir / "cells.h5").string(), {false}).result));
        } catch (const ReadError& e) {
            throw MapError(e.what(), exitFailure);
        } catch (const std::invalid_argument& e) {
            throw MapError((runDir / "cells.h5").string() + " does not fit its summary.json: " + e.what(),
                           exitFailure);
        }
    }
    // Attractors are numbered separately in each run. This gives them ids that carry on from run
    // to run: ids[r][k] belongs to attractor k of run r, so the order of the attractors must not
    // change between here and the loop.
    const ContinuedSweep continued = continueSweep(summaries, center, width);
    json runs = json::array();
    std::ostringstream csv;
    // A new column has to be added here and in the row below at the same position. Periods use ';'
    // between them because a comma would shift every column after them.
    csv << "run," << parameter << ",id,run_attractor,period,cells,basin_fraction,kind,lower,upper,persistence\n";
    for (std::size_t r = 0; r < values.size(); ++r) {
        const SweepRun& summary = summaries[r];
        const std::vector<std::uint32_t>& ids = continued.ids[r];
        json attractors = json::array();
        for (std::size_t k = 0; k < summary.attractors.size(); ++k) {
            const SweepAttractor& a = summary.attractors[k];
            attractors.push_back({{"id", ids[k]},
                                  {"run_attractor", a.number},
                                  {"periods", a.periods},
                                  {"attractor_cells", a.attractorCells},
                                  {"basin_fraction", a.basinFraction},
                                  {"centroid", a.centroid},
                                  {"kind", a.kind},
                                  {"lower", a.lower},
                                  {"upper", a.upper}});
            // The two keys are left out where no persistence was determined, whereas the CSV keeps
            // an empty column because its rows need a fixed number of fields.
            if (!a.persistence.empty()) {
                attractors.back()["persistence"] = a.persistence;
                attractors.back()["chain_period"] = a.chainPeriod;
            }
            // Numbers go through a JSON dump, which writes the shortest text that reads back as
            // the same double, so 0.1 stays "0.1" without losing bits. Missing bounds are NaN and
            // become empty fields here; in sweep.json the library writes them as null.
            csv << r << "," << json(values[r]).dump() << "," << ids[k] << "," << a.number << "," << csvPeriods(a.periods) << ","
                << a.attractorCells << "," << json(a.basinFraction).dump() << "," << a.kind << ","
                << (std::isnan(a.lower) ? std::string() : json(a.lower).dump()) << ","
                << (std::isnan(a.upper) ? std::string() : json(a.upper).dump()) << "," << a.persistence << "\n";
        }
        runs.push_back({{"index", r},
                        {"directory", runDirectoryName(r)},
                        {"value", values[r]},
                        {"sink_fraction", summary.sinkFraction},
                        {"attractors", attractors}});
    }

    json tracks = json::array();
    for (const auto& [id, f] : continued.fractions) {
        // The start values lose against any run found, so the first match sets both. An id seen in
        // runs 2, 3 and 5 gives first 2 and last 5; the gap at run 4 is not shown.
        std::size_t first = values.size(), last = 0;
        for (std::size_t r = 0; r < f.size(); ++r)
            for (const json& a : runs[r].at("attractors"))
                if (a.at("id").get<std::uint32_t>() == id) {
                    first = std::min(first, r);
                    last = std::max(last, r);
                }
        tracks.push_back({{"id", id}, {"first_run", first}, {"last_run", last}});
    }
    const json sweep = {{"format", "tessara-map sweep"},
                        {"version", 1},
                        {"model", plan.at("model")},
                        {"parameter", parameter},
                        {"continuation", "attractor-cell overlap, then nearest centroid within a quarter of the box"},
                        {"runs", runs},
                        {"attractors", tracks}};
    // The figures come last because sweepFigures is given the directory and the options, not the
    // tables built above. Each file is replaced as a whole, so a reader does not meet a
    // half-written one.
    writeFileAtomically((root / "sweep.csv").string(), csv.str());
    writeFileAtomically((root / "sweep.json").string(), sweep.dump(2) + "\n");
    writeFigureFiles(root.string(), sweepFigures(root.string(), figures));
}

std::vector<std::size_t> incompleteRuns(const std::string& dir)
{
    const fs::path root(dir);
    std::error_code error;
    if (!fs::exists(root / kPlanFile, error))
        throw MapError(dir + " holds no sweep (" + kPlanFile + " is missing)", exitFailure);
    json plan;
    std::size_t runs = 0;
    plan = readPlan(root, exitFailure);
    runs = plan.at("vary").at("values").size();
    std::vector<std::size_t> missing;
    // Runs are tested in rising order and the list keeps it, which mergeCommand needs to join
    // neighbouring indices into ranges.
    for (std::size_t r = 0; r < runs; ++r)
        if (!runComplete(root / runDirectoryName(r), plan, r))
            missing.push_back(r);
    return missing;
}

int mergeCommand(const std::string& dir, bool quiet, std::ostream& out)
{
    // Checked here first so that one message can name all runs still to be made; buildSweepOutputs
    // would stop at the first. It repeats the check, so a successful merge hashes the data of each
    // run twice.
    const std::vector<std::size_t> missing = incompleteRuns(dir);
    if (!missing.empty()) {
        // At most ten runs named; the indices as ranges I:J, as --runs takes them.
        std::string names;
        for (std::size_t k = 0; k < missing.size() && k < 10; ++k)
            names += (names.empty() ? "" : ", ") + runDirectoryName(missing[k]);
        if (missing.size() > 10)
            names += ", ...";
        std::string indices;
        std::size_t ranges = 0;
        // Each turn takes the longest row of consecutive indices starting at k: 2, 3, 4, 7 become
        // "2:4,7". Ranges past the tenth are still counted, though not written, so that the dots
        // are added only when something was left out.
        for (std::size_t k = 0; k < missing.size(); ++ranges) {
            std::size_t last = k;
            while (last + 1 < missing.size() && missing[last + 1] == missing[last] + 1)
                ++last;
            if (ranges < 10)
                indices += (indices.empty() ? "" : ",") + std::to_string(missing[k]) +
                           (last > k ? ":" + std::to_string(missing[last]) : "");
            k = last + 1;
        }
        if (ranges > 10)
            indices += ",...";
        throw MapError(std::to_string(missing.size()) + (missing.size() == 1 ? " run is" : " runs are") +
                           " not complete in " + dir + ": " + names + "; run them again (indices " + indices +
                           ") and merge again",
                       exitFailure);
    }
    buildSweepOutputs(dir, FigureOptions{});
    if (!quiet)
        out << "Written to " << printable(dir) << "\n";
    return exitOk;
}

int sweepCommand(const RunConfig& config, std::ostream& out, const RunHooks& hooks)
{
    // One check serves the whole sweep because all runs share the same grid, method and saved
    // data. For a GCM grid that needs sampling, the estimate is made at the base value of the
    // varied parameter.
    checkMemory(config);
    prepareSweep(config);
    if (config.someRuns) {
        // Both ends are included, so firstRun equal to lastRun makes exactly one run. The indices
        // must lie within the values; runConfigOf throws for others.
        for (std::size_t r = config.firstRun; r <= config.lastRun; ++r) {
            const bool ran = runSweepIndex(config, r, hooks);
            if (!config.quiet)
                out << runDirectoryName(r) << "  " << config.sweep.parameter << " = "
                    << formatted(config.sweep.values[r]) << (ran ? "" : "  (complete, skipped)") << "\n";
        }
        if (!config.quiet)
            out << "\nWritten to " << printable(config.out) << "; `tessara-map merge " << printable(config.out)
                << "` builds the sweep's files once every run is complete\n";
        // Returns without building the sweep's files: other tasks may still be working on their
        // runs, and buildSweepOutputs would refuse the incomplete ones.
        return exitOk;
    }
    for (std::size_t r = 0; r < config.sweep.values.size(); ++r) {
        // An exception ends the sweep here, but the runs finished so far keep their markers, and a
        // later call with --resume skips them and goes on from the first incomplete one.
        const bool ran = runSweepIndex(config, r, hooks);
        if (!config.quiet)
            out << runDirectoryName(r) << "  " << config.sweep.parameter << " = " << formatted(config.sweep.values[r])
                << (ran ? "" : "  (complete, skipped)") << "\n";
    }
    buildSweepOutputs(config.out, config.figures);
    if (!config.quiet)
        out << "\nWritten to " << printable(config.out) << "\n";
    return exitOk;
}

}  // namespace tessara
