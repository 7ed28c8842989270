// Command line and config file of tessara-map.
#include "map_options.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include <CLI/CLI.hpp>
#include <toml++/toml.h>

#include <tessara/core/memory.hpp>
#include <tessara/models/toml_text.hpp>
#include <tessara/models/model_file.hpp>
#include <tessara/version.hpp>

namespace tessara {

namespace {

// Refusals in this file are built here or in the overload below, so they carry exitUsage.
MapError usage(const std::string& message)
{
    return MapError(message, exitUsage);
}

// A refused model, parameter or value; a model file's error keeps its excerpt with the caret.
MapError usage(const std::invalid_argument& e, const std::string& prefix = "")
{
    // The derived error arrives through a reference to its base. Callers must catch by reference,
    // since a copy would lose the ModelFileError part and with it the excerpt.
    if (const auto* file = dynamic_cast<const ModelFileError*>(&e))
        return MapError(prefix + file->problem(), exitUsage, file->excerpt());
    return usage(prefix + e.what());
}

// The separator goes before each name but the first, so {"a", "b"} gives "a, b" and an empty list
// gives "".
std::string joined(const std::vector<std::string>& names, const std::string& separator = ", ")
{
    std::string text;
    for (std::size_t k = 0; k < names.size(); ++k)
        text += (k == 0 ? "" : separator) + names[k];
    return text;
}

// Strips spaces and tabs alone; a line break inside the text stays and makes the number parsers
// refuse it.
std::string trimmed(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t");
    // Text of blanks only has no first character to cut from, and substr would throw on npos.
    if (begin == std::string::npos)
        return "";
    // For "  a b " begin is 2 and the last character sits at 4, so the length is 4 - 2 + 1 = 3 and
    // the result "a b".
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The raw text of every option, as given on the command line or in the config file.
struct RawOptions {
    // For the text fields here, empty means not given; checkedConfig and checkedFigureOptions then
    // leave the default in place or pick it. parseMapCommandLine refuses an empty text given on
    // the command line of run or sweep before that.
    std::string model;
    // Joined to the model's name after a '#' before the lookup; refused for built-in models.
    std::string map;
    // One NAME=VALUE per entry. A config file's list is taken as a whole when the command line
    // gives no --param.
    std::vector<std::string> params;
    std::string center;
    std::string width;
    std::string cells;
    std::string threads;
    bool quiet = false;
    bool stages = false;
    std::string out;
    bool force = false;
    std::string method;
    std::string samples;
    std::string basins;
    std::string quasiThreshold;
    std::string merge;
    std::string save;
    // Has no Slot, so a config file cannot name another config file.
    std::string config;
    // Registered for sweep only, like resume, runIndex and runs; on run they keep their empty
    // values.
    std::string vary;
    bool resume = false;
    std::string runIndex;
    std::string runs;
    // Registered for run only, so it stays empty on a sweep.
    std::string metrics;
    // Figures
    std::string figure;
    std::string format;
    std::string size;
    std::string dpi;
    std::string fontSize;
    bool stretch = false;
    std::string title;
    std::string xLabel;
    std::string yLabel;
    std::string palette;
    std::string group;
    std::string axes;
    std::string at;
    std::string coordinate;
    // Registered for the figure command only.
    std::string output;
};

// An option of a subcommand, and where its value goes when it comes from the config file.
struct Slot {
    std::string name;  // without dashes
    // Owned by the CLI::App, so a Slot must not outlive it. Its count() tells whether the command
    // line gave the option.
    CLI::Option* option = nullptr;
    // One of text, list and flag is set and the other two are null. applyConfig tests flag, then
    // list, and otherwise writes through text without a check.
    std::string* text = nullptr;
    std::vector<std::string>* list = nullptr;
    bool* flag = nullptr;
};

// The figure options, the same on run, sweep and figure.
void addFigureOptions(CLI::App& app, RawOptions& raw, std::vector<Slot>& slots)
{
    // Registers the option and its slot together, so that the command line and the config file
    // write into the same field. The option keeps a reference to the value, so `raw` must outlive
    // the parse.
    const auto text = [&](const std::string& name, std::string& value, const std::string& help) {
        slots.push_back({name, app.add_option("--" + name, value, help), &value, nullptr, nullptr});
        // Returns the option's pointer and not a reference to the slot, which the next push_back
        // could move.
        return slots.back().option;
    };
    text("figure", raw.figure,
         "Figures to draw, comma-separated: basins, steps, absorption, time, measure (of a run); bands, "
         "locations (of a sweep)")
        ->type_name("KINDS");
    text("format", raw.format, "Figure formats, comma-separated: svg (default), png, pdf")->type_name("FORMATS");
    text("size", raw.size, "Figure size WIDTHxHEIGHT in px (default), in or cm, e.g. 7x4in (default: fitted)")
        ->type_name("WxH[UNIT]");
    text("dpi", raw.dpi, "Pixels per inch of sizes in in or cm, and of a PDF's page (default 96)")->type_name("N");
    text("font-size", raw.fontSize, "Font size of the figure's text in pixels (default 12)")->type_name("PX");
    // A flag takes no text, so it bypasses the helper and fills the slot's flag pointer.
    slots.push_back({"stretch", app.add_flag("--stretch", raw.stretch, "Fill the figure, not keeping the box's aspect"),
                     nullptr, nullptr, &raw.stretch});
    text("title", raw.title, "Title of the figure (default: the model and its parameters)")->type_name("TEXT");
    text("xlabel", raw.xLabel, "Label of the horizontal axis (default: the state variable's name)")->type_name("TEXT");
    text("ylabel", raw.yLabel, "Label of the vertical axis")->type_name("TEXT");
    // The names come from the same list that checkedFigureOptions uses in its error, so help and
    // message agree.
    text("palette", raw.palette, "Attractor colours: " + joined(paletteNames()) + " (default distinct)")
        ->type_name("NAME");
    text("group", raw.group, "absorption, measure: the persistent group (default: the first that is not the sink's)")
        ->type_name("G");
    text("axes", raw.axes, "State variables across and up, 1-based (default 1,2)")->type_name("I,J");
    text("at", raw.at, "An n-D grid's slice: a value per state variable, those of --axes ignored (default: the box "
                       "centre)")
        ->type_name("X,Y,...");
    text("coordinate", raw.coordinate, "locations: the state variable of the attractors' centroids shown, 1-based (default 1)")
        ->type_name("I");
}

// The text of one TOML value as the option parser reads it.
std::string configValueText(const toml::node& node)
{
    // Strings come without their quotes, as a shell would hand them over.
    if (const auto* s = node.as_string())
        return s->get();
    if (const auto* i = node.as_integer())
        return std::to_string(i->get());
    if (const auto* f = node.as_floating_point()) {
        char digits[32];
        // Seventeen significant digits bring back the same double: 0.1 becomes
        // 0.10000000000000001, which parses to 0.1 again. A TOML inf becomes "inf", the word that
        // --quasi-threshold accepts.
        std::snprintf(digits, sizeof digits, "%.17g", f->get());
        return digits;
    }
    // applyConfig compares flags with exactly these two words.
    if (const auto* b = node.as_boolean())
        return b->get() ? "true" : "false";
    // Reached for kinds that isConfigScalar refuses, such as dates; addConfigEntries tests with it
    // before calling.
    return {};
}

// The gate before configValueText: dates, times, and arrays or tables inside an array do not pass.
bool isConfigScalar(const toml::node& node)
{
    return node.is_string() || node.is_integer() || node.is_floating_point() || node.is_boolean();
}

// The values of a table, its sub-tables' keys prefixed by their names.
void addConfigEntries(const toml::table& table, const std::string& prefix, const std::string& name,
                      std::vector<ConfigEntry>& entries)
{
    // The table yields its keys in sorted order, not the file's; readConfigText restores the order
    // by line afterwards.
    for (const auto& [part, node] : table) {
        // The prefix already ends in its dot, so cells inside [run] becomes "run.cells".
        const std::string key = prefix + std::string(part.str());
        const std::size_t line = node.source().begin.line;
        const std::string at = name + ", line " + std::to_string(line) + ": ";
        // The recursion goes as deep as the tables nest, which is why readConfigText checks the
        // text against maxConfigDepth first. An empty table leaves no entry.
        if (const toml::table* sub = node.as_table()) {
            addConfigEntries(*sub, key + ".", name, entries);
            continue;
        }
        ConfigEntry entry{key, {}, line};
        if (const toml::array* array = node.as_array()) {
            // Checked before the loop, so an oversized array is refused without copying its
            // values.
            if (array->size() > maxConfigArray)
                throw usage(at + "config key '" + key + "' has more than " + std::to_string(maxConfigArray) +
                            " values");
            // Elements may differ in type, since just their text is kept. An empty array gives an
            // entry without values, which applyConfig refuses for flags and text options.
            for (const toml::node& element : *array) {
                if (!isConfigScalar(element))
                    throw usage(at + "config key '" + key + "' must be a string, number or boolean, or an array of them");
                entry.values.push_back(configValueText(element));
            }
        } else if (isConfigScalar(node)) {
            entry.values.push_back(configValueText(node));
        } else {
            throw usage(at + "config key '" + key + "' must be a string, number or boolean, or an array of them");
        }
        // A NUL ("\u0000") would cut every message that quotes the value.
        for (const std::string& v : entry.values)
            if (v.find('\0') != std::string::npos)
                throw usage(at + "config key '" + key + "' holds a NUL character");
        entries.push_back(std::move(entry));
    }
}

// Registers the options shared by run and sweep, and those of one of them according to `sweep`.
// The slots point into `app` and `raw`, so both must stay in place until applyConfig and
// checkedConfig are done.
std::vector<Slot> addRunOptions(CLI::App& app, RawOptions& raw, bool sweep)
{
    std::vector<Slot> slots;
    const auto text = [&](const std::string& name, std::string& value, const std::string& help) {
        slots.push_back({name, app.add_option("--" + name, value, help), &value, nullptr, nullptr});
        return slots.back().option;
    };
    const auto flag = [&](const std::string& name, bool& value, const std::string& help) {
        slots.push_back({name, app.add_flag("--" + name, value, help), nullptr, nullptr, &value});
    };
    text("model", raw.model, "Model to analyse: a built-in name (see `tessara-map models`) or a .toml or .ode file")
        ->type_name("NAME|PATH");
    text("map", raw.map, "Kind of map for a model file: map, flow:T, stroboscopic:T, poincare:EXPR[:-]")
        ->type_name("KIND[:ARG]");
    // Each --param takes one value, so allow_extra_args(false) keeps the word after it from being
    // swallowed as another parameter. Several are given by repeating the option.
    slots.push_back({"param",
                     app.add_option("--param", raw.params, "Set a model parameter, NAME=VALUE; repeatable")
                         ->type_name("NAME=VALUE")
                         ->allow_extra_args(false),
                     nullptr, &raw.params, nullptr});
    text("center", raw.center, "Centre of the box, one value per state variable (default: the model's)")
        ->type_name("X,Y");
    text("width", raw.width, "Full widths of the box (default: the model's)")->type_name("W,H");
    text("cells", raw.cells, "Cells per state variable (default: the model's)")->type_name("N,M");
    text("threads", raw.threads, "Worker threads (default 0: all cores)")->type_name("N");
    flag("quiet", raw.quiet, "Print nothing but errors");
    flag("stages", raw.stages, "Report each stage's wall time and peak memory on standard error");
    // The default directory in the help follows the rule in checkedConfig, which adds "-sweep" for
    // a sweep.
    text("out", raw.out, sweep ? "Output directory (default: MODEL-sweep)" : "Output directory (default: MODEL)")
        ->type_name("DIR");
    flag("force", raw.force, "Write into an output directory that holds other files");
    text("method", raw.method, "scm (simple cell mapping, default) or gcm (generalized)")->type_name("scm|gcm");
    text("samples", raw.samples, "Samples per cell and state variable for gcm (default 4)")->type_name("N");
    text("basins", raw.basins,
         "orbit (each cell centre's true orbit, default), accurate (the same orbits followed by the model's accurate "
         "copy where it has one: slower) or cellmap (the simple mapping's basins, faster)")
        ->type_name("orbit|cellmap");
    text("quasi-threshold", raw.quasiThreshold,
         "For gcm: expected exit time in steps above which a transient component counts as quasi-persistent "
         "(default 20, checked by the true orbits; inf: none)")
        ->type_name("STEPS");
    text("merge", raw.merge, "Passes joining adjacent groups, or auto: until a pass joins nothing (default)")
        ->type_name("PASSES|auto");
    text("save", raw.save,
         "Datasets of cells.h5, comma-separated: group, step, image, transitions, markov, basins; or all; or none for no "
         "cells.h5 (default: all but image, what re-analysis needs)")
        ->type_name("LIST");
    // A metrics key in a sweep's config file has no slot and is refused as unknown; vary and the
    // other sweep options are refused in the same way for run.
    if (!sweep)
        text("metrics", raw.metrics,
             "After the run, the basin metrics: all, or some of entropy, uncertainty, dimension, wada, measure, "
             "spectrum (see `analyze`)")
            ->type_name("LIST");
    if (sweep) {
        text("vary", raw.vary, "Parameter and its values: NAME=START:STOP:STEP or NAME=V1,V2,...")
            ->type_name("NAME=VALUES");
        flag("resume", raw.resume, "Continue a stopped sweep in --out, skipping its complete runs");
        text("run-index", raw.runIndex,
             "Run only run I of the sweep, for `merge` to combine (default: $SLURM_ARRAY_TASK_ID when set)")
            ->type_name("I");
        text("runs", raw.runs, "Run only runs I to J of the sweep, both included, for `merge` to combine")
            ->type_name("I:J");
    }
    addFigureOptions(app, raw, slots);
    // Left out of the slots on purpose of lookup: the file's keys are matched against them, and
    // --config is handled by parseMapCommandLine itself.
    app.add_option("--config", raw.config, "Read options from a TOML file: the option names as keys")
        ->type_name("FILE");
    return slots;
}

// Options from the config file fill in what the command line left out.
void applyConfig(const std::string& fileName, const std::string& section, std::vector<Slot>& slots)
{
    // Binary mode keeps the bytes unconverted, so the size limit applies to the file as stored.
    std::ifstream in(fileName, std::ios::binary);
    std::string text;
    if (in) {
        // One byte beyond the limit tells a file that is too large.
        text.resize(maxConfigBytes + 1);
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A file below the limit ends the read early; gcount() gives the bytes that really
        // arrived.
        text.resize(static_cast<std::size_t>(in.gcount()));
    }
    // A short read sets eofbit along with failbit and is the normal case. A file that could not be
    // opened has failbit without eofbit.
    if (!in && !in.eof())
        throw usage("Cannot read config file " + fileName);
    std::vector<std::string> valid;
    for (const Slot& s : slots)
        valid.push_back(s.name);
    // Holds names with the section removed, so that cells and run.cells in one file count as the
    // same key; TOML itself sees two different ones.
    std::vector<std::string> seen;
    // Entries come in file order, so the repeat reported below is the later one.
    for (ConfigEntry& entry : readConfigText(text, fileName)) {
        const std::string& key = entry.key;
        const std::string at = fileName + ", line " + std::to_string(entry.line) + ": ";
        std::string name = key;
        // For run, "run.cells" becomes "cells", while "sweep.cells" keeps its prefix and is
        // refused as unknown. One file therefore cannot hold sections for both commands.
        if (name.rfind(section + ".", 0) == 0)
            name = name.substr(section.size() + 1);
        const auto slot =
            std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.name == name; });
        if (slot == slots.end())
            throw usage(at + "unknown config key '" + key + "'; valid keys: " + joined(valid));
        if (std::find(seen.begin(), seen.end(), name) != seen.end())
            throw usage(at + "config key '" + key + "' sets " + name + " a second time");
        seen.push_back(name);
        // The command line wins. The test comes after the checks for unknown and repeated keys, so
        // those are reported even for a key whose value is not used.
        if (slot->option->count() > 0)
            continue;
        // Just the text of the value is left at this point, so the string "true" is accepted as
        // well as the boolean.
        if (slot->flag != nullptr) {
            if (entry.values.size() != 1 || (entry.values[0] != "true" && entry.values[0] != "false"))
                throw usage(at + "config key '" + key + "' must be true or false");
            *slot->flag = entry.values[0] == "true";
        } else if (slot->list != nullptr) {
            *slot->list = std::move(entry.values);
        } else {
            *slot->text = joined(entry.values, ",");
            // An array arrives joined by commas, so cells = [200, 100] reads like --cells 200,100.
            // An empty string or array ends here, since an empty text would later pass for an
            // option not given.
            if (slot->text->empty())
                throw usage(at + "config key '" + key + "' is empty; leave it out for the default");
        }
    }
}

// Read from the registry, so the message about a missing --model lists what can be chosen.
std::vector<std::string> modelNames()
{
    std::vector<std::string> names;
    for (const ModelInfo& m : modelRegistry())
        names.push_back(m.name);
    return names;
}

// Reads --center or --width, with the model's own values standing in when the option is empty.
std::vector<double> boxValues(const std::string& text, const std::string& option, const ModelInfo& model,
                              const std::vector<double>& fallback)
{
    if (text.empty())
        return fallback;
    std::vector<double> values = parseNumberList(text, "--" + option);
    // One value per state variable: for a model with two, "0,0,1" gives three values and is
    // refused.
    if (values.size() != model.stateNames.size())
        throw usage("--" + option + " needs " + std::to_string(model.stateNames.size()) + " values (" +
                    joined(model.stateNames) + "), got '" + text + "'");
    return values;
}

// --run-index I, --runs I:J, or inside a Slurm array task its index.
void chooseRuns(const RawOptions& raw, RunConfig& config)
{
    // Needs config.sweep filled, so parseSweepValues has to run before this function.
    const std::size_t count = config.sweep.values.size();
    const char* task = std::getenv("SLURM_ARRAY_TASK_ID");
    // Two explicit options contradict each other, whereas the environment variable just gives way
    // to either of them.
    if (!raw.runIndex.empty() && !raw.runs.empty())
        throw usage("Give either --run-index or --runs, not both");
    std::string what;
    if (!raw.runs.empty()) {
        const auto colon = raw.runs.find(':');
        if (colon == std::string::npos)
            throw usage("Invalid value for --runs: '" + raw.runs + "' is not I:J");
        // parseWhole trims its text, so "2 : 5" is accepted too.
        config.firstRun = parseWhole(raw.runs.substr(0, colon), "--runs");
        config.lastRun = parseWhole(raw.runs.substr(colon + 1), "--runs");
        // Equal ends are allowed: "3:3" is the single run 3.
        if (config.firstRun > config.lastRun)
            throw usage("Invalid value for --runs: '" + raw.runs + "' ends before it starts");
        // Names where the range came from, for the message of the bounds check below.
        what = "--runs " + raw.runs;
    } else if (!raw.runIndex.empty() || task != nullptr) {
        // --run-index goes before the Slurm variable, so a run can be chosen by hand inside an
        // array task.
        const std::string name = raw.runIndex.empty() ? "SLURM_ARRAY_TASK_ID" : "--run-index";
        const std::string text = raw.runIndex.empty() ? task : raw.runIndex;
        config.firstRun = config.lastRun = parseWhole(text, name);
        what = name + " " + text;
    } else {
        // Nothing chosen: someRuns is not set and no range is stored.
        return;
    }
    // Indices count from 0, so a sweep of 5 values accepts 0 to 4. Checking lastRun is enough,
    // since firstRun is not larger.
    if (config.lastRun >= count)
        throw usage(what + " is outside the sweep's " + std::to_string(count) + " runs (0 to " +
                    std::to_string(count - 1) + ")");
    config.someRuns = true;
}

// Unlike parseMetricList it trims the items and keeps empty ones, so that "png,,pdf" reaches the
// caller's check and is refused there.
std::vector<std::string> listOf(const std::string& text)
{
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(text);
    while (std::getline(in, item, ','))
        items.push_back(trimmed(item));
    // getline yields nothing after a final comma, so the empty last item is added by hand: "svg,"
    // gives "svg" and "". Empty text gives no items.
    if (!text.empty() && text.back() == ',')
        items.push_back("");
    return items;
}

// A positive size in pixels from "W x H" with an optional unit px, in or cm.
void parseSize(const std::string& text, double dpi, FigureStyle& style)
{
    std::string body = trimmed(text);
    double unit = 1.0;
    const auto ends = [&](const std::string& suffix) {
        // The strict comparison asks for something before the suffix, so a bare "px" is not taken
        // as a unit.
        return body.size() > suffix.size() && body.compare(body.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (ends("px")) {
        body.resize(body.size() - 2);
    } else if (ends("in")) {
        // Inches become pixels through dpi: "7x4in" at 96 dpi gives 672 by 384.
        unit = dpi;
        body.resize(body.size() - 2);
    } else if (ends("cm")) {
        // An inch has 2.54 cm, so 10 cm at 96 dpi is about 378 pixels.
        unit = dpi / 2.54;
        body.resize(body.size() - 2);
    }
    const auto x = body.find('x');
    // The unit has to be cut off before this search, because "px" holds an x of its own: "300px"
    // would otherwise seem to have a separator.
    if (x == std::string::npos)
        throw usage("--size must be WIDTHxHEIGHT with an optional unit px, in or cm, got '" + text + "'");
    // The one unit at the end applies to both numbers. "7inx4in" fails here, since "7in" is not a
    // number.
    const double w = parseNumber(trimmed(body.substr(0, x)), "--size") * unit;
    const double h = parseNumber(trimmed(body.substr(x + 1)), "--size") * unit;
    // The limits hold for the converted size, so what is allowed in inches depends on dpi.
    if (!(w >= 1.0) || !(h >= 1.0) || w > 100000.0 || h > 100000.0)
        throw usage("--size must give from 1 to 100000 pixels each way, got '" + text + "'");
    style.width = w;
    style.height = h;
}

// Checks the figure options and turns them into FigureOptions. `dim` is the number of state
// variables, or 0 when the grid is not known yet, as for the figure command; checks against the
// dimension are then left out.
FigureOptions checkedFigureOptions(const RawOptions& raw, std::size_t dim)
{
    FigureOptions f;
    if (!raw.figure.empty()) {
        for (const std::string& kind : listOf(raw.figure)) {
            const auto& run = runFigureKinds();
            const auto& sweep = sweepFigureKinds();
            // Kinds of both runs and sweeps pass here; checkedConfig refuses afterwards those that
            // do not fit its command.
            if (std::find(run.begin(), run.end(), kind) == run.end() &&
                std::find(sweep.begin(), sweep.end(), kind) == sweep.end())
                throw usage("Unknown figure '" + kind + "'; valid figures: " + joined(run) + ", " + joined(sweep));
            // A repeated kind is dropped and the first one keeps its place, so
            // "steps,basins,steps" gives two figures.
            if (std::find(f.kinds.begin(), f.kinds.end(), kind) == f.kinds.end())
                f.kinds.push_back(kind);
        }
    }
    if (!raw.format.empty()) {
        // The default formats are cleared just when --format is given; otherwise they stay.
        f.formats.clear();
        for (const std::string& format : listOf(raw.format)) {
            FigureFormat parsed = FigureFormat::svg;
            if (format == "png")
                parsed = FigureFormat::png;
            else if (format == "pdf")
                parsed = FigureFormat::pdf;
            else if (format != "svg")
                throw usage("Unknown figure format '" + format + "'; valid formats: svg, png, pdf");
            if (std::find(f.formats.begin(), f.formats.end(), parsed) == f.formats.end())
                f.formats.push_back(parsed);
        }
    }
    // Has to come before the size, which parseSize converts from inches or centimetres with this
    // value.
    if (!raw.dpi.empty()) {
        f.style.dpi = parseNumber(raw.dpi, "--dpi");
        // Written as a negated comparison, so that a value that does not compare at all would fail
        // too.
        if (!(f.style.dpi >= 1.0) || f.style.dpi > 10000.0)
            throw usage("--dpi must be from 1 to 10000, got '" + raw.dpi + "'");
    }
    if (!raw.size.empty())
        parseSize(raw.size, f.style.dpi, f.style);
    if (!raw.fontSize.empty()) {
        f.style.fontSize = parseNumber(raw.fontSize, "--font-size");
        if (!(f.style.fontSize >= 1.0) || f.style.fontSize > 500.0)
            throw usage("--font-size must be from 1 to 500, got '" + raw.fontSize + "'");
    }
    f.style.stretch = raw.stretch;
    f.style.title = raw.title;
    f.style.xLabel = raw.xLabel;
    f.style.yLabel = raw.yLabel;
    if (!raw.palette.empty()) {
        if (findPalette(raw.palette) == nullptr)
            throw usage("Unknown palette '" + raw.palette + "'; valid palettes: " + joined(paletteNames()));
        f.palette = raw.palette;
    }
    if (!raw.group.empty()) {
        const std::uint64_t g = parseWhole(raw.group, "--group");
        // The largest 32-bit number, the width in which the labels and groups of a run are
        // counted.
        if (g > 4294967295ULL)
            throw usage("--group is out of range: '" + raw.group + "'");
        f.group = static_cast<long long>(g);
    }
    if (!raw.axes.empty()) {
        const std::vector<std::string> axes = listOf(raw.axes);
        if (axes.size() != 2)
            throw usage("--axes needs two state variables I,J, got '" + raw.axes + "'");
        const std::uint64_t i = parseWhole(axes[0], "--axes"), j = parseWhole(axes[1], "--axes");
        // Numbers start at 1, so 0 is refused. Two equal axes pass on a grid known to have one
        // dimension, where "1,1" is the one possible choice; with dim 0 they are refused.
        if (i == 0 || j == 0 || (dim > 0 && (i > dim || j > dim)) || (i == j && dim != 1))
            throw usage("--axes needs two different state variables from 1 to " +
                        (dim > 0 ? std::to_string(dim) : std::string("the grid's dimension")) + ", got '" + raw.axes +
                        "'");
        // Stored from 0: "1,2" gives xAxis 0 and yAxis 1.
        f.xAxis = static_cast<std::size_t>(i - 1);
        f.yAxis = static_cast<std::size_t>(j - 1);
    } else if (dim == 1) {
        // A grid of one dimension has no second state variable, so both directions use the first.
        f.yAxis = 0;
    }
    if (!raw.at.empty()) {
        f.at = parseNumberList(raw.at, "--at");
        // The slice needs a value for each state variable, also for the two drawn, although those
        // are ignored.
        if (dim > 0 && f.at.size() != dim)
            throw usage("--at needs " + std::to_string(dim) + " values, got '" + raw.at + "'");
    }
    if (!raw.coordinate.empty()) {
        const std::uint64_t c = parseWhole(raw.coordinate, "--coordinate");
        if (c == 0 || (dim > 0 && c > dim))
            throw usage("--coordinate must be a state variable from 1 to the grid's dimension, got '" +
                        raw.coordinate + "'");
        // Stays counted from 1, unlike xAxis and yAxis above.
        f.coordinate = static_cast<std::size_t>(c);
    } else if (dim == 1) {
        f.coordinate = 1;
    }
    return f;
}

// Turns the texts of run or sweep into a checked RunConfig, before any mapping starts. The order
// counts: the model comes first because box, cells and axes need its state variables, the method
// before the options that depend on it, and the fixed parameters before the sweep's values.
RunConfig checkedConfig(const RawOptions& raw, bool sweep)
{
    RunConfig config;
    if (raw.model.empty())
        throw usage("--model is required; valid models: " + joined(modelNames()));
    if (!raw.map.empty() && !isModelFileReference(raw.model))
        throw usage("--map applies to model files only, not to the built-in model '" + raw.model + "'");
    const ModelInfo* model = nullptr;
    try {
        // The map's kind travels inside the name, so model.toml with --map flow:1 is looked up as
        // "model.toml#flow:1".
        model = &modelInfo(raw.map.empty() ? raw.model : raw.model + "#" + raw.map);
    } catch (const std::invalid_argument& e) {
        throw usage(e);
    }
    // The name from the lookup is what later calls use; the output directory is derived from
    // raw.model as the user typed it.
    config.model = model->name;

    ModelParameters given;
    for (const std::string& p : raw.params) {
        // The first '=' separates name and value, and a text that starts with it has no name.
        const auto eq = p.find('=');
        if (eq == std::string::npos || eq == 0)
            throw usage("Invalid --param '" + p + "': expected NAME=VALUE");
        const std::string name = trimmed(p.substr(0, eq));
        // Stored by name, so of two settings of one parameter the later one holds.
        given[name] = parseNumber(p.substr(eq + 1), "parameter " + name);
    }
    try {
        config.parameters = resolveParameters(*model, given);
        // A model file is made once here, so that a kind, period or section it cannot use stops the
        // run before anything is written.
        if (isModelFileReference(config.model))
            makeModel(config.model, config.parameters);
    } catch (const std::invalid_argument& e) {
        throw usage(e);
    }

    config.center = boxValues(raw.center, "center", *model, model->center);
    config.width = boxValues(raw.width, "width", *model, model->width);
    // Also runs over the model's own widths when --width was left out.
    for (double w : config.width)
        if (!(w > 0.0))
            throw usage("--width must be > 0 in every dimension, got '" + raw.width + "'");
    if (raw.cells.empty()) {
        config.cells = model->cells;
    } else {
        std::vector<std::string> pieces;
        std::string piece;
        // The added comma makes an empty last piece visible: "200," gives "200" and "", and
        // parseWhole refuses the second.
        std::istringstream in(raw.cells + ",");
        while (std::getline(in, piece, ','))
            pieces.push_back(piece);
        if (pieces.size() != model->stateNames.size())
            throw usage("--cells needs " + std::to_string(model->stateNames.size()) + " values (" +
                        joined(model->stateNames) + "), got '" + raw.cells + "'");
        for (const std::string& c : pieces) {
            const std::uint64_t n = parseWhole(c, "--cells");
            if (n == 0)
                throw usage("--cells must be > 0 in every dimension, got '" + raw.cells + "'");
            // Tested before the cast to 32 bits, which would turn 4294967297 into 1.
            if (n > 4294967294ULL)
                throw usage("--cells '" + raw.cells + "' gives more than 4294967294 cells");
            config.cells.push_back(static_cast<std::uint32_t>(n));
        }
    }
    // A double does not wrap: four dimensions of 65536 cells are 2^64, which 64-bit arithmetic
    // would reduce to 0. The model's default cells pass through the same test.
    double total = 1.0;
    for (std::uint32_t n : config.cells)
        total *= n;
    if (total > 4294967294.0)
        throw usage("--cells '" + raw.cells + "' gives more than 4294967294 cells");

    if (!raw.threads.empty()) {
        // 0 is accepted here and stands for all cores, while the Slurm variable below must be at
        // least 1.
        const std::uint64_t n = parseWhole(raw.threads, "--threads");
        if (n > 4096)
            throw usage("--threads must be at most 4096, got '" + raw.threads + "'");
        config.threads = static_cast<unsigned>(n);
    } else if (const char* cpus = std::getenv("SLURM_CPUS_PER_TASK")) {
        // Read just when --threads is absent, so that a batch job uses the processors it was
        // granted.
        const std::uint64_t n = parseWhole(cpus, "SLURM_CPUS_PER_TASK");
        if (n == 0 || n > 4096)
            throw usage("SLURM_CPUS_PER_TASK must be from 1 to 4096, got '" + std::string(cpus) + "'");
        config.threads = static_cast<unsigned>(n);
    }
    config.quiet = raw.quiet;
    config.stages = raw.stages;
    config.force = raw.force;
    // A model file's runs are named after the file: lorenz.toml gives lorenz.
    std::string stem = raw.model;
    if (isModelFileReference(raw.model)) {
        // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole name is kept.
        stem = stem.substr(stem.find_last_of('/') + 1);
        // Cuts at the last dot, so "a.b.toml" gives "a.b".
        stem = stem.substr(0, stem.find_last_of('.'));
    }
    config.out = raw.out.empty() ? (sweep ? stem + "-sweep" : stem) : raw.out;

    if (raw.method.empty() || raw.method == "scm") {
        config.method = MapMethod::scm;
    } else if (raw.method == "gcm") {
        config.method = MapMethod::gcm;
    } else {
        throw usage("Unknown method '" + raw.method + "'; valid methods: scm, gcm");
    }
    if (raw.basins.empty() || raw.basins == "orbit")
        config.basins = BasinChoice::orbit;
    else if (raw.basins == "accurate")
        config.basins = BasinChoice::accurate;
    else if (raw.basins == "cellmap")
        config.basins = BasinChoice::cellMap;
    else
        throw usage("Unknown basin method '" + raw.basins + "'; valid methods: orbit, accurate, cellmap");
    // Needs config.method, set above; with scm the option is refused instead of being ignored.
    if (!raw.quasiThreshold.empty()) {
        if (config.method != MapMethod::gcm)
            throw usage("--quasi-threshold applies only to --method gcm");
        // Compared as text first, because parseNumber refuses infinity.
        if (raw.quasiThreshold == "inf") {
            config.quasiThreshold = std::numeric_limits<double>::infinity();
        } else {
            config.quasiThreshold = parseNumber(raw.quasiThreshold, "--quasi-threshold");
            if (!(config.quasiThreshold > 0.0))
                throw usage("--quasi-threshold must be positive, got '" + raw.quasiThreshold + "'");
        }
    }
    if (!raw.samples.empty()) {
        if (config.method != MapMethod::gcm)
            throw usage("--samples applies only to --method gcm");
        const std::uint64_t n = parseWhole(raw.samples, "--samples");
        if (n == 0)
            throw usage("--samples must be at least 1");
        if (n > 1000)
            throw usage("--samples must be at most 1000, got '" + raw.samples + "'");
        config.samples = static_cast<std::uint32_t>(n);
    }
    // A list of "all" leaves config.metrics empty, so withMetrics is what tells that metrics were
    // asked for.
    if (!raw.metrics.empty()) {
        config.withMetrics = true;
        config.metrics = parseMetricList(raw.metrics);
        // Catches just a spectrum named in the list; with "all" analyzeCommand leaves it out for a
        // simple-mapping run.
        if (config.method != MapMethod::gcm &&
            std::find(config.metrics.begin(), config.metrics.end(), "spectrum") != config.metrics.end())
            throw usage("The spectrum needs --method gcm: a simple-mapping run has no transition matrix");
    }
    if (raw.merge.empty() || raw.merge == "auto") {
        config.mergeUntilDone = true;
    } else {
        // Tested before parseWhole so that the message can mention auto. There is no trimming
        // here, so " 3" is refused.
        if (raw.merge.find_first_not_of("0123456789") != std::string::npos)
            throw usage("Invalid value for --merge: '" + raw.merge + "' is neither auto nor a whole number");
        const std::uint64_t n = parseWhole(raw.merge, "--merge");
        if (n > 1000000)
            throw usage("--merge must be auto or at most 1000000 passes, got '" + raw.merge + "'");
        config.mergeUntilDone = false;
        config.mergePasses = static_cast<unsigned>(n);
    }
    if (!raw.save.empty()) {
        try {
            config.save = parseHdf5Datasets(raw.save);
        } catch (const std::invalid_argument& e) {
            throw usage(std::string("--save: ") + e.what());
        }
        // The sweep's continuation reads every run's solution back.
        if (sweep && !(config.save.group && config.save.step))
            throw usage("--save of a sweep must hold group and step: its continuation reads them back");
    }

    if (sweep) {
        if (raw.vary.empty())
            throw usage("--vary is required for a sweep: NAME=START:STOP:STEP or NAME=V1,V2,...");
        config.sweep = parseSweepValues(raw.vary);
        // `given` holds what --param set, so a parameter left at its default can be varied without
        // a conflict.
        if (given.count(config.sweep.parameter) != 0)
            throw usage("Parameter " + config.sweep.parameter + " is set by both --param and --vary");
        // Each value is tried now, so that one the model refuses shows before the first run and
        // not in the middle of the sweep.
        for (double v : config.sweep.values) {
            try {
                resolveParameters(*model, {{config.sweep.parameter, v}});
                if (isModelFileReference(config.model)) {
                    // A copy of the fixed parameters with the varied one replaced, so a model file
                    // is made just as the run with this value would make it.
                    ModelParameters values = config.parameters;
                    values[config.sweep.parameter] = v;
                    makeModel(config.model, values);
                }
            } catch (const std::invalid_argument& e) {
                throw usage(e, "--vary: ");
            }
        }
        config.resume = raw.resume;
        // Comes after config.sweep is filled, because the indices are checked against its number
        // of values.
        chooseRuns(raw, config);
    }
    // The model's dimension is known here, so axes, slice and coordinate are checked in full.
    config.figures = checkedFigureOptions(raw, model->stateNames.size());
    for (const std::string& kind : config.figures.kinds) {
        const auto& sweepKinds = sweepFigureKinds();
        // The test goes one way: a run refuses a sweep's kinds, while a sweep may also ask for the
        // kinds of a run.
        if (!sweep && std::find(sweepKinds.begin(), sweepKinds.end(), kind) != sweepKinds.end())
            throw usage("The figure '" + kind + "' is of a sweep; a run draws " + joined(runFigureKinds()));
        // Applies to a sweep as well as to a single run, since both share config.method.
        if ((kind == "absorption" || kind == "time" || kind == "measure") && config.method != MapMethod::gcm)
            throw usage("The figure '" + kind + "' needs --method gcm");
    }
    return config;
}

}  // namespace

// Turns the text of a config file into flat entries in file order. The limits on size and nesting
// are checked before the TOML parser sees the text.
std::vector<ConfigEntry> readConfigText(const std::string& text, const std::string& name)
{
    // applyConfig reads up to one byte beyond the limit, and that byte is what makes an oversized
    // file fail here.
    if (text.size() > maxConfigBytes)
        throw usage(name + " is larger than " + std::to_string(maxConfigBytes / 1024) +
                    " KiB, the limit of a config file");
    // Runs ahead of toml::parse and of addConfigEntries, which calls itself once per table level.
    const TomlTextProblem problem = checkTomlText(text, maxConfigDepth);
    if (!problem.what.empty())
        throw usage(name + ", line " + std::to_string(problem.line) + ": " + problem.what);
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        throw usage(name + ", line " + std::to_string(e.source().begin.line) +
                    ": not valid TOML: " + std::string(e.description()));
    }
    std::vector<ConfigEntry> entries;
    addConfigEntries(root, "", name, entries);
    // Brings the sorted keys back into the file's order, so that errors name the first bad line.
    // Being stable, the sort keeps keys of one line, as in an inline table, in the order they were
    // collected.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ConfigEntry& a, const ConfigEntry& b) { return a.line < b.line; });
    return entries;
}

// Reads one finite number and refuses the text if anything is left over; `what` names the option
// or parameter in the message.
double parseNumber(const std::string& text, const std::string& what)
{
    const std::string t = trimmed(text);
    if (t.empty())
        throw usage("Invalid value for " + what + ": '" + text + "' is not a number");
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it, so an older ERANGE would be
    // mistaken for a new one.
    errno = 0;
    const double value = std::strtod(t.c_str(), &end);
    // The number must take up the whole text: "1.5abc" stops at the a and is refused.
    if (end != t.c_str() + t.size())
        throw usage("Invalid value for " + what + ": '" + text + "' is not a number");
    // strtod reads "nan" and "inf" as numbers, so they are refused here. ERANGE is also reported
    // for values too close to zero, and those are kept: 1e-400 passes as 0 or a tiny number, 1e400
    // does not.
    if (!std::isfinite(value) || (errno == ERANGE && std::abs(value) > 1.0))
        throw usage("Invalid value for " + what + ": '" + text + "' is not finite");
    return value;
}

// Reads an unsigned decimal number; the range that makes sense for an option is checked by its
// caller.
std::uint64_t parseWhole(const std::string& text, const std::string& what)
{
    const std::string t = trimmed(text);
    // Digits alone are let through, because strtoull would accept a sign and turn "-1" into the
    // largest 64-bit number.
    if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos)
        throw usage("Invalid value for " + what + ": '" + text + "' is not a whole number");
    // Cleared so that ERANGE below can come from this conversion alone: 18446744073709551616 is
    // one too large and sets it.
    errno = 0;
    const unsigned long long value = std::strtoull(t.c_str(), nullptr, 10);
    if (errno == ERANGE)
        throw usage("Invalid value for " + what + ": '" + text + "' is too large");
    return value;
}

