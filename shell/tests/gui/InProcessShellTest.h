#pragma once
// The base of the tests that run the shell in this process: GTK started once
// per program when there is a display and each test skipped without one, and
// the shell a test starts (the local server, the delegate and its registered
// application) let go of in that order at the end.
#include <gtest/gtest.h>

#include <memory>

#include "server/StaticServer.h"
#include "shell/AppDelegate.h"

typedef struct _GtkApplication GtkApplication;

namespace tovren::test {

class InProcessShellTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    // A fixture's own SetUp calls this first and returns when IsSkipped().
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<StaticServer> server_;
    std::unique_ptr<AppDelegate> delegate_;
    GtkApplication* application_ = nullptr;
};

}  // namespace tovren::test
