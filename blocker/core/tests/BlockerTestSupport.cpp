#include "BlockerTestSupport.h"

#include <chrono>

#include "blocker/core/PublicSuffixes.h"
#include "support/Iso8601.h"

namespace tovren::blockertest {

namespace {

// Every test of this executable reads the build tree's copy of the list.
[[maybe_unused]] const bool suffixListConfigured = [] {
    PublicSuffixes::setModuleResourcePath(TOVREN_TEST_PUBLIC_SUFFIX_LIST);
    return true;
}();

}  // namespace

BlockerDate dateOf(const char* iso) {
    auto parsed = iso8601::parse(iso);
    if (!parsed) throw std::invalid_argument(iso);
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(parsed->time_since_epoch()).count();
    return blockerDateFromUnixSeconds(static_cast<double>(millis) / 1000.0);
}

}  // namespace tovren::blockertest
