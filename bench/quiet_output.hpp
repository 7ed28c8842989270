// Keeps the analyses' console reports out of the benchmark output.
#pragma once

#include <iostream>
#include <streambuf>

// Discards everything written to std::cout for its lifetime.
class QuietOutput {
public:
    QuietOutput() : saved(std::cout.rdbuf(&sink)) {}
    ~QuietOutput() { std::cout.rdbuf(saved); }
    QuietOutput(const QuietOutput&) = delete;
    QuietOutput& operator=(const QuietOutput&) = delete;

private:
    // Accepts every character and keeps none.
    struct NullBuffer : std::streambuf {
        int overflow(int c) override { return c; }
    };

    NullBuffer sink;
    std::streambuf* saved;
};
