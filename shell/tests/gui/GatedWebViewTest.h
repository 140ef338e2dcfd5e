#pragma once
// A fixture for tests of the application's web view under its navigation
// gate, in a window of its own on the test display: the view is made for an
// address, the test makes the gate it needs, and the fixture attaches and
// shows it.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "shell/AppNavigationGate.h"
#include "shell/PageMessageRouter.h"
#include "shell/PageWebView.h"

namespace tovren::test {

class GatedWebViewTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A fresh web view (ephemeral, with the bundle's page extension) for
    // the application at `appURL`.
    void makeView(const std::string& appURL);
    // Attaches `gate` to the view and shows the view in a window.
    void attachAndShow(std::unique_ptr<AppNavigationGate> gate);

    std::unique_ptr<PageMessageRouter> router_;
    std::unique_ptr<PageWebView> view_;
    std::unique_ptr<AppNavigationGate> gate_;
    GtkWindow* window_ = nullptr;
};

}  // namespace tovren::test
