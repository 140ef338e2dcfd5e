// The Debian package, made by cpack from what this build holds: the Debian
// tools accept it (lintian, hardening-check, desktop-file-validate,
// appstreamcli), its manual page is in place, apt can install it here, and
// the application unpacked from it starts from its command, serves its page
// and answers its health check. The same run leaves a picture of the window
// for the AppStream screenshot. The package installed with apt into a
// minimal root of its release starts and shows its page there too.
#include <gtest/gtest.h>

#include <signal.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "ShellTestSupport.h"
#include "blocker/core/PublicSuffixes.h"
#include "support/AtomicFile.h"
#include "support/HttpClient.h"
#include "support/Json.h"
#include "testkit/desktop/DebianRoot.h"
#include "testkit/desktop/PrivateDesktop.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Environment;

const fs::path kBuild = TOVREN_TEST_BUILD_DIR;
const std::string kAppId = TOVREN_TEST_APP_ID;
// Where the pictures of the window are left.
const fs::path kScreenshots = kBuild / "packaging" / "screenshots";

// The program's full path from PATH; empty when it is not installed.
fs::path program(const char* name) {
    const std::unique_ptr<gchar, decltype(&g_free)> found(g_find_program_in_path(name), g_free);
    return found ? fs::path(found.get()) : fs::path();
}

// Whether the window's picture shows the page itself with its local server's
// answer: the page's health line in the stand-in page's "ok" colour (.ok in
// web/style.css), which neither the waiting page, nor an empty view, nor the
// page before that answer has arrived shows.
bool showsThePageWithItsServersAnswer(const fs::path& png) {
    const std::unique_ptr<GdkPixbuf, decltype(&g_object_unref)> picture(
        gdk_pixbuf_new_from_file(png.c_str(), nullptr), g_object_unref);
    if (!picture) return false;
    const int width = gdk_pixbuf_get_width(picture.get());
    const int height = gdk_pixbuf_get_height(picture.get());
    const int stride = gdk_pixbuf_get_rowstride(picture.get());
    const int channels = gdk_pixbuf_get_n_channels(picture.get());
    const guchar* pixels = gdk_pixbuf_read_pixels(picture.get());
    constexpr int ok[] = {0x2F, 0x7D, 0x32};
    int inkOfTheLine = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (std::abs(p[0] - ok[0]) <= 8 && std::abs(p[1] - ok[1]) <= 8 &&
                std::abs(p[2] - ok[2]) <= 8)
                ++inkOfTheLine;
        }
    }
    return inkOfTheLine >= 20;
}

std::string transcript(const test::ChildOutcome& outcome) {
    return "status " + (outcome.status ? std::to_string(*outcome.status) : "none") + "\n" +
           outcome.out + outcome.err;
}

