// Tests of the model registry: every entry makes its model, names and checks are strict.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <tessara/models/brake.hpp>
#include <tessara/models/duffing.hpp>
#include <tessara/models/henon.hpp>
#include <tessara/models/microchaos.hpp>
#include <tessara/models/pendulum.hpp>
#include <tessara/models/registry.hpp>

namespace tessara {
namespace {

// Runs one call and turns its refusal into text, so that a test can compare the whole message.
// Only std::invalid_argument is caught; another exception type escapes and fails the test. A call
// that does not throw gives an empty string, which differs from every message expected below, so a
// bad value that is accepted also fails.
std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

TEST(ModelRegistry, EveryModelIsComplete)
{
    // The order counts: entries are compared by index, and the unknown-model message further down
    // lists the names in this same order.
    const std::vector<std::string> names = {"brake",    "microchaos-static", "microchaos-dynamic",
                                            "pendulum", "henon",             "duffing"};
    // Must stop the test on a mismatch, since the loop indexes both lists with the same k.
    ASSERT_EQ(modelRegistry().size(), names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
        const ModelInfo& info = modelRegistry()[k];
        EXPECT_EQ(info.name, names[k]);
        // Compares addresses, not contents: lookup by name has to return the registry's own entry
        // rather than a copy.
        EXPECT_EQ(&modelInfo(names[k]), &info);
        const std::unique_ptr<System> m = makeModel(info.name);
        ASSERT_NE(m, nullptr);
        // The model's dimension is the yardstick for the per-axis lists: state names, center,
        // width and cells each need one element per state coordinate.
        EXPECT_EQ(m->dim, info.stateNames.size()) << info.name;
        EXPECT_EQ(info.center.size(), m->dim) << info.name;
        EXPECT_EQ(info.width.size(), m->dim) << info.name;
        EXPECT_EQ(info.cells.size(), m->dim) << info.name;
        EXPECT_FALSE(info.description.empty());
        for (const ModelParameter& p : info.parameters)
            EXPECT_FALSE(p.meaning.empty()) << info.name << " " << p.name;
    }
}

// Parameter names are the class members they set.
TEST(ModelRegistry, ParametersSetTheMembersOfTheirName)
{
    // All seven values differ, so two parameters wired to each other's member would show up. Exact
    // comparison works because each value should arrive unrounded.
    const auto brake = makeModel("brake", {{"alpha", 2.0}, {"beta", 0.2}, {"D", -5.0}, {"MU0", 0.4},
                                           {"Vbelt", 1.5}, {"Res", 0.01}, {"dT", 0.05}});
    // A cast to a reference throws std::bad_cast on the wrong class, so this also checks which
    // type the name creates.
    const auto& b = dynamic_cast<const NonlinearBrake&>(*brake);
    EXPECT_EQ(b.alpha, 2.0);
    EXPECT_EQ(b.beta, 0.2);
    EXPECT_EQ(b.D, -5.0);
    EXPECT_EQ(b.MU0, 0.4);
    EXPECT_EQ(b.Vbelt, 1.5);
    EXPECT_EQ(b.Res, 0.01);
    EXPECT_EQ(b.dT, 0.05);

    const auto henon = makeModel("henon", {{"a", 1.2}});
    EXPECT_EQ(dynamic_cast<const HenonMap&>(*henon).a, 1.2);
    // Not passed above, so b has to keep its default.
    EXPECT_EQ(dynamic_cast<const HenonMap&>(*henon).b, 0.3);

    const auto duffing = makeModel("duffing", {{"omega", 1.1}, {"f", 0.3}, {"d", 0.2}, {"beta", 1.0}});
    const auto& d = dynamic_cast<const DuffingMap&>(*duffing);
    EXPECT_EQ(d.omega, 1.1);
    EXPECT_EQ(d.f, 0.3);
    EXPECT_EQ(d.d, 0.2);
    EXPECT_EQ(d.beta, 1.0);

    const auto pendulum = makeModel("pendulum", {{"friction", 0.5}, {"periodsPerStep", 2.0}});
    EXPECT_EQ(dynamic_cast<const InvPend2D&>(*pendulum).friction, 0.5);
    // Parameters arrive as doubles, but this member is an unsigned integer: 2.0 becomes 2.
    EXPECT_EQ(dynamic_cast<const InvPend2D&>(*pendulum).periodsPerStep, 2u);
    const auto micro = makeModel("microchaos-static", {{"zeta", 0.25}});
    EXPECT_EQ(dynamic_cast<const MicroChaosMapStatic&>(*micro).zeta, 0.25);
    EXPECT_EQ(dynamic_cast<const MicroChaosMapStatic&>(*micro).P, 3.0);
}

TEST(ModelRegistry, BadNamesAndValuesAreRefusedWithTheValidNames)
{
    const double inf = std::numeric_limits<double>::infinity();
    // BETA shows that names are case-sensitive. 4294967296 is 2^32, which would wrap to 0 in a
    // 32-bit unsigned integer, so the range has to be checked before conversion; 100001 is the
    // first whole number over the limit.
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[] { makeModel("henom"); },
         "Unknown model 'henom'; valid models: brake, microchaos-static, microchaos-dynamic, pendulum, henon, "
         "duffing"},
        {[] { makeModel("henon", {{"c", 1.0}}); }, "Unknown parameter 'c' for model 'henon'; valid parameters: a, b"},
        {[] { makeModel("brake", {{"BETA", 1.0}}); },
         "Unknown parameter 'BETA' for model 'brake'; valid parameters: alpha, beta, D, MU0, Vbelt, Res, dT"},
        {[&] { makeModel("duffing", {{"f", inf}}); }, "Parameter f must be finite"},
        {[] { makeModel("duffing", {{"d", NAN}}); }, "Parameter d must be finite"},
        {[] { makeModel("pendulum", {{"periodsPerStep", 1.5}}); },
         "Parameter periodsPerStep must be a whole number >= 0"},
        {[] { makeModel("microchaos-dynamic", {{"periodsPerStep", -1.0}}); },
         "Parameter periodsPerStep must be a whole number >= 0"},
        {[] { makeModel("microchaos-static", {{"periodsPerStep", 4294967296.0}}); },
         "Parameter periodsPerStep must be at most 100000"},
        {[] { makeModel("pendulum", {{"periodsPerStep", 100001.0}}); },
         "Parameter periodsPerStep must be at most 100000"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(c.call), c.message);
}

}  // namespace
}  // namespace tessara