std::vector<double> parseNumberList(const std::string& text, const std::string& what)
{
    std::vector<double> values;
    std::string piece;
    // The added comma gives a last piece even when it is empty, so "1,2," and an empty text are
    // both refused by parseNumber.
    std::istringstream in(text + ",");
    while (std::getline(in, piece, ','))
        values.push_back(parseNumber(piece, what));
    return values;
}

// Reads NAME=START:STOP:STEP or NAME=V1,V2,... into the parameter and its values in running order.
// Whether the model knows the parameter is checked afterwards by checkedConfig.
SweepValues parseSweepValues(const std::string& text)
{
    const auto eq = text.find('=');
    if (eq == std::string::npos || trimmed(text.substr(0, eq)).empty())
        throw usage("Invalid --vary '" + text + "': expected NAME=START:STOP:STEP or NAME=V1,V2,...");
    SweepValues sweep;
    sweep.parameter = trimmed(text.substr(0, eq));
    const std::string values = text.substr(eq + 1);
    const std::string what = "--vary " + sweep.parameter;
    constexpr std::size_t maxRuns = 10000;
    // A colon anywhere after the '=' selects the range form. A list keeps its order and its
    // duplicates.
    if (values.find(':') == std::string::npos) {
        sweep.values = parseNumberList(values, what);
    } else {
        std::vector<std::string> parts;
        std::string piece;
        // With the added colon "1:2:" gives three pieces, the last one empty, and parseNumber then
        // names STEP as the bad value.
        std::istringstream in(values + ":");
        while (std::getline(in, piece, ':'))
            parts.push_back(piece);
        if (parts.size() != 3)
            throw usage("Invalid --vary '" + text + "': expected NAME=START:STOP:STEP");
        const double start = parseNumber(parts[0], what + " START");
        const double stop = parseNumber(parts[1], what + " STOP");
        const double step = parseNumber(parts[2], what + " STEP");
        // Must come before the division below.
        if (step == 0.0)
            throw usage("Invalid --vary '" + text + "': STEP must not be 0");
        // The signs cancel when STEP points towards STOP, so 2:1:-0.5 gives 2 steps and the values
        // 2, 1.5 and 1.
        const double steps = (stop - start) / step;
        // The small tolerance lets a difference of rounding size pass as zero steps. Equal START
        // and STOP give one run.
        if (!(steps >= -1e-9))
            throw usage("Invalid --vary '" + text + "': STEP goes away from STOP");
        // Bounds the quotient before it is cast to an integer and before the loop fills the
        // vector; an infinite quotient fails here too.
        if (!(steps < maxRuns))
            throw usage("Invalid --vary '" + text + "': more than " + std::to_string(maxRuns) + " runs");
        // STOP counts as reached when it lies within rounding of a whole step.
        const std::size_t last = static_cast<std::size_t>(std::floor(steps + 1e-9 * std::max(1.0, steps)));
        // Each value is START + k STEP with the rounding noise of the sum removed:
        // 1.0:1.4:0.1 gives 1.2, not 1.2000000000000002.
        for (std::size_t k = 0; k <= last; ++k) {
            char digits[32];
            std::snprintf(digits, sizeof digits, "%.15g", start + static_cast<double>(k) * step);
            sweep.values.push_back(std::strtod(digits, nullptr));
        }
        // When the last value is within rounding of STOP, it becomes the number as typed.
        // 1.0:1.45:0.1 ends at 1.4, half a step short, and keeps that value.
        if (std::abs(sweep.values.back() - stop) <= 1e-9 * std::abs(step))
            sweep.values.back() = stop;
        // A step below the values' 15 digits would give runs of one value.
        for (std::size_t k = 1; k < sweep.values.size(); ++k)
            if (sweep.values[k] == sweep.values[k - 1])
                throw usage("Invalid --vary '" + text + "': STEP is too small for distinct values");
    }
    // The one limit for the list form. For a range it catches the rounding case above: a quotient
    // just below 10000 can be rounded up and give 10001 values.
    if (sweep.values.size() > maxRuns)
        throw usage("Invalid --vary '" + text + "': more than " + std::to_string(maxRuns) + " runs");
    return sweep;
}