// `app`, a copy of the application started with `places`, serves its page,
// shows it in a window with its server's answer and ends on SIGTERM; the
// window's picture is taken into `shot` and kept as `kept` (gtest
// assertions). The waiting page (shown while a slow first load is retried)
// is not the page: the test fails without the page itself.
void expectShowsItsPage(test::Child& app, const test::TestRunPlaces& places, const fs::path& shot,
                        const fs::path& kept) {
    const fs::path xdotool = program("xdotool");
    const fs::path import = program("import");
    ASSERT_FALSE(xdotool.empty() || import.empty())
        << "xdotool and ImageMagick's import are missing: run scripts/install-deps.sh";
    const std::string base = "http://127.0.0.1:" + std::to_string(places.port);
    ASSERT_TRUE(app.waitForError("[tovren] serving the web application at " + base + "\n", 60s))
        << app.err();
    test::expectServesItsPage(base);
    if (::testing::Test::HasFatalFailure()) return;

    const auto log = places.data / "Library" / "Logs" / "Tovren" / "agentd.log";
    ASSERT_TRUE(test::waitForFileText(log, " ms after launch\n", 60s)) << app.err();
    const auto windows = test::runChild(
        xdotool, {"search", "--sync", "--onlyvisible", "--pid", std::to_string(app.pid())}, {}, 30s);
    ASSERT_EQ(windows.status, 0) << transcript(windows);
    // The process may show more than its main window (the id list's order is
    // the X server's): the picture is the one that shows the page.
    std::vector<std::string> ids;
    for (std::size_t at = 0, next; at < windows.out.size(); at = next + 1) {
        next = windows.out.find('\n', at);
        if (next == std::string::npos) next = windows.out.size();
        if (next > at) ids.push_back(windows.out.substr(at, next - at));
    }
    ASSERT_FALSE(ids.empty()) << transcript(windows);
    bool shown = false;
    for (const auto until = std::chrono::steady_clock::now() + 120s;
         !shown && std::chrono::steady_clock::now() < until;) {
        for (const std::string& id : ids) {
            const auto picture = test::runChild(import, {"-window", id, shot.string()}, {}, 30s);
            ASSERT_EQ(picture.status, 0) << transcript(picture);
            if ((shown = showsThePageWithItsServersAnswer(shot))) break;
        }
    }
    ASSERT_TRUE(shown) << "the page never showed in a window of the application\n" << app.err();
    fs::create_directories(kept.parent_path());
    fs::copy_file(shot, kept, fs::copy_options::overwrite_existing);

    app.signal(SIGTERM);
    EXPECT_EQ(app.waitForExit(test::kStartLimit), 0) << app.err();
}

