#pragma once
// A private Secret Service for tests: dbus-daemon and an unlocked
// gnome-keyring-daemon in a temporary home, started once per test process
// (libsecret keeps its first bus connection) and stopped when it exits.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tovren::test {

class SecretServiceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    // Runs a shell command; its standard output.
    static std::string run(const std::string& command);

private:
    static void stopService();
    static int secretServicePid();

    static inline std::filesystem::path root_;
    static inline int busPid_ = 0;
    static inline int keyringPid_ = 0;
    static inline bool started_ = false;
    static inline bool installed_ = false;
    static inline bool ready_ = false;
};

}  // namespace tovren::test
