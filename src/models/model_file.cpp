// The TOML model-file reader, the --map option, and the messages with a caret.
#include <tessara/models/model_file.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

// Reads a model description into a ModelDefinition and turns problems into a ModelFileError that
// quotes the line at fault. readModelFile loads the whole file and picks a parser by its
// extension; TOML text goes through TomlReader, whose constructor checks and parses it and whose
// read() fills the definition section by section. Later sections lean on earlier ones: equations
// and periodic ranges look names up in the state list, and the grid needs both the state and the
// kind. The first problem throws, so no half-read definition is returned. applyMapOption edits a
// finished definition from a command-line text.
#define TOML_HEADER_ONLY 1
// With exceptions on, toml::parse returns a table and throws toml::parse_error, which the
// TomlReader constructor catches; with them off it would return a result object to be inspected
// instead. Both macros take effect only when defined before the include.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

#include <tessara/core/output.hpp>
#include <tessara/models/expression.hpp>
#include <tessara/models/toml_text.hpp>

namespace tessara {

namespace {

// Element n-1 is line n of the file, which fileError relies on when it quotes a line. A newline at
// the very end of the text adds no empty last line.
std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        // With Windows line ends, getline leaves the carriage return on the line, and it would
        // show up in quoted lines.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Holds the parsed tree and the definition under construction. A reader serves one file and one
// call of read(): the read methods append to def_ and taken_, so a second call would report the
// first state variable as defined twice.
class TomlReader {
public:
    TomlReader(const std::string& text, const std::string& path)
    {
        // Path and lines are set before anything can throw, because fileError takes both from def_
        // to build its message.
        def_.path = path;
        def_.lines = splitLines(text);
        // An empty `what` means that no problem was found. The check comes first, so toml::parse
        // does not see a text that was refused here.
        const TomlTextProblem problem = checkTomlText(text, 16);
        if (!problem.what.empty())
            throw fileError(def_, problem.line, problem.column, problem.what);
        try {
            root_ = toml::parse(text, path);
        } catch (const toml::parse_error& e) {
            const auto& at = e.source().begin;
            throw fileError(def_, at.line, at.column, std::string(e.description()));
        }
    }

    ModelDefinition read()
    {
        // The top-level keys that the read methods look up. The rest are refused, so a misspelt
        // "paramters" stops the reading instead of being silently ignored. A new key has to be
        // added here as well as in its read method.
        static const char* const known[] = {"name",      "description", "kind",       "period",    "t0",
                                            "section",   "direction",   "max_time",   "state",     "parameters",
                                            "functions", "quantities",  "equations",  "periodic",  "integrator",
                                            "grid"};
        checkKeys(root_, known, "");
        def_.name = optionalString("name", def_.path);
        def_.description = optionalString("description", "");
        // The state comes first, since readEquations and readPeriodic size their lists by it and
        // find names in it. readKind must run before readGrid, because a Poincaré section changes
        // how many entries the grid lists need. The first four calls share taken_, so their order
        // decides which of two equal names is reported.
        readState();
        readParameters();
        readFunctions();
        readQuantities();
        readEquations();
        readPeriodic();
        readKind();
        readIntegrator();
        readGrid();
        return def_;
    }

private:
    ModelDefinition def_;
    // The node pointers and references passed between the methods lead into this tree, so it must
    // stay unchanged while the sections are read.
    toml::table root_;

    [[noreturn]] void fail(const toml::node& node, const std::string& problem) const
    {
        const auto& at = node.source().begin;
        throw fileError(def_, at.line, at.column, problem);
    }
    [[noreturn]] void failFile(const std::string& problem) const
    {
        throw fileError(def_, 0, 0, problem);
    }

