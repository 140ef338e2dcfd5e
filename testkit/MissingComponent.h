#pragma once
// A test that cannot run because this machine lacks something it needs (a
// program, a service, a display) says so with
//   if (!NginxMirror::available()) TOVREN_SKIP_MISSING("nginx is not installed");
// and is skipped. Under CI (CI=true), where scripts/install-deps.sh has
// installed every component, the same test fails instead: a component that is
// missing there is a fault of the setup, not a test to leave out. Skips for
// other reasons (not root, a kernel without a feature) stay GTEST_SKIP.
#include <gtest/gtest.h>

#include <string>

namespace tovren::testkit {

// Whether this run must find every component: CI is "true".
bool componentsRequired();

}  // namespace tovren::testkit

#define TOVREN_SKIP_MISSING(reason)                                                   \
    do {                                                                              \
        const std::string tovrenMissing_ = (reason);                                  \
        if (::tovren::testkit::componentsRequired()) {                                \
            FAIL() << "missing under CI: " << tovrenMissing_                          \
                   << " (scripts/install-deps.sh test installs every component)";     \
        }                                                                             \
        GTEST_SKIP() << tovrenMissing_;                                               \
    } while (false)