TEST(DebianPackage, BuildsFromTheBuildPassesTheChecksAndRunsUnpacked) {
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    std::map<std::string, fs::path> tools;
    for (const char* name : {"lintian", "dpkg-deb", "desktop-file-validate", "appstreamcli",
                             "hardening-check", "apt-get"}) {
        tools[name] = program(name);
        ASSERT_FALSE(tools[name].empty()) << name << " is missing: run scripts/install-deps.sh";
    }
    testkit::TempFolder temp("tovren-package-");

    const auto packaged = test::runChild(TOVREN_TEST_CPACK,
                                         {"--config", (kBuild / "CPackConfig.cmake").string(), "-G",
                                          "DEB", "-B", (temp.path() / "out").string()},
                                         {}, 240s);
    ASSERT_EQ(packaged.status, 0) << transcript(packaged);
    std::vector<fs::path> packages;
    for (const auto& entry : fs::directory_iterator(temp.path() / "out")) {
        if (entry.path().extension() == ".deb") packages.push_back(entry.path());
    }
    ASSERT_EQ(packages.size(), 1u) << packaged.out;
    const fs::path deb = packages.front();
    EXPECT_EQ(deb.filename().string(), TOVREN_TEST_DEB_FILE);

    // No errors and no warnings: the package needs no overrides.
    const auto lintian =
        test::runChild(tools["lintian"], {"--fail-on", "error,warning", deb.string()}, {}, 240s);
    EXPECT_EQ(lintian.status, 0) << transcript(lintian);

    const fs::path root = temp.path() / "root";
    const auto unpacked =
        test::runChild(tools["dpkg-deb"], {"-x", deb.string(), root.string()}, {}, 60s);
    ASSERT_EQ(unpacked.status, 0) << transcript(unpacked);
    const fs::path usr = root / "usr";
    const auto entry = usr / "share" / "applications" / (kAppId + ".desktop");
    const auto desktop = test::runChild(tools["desktop-file-validate"], {entry.string()}, {}, 30s);
    EXPECT_EQ(desktop.status, 0) << transcript(desktop);
    EXPECT_EQ(desktop.out + desktop.err, "");
    const auto metainfo = usr / "share" / "metainfo" / (kAppId + ".metainfo.xml");
    const auto appstream = test::runChild(
        tools["appstreamcli"], {"validate", "--no-net", "--explain", metainfo.string()}, {}, 60s);
    EXPECT_EQ(appstream.status, 0) << transcript(appstream);
    // The entry's icon is in the theme at every size a launcher asks for.
    for (const char* size : {"scalable/apps/", "48x48/apps/", "128x128/apps/", "256x256/apps/"}) {
        const auto icon = usr / "share" / "icons" / "hicolor" / (std::string(size) + kAppId);
        EXPECT_TRUE(fs::is_regular_file(icon.string() + (size[0] == 's' ? ".svg" : ".png")))
            << icon;
    }

    // The manual page, compressed as Debian does: gzip without the file's
    // name or time (RFC 1952: no FNAME flag, MTIME zero).
    const FileRead manual = readWholeFile(usr / "share" / "man" / "man1" / "tovren.1.gz");
    ASSERT_EQ(manual.status, FileRead::Status::ok);
    ASSERT_GE(manual.bytes.size(), 10u);
    EXPECT_EQ(manual.bytes.substr(0, 3), std::string("\x1f\x8b\x08", 3));
    EXPECT_EQ(manual.bytes[3] & 0x08, 0) << "the file's name is kept";
    EXPECT_EQ(manual.bytes.substr(4, 4), std::string(4, '\0')) << "the file's time is kept";
    EXPECT_EQ(static_cast<unsigned char>(manual.bytes[8]), 2u) << "not compressed with -9";

    // Built hardened: the program passes every check Debian's own programs
    // pass here. Control-flow marking holds only when every object linked
    // carries it, and Debian 12's C library start files do not: there no
    // program has it, dpkg neither. The web-process extension's only
    // unfortified calls are memcpy, memmove and memset on sizes the compiler
    // cannot know, which fortification leaves as they are (lintian passes
    // over them too).
    std::vector<std::string> asked;
    const auto dpkg = test::runChild(tools["hardening-check"], {program("dpkg").string()}, {}, 60s);
    if (dpkg.out.find("Control flow integrity: yes") == std::string::npos)
        asked.push_back("--nocfprotection");
    // Branch protection is AArch64's (BTI and PAC); Debian 13's
    // hardening-check asks for it on every architecture.
    if (dpkg.out.find("Branch Protection:") != std::string::npos &&
        dpkg.out.find("Branch Protection: yes") == std::string::npos)
        asked.push_back("--nobranchprotection");
    const fs::path contents = usr / "lib" / "tovren" / "Tovren.app" / "Contents";
    auto checked = asked;
    checked.push_back((contents / "MacOS" / "Tovren").string());
    const auto hardened = test::runChild(tools["hardening-check"], checked, {}, 60s);
    EXPECT_EQ(hardened.status, 0) << transcript(hardened);
    checked = asked;
    checked.push_back("--nofortify");
    checked.push_back(
        (contents / "PlugIns" / "WebProcess" / "libtovren-page-messages.so").string());
    const auto extension = test::runChild(tools["hardening-check"], checked, {}, 60s);
    EXPECT_EQ(extension.status, 0) << transcript(extension);

    // The blocking engine's host rules read the Public Suffix List from the
    // bundle: without it a blocked "example.co.uk" would be taken for all of
    // "co.uk".
    const auto suffixes =
        PublicSuffixes::fromFile(contents / "Resources" / std::string(PublicSuffixes::resourceFileName));
    EXPECT_TRUE(suffixes.isPublicSuffix("co.uk"));
    EXPECT_FALSE(suffixes.isPublicSuffix("example.co.uk"));

    // The command is a link into the bundle; started through it, the
    // executable still finds its bundle, serves the page and shows it.
    const fs::path command = usr / "bin" / "tovren";
    ASSERT_TRUE(fs::is_symlink(command));
    EXPECT_TRUE(fs::read_symlink(command).is_relative());
    test::TestRunPlaces places(temp.path(), "tovren-qa-run");
    test::Child app(command, {"--qa-isolated"},
                    places.into({{"TOVREN_WEB_URL", std::nullopt}, {"TMPDIR", std::nullopt}}));
    // The picture is the screenshot the AppStream data names.
    expectShowsItsPage(app, places, temp.path() / "window.png", kScreenshots / "window.png");
    if (HasFatalFailure()) return;

    // What the package needs is to be had on this machine. No lock: the
    // simulation changes nothing.
    const auto apt = test::runChild(
        tools["apt-get"], {"install", "--simulate", "-o", "Debug::NoLocking=1", deb.string()},
        {{"DEBIAN_FRONTEND", "noninteractive"}}, 120s);
    EXPECT_EQ(apt.status, 0) << transcript(apt);
    EXPECT_TRUE(apt.out.find("Inst tovren ") != std::string::npos ||
                apt.out.find("tovren is already the newest version") != std::string::npos)
        << apt.out;
}

