// Reading the page's health paths: the deny-list holds against every way of
// writing a denied path that the sidecar could resolve to it.
#include <gtest/gtest.h>

#include "server/HealthPagePath.h"

namespace tovren {
namespace {

using Kind = HealthPagePath::Kind;

TEST(HealthPagePath, DeniedPathsAndTheirBypassFormsAreRefused) {
    const char* targets[] = {
        "/api/health-data/vendor-changed",
        "/api/health-data/vendor-changed?x=1",
        "/api/health-data/./vendor-changed",
        "/api/health-data/vendor-changed/",
        "/api/health-data//vendor-changed",
        "/api/health-data/x/../vendor-changed",
        "/api/health-data/%2e/vendor-changed",
        "/api/health-data/%2E%2E/health-data/vendor-changed",
        "/api/health-data/x/%2e%2e/vendor-changed",
        "/api/health-data/%76endor-changed",
        "/api/health-data/vendor%2dchanged",
        "/api/health-data/ray%2fx",
        "/api/health-data/ray%2Fx",
        "/api/health-data/ray/",
        "/api/health-data/ray/x",
        "/api/health-data/ray/x/y?z=1",
        "/api/health-data/ray//x",
        "/api/health-data/ray/./x",
        "/api/health-data/ray/../ray/x",
        "/api/health-data/ray/%2e%2e",
        "/api/health-data/ray\\x",
        "/api/health-data/ray%5cx",
        "/api/health-data/x\\..\\vendor-changed",
        "/api/health-data/vendor-changed#frag",
        "/api/health-data/.",
        "/api/health-data/..",
        "/api/health-data/",
        "/api/health-data/status/",
        "/api/health-data//status",
        "/api/health-data/st%zzatus",
        "/api/health-data/status%",
        "/api/health-data/sta%00tus",
        "/api/health-data/a b",
        "/api/health-data/%c0%ae%c0%ae/vendor-changed",
        "/api/health-data/%c0%ae/status",
        "/api/health-data/%e0%80%ae%e0%80%ae/ray/x",
        "/api/health-data/st%ffatus",
        "/api/health-data/st%c3atus",
        "/api/other",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        EXPECT_EQ(HealthPagePath::read(target).kind, Kind::refused);
    }
}

TEST(HealthPagePath, CanonicalPathsAreForwardedAsWritten) {
    const char* targets[] = {
        "/api/health-data/status",
        "/api/health-data/status?since=2026-01-01&x=%2F..",
        "/api/health-data/ray",
        "/api/health-data/ray?x=/ray/y",
        "/api/health-data/vendor-changed-log",
        "/api/health-data/whoop/recovery",
        "/api/health-data/connect/whoop/x",
        "/api/health-data/connect",
        "/api/health-data/na%20me",
        "/api/health-data/caf%C3%A9",
    };
    for (const char* target : targets) {
        SCOPED_TRACE(target);
        auto path = HealthPagePath::read(target);
        EXPECT_EQ(path.kind, Kind::forward);
        EXPECT_EQ(path.target, target);
    }
}

TEST(HealthPagePath, FourSegmentsUnderAnActionAreNative) {
    struct Case {
        const char* target;
        const char* action;
        const char* vendor;
    } cases[] = {
        {"/api/health-data/connect/whoop", "connect", "whoop"},
        {"/api/health-data/cancel/oura?ignored=1", "cancel", "oura"},
        {"/api/health-data/disconnect/nobody", "disconnect", "nobody"},
        {"/api/health-data/%63onnect/%6Fura", "connect", "oura"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto path = HealthPagePath::read(c.target);
        EXPECT_EQ(path.kind, Kind::native);
        EXPECT_EQ(path.action, c.action);
        EXPECT_EQ(path.vendor, c.vendor);
    }
}

}  // namespace
}  // namespace tovren
