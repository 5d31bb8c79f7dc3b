/*
 * Keeps one private CUPS scheduler in a function-local static, started by a gtest global
 * environment before the first test and destroyed after the last; private_cupsd() hands it out and
 * aborts the program when none is running.
 */
#include "cups_environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>

namespace tavrel::test {

namespace {

std::unique_ptr<test_cups::PrivateCupsd>& scheduler()
{
    static std::unique_ptr<test_cups::PrivateCupsd> instance;
    return instance;
}

class CupsEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { scheduler() = test_cups::PrivateCupsd::start(); }
    void TearDown() override { scheduler().reset(); }
};

// Registered during static initialization, so gtest runs SetUp before any test of a program
// linking this file.
[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new CupsEnvironment);

} // namespace

test_cups::PrivateCupsd& private_cupsd()
{
    if (!scheduler()) {
        std::cerr << "the private CUPS scheduler is not running (used outside a test?)" << std::endl;
        std::abort();
    }
    return *scheduler();
}

} // namespace tavrel::test
