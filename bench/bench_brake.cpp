// Times NonlinearBrake::step against the same integration written in plain doubles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include <armadillo>

#include <tessara/models/brake.hpp>
#include "plain_brake.hpp"

namespace {

using tessara::NonlinearBrake;

using bench::Pair;
using bench::PlainBrake;

// Times one step of the library's brake and of a plain version over the same 256 states. main
// first compares the two on each state and gives up with exit code 1 if they differ, so times are
// reported only for equal results. Both benchmarks count states as items, which makes their rates
// directly comparable.
const NonlinearBrake brake(1.0, 0.1, 1.0, 0.3, 1.0, 0.05, 0.5);
// Copied from brake's members so that the parameters cannot drift apart. brake must stay defined
// first, as objects here are initialised in order.
const PlainBrake plain{brake.alpha, brake.beta,  brake.g,   brake.D,
                       brake.MU0,   brake.Vbelt, brake.Res, brake.dT};

// Cell centres of a 16 x 16 grid over a box around the origin.
std::vector<Pair> spreadOfStates()
{
    std::vector<Pair> states;
    for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
            // x runs from -0.9375 to 0.9375 in steps of 0.125, v from -1.40625 to 1.40625 in steps
            // of 0.1875.
            states.push_back({-1.0 + (i + 0.5) / 8.0, -1.5 + (j + 0.5) * 3.0 / 16.0});
        }
    }
    return states;
}

const std::vector<Pair> states = spreadOfStates();

void modelStep(benchmark::State& state)
{
    // Converted before the timed loop, so that building the Armadillo vectors is not counted as
    // part of a step.
    std::vector<arma::Col<double>> inputs;
    for (const Pair& s : states) {
        inputs.push_back({s.x, s.v});
    }
    for (auto _ : state) {
        for (const arma::Col<double>& x : inputs) {
            benchmark::DoNotOptimize(brake.step(x));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(states.size()));
}

void plainBaseline(benchmark::State& state)
{
    for (auto _ : state) {
        for (const Pair& s : states) {
            benchmark::DoNotOptimize(plain.step(s));
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long long>(states.size()));
}

BENCHMARK(modelStep);
BENCHMARK(plainBaseline);

// The two must agree bit for bit, or the timing compares different work.
bool resultsAgree()
{
    for (const Pair& s : states) {
        const arma::Col<double> y = brake.step(arma::Col<double>{s.x, s.v});
        const Pair p = plain.step(s);
        // An exact comparison on purpose; a NaN in either result also counts as a difference.
        if (y(0) != p.x || y(1) != p.v) {
            std::printf("Model and baseline differ at (%.17g, %.17g)\n", s.x, s.v);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!resultsAgree()) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
