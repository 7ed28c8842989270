// The reader of XPPAUT .ode files: the common subset, refusing what cell mapping cannot use.
#include <tessara/models/model_file.hpp>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <tessara/models/expression.hpp>

namespace tessara {

namespace {

// Reads the text of an .ode file into a ModelDefinition in a single pass. The constructor splits
// the text into physical lines, read() joins continued lines into statements, and statement()
// sorts them by their first word or mark and hands them to the option, parameter or equation
// handling. The results collect in def_, whose stored lines also supply the columns for error
// messages. Expressions are not evaluated here: they are stored as text with their position. The
// limits of the plotting box wait in box_ until the last statement, because they apply only if the
// file turns out to have two state variables.
struct Line {
    std::string text;
    std::size_t number;
};

std::string lower(std::string s)
{
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char holds for non-ASCII bytes where char is signed.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(const std::string& s)
{
    const std::size_t a = s.find_first_not_of(" \t\r");
    // A string of nothing but blanks must leave here, since substr() throws when its start is
    // npos. Otherwise " a b " gives a = 1 and a last position of 3, so 3 characters are kept: "a
    // b".
    if (a == std::string::npos)
        return "";
    return s.substr(a, s.find_last_not_of(" \t\r") + 1 - a);
}

// Digits count as name characters, so define() tests the first character of a name separately.
bool isNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// XPPAUT's expression syntax in this project's: if(c)then(a)else(b) becomes
// if((c),(a),(b)); single & and | become && and ||.
std::string translate(const std::string& e)
{
    std::string out;
    // The text inside the parenthesised group at i, untranslated: a part is
    // translated only once the whole if-then-else is found, so that nested
    // ifs that are not one are scanned, not translated again at every level
    // (which took time exponential in their depth).
    auto group = [&](std::size_t& i) {
        // Returns an empty string for a missing parenthesis, an unbalanced one and "()" alike, and
        // callers take that as "not an if-then-else". The index moves even on failure, so callers
        // pass copies and keep their own position.
        while (i < e.size() && e[i] == ' ')
            ++i;
        if (i >= e.size() || e[i] != '(')
            return std::string();
        int depth = 0;
        const std::size_t start = i;
        for (; i < e.size(); ++i) {
            // Depth returns to zero at the bracket matching the first one. For "(ab)" that is i =
            // 3, giving 3 - 0 - 1 = 2 characters, and i ends at 4, just past the group.
            depth += e[i] == '(' ? 1 : e[i] == ')' ? -1 : 0;
            if (depth == 0)
                return e.substr(start + 1, (i++) - start - 1);
        }
        return std::string();
    };
    auto keyword = [&](std::size_t& i, const char* word) {
        while (i < e.size() && e[i] == ' ')
            ++i;
        const std::size_t n = std::strlen(word);
        // Matching ignores case and needs a word boundary after the keyword, so "IF(" matches and
        // "iffy(" does not.
        if (lower(e.substr(i, n)) == word && (i + n >= e.size() || !isNameChar(e[i + n]))) {
            i += n;
            return true;
        }
        return false;
    };
    for (std::size_t i = 0; i < e.size();) {
        // The boundary before the word matters as much as the one after it: the "if" in "xif("
        // belongs to a longer name and must be copied as it is.
        const bool wordStart = i == 0 || !isNameChar(e[i - 1]);
        std::size_t j = i;
        if (wordStart && keyword(j, "if")) {
            std::size_t k = j;
            const std::string c = group(k);
            std::size_t m = k;
            if (!c.empty() && keyword(m, "then")) {
                const std::string a = group(m);
                std::size_t n = m;
                if (!a.empty() && keyword(n, "else")) {
                    const std::string b = group(n);
                    if (!b.empty()) {
                        // For example, if(x>0)then(1)else(2) comes out as if((x>0),(1),(2)). The
                        // recursion handles conditionals and single & or | inside the three parts,
                        // and i then jumps past the whole construct.
                        out += "if((" + translate(c) + "),(" + translate(a) + "),(" + translate(b) + "))";
                        i = n;
                        continue;
                    }
                }
            }
        }
        // Both neighbours are checked so that an existing && survives: its first character sees a
        // twin after it, its second a twin before it. In "a&b" neither holds, and the result is
        // "a&&b".
        if ((e[i] == '&' || e[i] == '|') && (i + 1 >= e.size() || e[i + 1] != e[i]) && (i == 0 || e[i - 1] != e[i])) {
            out += e[i];
            out += e[i];
            ++i;
            continue;
        }
        // An if already written with three arguments has no "then", so it falls through to here
        // and is copied one character at a time, which still lets its inside be scanned.
        out += e[i++];
    }
    return out;
}

class OdeReader {
public:
    OdeReader(const std::string& text, const std::string& path)
    {
        def_.path = path;
        std::istringstream in(text);
        std::string line;
        // A carriage return left at the end of a line would hide a trailing backslash from the
        // continuation test in read(), so it is removed before the line is stored.
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            def_.lines.push_back(line);
        }
        def_.name = path;
    }

    ModelDefinition read()
    {
        std::string pending;
        // The 1-based number of the physical line where the current statement began. A statement
        // continued over several lines is reported under this one.
        std::size_t start = 0;
        for (std::size_t k = 0; k < def_.lines.size(); ++k) {
            std::string text = def_.lines[k];
            if (pending.empty())
                start = k + 1;
            // The backslash is dropped and the next line is appended with nothing in between:
            // "x'=a+\" followed by "b" becomes "x'=a+b".
            if (!text.empty() && text.back() == '\\') {
                pending += text.substr(0, text.size() - 1);
                continue;
            }
            pending += text;
            const bool done = statement(pending, start);
            pending.clear();
            // Lines after the done statement stay in def_.lines but are not interpreted.
            if (done)
                break;
        }
        if (def_.state.empty())
            throw fileError(def_, 0, 0, "no equations (x' = ..., dx/dt = ... or x(t+1) = ...)");
        // One entry per state variable, so that readFileModel() can index periodic by state
        // number. This has to wait until the number of states is final.
        def_.periodic.resize(def_.state.size());
        if (!box_.empty())
            defaultBox();
        return def_;
    }

private:
    ModelDefinition def_;
    // Names defined so far in whatever role: parameters, quantities, functions and state variables
    // share one namespace.
    std::vector<std::string> taken_;
    std::vector<std::pair<std::string, double>> box_;  // xlo, xhi, ylo, yhi
    // Which kinds of equation have been seen. Both flags stay set once raised, so equation()
    // notices a mixture however far apart the two lines are.
    bool differential_ = false;
    bool discrete_ = false;

    // Callers depend on this not returning: the code after a failed check goes on to use the value
    // that was just refused, such as a position that is npos.
    [[noreturn]] void fail(std::size_t line, std::size_t column, const std::string& problem) const
    {
        throw fileError(def_, line, column, problem);
    }

    // Where `piece` first appears in the line at or after `from` (0-based); 1 if nowhere.
    std::size_t columnOf(std::size_t line, const std::string& piece, std::size_t from = 0) const
    {
        const std::size_t at = def_.lines[line - 1].find(piece, from);
        return at == std::string::npos ? 1 : at + 1;
    }

    // Has to run before the definition is stored, since it is what rejects malformed, reserved and
    // repeated names. The comparison respects case, so "a" and "A" are two names. A name is
    // recorded only after passing the three checks.
    void define(const std::string& name, std::size_t line)
    {
        const bool identifier = !name.empty() && (std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_') &&
                                std::all_of(name.begin(), name.end(), isNameChar);
        if (!identifier)
            fail(line, columnOf(line, name), "'" + name + "' is not a name");
        if (isReservedName(name) || name == "t")
            fail(line, columnOf(line, name), "'" + name + "' is a built-in name and cannot be defined");
        if (std::find(taken_.begin(), taken_.end(), name) != taken_.end())
            fail(line, columnOf(line, name), "'" + name + "' is defined twice");
        taken_.push_back(name);
    }

    SourceText expressionAt(const std::string& text, std::size_t line) const
    {
        // The column is looked up with the untranslated text, because the source line contains
        // "x&y" and not the "x&&y" that translate() makes of it.
        SourceText s{translate(trim(text)), line, columnOf(line, trim(text))};
        return s;
    }

    // name=value pairs separated by commas or blanks: par a=1, b = 2 c=3
    // `from` is where the list starts in the line, for the columns of messages.
    std::vector<std::pair<std::string, std::string>> assignments(const std::string& rest, std::size_t line,
                                                                 std::size_t from) const
    {
        // The list is first rewritten with commas as the only separators: "a=1, b = 2 c=3" becomes
        // "a=1,b=2,c=3", which the second loop can split plainly.
        std::string s;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (rest[i] == ' ' || rest[i] == '\t') {
                // Blanks around '=' join; elsewhere they separate.
                std::size_t j = i;
                while (j < rest.size() && (rest[j] == ' ' || rest[j] == '\t'))
                    ++j;
                const bool nearEquals = (j < rest.size() && rest[j] == '=') || (!s.empty() && s.back() == '=');
                if (!nearEquals && !s.empty() && s.back() != ',')
                    s += ',';
                // The loop's own increment then lands on j, the first character after the run of
                // blanks.
                i = j - 1;
                continue;
            }
            s += rest[i];
        }
        std::vector<std::pair<std::string, std::string>> out;
        std::istringstream in(s);
        for (std::string item; std::getline(in, item, ',');) {
            // Doubled or trailing commas leave empty items, which are skipped without an error.
            if (item.empty())
                continue;
            const std::size_t eq = item.find('=');
            if (eq == std::string::npos || eq == 0)
                fail(line, columnOf(line, item, from), "expected NAME=VALUE, got '" + item + "'");
            // The split is at the first '='. An empty value, as in "a=", gets through here, and
            // numberAt() refuses it for parameters and numeric options.
            out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        }
        return out;
    }

    double numberAt(const std::string& text, std::size_t line, std::size_t from) const
    {
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // The whole text has to be consumed, so "1.5x" is refused. The finiteness test also
        // rejects "inf", "nan" and an overflow such as "1e999".
        if (text.empty() || *end != '\0' || !std::isfinite(v))
            fail(line, columnOf(line, text, from), "'" + text + "' is not a number");
        return v;
    }

    void note(std::size_t line, const std::string& what)
    {
        def_.notes.push_back(def_.path + ":" + std::to_string(line) + ": " + what);
    }

    // One statement; returns true at `done`.
    bool statement(const std::string& raw, std::size_t line)
    {
        std::string text = raw;
        // Comments are cut before anything else is examined, so a '#' ends the statement wherever
        // it stands.
        const std::size_t hash = text.find('#');
        if (hash != std::string::npos)
            text.resize(hash);
        text = trim(text);
        if (text.empty())
            return false;
        if (text[0] == '"') {
            note(line, "comment line read past");
            return false;
        }
        std::size_t wordEnd = 0;
        while (wordEnd < text.size() && (isNameChar(text[wordEnd]) || text[wordEnd] == '@' || text[wordEnd] == '!'))
            ++wordEnd;
        const std::string word = lower(text.substr(0, wordEnd));
        const std::string rest = trim(text.substr(wordEnd));
        // Tells a keyword from a variable of the same name by what follows it: "p a=3" declares a
        // parameter a, while "p = 3" defines a quantity called p.
        const bool isCommand = rest.empty() || (rest[0] != '=' && rest[0] != '\'' && rest[0] != '(' && rest[0] != '/');

        if (word == "done" && rest.empty())
            return true;
        if (text[0] == '@') {
            options(trim(text.substr(1)), line, def_.lines[line - 1].find('@') + 1);
            return false;
        }
        if (text[0] == '!') {
            const std::size_t eq = text.find('=');
            if (eq == std::string::npos)
                fail(line, 1, "a derived parameter needs !NAME=EXPRESSION");
            const std::string name = trim(text.substr(1, eq - 1));
            define(name, line);
            def_.quantities.push_back({name, expressionAt(text.substr(eq + 1), line)});
            return false;
        }
        static const char* const refused[] = {"table", "wiener", "markov", "export", "dll", "special", "volt",
                                              "global", "bdry"};
        // These words stop the import, unlike init, aux and the others below that leave a note and
        // are passed over. With isCommand in the test, "table = 3" is still an ordinary
        // definition.
        for (const char* r : refused)
            if (word == r && isCommand)
                fail(line, 1, "'" + word + "' is not supported: only equations, maps, parameters, functions "
                                            "and fixed quantities are imported");
        if (text.find('[') != std::string::npos)
            fail(line, text.find('[') + 1, "arrays (x[1..n]) are not supported");
        if (lower(text).find("delay(") != std::string::npos)
            fail(line, columnOf(line, "delay") , "delay equations are not supported");
        const std::size_t from = def_.lines[line - 1].find(word) + word.size();
        if (isCommand) {
            if (word == "par" || word == "param" || word == "p" || word == "parameter") {
                for (const auto& [name, value] : assignments(rest, line, from)) {
                    define(name, line);
                    // A parameter needs a plain number, not an expression, because it becomes the
                    // default that resolveParameters() falls back on.
                    def_.parameters.push_back({name, "", numberAt(value, line, from), false});
                }
            } else if (word == "number" || word == "num") {
                // Unlike a parameter, the value stays text and goes into quantities.
                // resolveParameters() accepts names from the parameter list, so a number cannot be
                // overridden by the user.
                for (const auto& [name, value] : assignments(rest, line, from)) {
                    define(name, line);
                    def_.quantities.push_back({name, {value, line, columnOf(line, value)}});
                }
            } else if (word == "init" || word == "i") {
                note(line, "initial data read past");
            } else if (word == "aux" || word == "a") {
                note(line, "auxiliary output read past");
            } else if (word == "bndry" || word == "b" || word == "set" || word == "options" || word == "o") {
                note(line, "'" + word + "' read past");
            } else {
                fail(line, 1, "'" + word + "' is not a statement of the imported subset");
            }
            return false;
        }
        equation(text, line);
        return false;
    }

    void equation(const std::string& text, std::size_t line)
    {
        const std::size_t eq = text.find('=');
        if (eq == std::string::npos)
            fail(line, 1, "expected an equation NAME' = EXPRESSION");
        std::string lhs = trim(text.substr(0, eq));
        const std::string rhs = text.substr(eq + 1);
        // Blanks are removed from the left side, so that "x (t + 1)" and "x(t+1)" match the same
        // pattern.
        std::string compact;
        for (char c : lhs)
            if (c != ' ')
                compact += c;
        std::string variable;
        bool map = false;
        if (compact.size() > 1 && compact.back() == '\'') {
            variable = compact.substr(0, compact.size() - 1);
        } else if (compact.size() >= 5 && compact[0] == 'd' && compact.substr(compact.size() - 3) == "/dt") {
            // Drops the leading d and the trailing "/dt", four characters together: "dtheta/dt"
            // has 9, which leaves the 5 of "theta".
            variable = compact.substr(1, compact.size() - 4);
        } else if (compact.size() >= 6 && compact.substr(compact.size() - 5) == "(t+1)") {
            // This test has to come before the one for functions, since "x(t+1)" would also pass
            // as a function called x with the argument t+1.
            variable = compact.substr(0, compact.size() - 5);
            map = true;
        } else if (compact.find('(') != std::string::npos && compact.back() == ')') {
            // A user function f(x, y) = ...
            const std::size_t open = compact.find('(');
            const std::string name = compact.substr(0, open);
            define(name, line);
            ModelFunction f;
            f.name = name;
            std::istringstream args(compact.substr(open + 1, compact.size() - open - 2));
            std::vector<std::string> own;
            for (std::string a; std::getline(args, a, ',');) {
                // Argument names are compared with each other but do not go through define(), so
                // f(x) may be declared in a file where x is also a state variable.
                if (std::find(own.begin(), own.end(), a) != own.end() || a.empty())
                    fail(line, columnOf(line, name), "function '" + name + "' has a bad argument list");
                own.push_back(a);
                f.parameters.push_back(a);
            }
            f.body = expressionAt(rhs, line);
            def_.functions.push_back(f);
            return;
        } else {
            define(compact, line);
            def_.quantities.push_back({compact, expressionAt(rhs, line)});
            return;
        }
        (map ? discrete_ : differential_) = true;
        if (discrete_ && differential_)
            fail(line, 1, "a file mixes differential equations and maps");
        define(variable, line);
        // state[k] and equations[k] belong together, so they are appended side by side. The order
        // of the equations in the file becomes the order of the state variables.
        def_.state.push_back(variable);
        def_.equations.push_back(expressionAt(rhs, line));
        if (map)
            def_.kind = MapKind::map;
    }

    void options(const std::string& rest, std::size_t line, std::size_t from)
    {
        for (const auto& [rawName, value] : assignments(rest, line, from)) {
            const std::string name = lower(rawName);
            if (name == "total") {
                def_.maxTime = numberAt(value, line, from);
                if (!(def_.maxTime > 0.0))
                    fail(line, columnOf(line, value), "total must be > 0");
                note(line, "total = " + value + " is the longest time a Poincare map waits for a return");
            } else if (name == "dt") {
                // The sign is dropped: dt = -0.05 gives a first step of 0.05.
                def_.integrator.firstStep = std::fabs(numberAt(value, line, from));
                note(line, "dt = " + value + " is the integrator's first step");
            } else if (name == "xlo" || name == "xhi" || name == "ylo" || name == "yhi") {
                // Options may come before the equations, so the limits are only collected here and
                // judged in defaultBox().
                box_.emplace_back(name, numberAt(value, line, from));
            } else if (name == "meth" || name == "method") {
                note(line, "meth = " + value + " noted; flows use the Dormand-Prince integrator");
            } else if (name == "bounds") {
                note(line, "bounds = " + value + " noted; states outside the grid's box go to the sink");
            } else {
                note(line, "@ " + rawName + " read past");
            }
        }
    }

    // xlo..yhi bound the first two state variables.
    void defaultBox()
    {
        if (def_.state.size() != 2 || def_.kind == MapKind::poincare)
            return;
        // NaN marks a limit that was not given. Comparisons with NaN are false, so a missing limit
        // fails the hi > lo test below just as a reversed pair does, and then no box is set for
        // either axis.
        double lo[2] = {NAN, NAN}, hi[2] = {NAN, NAN};
        // The second letter picks the lower or upper limit and the first letter the axis. A limit
        // given twice keeps its last value.
        for (const auto& [name, v] : box_)
            (name[1] == 'l' ? lo : hi)[name[0] == 'x' ? 0 : 1] = v;
        for (int k = 0; k < 2; ++k)
            if (!(hi[k] > lo[k]))
                return;
        // With xlo = -2 and xhi = 4 the centre is 1 and the width 6, so the 100 cells are 0.06
        // wide.
        for (int k = 0; k < 2; ++k) {
            def_.center.push_back(0.5 * (lo[k] + hi[k]));
            def_.width.push_back(hi[k] - lo[k]);
            def_.cells.push_back(100);
        }
    }
};

}  // namespace

ModelDefinition parseOdeFile(const std::string& text, const std::string& path)
{
    return OdeReader(text, path).read();
}

}  // namespace tessara
