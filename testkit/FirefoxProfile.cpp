/*
 * Writes a user.js that keeps Firefox from showing first-run pages and from making update,
 * telemetry and similar background requests. Firefox reads the file when it starts, so the profile
 * must be written before the browser is launched. The fixed table gives the same lines to each
 * profile; the caller's local domains add one more.
 */
#include "testkit/FirefoxProfile.h"

#include <fstream>
#include <stdexcept>

namespace tovren::testkit {

namespace {

// Values are JavaScript source and are written unchanged, so string values carry their own quotes.
// The pair for browser.startup.page becomes user_pref("browser.startup.page", 0);
constexpr const char* quietPreferences[][2] = {
    {"browser.shell.checkDefaultBrowser", "false"},
    {"browser.aboutwelcome.enabled", "false"},
    {"browser.startup.homepage_override.mstone", "\"ignore\""},
    {"browser.tabs.warnOnClose", "false"},
    {"datareporting.policy.dataSubmissionEnabled", "false"},
    {"datareporting.healthreport.uploadEnabled", "false"},
    {"toolkit.telemetry.reportingpolicy.firstRun", "false"},
    {"toolkit.telemetry.enabled", "false"},
    {"toolkit.telemetry.unified", "false"},
    {"toolkit.telemetry.archive.enabled", "false"},
    // A blank start page and no new-tab page loaded in the background.
    {"browser.startup.page", "0"},
    {"browser.startup.homepage", "\"about:blank\""},
    {"browser.newtabpage.enabled", "false"},
    {"browser.newtab.preload", "false"},
    {"browser.newtabpage.activity-stream.feeds.topsites", "false"},
    {"browser.newtabpage.activity-stream.feeds.section.topstories", "false"},
    {"browser.newtabpage.activity-stream.feeds.system.topstories", "false"},
    {"browser.newtabpage.activity-stream.telemetry", "false"},
    {"browser.safebrowsing.malware.enabled", "false"},
    {"browser.safebrowsing.phishing.enabled", "false"},
    {"browser.safebrowsing.downloads.enabled", "false"},
    {"browser.safebrowsing.blockedURIs.enabled", "false"},
    {"browser.safebrowsing.update.enabled", "false"},
    {"app.normandy.enabled", "false"},
    {"app.update.auto", "false"},
    {"extensions.update.enabled", "false"},
    {"extensions.getAddons.cache.enabled", "false"},
    {"extensions.pocket.enabled", "false"},
    {"browser.discovery.enabled", "false"},
    {"browser.region.update.enabled", "false"},
    {"browser.search.update", "false"},
    {"media.gmp-manager.updateEnabled", "false"},
    {"network.captive-portal-service.enabled", "false"},
    {"network.connectivity-service.enabled", "false"},
};

}  // namespace

// Creates missing directories and replaces a user.js already there. Domains are inserted without
// escaping, so they must not contain quotes, backslashes or commas.
void writeFirefoxProfile(const std::filesystem::path& profile,
                         const std::vector<std::string>& localDomains) {
    std::filesystem::create_directories(profile);
    std::ofstream prefs(profile / "user.js");
    // Without domains the preference is left out, so Firefox keeps its default.
    if (!localDomains.empty()) {
        std::string domains;
        for (const auto& domain : localDomains) domains += (domains.empty() ? "" : ",") + domain;
        // Firefox resolves the names in this comma-separated list to loopback, without a DNS
        // query.
        prefs << "user_pref(\"network.dns.localDomains\", \"" << domains << "\");\n";
    }
    for (const auto& [name, value] : quietPreferences)
        prefs << "user_pref(\"" << name << "\", " << value << ");\n";
    // Closing flushes the buffer, so the check that follows also catches errors that appear only
    // then, besides a failed open.
    prefs.close();
    if (!prefs) throw std::runtime_error("cannot write " + (profile / "user.js").string());
}

}  // namespace tovren::testkit
