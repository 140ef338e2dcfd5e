/*
 * Makes a web view with its message router, then puts the test's gate on it and shows it in a
 * window. A test calls makeView before attachAndShow, which dereferences the view.
 */
#include "GatedWebViewTest.h"

#include <filesystem>

#include "ShellTestSupport.h"

namespace tovren::test {

void GatedWebViewTest::SetUpTestSuite() {
    if (haveDisplay()) gtk_init();
}

void GatedWebViewTest::SetUp() {
    if (!haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
}

void GatedWebViewTest::TearDown() {
    // The gate goes first, while the view it was attached to still exists. The router, which the
    // view was given by reference, stays until the fixture itself is destroyed.
    gate_.reset();
    if (window_) gtk_window_destroy(window_);
    window_ = nullptr;
    view_.reset();
}

void GatedWebViewTest::makeView(const std::string& appURL) {
    WebViewConfiguration configuration;
    configuration.ephemeral = true;
    configuration.extensionsFolder =
        std::filesystem::path(TOVREN_TEST_BUNDLE) / "Contents" / "PlugIns" / "WebProcess";
    configuration.appURL = appURL;
    router_ = std::make_unique<PageMessageRouter>(appURL);
    view_ = std::make_unique<PageWebView>(configuration, *router_);
}

void GatedWebViewTest::attachAndShow(std::unique_ptr<AppNavigationGate> gate) {
    gate_ = std::move(gate);
    gate_->attach(view_->view());
    window_ = GTK_WINDOW(gtk_window_new());
    gtk_window_set_child(window_, view_->widget());
    gtk_window_present(window_);
}

}  // namespace tovren::test
