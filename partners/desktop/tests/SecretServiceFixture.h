#pragma once
// Tests against a private Secret Service (see testkit/PrivateSecretService.h),
// skipped where gnome-keyring or dbus-daemon is not installed.
#include <gtest/gtest.h>

#include <string>

#include "testkit/MissingComponent.h"
#include "testkit/PrivateSecretService.h"

namespace tovren::test {

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        using State = testkit::PrivateSecretService::State;
        const State state = testkit::PrivateSecretService::startOnce();
        if (state == State::notInstalled)
            TOVREN_SKIP_MISSING("gnome-keyring-daemon and dbus-daemon are not installed");
        ASSERT_EQ(state, State::ready) << "the private Secret Service did not start";
    }
    static std::string run(const std::string& command) {
        return testkit::PrivateSecretService::run(command);
    }
};

}  // namespace tovren::test