    // N is deduced from the array, so a list of keys can grow without a count to keep in step.
    // `where` is appended right after the quoted key, hence the leading blank in texts such as "
    // in [grid]".
    template <std::size_t N>
    void checkKeys(const toml::table& table, const char* const (&known)[N], const std::string& where) const
    {
        for (const auto& [key, node] : table) {
            // A named copy: C++17 lambdas cannot capture structured bindings (clang refuses them).
            const std::string_view name = key.str();
            if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return name == k; }) ==
                std::end(known))
                fail(node, "unknown key '" + std::string(name) + "'" + where);
        }
    }

    // An absent key gives the fallback; a present key of another type, such as name = 5, is an
    // error and is not converted.
    std::string optionalString(const char* key, const std::string& fallback) const
    {
        const toml::node* node = root_.get(key);
        if (node == nullptr)
            return fallback;
        if (!node->is_string())
            fail(*node, std::string("'") + key + "' must be a string");
        return std::string(*node->value<std::string>());
    }

    // An expression: its text and the column of its first character when the
    // string stands on one line as written (otherwise the column of the value).
    SourceText expression(const toml::node& node, const std::string& what) const
    {
        SourceText s;
        // A bare number counts as an expression, so x = 1 works like x = "1". Its text is rebuilt
        // from the value, not copied from the file.
        if (node.is_number()) {
            s.text = numberText(node);
        } else if (node.is_string()) {
            s.text = std::string(*node.value<std::string>());
        } else {
            fail(node, what + " must be an expression in a string");
        }
        const auto& at = node.source().begin;
        s.line = at.line;
        s.column = at.column;
        // at.column is the 1-based column of the opening quote, so used as a 0-based index it
        // lands on the character after the quote. For x = "a*y" the quote is in column 5, line[5]
        // is 'a', and the text starts in column 6. When the text differs from the line, as with an
        // escape in the string, the column stays that of the value.
        if (node.is_string() && at.line >= 1 && at.line <= def_.lines.size()) {
            const std::string& line = def_.lines[at.line - 1];
            if (at.column < line.size() && line.compare(at.column, s.text.size(), s.text) == 0)
                s.column = at.column + 1;
        }
        return s;
    }

    // Seventeen significant digits bring a double back unchanged when the text is parsed again;
    // the stream's default of six would turn 3.14159265 into 3.14159.
    static std::string numberText(const toml::node& node)
    {
        std::ostringstream out;
        out.precision(17);
        out << *node.value<double>();
        return out.str();
    }

    double number(const toml::node& node, const std::string& what) const
    {
        if (!node.is_number())
            fail(node, what + " must be a number");
        const double v = *node.value<double>();
        // TOML has inf and nan as number literals. Refusing them here lets the callers' range
        // checks work on finite values.
        if (!std::isfinite(v))
            fail(node, what + " must be finite");
        return v;
    }

    // A number, or an expression of pi and numbers only ("-pi", "2*pi").
    double constant(const toml::node& node, const std::string& what) const
    {
        if (node.is_number())
            return number(node, what);
        const SourceText s = expression(node, what);
        try {
            // The empty Scope offers no names of the model, so an expression that uses a parameter
            // is refused. With no variables there are no values to hand over, hence the null
            // pointer.
            const double v = evaluate(compileProgram(resolve(parseExpression(s.text), Scope{})), nullptr);
            if (!std::isfinite(v))
                fail(node, what + " must be finite");
            return v;
        } catch (const ExpressionError& e) {
            // Both columns count from 1, hence the minus one: an error at column 3 of a text that
            // starts in column 6 is reported at column 8.
            throw fileError(def_, s.line, s.column + e.column - 1,
                                             what + ": " + e.what() + " (only numbers and pi here)");
        }
    }

    // A name a model may define: an identifier, not reserved, not yet taken.
    void checkName(const toml::node& node, const std::string& name, std::vector<std::string>& taken) const
    {
        // The cast keeps bytes above 127 from reaching isalpha as negative numbers, for which its
        // behaviour is undefined.
        const bool identifier = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
                                std::all_of(name.begin(), name.end(), [](char c) {
                                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                                });
        if (!identifier)
            fail(node, "'" + name + "' is not a name (letters, digits and _, not starting with a digit)");
        if (isReservedName(name) || name == "t")
            fail(node, "'" + name + "' is a built-in name and cannot be defined");
        if (std::find(taken.begin(), taken.end(), name) != taken.end())
            fail(node, "'" + name + "' is defined twice");
        // Recorded only after the name has passed the tests, in the list the caller chose: taken_
        // for the model's own names, a separate one for the arguments of a function.
        taken.push_back(name);
    }

    // Null means that the key is absent, which readEquations refuses and the other callers take as
    // nothing to read. A key of another type throws.
    const toml::table* table(const char* key) const
    {
        const toml::node* node = root_.get(key);
        if (node == nullptr)
            return nullptr;
        if (!node->is_table())
            fail(*node, std::string("'") + key + "' must be a table");
        return node->as_table();
    }

    // The table's entries in file order (toml++ keeps them sorted by key).
    static std::vector<std::pair<std::string, const toml::node*>> inFileOrder(const toml::table& t)
    {
        std::vector<std::pair<std::string, const toml::node*>> entries;
        for (const auto& [key, node] : t)
            entries.emplace_back(std::string(key.str()), &node);
        // The column decides between entries on one line, as in an inline table: { b = 1, a = 2 }
        // keeps b before a. The order matters because parameters, functions and quantities are
        // appended to the definition in it.
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            const auto& pa = a.second->source().begin;
            const auto& pb = b.second->source().begin;
            return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
        });
        return entries;
    }

    // State variables, parameters, functions and quantities share this list, so a parameter cannot
    // take the name of a state variable.
    std::vector<std::string> taken_;

    void readState()
    {
        const toml::node* node = root_.get("state");
        if (node == nullptr)
            failFile("no 'state': list the state variables, as state = [\"x\", \"y\"]");
        // as_array gives null for a value of another type, so one test covers a wrong type and an
        // empty list. gridDimension counts on the state not being empty.
        const toml::array* list = node->as_array();
        if (list == nullptr || list->empty())
            fail(*node, "'state' must be a non-empty list of names");
        for (const toml::node& item : *list) {
            if (!item.is_string())
                fail(item, "a state variable must be a name in a string");
            const std::string name(*item.value<std::string>());
            checkName(item, name, taken_);
            // The position in this list is the variable's index, by which equations and periodic
            // ranges are stored.
            def_.state.push_back(name);
        }
    }

    void readParameters()
    {
        const toml::table* t = table("parameters");
        if (t == nullptr)
            return;
        for (const auto& [name, node] : inFileOrder(*t)) {
            checkName(*node, name, taken_);
            ModelParameter p;
            p.name = name;
            // A parameter has two forms: a = 0.2, or a table such as a = { value = 0.2, meaning =
            // "damping" }, in which only the value is required.
            if (const toml::table* detail = node->as_table()) {
                static const char* const known[] = {"value", "meaning"};
                checkKeys(*detail, known, " in parameter '" + name + "'");
                const toml::node* value = detail->get("value");
                if (value == nullptr)
                    fail(*node, "parameter '" + name + "' has no value");
                p.defaultValue = number(*value, "parameter '" + name + "'");
                if (const toml::node* meaning = detail->get("meaning")) {
                    if (!meaning->is_string())
                        fail(*meaning, "the meaning of '" + name + "' must be a string");
                    p.meaning = std::string(*meaning->value<std::string>());
                }
            } else {
                p.defaultValue = number(*node, "parameter '" + name + "'");
            }
            def_.parameters.push_back(p);
        }
    }

    void readFunctions()
    {
        const toml::table* t = table("functions");
        if (t == nullptr)
            return;
        for (const auto& [name, node] : inFileOrder(*t)) {
            checkName(*node, name, taken_);
            const toml::table* detail = node->as_table();
            if (detail == nullptr)
                fail(*node, "function '" + name + "' must be a table: { args = [\"u\"], body = \"u * u\" }");
            static const char* const known[] = {"args", "body"};
            checkKeys(*detail, known, " in function '" + name + "'");
            ModelFunction f;
            f.name = name;
            if (const toml::node* args = detail->get("args")) {
                const toml::array* list = args->as_array();
                if (list == nullptr)
                    fail(*args, "the args of '" + name + "' must be a list of names");
                // Arguments are checked against a list of their own, so two functions may both
                // take u, and an argument may share the name of a state variable. A repeat within
                // one function is still refused, as are t and the reserved names.
                std::vector<std::string> own;
                for (const toml::node& a : *list) {
                    if (!a.is_string())
                        fail(a, "an argument must be a name in a string");
                    const std::string arg(*a.value<std::string>());
                    checkName(a, arg, own);
                    f.parameters.push_back(arg);
                }
            }
            const toml::node* body = detail->get("body");
            if (body == nullptr)
                fail(*node, "function '" + name + "' has no body");
            // Only the text and its place are stored; the body is not parsed here.
            f.body = expression(*body, "the body of '" + name + "'");
            def_.functions.push_back(f);
        }
    }

    void readQuantities()
    {
        const toml::table* t = table("quantities");
        if (t == nullptr)
            return;
        for (const auto& [name, node] : inFileOrder(*t)) {
            checkName(*node, name, taken_);
            def_.quantities.push_back({name, expression(*node, "quantity '" + name + "'")});
        }
    }

    void readEquations()
    {
        const toml::table* t = table("equations");
        if (t == nullptr)
            failFile("no [equations] table: one equation per state variable");
        // Equations are stored by the index of their variable, not in file order: with the state
        // x, y and the equation of y written first, equations[1] is filled before equations[0].
        // `given` records which ones were seen.
        def_.equations.resize(def_.state.size());
        std::vector<bool> given(def_.state.size(), false);
        for (const auto& [name, node] : inFileOrder(*t)) {
            const auto it = std::find(def_.state.begin(), def_.state.end(), name);
            if (it == def_.state.end())
                fail(*node, "equation for '" + name + "', which is not a state variable");
            const auto k = static_cast<std::size_t>(it - def_.state.begin());
            def_.equations[k] = expression(*node, "the equation of '" + name + "'");
            given[k] = true;
        }
        // Unknown names were refused above, so a missing equation is what remains to be found. It
        // has no node of its own, so the message points at the table.
        for (std::size_t k = 0; k < given.size(); ++k)
            if (!given[k])
                fail(*t, "no equation for the state variable '" + def_.state[k] + "'");
    }

    void readPeriodic()
    {
        // Sized even when there is no [periodic] table, so periodic[k] exists for every state
        // variable.
        def_.periodic.resize(def_.state.size());
        const toml::table* t = table("periodic");
        if (t == nullptr)
            return;
        for (const auto& [name, node] : inFileOrder(*t)) {
            const auto it = std::find(def_.state.begin(), def_.state.end(), name);
            if (it == def_.state.end())
                fail(*node, "'" + name + "' is periodic but not a state variable");
            const toml::array* range = node->as_array();
            if (range == nullptr || range->size() != 2)
                fail(*node, "the range of '" + name + "' must be [lower, upper]");
            PeriodicRange& p = def_.periodic[static_cast<std::size_t>(it - def_.state.begin())];
            p.periodic = true;
            // The ends go through constant(), so ["-pi", "pi"] works as well as [0, 1].
            p.lower = constant(*range->get(0), "the lower end of '" + name + "'");
            p.upper = constant(*range->get(1), "the upper end of '" + name + "'");
            if (!(p.upper > p.lower))
                fail(*node, "the range of '" + name + "' must have upper > lower");
        }
    }

    void readKind()
    {
        const toml::node* kind = root_.get("kind");
        if (kind != nullptr) {
            // A kind that is not a string becomes an empty text, which matches no entry and ends
            // in the same message as an unknown word.
            const std::string k = kind->is_string() ? std::string(*kind->value<std::string>()) : "";
            static const std::pair<const char*, MapKind> kinds[] = {{"map", MapKind::map},
                                                                    {"flow", MapKind::flow},
                                                                    {"stroboscopic", MapKind::stroboscopic},
                                                                    {"poincare", MapKind::poincare}};
            for (const auto& [text, value] : kinds)
                if (k == text)
                    def_.kind = value;
            // Counts on the kind being unset until the loop finds a match. A file without the key
            // skips this test, and applyMapOption can set the kind later.
            if (def_.kind == MapKind::unset)
                fail(*kind, "'kind' must be one of map, flow, stroboscopic, poincare");
        }
        // Period and section are kept as expressions, while t0 and max_time must be plain numbers.
        // None of these keys is compared with the kind here.
        if (const toml::node* p = root_.get("period"))
            def_.period = expression(*p, "'period'");
        if (const toml::node* t0 = root_.get("t0"))
            def_.t0 = number(*t0, "'t0'");
        if (const toml::node* s = root_.get("section"))
            def_.section = expression(*s, "'section'");
        if (const toml::node* d = root_.get("direction")) {
            const std::string text = d->is_string() ? std::string(*d->value<std::string>()) : "";
            if (text != "up" && text != "down")
                fail(*d, "'direction' must be \"up\" or \"down\"");
            def_.direction = text == "up" ? 1 : -1;
        }
        if (const toml::node* m = root_.get("max_time")) {
            def_.maxTime = number(*m, "'max_time'");
            if (!(def_.maxTime > 0.0))
                fail(*m, "'max_time' must be > 0");
        }
    }

    void readIntegrator()
    {
        const toml::table* t = table("integrator");
        if (t == nullptr)
            return;
        static const char* const known[] = {"rtol", "atol", "first_step", "max_step", "max_steps"};
        checkKeys(*t, known, " in [integrator]");
        IntegratorSettings& s = def_.integrator;
        // Reads one optional setting in place; an absent key leaves the value that the settings
        // already had. Zero passes for atol and first_step but not for rtol and max_step.
        auto positive = [&](const char* key, double& out, bool zeroAllowed) {
            if (const toml::node* n = t->get(key)) {
                out = number(*n, std::string("'") + key + "'");
                if (out < 0.0 || (!zeroAllowed && out == 0.0))
                    fail(*n, std::string("'") + key + (zeroAllowed ? "' must be >= 0" : "' must be > 0"));
            }
        };
        positive("rtol", s.rtol, false);
        positive("atol", s.atol, true);
        positive("first_step", s.firstStep, true);
        positive("max_step", s.maxStep, false);
        if (const toml::node* n = t->get("max_steps")) {
            const double v = number(*n, "'max_steps'");
            // Tested as a double before the cast, because converting a value outside the target's
            // range is undefined. 2.5 fails since its floor is 2.
            if (v < 1.0 || v != std::floor(v) || v > 1e12)
                fail(*n, "'max_steps' must be a whole number >= 1");
            s.maxSteps = static_cast<unsigned long>(v);
        }
    }

    void readGrid()
    {
        const toml::table* t = table("grid");
        if (t == nullptr)
            return;
        static const char* const known[] = {"center", "width", "cells"};
        checkKeys(*t, known, " in [grid]");
        // Returns the numbers together with their node, so that a later complaint about length or
        // range can still point at the list. Once [grid] is present, all three lists are required.
        auto list = [&](const char* key) {
            std::vector<double> values;
            const toml::node* n = t->get(key);
            if (n == nullptr)
                fail(*t, std::string("[grid] needs '") + key + "'");
            const toml::array* a = n->as_array();
            if (a == nullptr)
                fail(*n, std::string("'") + key + "' must be a list of numbers");
            for (const toml::node& item : *a)
                values.push_back(constant(item, std::string("an entry of '") + key + "'"));
            return std::make_pair(values, n);
        };
        const auto [center, centerNode] = list("center");
        const auto [width, widthNode] = list("width");
        const auto [cells, cellsNode] = list("cells");
        const std::size_t n = gridDimension();
        // The lengths must be settled before the loop below, which indexes all three lists by k.
        for (const auto& [values, node] : {std::make_pair(&center, centerNode), std::make_pair(&width, widthNode),
                                           std::make_pair(&cells, cellsNode)})
            if (values->size() != n)
                fail(*node, "needs " + std::to_string(n) + " entries, one per grid dimension");
        for (std::size_t k = 0; k < n; ++k) {
            if (!(width[k] > 0.0))
                fail(*widthNode, "widths must be > 0");
            // The upper bound keeps the cast to 32 bits in range.
            if (cells[k] < 1.0 || cells[k] != std::floor(cells[k]) || cells[k] > 4294967294.0)
                fail(*cellsNode, "cell counts must be whole numbers >= 1");
            def_.cells.push_back(static_cast<std::uint32_t>(cells[k]));
        }
        def_.center = center;
        def_.width = width;
    }

    // A Poincaré section removes one coordinate from the grid.
    std::size_t gridDimension() const
    {
        // With three state variables a Poincaré section has a grid of two dimensions, and the
        // other kinds, unset included, have three. The subtraction cannot wrap, as readState
        // refuses an empty state.
        return def_.kind == MapKind::poincare ? def_.state.size() - 1 : def_.state.size();
    }
};

