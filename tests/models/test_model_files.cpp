// Tests of model files: the readers and their messages, the kinds of map against SciPy, the
// built-in models they mirror, .ode import, and the cache of native code.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <tessara/core/engine.hpp>
#include <tessara/core/grid.hpp>
#include <tessara/models/expression_model.hpp>
#include <tessara/models/model_file.hpp>
#include <tessara/models/native.hpp>
#include <tessara/models/registry.hpp>

#include "helpers.hpp"
#include "private_cache.hpp"

namespace tessara {
namespace {

namespace fs = std::filesystem;
using test::TemporaryDirectory;

// Tests model files from their text to stepped states. A reader turns TOML or .ode text into a
// ModelDefinition, compileModel turns that into ModelCode, and systemOf wraps the code in an
// ExpressionSystem that runs natively or interpreted. The tests check this path by error messages,
// by equality with the built-in models, by a Python reference script and by orbits known in closed
// form. The last group inspects the cache directory on disk, so its fixture sets XDG_CACHE_HOME to
// a fresh directory before native code is loaded.
const std::string examples = std::string(TESSARA_SOURCE_DIR) + "/examples/models/";

ModelDefinition toml(const std::string& text)
{
    // No file is read here: the name only appears in messages, and the error tests expect it as
    // their prefix.
    return parseModelToml(text, "model.toml");
}

std::unique_ptr<ExpressionSystem> systemOf(const ModelDefinition& d, bool native)
{
    const auto code = std::make_shared<const ModelCode>(compileModel(d));
    // The values are passed in the order in which the definition lists its parameters.
    std::vector<double> values;
    for (const ModelParameter& p : d.parameters)
        values.push_back(p.defaultValue);
    std::string notice;
    std::shared_ptr<const NativeModel> compiled;
    // If loading fails, the test is marked as failed but goes on, and the system gets the same
    // null pointer as for the interpreter.
    if (native) {
        compiled = loadNativeModel(*code, notice);
        EXPECT_NE(compiled, nullptr) << notice;
    }
    return std::make_unique<ExpressionSystem>(code, values, compiled);
}

std::vector<arma::Col<double>> randomStates(std::size_t count, const std::vector<double>& center,
                                            const std::vector<double>& width, unsigned seed)
{
    // A fixed seed gives the same states on each run with the same standard library, so a failure
    // can be repeated.
    std::mt19937_64 random(seed);
    std::vector<arma::Col<double>> states;
    for (std::size_t i = 0; i < count; ++i) {
        // Coordinate k is uniform in [center - width / 2, center + width / 2): center 0 and width
        // 4 give [-2, 2).
        arma::Col<double> x(center.size());
        for (std::size_t k = 0; k < center.size(); ++k)
            x(k) = center[k] + width[k] * (std::uniform_real_distribution<double>(0.0, 1.0)(random) - 0.5);
        states.push_back(x);
    }
    return states;
}

// ---------------------------------------------------------------- messages

struct FileErrorCase {
    const char* name;
    std::string text;
    const char* where;    // "LINE:COLUMN", or "" for a message without a position
    const char* problem;
};

const char* const header = "kind = \"map\"\nstate = [\"x\", \"y\"]\n";

TEST(ModelFile, BadFilesAreRefusedWithLineColumnAndCaret)
{
    const std::string h = header;
    const std::string eq = "[equations]\nx = \"y\"\ny = \"x\"\n";
    // Positions count from 1 within the whole file, also for errors inside a quoted expression. In
    // x = "y +* 2" the quote is column 5 and the expression starts at column 6, so its fourth
    // character, the '*', is reported as 4:9. A case without a position has an empty string and
    // expects only the file name in front.
    const FileErrorCase cases[] = {
        {"toml syntax", "state = [\"x\"\n", "1:14", "end-of-file"},
        {"syntax in an expression", (h + "[equations]\nx = \"y +* 2\"\ny = \"x\"\n"), "4:9", "unexpected '*'"},
        {"unknown name", (h + "[equations]\nx = \"y\"\ny = \"alpha * x\"\n"), "5:6", "unknown name 'alpha'"},
        {"argument count", (h + "[equations]\nx = \"atan2(y)\"\ny = \"x\"\n"), "4:6", "takes 2 arguments"},
        {"defined twice", "kind = \"map\"\nstate = [\"x\", \"x\"]\n", "2:15", "'x' is defined twice"},
        {"parameter named as a state", (h + "[parameters]\ny = 1\n" + eq), "4:5", "'y' is defined twice"},
        {"reserved name", (h + "[parameters]\nsin = 1\n" + eq), "4:7", "built-in name"},
        {"missing equation", (h + "[equations]\nx = \"y\"\n"), "3:1", "no equation for the state variable 'y'"},
        {"equation of no variable", (h + eq + "z = \"1\"\n"), "6:5", "not a state variable"},
        {"parameter without a value", (h + "[parameters]\na = { meaning = \"gain\" }\n" + eq), "4:5",
         "parameter 'a' has no value"},
        {"unknown key", (h + "colour = \"red\"\n" + eq), "3:10", "unknown key 'colour'"},
        {"unknown kind", "kind = \"mapping\"\nstate = [\"x\"]\n[equations]\nx = \"x\"\n", "1:8", "'kind' must be"},
        {"periodic non-state", (h + "[periodic]\nz = [0, 1]\n" + eq), "4:5", "not a state variable"},
        {"empty periodic range", (h + "[periodic]\nx = [1, \"pi/4\"]\n" + eq), "4:5", "upper > lower"},
        {"negative max_time", (h + "max_time = -1\n" + eq), "3:12", "'max_time' must be > 0"},
        {"grid of the wrong dimension", (h + eq + "[grid]\ncenter = [0]\nwidth = [1, 1]\ncells = [2, 2]\n"),
         "7:10", "needs 2 entries"},
        {"no state", "kind = \"map\"\n", "", "no 'state'"},
        {"flow using t", "kind = \"flow\"\nperiod = \"1\"\nstate = [\"x\"]\n[equations]\nx = \"sin(t)\"\n", "5:6",
         "uses t"},
        {"flow without a period", "kind = \"flow\"\nstate = [\"x\"]\n[equations]\nx = \"-x\"\n", "", "needs its time T"},
        {"period using the state",
         "kind = \"stroboscopic\"\nperiod = \"x\"\nstate = [\"x\"]\n[equations]\nx = \"-x\"\n", "2:11",
         "parameters only"},
        {"section of no state variable",
         "kind = \"poincare\"\nsection = \"a - 1\"\nstate = [\"x\", \"y\"]\n[parameters]\na = 2\n" + eq, "2:12",
         "exactly one state variable"},
        {"section of two state variables",
         ("kind = \"poincare\"\nsection = \"x - y\"\nstate = [\"x\", \"y\"]\n" + eq), "2:12",
         "exactly one state variable"},
        {"section with an unknown name",
         ("kind = \"poincare\"\nsection = \"w - 1\"\nstate = [\"x\", \"y\"]\n" + eq), "2:12",
         "unknown name 'w'"},
        {"no kind", ("state = [\"x\", \"y\"]\n" + eq), "", "does not say which kind"},
        {"nesting too deep for the parser", "kind = \"map\"\na = " + std::string(40, '[') + std::string(40, ']') + "\n",
         "2:21", "deeper than"},
    };
    for (const FileErrorCase& c : cases) {
        try {
            // Reading and compiling share one try block because some errors appear while the TOML
            // is read and others when the expressions are resolved. Both must be a ModelFileError.
            compileModel(toml(c.text));
            ADD_FAILURE() << c.name << ": accepted";
        } catch (const ModelFileError& e) {
            const std::string message = e.what();
            const std::string at = std::string("model.toml") + (c.where[0] ? std::string(":") + c.where : "") + ": ";
            // rfind with start 0 can match only at the beginning, so this checks the prefix, for
            // example "model.toml:4:9: ".
            EXPECT_EQ(message.rfind(at, 0), 0u) << c.name << ":\n" << message;
            EXPECT_NE(message.find(c.problem), std::string::npos) << c.name << ":\n" << message;
            if (std::string(c.where).find(':') != std::string::npos) {
                // The caret stands under the column in the quoted source line.
                const std::size_t column = std::stoul(std::string(c.where).substr(std::string(c.where).find(':') + 1));
                const std::size_t caretLine = message.rfind('\n');
                ASSERT_NE(caretLine, std::string::npos) << c.name;
                // The last line of the message is four characters of indentation, column - 1
                // spaces and the caret. For 4:9 that is 12 spaces before the '^'.
                EXPECT_EQ(message.substr(caretLine + 1), std::string(4 + column - 1, ' ') + "^") << c.name;
            }
        }
    }
}

TEST(ModelFile, ZeroOrNegativePeriodIsRefusedWhenTheModelIsMade)
{
    // The period depends on a parameter, so its value is known only when makeModel sets w. w = 1
    // gives 2*pi and is accepted; w = -1 gives a negative period, and w = 0 a division by zero.
    const std::string text = "kind = \"stroboscopic\"\nperiod = \"2*pi/w\"\nstate = [\"x\"]\n"
                             "[parameters]\nw = 1\n[equations]\nx = \"-x\"\n";
    // makeModel takes a path here, so the text has to be in a real file, which must exist until
    // the last call.
    TemporaryDirectory dir;
    const std::string path = (dir.path() / "period.toml").string();
    test::writeFile(path, text);
    EXPECT_NO_THROW(makeModel(path));
    for (double w : {-1.0, 0.0})
        EXPECT_THROW(makeModel(path, {{"w", w}}), ModelFileError) << w;
}

// ---------------------------------------------------------------- built-in models

// The example files write the built-in models' expressions in the same order:
// every step must be the same double, natively and interpreted.
TEST(ModelFile, ExamplesEqualTheBuiltInHenonAndDuffingModels)
{
    for (const char* name : {"henon", "duffing"}) {
        const ModelDefinition d = readModelFile(examples + name + ".toml");
        const std::unique_ptr<System> builtIn = makeModel(name);
        // The region the built-in model declares supplies both the random states and the grid, so
        // the two are compared where the model is meant to be used.
        const ModelInfo& info = modelInfo(name);
        for (const bool native : {true, false}) {
            const auto file = systemOf(d, native);
            for (const arma::Col<double>& x : randomStates(300, info.center, info.width, 7)) {
                const arma::Col<double> a = builtIn->step(x);
                const arma::Col<double> b = file->step(x);
                ASSERT_EQ(a.n_elem, b.n_elem);
                // Exact equality is intended. Reordering an expression in an example file, even in
                // a mathematically equal way, can change the last bit and fail here.
                for (arma::uword k = 0; k < a.n_elem; ++k)
                    ASSERT_EQ(a(k), b(k)) << name << (native ? " native" : " interpreted") << " at " << x.t();
            }
        }
        // Also compares whole cell maps: 40 * 40 cells must lead to the same destination indices,
        // this time with the file loaded through makeModel.
        const Grid grid(info.center, info.width, {40, 40});
        EXPECT_EQ(mapCells(*builtIn, grid), mapCells(*makeModel(examples + name + ".toml"), grid)) << name;
    }
}

// ---------------------------------------------------------------- kinds against SciPy

struct KindCase {
    const char* name;  // the case of scipy_reference.py
    std::string text;
    std::vector<double> center;
    std::vector<double> width;
    // Passed to the reference script as the allowed deviation.
    double tolerance;
};

std::vector<KindCase> kindCases()
{
    // Integration tolerances far below the 1e-8 and 1e-7 of the comparison, so that the
    // integrator's own error does not decide the result.
    const std::string tight = "[integrator]\nrtol = 1e-12\natol = 1e-13\n";
    // This text starts with a top-level key and then opens the [equations] table. Keys such as
    // kind, period and section must therefore stand before it, or TOML would read them as
    // equations. The tight settings open a table of their own and come last.
    const std::string lorenz = "state = [\"x\", \"y\", \"z\"]\n[equations]\nx = \"10*(y - x)\"\n"
                               "y = \"x*(28 - z) - y\"\nz = \"x*y - 8/3*z\"\n";
    // The Poincaré case has three state variables but a center and width of two entries: the
    // section z = 27 fixes z, so the map acts on x and y. The plain map involves no integration
    // and gets the much smaller tolerance of 1e-15.
    const std::vector<KindCase> cases = {
        {"map",
         "kind = \"map\"\nstate = [\"x\", \"y\"]\n[equations]\nx = \"sin(x) + 0.5*y^2\"\ny = \"x - atan2(y, 2)\"\n",
         {0.0, 0.0}, {4.0, 4.0}, 1e-15},
        {"flow", ("kind = \"flow\"\nperiod = \"0.5\"\n" + lorenz + tight), {0.0, 0.0, 25.0},
         {30.0, 40.0, 30.0}, 1e-8},
        {"stroboscopic",
         ("kind = \"stroboscopic\"\nperiod = \"2*pi\"\nstate = [\"x\", \"v\"]\n[equations]\nx = \"v\"\n"
          "v = \"0.2*cos(t) - 0.15*v + x - x^3\"\n" + tight),
         {0.0, 0.0}, {4.0, 4.0}, 1e-8},
        {"periodic",
         ("kind = \"flow\"\nperiod = \"2\"\nstate = [\"theta\", \"omega\"]\n[periodic]\ntheta = [\"-pi\", \"pi\"]\n"
          "[equations]\ntheta = \"omega\"\nomega = \"1.2 - 0.5*omega - sin(theta)\"\n" + tight),
         {0.0, 0.0}, {6.0, 6.0}, 1e-8},
        {"poincare",
         ("kind = \"poincare\"\nsection = \"z - 27\"\nmax_time = 20\n" + lorenz + tight), {0.0, 0.0},
         {30.0, 40.0}, 1e-7},
    };
    return cases;
}

class KindAgainstSciPy : public testing::TestWithParam<KindCase> {};

// 100 states per kind, in a test of its own each so that they run side by side.
TEST_P(KindAgainstSciPy, ImagesAgree)
{
    const KindCase& c = GetParam();
    TemporaryDirectory dir;
    {
        const auto system = systemOf(toml(c.text), true);
        const fs::path data = dir.path() / (std::string(c.name) + ".txt");
        {
            // The stream lives in a block of its own, so the file is flushed and closed before the
            // script opens it.
            std::ofstream out(data);
            // Seventeen significant digits are enough to read back the same double, so the script
            // starts from exactly the states used here.
            out.precision(17);
            // One line per state: its coordinates, a '|', then the coordinates of its image.
            for (const arma::Col<double>& x : randomStates(100, c.center, c.width, 11)) {
                const arma::Col<double> y = system->step(x);
                for (double v : x)
                    out << v << ' ';
                out << '|';
                for (double v : y)
                    out << ' ' << v;
                out << '\n';
            }
        }
        test::ProgramOptions options;
        // The stream keeps a small tolerance as 1e-08, while std::to_string would write 1e-8 as
        // 0.000000.
        options.arguments = {std::string(TESSARA_SOURCE_DIR) + "/tests/models/scipy_reference.py", c.name,
                             data.string(), (std::ostringstream() << c.tolerance).str()};
        // The script's exit code is the verdict, so a Python error such as a missing module also
        // fails the test, with the script's output in the message.
        const test::ProgramResult r = test::runProgram("/usr/bin/python3", options);
        EXPECT_EQ(r.exitCode(), 0) << c.name << ": " << r.output << r.errors;
    }
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(EveryKind, KindAgainstSciPy, testing::ValuesIn(kindCases()),
                         [](const testing::TestParamInfo<KindCase>& p) { return std::string(p.param.name); });

// x' = -y, y' = x turns at unit speed: from (x0, 0) with x0 < 0 the next upward
// crossing of y = 0 is at (-x0, 0) after time pi, and with x0 > 0 it is (x0, 0)
// after a full turn.
TEST(ModelFile, SectionCrossingIsLocatedToTenDigits)
{
    // y rises where x > 0, so an upward crossing lies at +|x0| for both signs of x0. A full turn
    // takes 2*pi, about 6.28, so max_time = 10 leaves room for a return.
    const auto system = systemOf(toml("kind = \"poincare\"\nsection = \"y\"\nmax_time = 10\nstate = [\"x\", \"y\"]\n"
                                      "[equations]\nx = \"-y\"\ny = \"x\"\n[integrator]\nrtol = 1e-13\n"),
                                 true);
    for (double x0 : {-3.0, -1.0, -0.2, 0.2, 1.0, 3.0}) {
        // The section fixes y, so the map's state is x alone, one entry in and one out.
        const arma::Col<double> y = system->step(arma::Col<double>{x0});
        ASSERT_EQ(y.n_elem, 1u);
        EXPECT_NEAR(y(0), std::fabs(x0), 1e-10 * std::fabs(x0)) << x0;
    }
    // Downwards, the same orbits cross at the other side.
    const auto down = systemOf(toml("kind = \"poincare\"\nsection = \"y\"\ndirection = \"down\"\nmax_time = 10\n"
                                    "state = [\"x\", \"y\"]\n[equations]\nx = \"-y\"\ny = \"x\"\n"
                                    "[integrator]\nrtol = 1e-13\n"),
                               true);
    // From x = 2, y first falls through zero at x = -2, half a turn later. The tolerance 2e-10 is
    // again 1e-10 relative to the radius.
    EXPECT_NEAR(down->step(arma::Col<double>{2.0})(0), -2.0, 2e-10);
}

TEST(ModelFile, NoReturnWithinTheMaximumTimeGoesToTheSink)
{
    // x' = 1 leaves the section x = 0 for good.
    const auto system = systemOf(toml("kind = \"poincare\"\nsection = \"x\"\nmax_time = 5\nstate = [\"x\", \"y\"]\n"
                                      "[equations]\nx = \"1\"\ny = \"-y\"\n"),
                                 false);
    // The search ends at max_time = 5 and reports the missing return as NaN, which mapCells turns
    // into cell 0, the sink.
    EXPECT_TRUE(std::isnan(system->step(arma::Col<double>{0.5})(0)));
    const Grid grid({0.0}, {2.0}, {10});
    // Index 0 is included: the sink must map to itself.
    for (std::uint32_t i : mapCells(*system, grid))
        EXPECT_EQ(i, 0u);
}

TEST(ModelFile, NonFiniteValuesAndDomainErrorsGoToTheSink)
{
    const auto map = systemOf(toml("kind = \"map\"\nstate = [\"x\", \"y\"]\n[equations]\nx = \"sqrt(x)\"\n"
                                   "y = \"1 / y\"\n"),
                              true);
    // Two cells of width 1 per axis. Cells are numbered from 1 with the first coordinate running
    // fastest, so 1 and 3 are the cells with x < 0.
    const Grid grid({0.0, 0.0}, {2.0, 2.0}, {2, 2});
    // Cells with x < 0 give sqrt of a negative number: the sink.
    const std::vector<std::uint32_t> image = mapCells(*map, grid);
    EXPECT_EQ(image[1], 0u);
    EXPECT_EQ(image[3], 0u);
    // From x = 1 the solution is 1 / (1 - t), which grows without bound at t = 1, before the
    // period of 2 is over. The step has to end and return NaN.
    const auto blowUp = systemOf(toml("kind = \"flow\"\nperiod = \"2\"\nstate = [\"x\"]\n[equations]\nx = \"x*x\"\n"),
                                 true);
    EXPECT_TRUE(std::isnan(blowUp->step(arma::Col<double>{1.0})(0)));
}

// A rotating pendulum's angle stays in its range, and the rotation is an attractor, not the sink.
TEST(ModelFile, PeriodicAngleWrapsIntoItsRange)
{
    ModelDefinition d = readModelFile(examples + "pendulum.toml");
    // Parameters are set by position, so this line and the next depend on the order in
    // pendulum.toml.
    d.parameters[0].defaultValue = 0.5;  // c
    d.parameters[1].defaultValue = 1.2;  // tau > 1: no equilibrium, the pendulum rotates
    const auto system = systemOf(d, true);
    // A width of 6.2 keeps the starting angles in [-3.1, 3.1), just inside the range from -pi to
    // pi, so an image outside it could only come from the step.
    for (const arma::Col<double>& x : randomStates(100, {0.0, 0.0}, {6.2, 6.0}, 3)) {
        const arma::Col<double> y = system->step(x);
        // The range is half open: -pi belongs to it and pi does not, so an angle has one
        // representation.
        EXPECT_GE(y(0), -M_PI);
        EXPECT_LT(y(0), M_PI);
    }
    const Grid grid({0.0, 1.0}, {2.0 * M_PI, 6.0}, {40, 40});
    const CellMapSolution solution = solveCellMap(mapCells(*system, grid));
    // One group belongs to the sink, so a second one shows that the rotation was found as an
    // attractor.
    EXPECT_GE(solution.groupCount(), 2u);
    // Skips entry 0, the sink cell itself, and allows fewer than 160 of the 1600 cells to end in
    // group 0, the sink's group.
    EXPECT_LT(std::count(solution.group.begin() + 1, solution.group.end(), 0u), 40 * 40 / 10);
}

// ---------------------------------------------------------------- .ode files

struct OdeCase {
    const char* name;
    // Null means that the text is read from duffing.ode in the examples directory.
    const char* text;
    // Says how differential equations become a map, as KIND:PERIOD, where the period may name a
    // parameter such as T. It is empty for a file that is already a map.
    const char* mapOption;
    const char* equalTo;  // a model file of the same equations
};

TEST(OdeFile, ShapesOfFilesEqualTheirModelFiles)
{
    TemporaryDirectory dir;
    // The texts mix spellings on purpose: par, param and number, spaces or none around '=',
    // comments, a continued line and text after "done". None of this may change the resulting
    // equations.
    const OdeCase cases[] = {
        {"forced, with a function and a derived parameter", nullptr, "stroboscopic:T", "duffing.toml"},
        {"map with continuation lines and comments",
         "# Henon\npar a=1.4 b=0.3   # classic\nx(t+1) = 1 - a*x*x \\\n  + y\ny(t+1)=b*x\n@ xlo=-2,xhi=2,ylo=-2,yhi=2\n"
         "done\nthis line is past the end\n",
         "", "henon.toml"},
        {"autonomous, with numbers, aux, init and options",
         "number sigma=10, rho=28\nparam beta=2.6666666666666665, T=0.5\ndx/dt=sigma*(y - x)\n"
         "dy/dt = x*(rho - z) - y\ndz/dt=x*y - beta*z\naux r=sqrt(x^2+y^2)\ninit x=1,y=1,z=1\n"
         "@ meth=rk4, bounds=1000, total=40\n\" a plot line\nset fast {beta=3}\nb x-1\n",
         "flow:T", "lorenz.toml"},
    };
    for (const OdeCase& c : cases) {
        std::string text;
        if (c.text == nullptr)
            text = *test::readFile(examples + "duffing.ode");
        else
            text = c.text;
        ModelDefinition ode = parseOdeFile(text, "case.ode");
        if (c.mapOption[0] != '\0')
            applyMapOption(ode, c.mapOption);
        const ModelDefinition reference = readModelFile(examples + c.equalTo);
        // The .ode model runs natively and the reference interpreted, so equality covers the
        // translation and both ways of evaluating at once. It is exact, which requires the two
        // files to write their operations in the same order.
        const auto a = systemOf(ode, true);
        const auto b = systemOf(reference, false);
        std::vector<double> center(a->dim, 0.0), width(a->dim, 2.0);
        for (const arma::Col<double>& x : randomStates(100, center, width, 5)) {
            const arma::Col<double> ya = a->step(x), yb = b->step(x);
            for (arma::uword k = 0; k < ya.n_elem; ++k)
                ASSERT_EQ(ya(k), yb(k)) << c.name << " at " << x.t();
        }
    }
}

TEST(OdeFile, IfThenElseLogicAndHeavTranslate)
{
    // A single '&' or '|' is a logical operator in .ode text and yields 1 or 0, so the terms can
    // be added up.
    const ModelDefinition d = parseOdeFile(
        "par c=0.5\nf(u)=if(u>c)then(u-1)else(heav(u)*2)\nx(t+1)=f(x) + (x>0 & y<0) + (x<0 | y>1)\ny(t+1)=-y\n",
        "logic.ode");
    const auto s = systemOf(d, true);
    // 0.75 > c gives 0.75 - 1 = -0.25; x > 0 & y < 0 adds 1, and the last term adds 0.
    EXPECT_EQ(s->step(arma::Col<double>{0.75, -1.0})(0), -0.25 + 1.0 + 0.0);
    // 0.25 is not above c, so heav(0.25) * 2 = 2; y = 2 makes only the last term 1.
    EXPECT_EQ(s->step(arma::Col<double>{0.25, 2.0})(0), 2.0 + 0.0 + 1.0);
    // heav(-0.5) is 0, and x < 0 makes the last term 1.
    EXPECT_EQ(s->step(arma::Col<double>{-0.5, 0.0})(0), 0.0 + 0.0 + 1.0);
}

// Nested ifs that are no if-then-else are read once, not again at every level:
// forty of them took 2^40 translations.
TEST(OdeFile, NestedIfsThatAreNoIfThenElseAreReadOnce)
{
    // Builds if(if(...(x)...)) with 40 levels, none followed by then or else.
    std::string nested = "x";
    for (int k = 0; k < 40; ++k)
        nested = "if(" + nested + ")";
    const ModelDefinition d = parseOdeFile(
        "x(t+1)=if(x>0)then(if(x>1)then(2)else(1))else(0)\ny(t+1)=" + nested + "\n", "nested.ode");
    // The equations are checked as text and never compiled, so the one-argument ifs do not matter
    // to this test.
    ASSERT_EQ(d.equations.size(), 2u);
    // if(A)then(B)else(C) becomes the three-argument if, with parentheses kept around the parts so
    // that operators inside them cannot regroup.
    EXPECT_EQ(d.equations[0].text, "if((x>0),(if((x>1),(2),(1))),(0))");
    EXPECT_EQ(d.equations[1].text, nested);
}

TEST(OdeFile, ConstructsOutsideTheSubsetAreRefusedByNameAndLine)
{
    // The expected texts are fragments. Where one starts with case.ode:LINE:COLUMN, the position
    // is checked too: in x'=-delay(x,1) the word delay starts at column 5.
    const std::pair<const char*, const char*> cases[] = {
        {"x'=-x\ntable w wfile.tab\n", "case.ode:2:1: 'table' is not supported"},
        {"x'=-x\nwiener w\n", "case.ode:2:1: 'wiener' is not supported"},
        {"x'=-x\nmarkov z 2\n", "case.ode:2:1: 'markov' is not supported"},
        {"x'=-x\nexport {x} {y}\n", "case.ode:2:1: 'export' is not supported"},
        {"x[1..3]'=-x[j]\n", "case.ode:1:2: arrays"},
        {"x'=-delay(x,1)\n", "case.ode:1:5: delay equations"},
        {"x'=-x\ny(t+1)=y\n", "case.ode:2:1: a file mixes differential equations and maps"},
        {"x'=-x\nx'=x\n", "'x' is defined twice"},
        {"x'=-x\nfrobnicate now\n", "case.ode:2:1: 'frobnicate' is not a statement"},
        {"par a\nx'=-x\n", "case.ode:1:5: expected NAME=VALUE"},
        {"par a=one\nx'=-x\n", "'one' is not a number"},
        {"# nothing\n", "no equations"},
    };
    for (const auto& [text, message] : cases) {
        try {
            parseOdeFile(text, "case.ode");
            ADD_FAILURE() << text << " was accepted";
        } catch (const ModelFileError& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << text << ": " << e.what();
        }
    }
}

TEST(OdeFile, LinesThatDoNotChangeTheEquationsAreNoted)
{
    const ModelDefinition d =
        parseOdeFile("x'=-x\n\" {x=1}\nbndry x-1\nset fast {a=1}\n@ meth=stiff, maxstor=1000\ninit x=2\n", "n.ode");
    // Joins the notes into one string, so the checks below do not depend on their order or number.
    const std::string notes = [&] {
        std::string all;
        for (const std::string& n : d.notes)
            all += n + "\n";
        return all;
    }();
    for (const char* expected : {"n.ode:2: comment", "n.ode:3: 'bndry' read past", "n.ode:4: 'set' read past",
                                 "n.ode:5: meth = stiff noted", "n.ode:5: @ maxstor read past", "n.ode:6: initial"})
        EXPECT_NE(notes.find(expected), std::string::npos) << expected << " in\n" << notes;
}

// ---------------------------------------------------------------- the cache

std::vector<fs::path> entries(const fs::path& cache)
{
    // A missing directory gives an empty list. Whatever lies in the directory is counted, so a
    // leftover temporary file would show up in the sizes the tests compare.
    std::vector<fs::path> list;
    if (fs::exists(cache / "tessara"))
        for (const auto& e : fs::directory_iterator(cache / "tessara"))
            list.push_back(e.path().c_str());
    return list;
}

// Runs the test body with XDG_CACHE_HOME in a fresh directory, restored afterwards.
class Cache : public testing::Test {
protected:
    TemporaryDirectory home;
    std::string previous;
    void SetUp() override
    {
        // getenv must not return null here, since a std::string is built from it. The PrivateCache
        // environment sets the variable before the first test starts.
        previous = std::getenv("XDG_CACHE_HOME");
        // The last argument asks for overwriting; without it the value set by PrivateCache would
        // stay.
        setenv("XDG_CACHE_HOME", home.path().c_str(), 1);
    }
    void TearDown() override
    {
        setenv("XDG_CACHE_HOME", previous.c_str(), 1);
        // Some tests set this variable; a later test in the same process would otherwise run
        // without a compiler.
        unsetenv("TESSARA_CXX");
    }
};

ModelCode henonCode(double constant)
{
    ModelDefinition d = readModelFile(examples + "henon.toml");
    // Changes only the constant of the first equation: 1.0 gives "1.000000 - a*x*x + y". Different
    // constants are different models to the cache, while the same constant gives the same model
    // again.
    d.equations[0].text = std::to_string(constant) + " - a*x*x + y";
    return compileModel(d);
}

TEST_F(Cache, ChangedModelCompilesAgainAndTheSameOneIsLoadedFromTheCache)
{
    std::string notice;
    ASSERT_NE(loadNativeModel(henonCode(1.0), notice), nullptr) << notice;
    ASSERT_EQ(entries(home.path().c_str()).size(), 1u);
    const auto first = entries(home.path().c_str())[0];
    // An unchanged write time after the second load shows that the entry was reused and not
    // compiled and written again.
    const auto written = fs::last_write_time(first);
    ASSERT_NE(loadNativeModel(henonCode(1.0), notice), nullptr) << notice;
    EXPECT_EQ(entries(home.path().c_str()).size(), 1u);
    EXPECT_EQ(fs::last_write_time(first), written);
    ASSERT_NE(loadNativeModel(henonCode(2.0), notice), nullptr) << notice;
    EXPECT_EQ(entries(home.path().c_str()).size(), 2u);
    // The cache directory is created by the first load and must be open to its owner alone. The
    // mask removes the file type bits from st_mode.
    struct stat st {};
    ASSERT_EQ(stat((home.path() / "tessara").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Cache, TamperedEntryIsNeverLoaded)
{
    const ModelCode code = henonCode(1.0);
    std::string notice;
    ASSERT_NE(loadNativeModel(code, notice), nullptr) << notice;
    const fs::path entry = entries(home.path().c_str()).at(0);
    const std::string original = *test::readFile(entry);
    // A changed byte in the library, in the recorded hash, and a truncated entry.
    for (const std::size_t at : {original.size() - 100, std::size_t(10), original.size() / 2}) {
        std::string tampered = original;
        // XOR with a nonzero value always changes the byte, whatever it was.
        tampered[at] = static_cast<char>(tampered[at] ^ 0x5a);
        if (at == original.size() / 2)
            tampered.resize(at);
        test::writeFile(entry, tampered);
        const auto loaded = loadNativeModel(code, notice);
        ASSERT_NE(loaded, nullptr) << notice;
        // The tampered entry was replaced by a fresh compile, and the code computes the Hénon map.
        EXPECT_TRUE(*test::readFile(entry) != tampered) << at;
        const double x[] = {0.5, 0.25};
        double y[2];
        // a and b in the order of the file's parameters. With x = 0.5 and y = 0.25 the first
        // equation gives 1 - 0.35 + 0.25 = 0.9.
        const double p[] = {1.4, 0.3};
        loaded->equations(x, 0.0, p, y);
        EXPECT_EQ(y[0], (1.0 - (1.4 * 0.5) * 0.5) + 0.25);
    }
}

TEST_F(Cache, TwoProcessesCompilingAtOnceBothGetWorkingCode)
{
    // Both children start with an empty cache and the same model, so they may compile and write
    // the same entry at the same time.
    const ModelCode code = henonCode(3.0);
    std::vector<pid_t> children;
    for (int k = 0; k < 2; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            std::string notice;
            const auto loaded = loadNativeModel(code, notice);
            const double x[] = {1.0, 1.0}, p[] = {1.0, 0.5};
            double y[2] = {0.0, 0.0};
            if (loaded != nullptr)
                loaded->equations(x, 0.0, p, y);
            // The child reports through its exit code, because a test failure recorded in its copy
            // of the process would not reach the parent. _exit skips exit handlers and stream
            // flushing inherited from the parent. The expected values are 3 - 1*1*1 + 1 = 3 and
            // 0.5 * 1 = 0.5; the zeros y starts with match neither.
            _exit(loaded != nullptr && y[0] == 3.0 && y[1] == 0.5 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A child ended by a signal has no exit code, so WIFEXITED is tested first and a crash
        // counts as a failure.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // One valid entry, and no temporary files left behind.
    ASSERT_EQ(entries(home.path().c_str()).size(), 1u);
    std::string notice;
    EXPECT_NE(loadNativeModel(code, notice), nullptr);
}

TEST_F(Cache, WithoutACompilerTheModelIsInterpretedWithANotice)
{
    // The value "none" turns native compilation off. The caller gets null and a reason in notice,
    // no exception, and nothing is written to the cache.
    setenv("TESSARA_CXX", "none", 1);
    std::string notice;
    EXPECT_EQ(loadNativeModel(henonCode(1.0), notice), nullptr);
    EXPECT_FALSE(notice.empty());
    EXPECT_TRUE(entries(home.path().c_str()).empty());
    // A compiler path that does not exist ends the same way, but the notice must name the cause.
    setenv("TESSARA_CXX", "/nonexistent/c++", 1);
    EXPECT_EQ(loadNativeModel(henonCode(1.0), notice), nullptr);
    EXPECT_NE(notice.find("not an executable"), std::string::npos) << notice;
}

TEST_F(Cache, DirectoryOthersCanWriteIsNotUsed)
{
    fs::create_directories(home.path() / "tessara");
    // Permissions are set separately because the process's umask would remove write bits when the
    // directory is created.
    fs::permissions(home.path() / "tessara", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
    std::string notice;
    // Native code must still be delivered; only the shared directory is passed over, so it stays
    // empty.
    EXPECT_NE(loadNativeModel(henonCode(1.0), notice), nullptr) << notice;
    EXPECT_TRUE(entries(home.path().c_str()).empty());
}

}  // namespace
}  // namespace tessara
