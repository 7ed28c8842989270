// Tests of the expression language: grammar, operations, errors, and native code against the interpreter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <tessara/models/expression.hpp>
#include <tessara/models/expression_model.hpp>
#include <tessara/models/native.hpp>

#include "private_cache.hpp"

namespace tessara {
namespace {

// x = 0.5, y = -2, a = 3 in slots 0, 1, 2.
double value(const std::string& text)
{
    // The slot order must match env below: x, y, a are 0.5, -2, 3. hyp calls sq, so it also tests
    // a user function inside another one.
    Scope scope;
    scope.slots = {"x", "y", "a"};
    scope.functions["sq"] = UserFunction{{"u"}, parseExpression("u * u")};
    scope.functions["hyp"] = UserFunction{{"u", "v"}, parseExpression("sqrt(sq(u) + sq(v))")};
    const double env[] = {0.5, -2.0, 3.0};
    // The path of a text: parse to a tree, resolve names and user functions against the scope,
    // compile to a program, evaluate on the slots. An error in the text leaves here as an
    // ExpressionError.
    return evaluate(compileProgram(resolve(parseExpression(text), scope)), env);
}

struct ValueCase {
    const char* text;
    double expected;
};

TEST(Expression, PrecedenceAssociativityAndFunctions)
{
    const double x = 0.5, y = -2.0, a = 3.0;
    // Unary minus binds weaker than a power, so -a^2 is -(3^2) = -9, and powers group to the
    // right: 2^3^2 = 2^9 = 512. Comparisons and logic give 1 or 0, and if takes a nonzero
    // condition such as y = -2 as true. mod takes the sign of the divisor: -7 - 3 * floor(-7 / 3)
    // = 2. Expected values built from x, y and a follow the same order of operations, because the
    // comparison is exact.
    const ValueCase cases[] = {
        {"1 + 2 * 3", 7.0},
        {"(1 + 2) * 3", 9.0},
        {"10 - 4 - 3", 3.0},
        {"12 / 4 / 3", 1.0},
        {"-a^2", -9.0},
        {"2^3^2", 512.0},
        {"2**-1", 0.5},
        {"-2^-2", -0.25},
        {"1 - a*x*x + y", (1.0 - (a * x) * x) + y},
        {"+x", x},
        {"x < y || a > 2 && y < 0", 1.0},
        {"!(x > 0)", 0.0},
        {"x == 0.5", 1.0},
        {"x != 0.5", 0.0},
        {"y <= -2", 1.0},
        {"if(x > 1, 10, 20)", 20.0},
        {"if(y, 10, 20)", 10.0},
        {"heav(0)", 1.0},
        {"heav(y)", 0.0},
        {"sign(y) + sign(0) + sign(x)", 0.0},
        {"mod(-7, 3)", 2.0},
        {"mod(7, -3)", -2.0},
        {"min(x, y) + max(x, y)", x + y},
        {"atan2(y, x)", std::atan2(y, x)},
        {"exp(x) + log(a) + log10(100) + sqrt(a)", std::exp(x) + std::log(a) + 2.0 + std::sqrt(a)},
        {"sin(x) * cos(y) / tan(a)", std::sin(x) * std::cos(y) / std::tan(a)},
        {"asin(x) + acos(x) + atan(y)", std::asin(x) + std::acos(x) + std::atan(y)},
        {"sinh(x) - cosh(y) + tanh(a)", std::sinh(x) - std::cosh(y) + std::tanh(a)},
        {"floor(-x) + ceil(x) + abs(y)", 2.0},
        {"2*pi", 2.0 * 3.14159265358979323846},
        {"1.5e3 + .25 + 2E-1", 1500.25 + 0.2},
        {"hyp(3, a + 1)", 5.0},
        {"sq(sq(x))", 0.0625},
    };
    for (const ValueCase& c : cases)
        EXPECT_EQ(value(c.text), c.expected) << c.text;
}

TEST(Expression, NonFiniteValuesPropagateThroughEveryOperation)
{
    // y = -2 makes sqrt(y) and log(y) NaN. Comparisons, logic, min, max, heav, sign and the
    // condition of if must pass the NaN on, where plain C++ comparisons would turn it into false.
    const char* const cases[] = {"sqrt(y)",       "log(y)",         "1 / 0 - 1 / 0", "mod(1, 0)",
                                 "if(sqrt(y), 1, 2)", "min(sqrt(y), 1)", "max(1, log(y))", "sqrt(y) < 1",
                                 "heav(sqrt(y))", "sign(log(y))",   "!sqrt(y)",      "sqrt(y) && 1"};
    for (const char* text : cases)
        EXPECT_TRUE(std::isnan(value(text))) << text;
    // Division by zero follows IEEE arithmetic and is no error; a NaN appears only when the
    // infinities are subtracted.
    EXPECT_TRUE(std::isinf(value("1 / 0")));
    // The branch not taken does not matter.
    EXPECT_EQ(value("if(y < 0, 1, sqrt(y))"), 1.0);
}

struct ErrorCase {
    const char* text;
    // Columns count from 1. When the text ends too early, the column is one past its end: 4 for
    // the three characters of "x +".
    std::size_t column;
    const char* message;
};

TEST(Expression, ErrorsNameTheTokenAndItsColumn)
{
    const ErrorCase cases[] = {
        {"x +", 4, "ends too early"},
        {"x $ y", 3, "unexpected character '$'"},
        {"(x + y", 7, "expected ')'"},
        {"x y", 3, "unexpected 'y'"},
        {"1e+", 1, "malformed number"},
        {"1e999", 1, "out of range"},
        {"x + zeta", 5, "unknown name 'zeta'"},
        {"sin(x, y)", 1, "'sin' takes 1 argument, not 2"},
        {"atan2(x)", 1, "'atan2' takes 2 arguments, not 1"},
        {"hyp(x)", 1, "'hyp' takes 2 arguments"},
        {"nosuch(x)", 1, "unknown function 'nosuch'"},
        {"x(1)", 1, "'x' is not a function"},
        {"sin + 1", 1, "needs its arguments in parentheses"},
        {"a * )", 5, "unexpected ')'"},
    };
    // Syntax errors, unknown names and wrong argument counts come from different stages but must
    // all arrive as ExpressionError. ADD_FAILURE does not leave the loop, so the remaining cases
    // still run.
    for (const ErrorCase& c : cases) {
        try {
            value(c.text);
            ADD_FAILURE() << c.text << " was accepted";
        } catch (const ExpressionError& e) {
            EXPECT_EQ(e.column, c.column) << c.text;
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << ": " << e.what();
        }
    }
}

TEST(Expression, DeepNestingAndExponentialExpansionAreRefused)
{
    // Both parentheses and unary signs nest, so both need the depth limit; 500 levels must end in
    // an exception.
    EXPECT_THROW(value(std::string(500, '(') + "1" + std::string(500, ')')), ExpressionError);
    EXPECT_THROW(value(std::string(500, '-') + "1"), ExpressionError);
    Scope scope;
    scope.functions["f0"] = UserFunction{{"u"}, parseExpression("u + u")};
    // Each function calls the one before it twice, so expanding f29 would make 2^29, about 537
    // million, copies of the body of f0. resolve has to refuse before it builds them.
    for (int k = 1; k < 30; ++k)
        scope.functions["f" + std::to_string(k)] =
            UserFunction{{"u"}, parseExpression("f" + std::to_string(k - 1) + "(u) + f" + std::to_string(k - 1) + "(u)")};
    EXPECT_THROW(resolve(parseExpression("f29(1)"), scope), ExpressionError);
}

// The native code must give the interpreter's values bit for bit, NaN for NaN.
TEST(Expression, NativeCodeEqualsTheInterpreterBitForBit)
{
    // The list covers powers, branches, library functions, comparisons, results that are NaN or
    // infinite, and, in the last text, a quantity and the time.
    const char* const texts[] = {
        "1 - a*x*x + y", "x^y + y^3 - a^0.5", "-x^2", "if(x > y, sin(x), cos(y)) * exp(-a)",
        "mod(x, y) + mod(-x, a)", "min(x, y) - max(y, a) + heav(x - y) + sign(y)",
        "atan2(x, y) + asin(x / 4) + acos(-x / 4) + atan(a)", "sinh(x) / cosh(y) + tanh(a) + log10(abs(y) + 1)",
        "floor(x * 3) + ceil(y / 3) + sqrt(abs(a))", "x < y && y <= a || !(a != x)", "x == y", "x >= a",
        "sqrt(-abs(y) - 1)", "log(x - y - 100)", "1 / (x - x)", "q * 2 + t"};
    ModelDefinition d;
    d.path = "native.toml";
    d.state = {"x", "y"};
    d.parameters = {{"a", "", 1.5, false}};
    d.quantities = {{"q", {"x * y + a", 0, 0}}};
    d.kind = MapKind::map;
    for (const char* text : texts)
        d.equations.push_back({text, 0, 0});
    // A map has one equation per state variable: the extra ones use more state slots.
    for (std::size_t k = 2; k < d.equations.size(); ++k)
        d.state.push_back("s" + std::to_string(k));
    // periodic has one entry per state variable, so it is sized after the additional variables are
    // added. The entries keep their default value.
    d.periodic.resize(d.state.size());
    const auto code = std::make_shared<const ModelCode>(compileModel(d));
    std::string notice;
    const auto native = loadNativeModel(*code, notice);
    // Without native code the second system would have nothing but the interpreter, and the
    // comparison below would test it against itself.
    ASSERT_NE(native, nullptr) << notice;
    const ExpressionSystem interpreted(code, {1.5}, nullptr);
    const ExpressionSystem compiled(code, {1.5}, native);
    // Includes equal coordinates for x == y, both signs of zero, and magnitudes that overflow or
    // underflow in the powers.
    const double states[][2] = {{0.5, -2.0}, {-3.25, 0.125}, {7.0, 7.0}, {0.0, -0.0}, {1e-300, 1e300}};
    for (const auto& s : states) {
        std::vector<double> full(code->stateCount(), 0.25);
        full[0] = s[0];
        full[1] = s[1];
        std::vector<double> a(full.size()), b(full.size());
        interpreted.equations(full.data(), 0.75, a.data());
        compiled.equations(full.data(), 0.75, b.data());
        for (std::size_t k = 0; k < a.size(); ++k) {
            // For NaN results only the fact is compared, since sign and payload may differ between
            // the two ways of computing.
            if (std::isnan(a[k]))
                EXPECT_TRUE(std::isnan(b[k])) << texts[k] << " at " << s[0] << ", " << s[1];
            else
                EXPECT_EQ(std::memcmp(&a[k], &b[k], sizeof(double)), 0)
                    << texts[k] << " at " << s[0] << ", " << s[1] << ": " << a[k] << " vs " << b[k];
        }
    }
}

TEST(Expression, GeneratedSourceHoldsNoTextOfTheFile)
{
    // The names are long and distinctive so that a match in the generated source can only come
    // from the model file, not from the generator's own text.
    ModelDefinition d;
    d.path = "names.toml";
    d.state = {"velocity_of_the_thing"};
    d.parameters = {{"system_call_gain", "", 2.0, false}};
    d.quantities = {{"popen_quantity", {"velocity_of_the_thing * system_call_gain", 0, 0}}};
    d.equations = {{"popen_quantity + 1", 0, 0}};
    d.periodic.resize(1);
    d.kind = MapKind::map;
    const std::string source = generateNativeSource(compileModel(d));
    for (const char* name : {"velocity_of_the_thing", "system_call_gain", "popen_quantity"})
        EXPECT_EQ(source.find(name), std::string::npos) << name;
}

}  // namespace
}  // namespace tessara