// A model file: a regular file (a FIFO or a device would hang or flood the
// reader) of at most 1 MiB.
std::string readWholeFile(const std::string& path)
{
    std::error_code error;
    // The overloads with an error code answer false instead of throwing. A missing file therefore
    // passes both tests and is reported when the open below fails.
    if (std::filesystem::exists(path, error) && !std::filesystem::is_regular_file(path, error))
        throw ModelFileError(path + ": not a regular file");
    // A file of exactly 1048576 bytes still passes.
    if (std::filesystem::is_regular_file(path, error) && std::filesystem::file_size(path, error) > (1u << 20))
        throw ModelFileError(path + ": larger than 1 MiB, the limit of a model file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw ModelFileError(path + ": cannot read the model file");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool endsWith(const std::string& s, const std::string& suffix)
{
    // The size test comes first, since for a shorter s the subtraction would wrap around.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// Gives the same words that readKind accepts, so a new kind needs an entry in both places.
const char* mapKindName(MapKind kind)
{
    switch (kind) {
    case MapKind::map: return "map";
    case MapKind::flow: return "flow";
    case MapKind::stroboscopic: return "stroboscopic";
    case MapKind::poincare: return "poincare";
    case MapKind::unset: break;
    }
    return "unset";
}

ModelFileError fileError(const ModelDefinition& definition, std::size_t line, std::size_t column,
                         const std::string& problem)
{
    std::ostringstream out;
    out << definition.path;
    if (line > 0)
        out << ':' << line;
    if (line > 0 && column > 0)
        out << ':' << column;
    out << ": " << problem;
    // Column 0: the line is known, not the place in it.
    if (line == 0 || column == 0 || line > definition.lines.size())
        return ModelFileError(out.str());
    if (column == 0)  // a whole line is at fault
        return ModelFileError(out.str(), "    " + printable(definition.lines[line - 1]));
    // The line as the terminal shows it, its control characters escaped; the
    // caret goes under the column's character, counted in UTF-8 characters.
    const std::string& source = definition.lines[line - 1];
    const std::string shown = printable(source);
    if (column == 0)  // the whole line is at fault: no caret
        return ModelFileError(out.str(), "    " + shown);
    // The text before the caret is escaped in the same way as the line itself, so an escape that
    // widens the line moves the caret along with it. For column 6 this is the first five bytes,
    // which gives five blanks and then the caret.
    const std::string before = printable(source.substr(0, std::min(column - 1, source.size())));
    std::size_t characters = 0;
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so a two-byte letter
    // moves the caret by one place.
    for (char c : before)
        characters += (static_cast<unsigned char>(c) & 0xc0) != 0x80 ? 1 : 0;
    // A column past the end of the line gets extra blanks: with 4 characters and column 7, 4 + 2
    // blanks put the caret in column 7.
    if (column - 1 > source.size())
        characters += column - 1 - source.size();
    return ModelFileError(out.str(), "    " + shown + "\n    " + std::string(characters, ' ') + "^");
}

ModelDefinition parseModelToml(const std::string& text, const std::string& path)
{
    return TomlReader(text, path).read();
}

ModelDefinition readModelFile(const std::string& path)
{
    const std::string text = readWholeFile(path);
    // Just these two spellings choose the ODE parser; other names, ".Ode" included, are read as
    // TOML.
    return endsWith(path, ".ode") || endsWith(path, ".ODE") ? parseOdeFile(text, path) : parseModelToml(text, path);
}

void applyMapOption(ModelDefinition& definition, const std::string& option)
{
    // Only the first colon splits, so later ones stay in the argument: "poincare:z-27:-" gives
    // "poincare" and "z-27:-".
    const std::size_t colon = option.find(':');
    const std::string kind = option.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : option.substr(colon + 1);
    // Throws, so the code after a call to it runs only when the test before it passed.
    auto bad = [&](const std::string& problem) { throw ModelFileError("--map " + option + ": " + problem); };
    if (kind == "map") {
        // Tests for the colon and not for the argument, so "map:" is refused too.
        if (colon != std::string::npos)
            bad("'map' takes no argument");
        definition.kind = MapKind::map;
        return;
    }
    if (kind == "flow" || kind == "stroboscopic") {
        if (arg.empty())
            bad("give the time, as " + kind + ":T");
        definition.kind = kind == "flow" ? MapKind::flow : MapKind::stroboscopic;
        definition.period = {arg, 0, 0};
        return;
    }
    if (kind == "poincare") {
        std::string section = arg;
        int direction = 1;
        // From "z-27:-" this takes direction -1 and leaves "z-27". Without a suffix the direction
        // is 1, which replaces the one given in the file.
        if (endsWith(section, ":-") || endsWith(section, ":+")) {
            direction = section.back() == '-' ? -1 : 1;
            section.resize(section.size() - 2);
        }
        // Tested after the suffix is cut, so "poincare::-" counts as having no section.
        if (section.empty())
            bad("give the section, as poincare:EXPR (crossings of EXPR = 0 upwards) or poincare:EXPR:-");
        definition.kind = MapKind::poincare;
        definition.section = {section, 0, 0};
        definition.direction = direction;
        // The file's grid covered the full state; a section has one coordinate fewer.
        if (definition.center.size() == definition.state.size()) {
            // A grid that is already one entry shorter stays: with three state variables, a grid
            // of three is dropped and one of two is kept.
            definition.center.clear();
            definition.width.clear();
            definition.cells.clear();
        }
        return;
    }
    bad("the kind must be map, flow:T, stroboscopic:T or poincare:EXPR[:-]");
}

}  // namespace tessara
