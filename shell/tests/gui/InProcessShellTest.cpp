/*
 * Starts GTK for the suite and clears away the shell each test leaves.
 */
#include "InProcessShellTest.h"

#include <gtk/gtk.h>

#include "ShellTestSupport.h"

namespace tovren::test {

void InProcessShellTest::SetUpTestSuite() {
    if (haveDisplay()) gtk_init();
}

void InProcessShellTest::SetUp() {
    if (!haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
}

void InProcessShellTest::TearDown() {
    delegate_.reset();
    // Still null when SetUp skipped the test, since TearDown runs even then.
    if (application_) g_object_unref(application_);
    application_ = nullptr;
    server_.reset();
}

}  // namespace tovren::test
