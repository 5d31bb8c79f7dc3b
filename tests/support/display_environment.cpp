#include "private_display.h"

#include <gtest/gtest.h>

#include <memory>

// Linked as objects into every test program labelled `display` (tavrel_test in
// cmake/TavrelHelpers.cmake): the program gets an X display and a runtime folder of its own
// before its first test, and its tests run beside those of any other program.

namespace tavrel::test {

namespace {

std::unique_ptr<PrivateDisplay>& display()
{
    static std::unique_ptr<PrivateDisplay> instance;
    return instance;
}

class DisplayEnvironment final : public ::testing::Environment {
public:
    void SetUp() override { display() = PrivateDisplay::start(); }
    void TearDown() override { display().reset(); }
};

[[maybe_unused]] auto* const registered = ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);

} // namespace

} // namespace tavrel::test