// The package this build made (`cpack -G DEB` in the build folder, which
// scripts/debian-release-check.sh runs first) installed with apt into a
// minimal root of the release it is built for: apt brings what it depends
// on from that release, and with that alone, without what it recommends, it
// starts from its command, serves its page and shows it in a window on this
// test's display. It takes the release's packages from the network and
// minutes, so ctest leaves it out; the script runs it and names the root in
// TOVREN_TEST_CLEAN_ROOT (a name of scripts/make-test-roots.sh).
TEST(DebianPackageInRoot, InstallsWithAptAndShowsItsPage) {
    const char* rootName = std::getenv("TOVREN_TEST_CLEAN_ROOT");
    if (!rootName || !*rootName)
        GTEST_SKIP() << "TOVREN_TEST_CLEAN_ROOT names no root (scripts/debian-release-check.sh)";
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    const fs::path deb = kBuild / TOVREN_TEST_DEB_FILE;
    ASSERT_TRUE(fs::is_regular_file(deb))
        << deb << " is missing: make it first (cpack -G DEB in " << kBuild << ")";
    const auto& root = testkit::DebianRoot::of(rootName);
    ASSERT_EQ(root.failure(), "");
    std::ifstream osRelease(root.folder() / "etc" / "os-release");
    std::string line, codename;
    while (std::getline(osRelease, line)) {
        if (line.starts_with("VERSION_CODENAME=")) codename = line.substr(line.find('=') + 1);
    }
    ASSERT_EQ(codename, TOVREN_TEST_DEBIAN_DISTRIBUTION)
        << root.folder() << " is not a root of the release the package is built for";

    // The root sees the desktop's folder (its home, its session bus) and
    // this test's files in it; the display is reached by its abstract
    // socket. What apt installs (hundreds of megabytes) goes into a layer on
    // the build's disk over the root, which stays as it was; the layer goes
    // with the test.
    const fs::path desktop = testkit::PrivateDesktop::shared().folder();
    const fs::path work = desktop / "package";
    fs::create_directories(work);
    const fs::path copy = work / deb.filename();
    fs::copy_file(deb, copy, fs::copy_options::overwrite_existing);
    struct Layer {
        fs::path path;
        ~Layer() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } const owned{kBuild / "Testing" / ("layer-" + std::string(rootName))};
    const fs::path& layer = owned.path;
    fs::remove_all(layer);
    const auto inRoot = root.commandInside(
        {"/bin/sh", "-ec",
         "apt-get update -q\napt-get install -y -q --no-install-recommends \"$0\"", copy.string()},
        desktop, layer);
    const auto installed = test::runChild(
        inRoot.front(), {inRoot.begin() + 1, inRoot.end()},
        {{"DEBIAN_FRONTEND", "noninteractive"},
         {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
        15min);
    ASSERT_EQ(installed.status, 0) << transcript(installed);

    test::TestRunPlaces places(work, "tovren-qa-run");
    const auto started = root.commandInside({"/usr/bin/tovren", "--qa-isolated"}, desktop, layer);
    test::Child app(started.front(), {started.begin() + 1, started.end()},
                    places.into({{"TOVREN_WEB_URL", std::nullopt}, {"TMPDIR", std::nullopt}}));
    expectShowsItsPage(app, places, work / "window.png",
                       kScreenshots / ("window-" + std::string(rootName) + ".png"));
}

}  // namespace
}  // namespace tovren
