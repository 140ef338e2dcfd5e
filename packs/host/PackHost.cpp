/*
 * Gathers the catalogue key and addresses, checks them, and only then assembles the engine's
 * configuration. Values come from the bundle entries first, with the default addresses as
 * fallback, and in a test run non-empty settings replace them. The checks come after the
 * replacement, so test values must pass them too. Any failed check gives a null pointer without
 * saying which one it was.
 */
#include "packs/host/PackHost.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/AgentdLog.h"
#include "packs/host/GioNetworkMonitor.h"
#include "packs/core/catalogue/StreamIndexV2.h"
#include "packs/core/stream/PackStream.h"
#include "settings/AppSettings.h"
#include "support/Clock.h"
#include "support/Encoding.h"
#include "support/Url.h"

namespace tovren::PackHost {

namespace {

bool formsURL(const std::string& text) { return splitUrl(text).has_value(); }

// Splits at every comma and every space; empty parts are dropped.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> out;
    std::string part;
    for (char c : text) {
        if (c == ',' || c == ' ') {
            if (!part.empty()) out.push_back(std::move(part));
            // A moved-from string has unspecified contents, so it is cleared before the next part
            // is collected.
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) out.push_back(std::move(part));
    return out;
}

}  // namespace

std::shared_ptr<PackStream> make(const Json& info, const AppSettings& settings,
                                 std::optional<std::filesystem::path> bundle, bool qa,
                                 Options options) {
    std::optional<std::string> keyText;
    if (info.is_object()) {
        auto key = info.find(publicKeyEntry);
        if (key != info.end() && key->is_string()) keyText = key->get<std::string>();
    }
    std::vector<std::string> urls;
    if (info.is_object()) {
        auto listed = info.find(indexURLsEntry);
        // One entry that is not a string discards the whole list, whereas a string that does not
        // parse as a URL is only skipped below.
        if (listed != info.end() && listed->is_array() &&
            std::all_of(listed->begin(), listed->end(),
                        [](const Json& v) { return v.is_string(); })) {
            for (const auto& value : *listed) {
                auto text = value.get<std::string>();
                if (formsURL(text)) urls.push_back(text);
            }
        }
    }
    // Runs before the test-run replacement on purpose of order: a replacement list with no usable
    // address stays empty and ends in the null return below, not in the defaults.
    if (urls.empty()) urls = StreamIndexV2::defaultIndexURLs();
    if (qa) {
        if (const auto& key = settings.packsPublicKey; key && !key->empty()) keyText = *key;
        if (const auto& list = settings.packsIndexURL; list && !list->empty()) {
            urls.clear();
            for (auto& part : splitList(*list)) {
                if (formsURL(part)) urls.push_back(std::move(part));
            }
        }
    }
    if (!keyText) return nullptr;
    auto key = base64Decode(*keyText);
    if (!key || key->size() != 32) return nullptr;
    if (urls.empty()) return nullptr;
    // One refused address refuses the engine; it is not dropped from the list. The test-run flag
    // doubles as the loopback permission here and in the configuration.
    for (const auto& url : urls) {
        if (!StreamIndexV2::indexURLAllowed(url, qa)) return nullptr;
    }

    PackStreamConfig config(settings.packsFolder(), urls, *key, std::move(bundle));
    config.allowLoopbackHTTP = qa;
    config.monitorPath = options.monitorPath;
    if (options.logFile) {
        // Captures its own copy of the path, because the engine keeps this function after options
        // is gone.
        config.log = [file = *options.logFile](const std::string& line) {
            AgentdLog::append(line, file, SystemClock::shared().now());
        };
    }
    PackStreamEnvironment surroundings;
    surroundings.monitor = GioNetworkMonitor::factory(options.noFillOnMetered);
    return PackStream::make(std::move(config), std::move(surroundings));
}

}  // namespace tovren::PackHost
