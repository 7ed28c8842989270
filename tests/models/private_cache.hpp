// Every test program that includes this compiles native model code into a cache of its own.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "helpers.hpp"

namespace tessara::test {

class PrivateCache : public testing::Environment {
public:
    void SetUp() override
    {
        directory_.emplace();
        setenv("XDG_CACHE_HOME", directory_->path().c_str(), 1);
    }
    void TearDown() override { directory_.reset(); }

private:
    std::optional<TemporaryDirectory> directory_;
};

inline const testing::Environment* const privateCache = testing::AddGlobalTestEnvironment(new PrivateCache);

}  // namespace tessara::test