// The simple mapping passes 0 samples, since config.samples may hold a default that it does not
// use.
double estimatedBytes(const RunConfig& config)
{
    return analysisBytes(config.cells, config.method == MapMethod::scm ? 0 : config.samples, 0.0, config.save.image);
}

// Shown at the foot of the main help and of each subcommand's help, so the text is kept in one
// place.
std::string exitCodeHelp()
{
    return "Exit codes:\n"
           "  0    success\n"
           "  1    an analysis or an output file could not be completed, or `merge` found runs missing\n"
           "  2    an unknown option, model, parameter or config key, or an unusable value\n"
           "  3    the output directory cannot be created, or holds another run (see --force)\n"
           "  4    the grid does not fit in memory\n"
           "  130  interrupted; `sweep --resume` continues a sweep\n";
}

// Builds the parser, reads the words and returns a checked description of what to do; it runs no
// analysis itself. For run and sweep the config file is applied after the command line, and
// checkedConfig sees the merged texts.
ParsedCommandLine parseMapCommandLine(const std::vector<std::string>& args)
{
    // A NUL would cut every message that quotes the word (no real argv holds one).
    for (const std::string& a : args)
        if (a.find('\0') != std::string::npos)
            throw usage("An argument holds a NUL character: '" + a.substr(0, a.find('\0')) + "...'");
    CLI::App app{"Explore the attractors and basins of the built-in models by cell mapping.", "tessara-map"};
    app.set_version_flag("--version", "tessara-map " TESSARA_VERSION, "Print the version and exit");
    // Exactly one subcommand, so the branches after the parse exclude each other.
    app.require_subcommand(1, 1);
    app.footer(exitCodeHelp());
    CLI::App* models = app.add_subcommand("models", "List the models, their parameters and state variables");
    // Bound to its option by reference, like the other locals below, so it has to live until the
    // parse is over.
    std::string modelsPath;
    models->add_option("path", modelsPath, "Describe this model file only")->type_name("PATH");
    CLI::App* run = app.add_subcommand("run", "Analyse one model: basins, attractors, figures and data files");
    CLI::App* sweep =
        app.add_subcommand("sweep", "Run one analysis per value of a parameter and continue the attractors");
    CLI::App* merge = app.add_subcommand(
        "merge", "Check that every run of a sweep run in parts is complete, then write the sweep's files");
    std::string mergeDir;
    bool mergeQuiet = false;
    merge->add_option("dir", mergeDir, "The sweep's directory")->required()->type_name("DIR");
    merge->add_flag("--quiet", mergeQuiet, "Print nothing but errors");
    CLI::App* analyze = app.add_subcommand(
        "analyze", "Basin entropy, uncertainty exponent, boundary dimension, Wada test, invariant measures and "
                   "the transfer spectrum of a finished run, without remapping");
    // Options that are not given leave the defaults of AnalyzeConfig in place.
    AnalyzeConfig analyzeConfig;
    std::string metricList;
    analyze->add_option("dir", analyzeConfig.dir, "The run's directory")->required()->type_name("DIR");
    analyze->add_option("--metrics", metricList,
                        "Comma-separated: entropy, uncertainty, dimension, wada, measure, spectrum (default: all the "
                        "run allows)")
        ->type_name("LIST");
    analyze->add_option("--epsilon", analyzeConfig.epsilon, "Box side of the basin entropy, in cells (default 5)")
        ->type_name("N");
    analyze->add_option("--eigenpairs", analyzeConfig.eigenpairs, "Leading eigenpairs of the spectrum (default 6)")
        ->type_name("K");
    analyze->add_flag("--refine", analyzeConfig.refine,
                      "Map perturbed states with the run's model where the grid cannot decide");
    analyze->add_flag("--quiet", analyzeConfig.quiet, "Print nothing but errors");
    CLI::App* figure = app.add_subcommand(
        "figure", "Redraw figures from a finished run's or sweep's files, without mapping again");
    std::string figureDir;
    // The figure command, run and sweep each have a RawOptions and slots of their own, because an
    // option is bound to one variable.
    RawOptions figureRaw;
    std::vector<Slot> figureSlots;
    figure->add_option("dir", figureDir, "The run's or the sweep's directory")->required()->type_name("DIR");
    addFigureOptions(*figure, figureRaw, figureSlots);
    figureSlots.push_back({"output",
                           figure->add_option("--output,-o", figureRaw.output,
                                              "Write the one figure asked for to FILE (default: into DIR)")
                               ->type_name("FILE"),
                           &figureRaw.output, nullptr, nullptr});
    for (CLI::App* sub : {models, run, sweep, merge, analyze, figure})
        sub->footer(exitCodeHelp());
    RawOptions runRaw;
    RawOptions sweepRaw;
    std::vector<Slot> runSlots = addRunOptions(*run, runRaw, false);
    std::vector<Slot> sweepSlots = addRunOptions(*sweep, sweepRaw, true);

    ParsedCommandLine parsed;
    // CLI11 takes a vector of arguments in reverse order and reads it from the back.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        // The main help, unless a subcommand was already read before --help.
        CLI::App* shown = &app;
        for (CLI::App* sub : {models, run, sweep, merge, analyze, figure})
            if (sub->parsed())
                shown = sub;
        parsed.command = MapCommand::help;
        parsed.text = shown->help();
        return parsed;
    } catch (const CLI::CallForVersion&) {
        parsed.command = MapCommand::showVersion;
        parsed.text = std::string("tessara-map ") + TESSARA_VERSION + "\n";
        return parsed;
    } catch (const CLI::ExtrasError&) {
        // Words that no option or argument took. The message names the first of them and lists
        // what the subcommand accepts.
        CLI::App* where = &app;
        std::vector<Slot>* slots = nullptr;
        for (CLI::App* sub : {models, run, sweep, merge, analyze, figure})
            if (sub->parsed())
                where = sub;
        if (where == run)
            slots = &runSlots;
        if (where == sweep)
            slots = &sweepSlots;
        if (where == figure)
            slots = &figureSlots;
        std::vector<std::string> extra = where->remaining();
        // The leftover words may be kept by the subcommand or by the main parser, so both are
        // asked.
        if (extra.empty())
            extra = app.remaining();
        const std::string first = extra.empty() ? "" : extra.front();
        // No subcommand was recognised, so the first word is reported as a mistyped command.
        if (where == &app)
            throw usage("Unknown command '" + first + "'; valid commands: models, run, sweep, merge, analyze, figure");
        // merge and analyze have no slots, so their options are listed by hand below and must be
        // kept in step with the registrations above.
        std::vector<std::string> valid = {"--help"};
        if (where == merge)
            valid.push_back("--quiet");
        if (where == analyze)
            valid.insert(valid.end(), {"--metrics", "--epsilon", "--eigenpairs", "--refine", "--quiet"});
        if (slots != nullptr) {
            for (const Slot& s : *slots)
                valid.push_back("--" + s.name);
            // Not among the slots of run and sweep, and not an option of figure.
            if (where != figure)
                valid.push_back("--config");
        }
        const bool option = first.rfind("-", 0) == 0;
        throw usage((option ? "Unknown option '" : "Unexpected argument '") + first + "' for '" +
                    where->get_name() + "'; valid options: " + joined(valid));
    } catch (const CLI::RequiredError&) {
        // For these three commands the required argument is the directory, so the message can say
        // exactly what is absent.
        if (merge->parsed())
            throw usage("merge needs the sweep's directory: tessara-map merge DIR");
        if (analyze->parsed())
            throw usage("analyze needs a run's directory: tessara-map analyze DIR");
        if (figure->parsed())
            throw usage("figure needs a run's or a sweep's directory: tessara-map figure DIR");
        const std::vector<std::string> extra = app.remaining();
        if (!extra.empty())
            throw usage("Unknown command '" + extra.front() + "'; valid commands: models, run, sweep, merge, analyze, figure");
        throw usage("A command is required; valid commands: models, run, sweep, merge, analyze, figure");
    } catch (const CLI::ParseError& e) {
        // Other parse errors, such as a word where --epsilon needs a number, keep CLI11's own
        // text.
        throw usage(e.what());
    }

    if (models->parsed()) {
        parsed.command = MapCommand::models;
        parsed.config.model = modelsPath;
        if (!modelsPath.empty()) {
            try {
                // Called for its throw, so that an unusable model file is refused before anything
                // is listed.
                modelInfo(modelsPath);
            } catch (const std::invalid_argument& e) {
                throw usage(e);
            }
        }
        return parsed;
    }
    if (analyze->parsed()) {
        parsed.command = MapCommand::analyze;
        // An empty list, given or left out, stands for all the metrics the run allows.
        analyzeConfig.metrics = parseMetricList(metricList);
        parsed.analyze = analyzeConfig;
        return parsed;
    }
    if (merge->parsed()) {
        parsed.command = MapCommand::merge;
        // merge and figure have no output option for a directory: the one they work on travels in
        // config.out.
        parsed.config.out = mergeDir;
        parsed.config.quiet = mergeQuiet;
        return parsed;
    }
    if (figure->parsed()) {
        parsed.command = MapCommand::figure;
        parsed.config.out = figureDir;
        // The grid is still unread, so dim is 0 and checks against the dimension are left out
        // here.
        parsed.config.figures = checkedFigureOptions(figureRaw, 0);
        parsed.config.figures.output = figureRaw.output;
        // No kind at all is accepted, because the default is then used; two kinds or two formats
        // would compete for the one file.
        if (!figureRaw.output.empty() &&
            (parsed.config.figures.kinds.size() > 1 || parsed.config.figures.formats.size() > 1))
            throw usage("--output writes one figure: give at most one --figure and one --format");
        return parsed;
    }
    const bool isSweep = sweep->parsed();
    RawOptions& raw = isSweep ? sweepRaw : runRaw;
    // An empty value is a mistake (an unset shell variable), not a request for the default.
    for (const Slot& s : isSweep ? sweepSlots : runSlots)
        if (s.text != nullptr && s.option->count() > 0 && s.text->empty())
            throw usage("Empty value for --" + s.name + "; give a value or leave the option out");
    // --config has no slot, so the loop above does not cover it.
    if ((isSweep ? sweep : run)->get_option("--config")->count() > 0 && raw.config.empty())
        throw usage("Empty value for --config; give the config file's name");
    if (!raw.config.empty())
        applyConfig(raw.config, isSweep ? "sweep" : "run", isSweep ? sweepSlots : runSlots);
    parsed.command = isSweep ? MapCommand::sweep : MapCommand::run;
    // Runs after applyConfig, so values from the file pass the same checks as those from the
    // command line.
    parsed.config = checkedConfig(raw, isSweep);
    return parsed;
}

}  // namespace tessara
