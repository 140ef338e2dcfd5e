// The Debian package, made by cpack from what this build holds: the Debian
// tools accept it (lintian, hardening-check, desktop-file-validate,
// appstreamcli), its version names its release, its copyright file
// describes the source, its manual page is in place, apt can install it
// here, and the application unpacked from it starts from its command,
// serves its page and answers its health check. The same run leaves a
// picture of the window for the AppStream screenshot. Made twice, it is the
// same bytes, every time in it the commit's, and the build names its sources
// relative to its folder, so that a build elsewhere is the same bytes too.
// Installed with apt from the project's archive into a minimal root of its
// release, it starts and shows its page there too, and replaces the build
// of the release before.
#include <gtest/gtest.h>

#include <fnmatch.h>
#include <signal.h>
#include <sys/stat.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>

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

const std::string kAppId = TOVREN_TEST_APP_ID;

// The build folder whose package the tests make and check: this one, or the
// one TOVREN_TEST_PACKAGE_BUILD names (scripts/debian-release-check.sh's
// package tree, built with the package preset, which has no tests).
const fs::path& packageBuild() {
    static const fs::path build = [] {
        const char* named = std::getenv("TOVREN_TEST_PACKAGE_BUILD");
        return named && *named ? fs::path(named) : fs::path(TOVREN_TEST_BUILD_DIR);
    }();
    return build;
}

// An entry of that build's CMakeCache.txt ("CMAKE_HOME_DIRECTORY:INTERNAL");
// empty when it has none.
std::string packageBuildSetting(const std::string& entry) {
    std::ifstream cache(packageBuild() / "CMakeCache.txt");
    for (std::string line; std::getline(cache, line);) {
        if (line.starts_with(entry + "=")) return line.substr(entry.size() + 1);
    }
    return "";
}

// The source folder that build was configured from.
const fs::path& packageSource() {
    static const fs::path source = [] {
        const std::string named = packageBuildSetting("CMAKE_HOME_DIRECTORY:INTERNAL");
        return named.empty() ? fs::path(TOVREN_TEST_SOURCE_DIR) : fs::path(named);
    }();
    return source;
}

// Where the pictures of the window are left.
fs::path screenshots() { return packageBuild() / "packaging" / "screenshots"; }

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

// A field of /etc/os-release of the root at `root` ("" when absent).
std::string osRelease(const fs::path& root, const std::string& field) {
    std::ifstream file(root / "etc" / "os-release");
    std::string line;
    while (std::getline(file, line)) {
        if (!line.starts_with(field + "=")) continue;
        std::string value = line.substr(field.size() + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return "";
}

// The package cpack makes of this build in `out` (gtest assertions), with
// no SOURCE_DATE_EPOCH of the test's: the build decides every time in it.
fs::path makePackage(const fs::path& out) {
    const auto packaged = test::runChild(
        TOVREN_TEST_CPACK,
        {"--config", (packageBuild() / "CPackConfig.cmake").string(), "-G", "DEB", "-B", out.string()},
        {{"SOURCE_DATE_EPOCH", std::nullopt}}, 240s);
    EXPECT_EQ(packaged.status, 0) << transcript(packaged);
    std::vector<fs::path> packages;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(out, error)) {
        if (entry.path().extension() == ".deb") packages.push_back(entry.path());
    }
    EXPECT_EQ(packages.size(), 1u) << packaged.out;
    return packages.size() == 1 ? packages.front() : fs::path();
}

// The checks a hardening-check report fails, each as its whole line
// ("Control flow integrity: no, not found!").
std::vector<std::string> failedChecks(const std::string& report) {
    std::vector<std::string> failed;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        const auto colon = line.find(": ");
        if (line.empty() || line[0] != ' ' || colon == std::string::npos) continue;
        const std::string verdict = line.substr(colon + 2);
        if (verdict == "no" || verdict.starts_with("no,")) failed.push_back(line.substr(1));
    }
    return failed;
}

// The functions a hardening-check --verbose report lists as unprotected.
std::set<std::string> unprotectedFunctions(const std::string& report) {
    std::set<std::string> names;
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with("\tunprotected: ")) names.insert(line.substr(14));
    }
    return names;
}

// The functions an ELF file takes from the C library (its undefined symbols
// of a GLIBC version), but the compiler's own helpers ("__stack_chk_fail").
std::set<std::string> cLibraryImports(const fs::path& elf) {
    const auto symbols =
        test::runChild(program("nm"), {"-D", "--undefined-only", elf.string()}, {}, 60s);
    EXPECT_EQ(symbols.status, 0) << transcript(symbols);
    std::set<std::string> names;
    std::istringstream lines(symbols.out);
    for (std::string kind, name; lines >> kind >> name;) {
        const auto version = name.find("@GLIBC_");
        if (kind == "U" && version != std::string::npos && !name.starts_with("__"))
            names.insert(name.substr(0, version));
    }
    return names;
}

// Every function the C library of this process exports.
const std::set<std::string>& cLibraryFunctions() {
    static const std::set<std::string> names = [] {
        std::set<std::string> found;
        std::ifstream maps("/proc/self/maps");
        std::string library;
        for (std::string line; std::getline(maps, line) && library.empty();) {
            const auto at = line.find('/');
            if (at != std::string::npos && line.find("/libc.so.6", at) != std::string::npos)
                library = line.substr(at);
        }
        const auto symbols = test::runChild(
            program("nm"), {"-D", "--defined-only", library}, {}, 60s);
        EXPECT_EQ(symbols.status, 0) << library << "\n" << transcript(symbols);
        std::istringstream lines(symbols.out);
        for (std::string address, kind, name; lines >> address >> kind >> name;) {
            if (kind == "T" || kind == "i" || kind == "W") found.insert(name.substr(0, name.find('@')));
        }
        return found;
    }();
    return names;
}

// The words of a text: its runs of letters, digits and "_".
std::set<std::string> wordsOf(const std::string& text) {
    std::set<std::string> words;
    std::string word;
    for (const char c : text + " ") {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            word += c;
        } else if (!word.empty()) {
            words.insert(word);
            word.clear();
        }
    }
    return words;
}

// The patterns of every Files field of a machine-readable copyright file.
std::vector<std::string> filesPatterns(const std::string& copyright) {
    std::vector<std::string> patterns;
    std::istringstream lines(copyright);
    std::string line;
    bool inFiles = false;
    while (std::getline(lines, line)) {
        if (line.starts_with("Files:")) {
            inFiles = true;
            line = line.substr(6);
        } else if (!inFiles || line.empty() || (line[0] != ' ' && line[0] != '\t')) {
            inFiles = false;
            continue;
        }
        std::istringstream words(line);
        for (std::string word; words >> word;) patterns.push_back(word);
    }
    return patterns;
}

// Every file of Tovren's source, relative to it: the source folder without
// its version control and its build trees (folders holding a CMakeCache.txt).
std::vector<std::string> sourceFiles() {
    std::vector<std::string> files;
    const fs::path& source = packageSource();
    for (auto it = fs::recursive_directory_iterator(source);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() &&
            (it->path().filename() == ".git" || fs::exists(it->path() / "CMakeCache.txt"))) {
            it.disable_recursion_pending();
        } else if (it->is_regular_file()) {
            files.push_back(fs::relative(it->path(), source).string());
        }
    }
    return files;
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
    // The process may show more than its main window, and may replace one
    // (the id list's order is the X server's): each round looks for its
    // windows anew, and the picture is the one that shows the page. A window
    // gone before its picture is taken is passed over.
    bool shown = false;
    std::string tried;
    for (const auto until = std::chrono::steady_clock::now() + 120s;
         !shown && std::chrono::steady_clock::now() < until;) {
        const auto windows = test::runChild(
            xdotool, {"search", "--sync", "--onlyvisible", "--pid", std::to_string(app.pid())}, {},
            30s);
        ASSERT_EQ(windows.status, 0) << "no window of the application shows\n"
                                     << transcript(windows) << tried << app.err();
        std::istringstream ids(windows.out);
        for (std::string id; !shown && std::getline(ids, id);) {
            if (id.empty()) continue;
            const auto picture = test::runChild(import, {"-window", id, shot.string()}, {}, 30s);
            if (picture.status == 0) {
                shown = showsThePageWithItsServersAnswer(shot);
            } else {
                tried += "window " + id + ": " + transcript(picture);
            }
        }
    }
    ASSERT_TRUE(shown) << "the page never showed in a window of the application\n"
                       << tried << app.err();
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

    const fs::path deb = makePackage(temp.path() / "out");
    ASSERT_FALSE(deb.empty());
    EXPECT_EQ(deb.filename().string(), TOVREN_TEST_DEB_FILE);

    // The version names the release the package is built for: each
    // release's build is a file of its own, one archive holds them all, and
    // the next release's build compares greater, so apt replaces this one
    // once the system is that release.
    const auto version =
        test::runChild(tools["dpkg-deb"], {"-f", deb.string(), "Version"}, {}, 60s);
    ASSERT_EQ(version.status, 0) << transcript(version);
    const std::string release = osRelease("/", "VERSION_ID");
    const std::string upstream = TOVREN_TEST_UPSTREAM_VERSION;
    if (!release.empty() && release.find_first_not_of("0123456789") == std::string::npos) {
        const std::string ours = upstream + "-1~deb" + release + "u1";
        EXPECT_EQ(version.out, ours + "\n");
        const std::string next =
            upstream + "-1~deb" + std::to_string(std::stoi(release) + 1) + "u1";
        const std::string before =
            upstream + "-1~deb" + std::to_string(std::stoi(release) - 1) + "u1";
        struct Order {
            std::string left, relation, right;
        } const orders[] = {{ours, "lt", next},
                            {ours, "gt", before},
                            {ours, "gt", upstream},
                            {ours, "lt", upstream + "-1"}};
        for (const Order& order : orders) {
            const auto compared = test::runChild(
                program("dpkg"), {"--compare-versions", order.left, order.relation, order.right},
                {}, 60s);
            EXPECT_EQ(compared.status, 0)
                << order.left << " " << order.relation << " " << order.right;
        }
    } else {
        EXPECT_EQ(version.out, upstream + "-1\n") << "a release without a number";
    }

    // No errors and no warnings: the package needs no overrides.
    const auto lintian =
        test::runChild(tools["lintian"], {"--fail-on", "error,warning", deb.string()}, {}, 240s);
    EXPECT_EQ(lintian.status, 0) << transcript(lintian);

    const fs::path root = temp.path() / "root";
    const auto unpacked =
        test::runChild(tools["dpkg-deb"], {"-x", deb.string(), root.string()}, {}, 60s);
    ASSERT_EQ(unpacked.status, 0) << transcript(unpacked);
    const fs::path usr = root / "usr";
    const fs::path doc = usr / "share" / "doc" / "tovren";
    // The changelog of a package with a Debian revision, naming the version
    // and the release.
    const auto changelog =
        test::runChild(program("gzip"), {"-dc", (doc / "changelog.Debian.gz").string()}, {}, 60s);
    EXPECT_EQ(changelog.status, 0) << transcript(changelog);
    EXPECT_TRUE(changelog.out.starts_with("tovren (" +
                                          version.out.substr(0, version.out.size() - 1) + ") " +
                                          TOVREN_TEST_DEBIAN_DISTRIBUTION + "; "))
        << changelog.out;

    // The copyright file describes Tovren's source: each pattern of its
    // Files paragraphs names files the source holds (what comes from
    // Debian's packages at build time is named in its comment, not there).
    const FileRead copyright = readWholeFile(doc / "copyright");
    ASSERT_EQ(copyright.status, FileRead::Status::ok);
    const std::vector<std::string> patterns = filesPatterns(copyright.bytes);
    EXPECT_FALSE(patterns.empty());
    const std::vector<std::string> source = sourceFiles();
    for (const std::string& pattern : patterns) {
        EXPECT_TRUE(std::any_of(source.begin(), source.end(),
                                [&](const std::string& file) {
                                    return fnmatch(pattern.c_str(), file.c_str(), 0) == 0;
                                }))
            << "Files: " << pattern << " names nothing of the source in " << packageSource();
    }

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

    // Built hardened: plain hardening-check finds nothing wrong with either
    // file but what the package's notes name, each in hardening-check's own
    // words, as no flag's to change: a check Debian's own programs fail here
    // as well (control-flow marks, which Debian's C library start files lack;
    // Debian 13's branch protection, which is AArch64's), and the
    // extension's fortification, which its notes put down to the calls into
    // the C library it makes, which they name: each function it imports from
    // there, and none it does not.
    const FileRead notes = readWholeFile(doc / "README.Debian");
    ASSERT_EQ(notes.status, FileRead::Status::ok) << "the package has no notes";
    const auto dpkg = test::runChild(tools["hardening-check"], {program("dpkg").string()}, {}, 60s);
    std::set<std::string> releaseLimits;
    for (const std::string& check : failedChecks(dpkg.out)) releaseLimits.insert(check);
    const fs::path contents = usr / "lib" / "tovren" / "Tovren.app" / "Contents";
    const fs::path extensionFile =
        contents / "PlugIns" / "WebProcess" / "libtovren-page-messages.so";
    for (const fs::path& elf : {contents / "MacOS" / "Tovren", extensionFile}) {
        SCOPED_TRACE(elf.filename().string());
        const auto checked =
            test::runChild(tools["hardening-check"], {"--verbose", elf.string()}, {}, 60s);
        const std::vector<std::string> failed = failedChecks(checked.out);
        EXPECT_EQ(checked.status, failed.empty() ? 0 : 1) << transcript(checked);
        for (const std::string& check : failed) {
            EXPECT_NE(notes.bytes.find("\"" + check + "\""), std::string::npos)
                << "the notes do not name " << check;
            if (elf == extensionFile && check.starts_with("Fortify Source functions:")) {
                // Unfortified: the compiler's built-in copies alone.
                for (const std::string& function : unprotectedFunctions(checked.out)) {
                    EXPECT_TRUE(function == "memcpy" || function == "memmove" ||
                                function == "memset")
                        << "the extension calls " << function << " unfortified";
                }
                const std::set<std::string> imported = cLibraryImports(extensionFile);
                const std::set<std::string> words = wordsOf(notes.bytes);
                EXPECT_FALSE(imported.empty());
                // The notes describe the package as it is published, built
                // -O2 (the package preset); the ci tree's light optimisation
                // leaves a memset call beside those.
                const bool asPublished =
                    packageBuildSetting("CMAKE_BUILD_TYPE:STRING") == "RelWithDebInfo" &&
                    wordsOf(packageBuildSetting("CMAKE_CXX_FLAGS_RELWITHDEBINFO:STRING"))
                        .contains("O2");
                for (const std::string& function : asPublished ? imported : std::set<std::string>{}) {
                    EXPECT_TRUE(words.contains(function))
                        << "the notes do not name " << function << ", which the extension calls";
                }
                for (const std::string& word : words) {
                    if ((word.starts_with("mem") || word.starts_with("str")) &&
                        cLibraryFunctions().contains(word)) {
                        EXPECT_TRUE(imported.contains(word))
                            << "the notes name " << word << ", which the extension does not call";
                    }
                }
            } else {
                EXPECT_TRUE(releaseLimits.contains(check))
                    << check << ", which Debian's own dpkg passes\n"
                    << transcript(checked);
            }
        }
    }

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
    expectShowsItsPage(app, places, temp.path() / "window.png", screenshots() / "window.png");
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

// Two packages of one build, made at different times, are the same bytes:
// every time in the package, of its parts and of its files, is the time of
// the commit the build is made from (the release's day for a source without
// its history), and no file holds a path of the source or the build tree,
// which a build of the same commit elsewhere would not share.
TEST(DebianPackage, TwoPackagesOfOneBuildAreTheSameBytes) {
    const fs::path dpkgDeb = program("dpkg-deb");
    if (dpkgDeb.empty()) TOVREN_SKIP_MISSING("dpkg-deb: run scripts/install-deps.sh");
    testkit::TempFolder temp("tovren-package-twice-");
    const std::time_t started = std::time(nullptr);
    const fs::path first = makePackage(temp.path() / "first");
    ASSERT_FALSE(first.empty());
    // The second starts in a later second than the first did.
    while (std::time(nullptr) <= started) std::this_thread::sleep_for(100ms);
    const fs::path second = makePackage(temp.path() / "second");
    ASSERT_FALSE(second.empty());
    const FileRead a = readWholeFile(first);
    const FileRead b = readWholeFile(second);
    ASSERT_EQ(a.status, FileRead::Status::ok);
    ASSERT_EQ(b.status, FileRead::Status::ok);
    EXPECT_TRUE(a.bytes == b.bytes) << first << " and " << second << " differ";

    // The commit's time, when the source has its history here.
    std::optional<std::time_t> commit;
    const fs::path git = program("git");
    if (!git.empty()) {
        const auto log =
            test::runChild(git, {"-C", packageSource().string(), "log", "-1", "--format=%ct"}, {}, 60s);
        if (log.status == 0 && !log.out.empty()) commit = std::stoll(log.out);
    }
    const fs::path root = temp.path() / "root";
    const auto unpacked = test::runChild(dpkgDeb, {"-x", first.string(), root.string()}, {}, 60s);
    ASSERT_EQ(unpacked.status, 0) << transcript(unpacked);
    std::set<std::time_t> times;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        struct stat status {};
        ASSERT_EQ(::lstat(it->path().c_str(), &status), 0) << it->path();
        times.insert(status.st_mtime);
        if (commit && status.st_mtime != *commit) {
            ADD_FAILURE() << it->path() << " carries the time " << status.st_mtime
                          << ", not the commit's " << *commit;
        }
        if (!S_ISREG(status.st_mode)) continue;
        const FileRead file = readWholeFile(it->path());
        ASSERT_EQ(file.status, FileRead::Status::ok) << it->path();
        for (const fs::path& tree : {packageSource(), packageBuild()}) {
            EXPECT_EQ(file.bytes.find(tree.string()), std::string::npos)
                << it->path() << " holds the path " << tree;
        }
    }
    EXPECT_EQ(times.size(), 1u) << "the files carry more than one time";
}

// The program and its web-process extension as the build made them, before
// cpack strips them, name their sources relative to the source folder, as
// Debian's own packages do (-ffile-prefix-map): their debug information, and
// the build ID computed over the whole file that the package keeps, are the
// same for a build of the same commit in another folder. A compile unit's
// folder is where the compiler ran, always inside the build tree: named
// absolutely, it is the path of this build wherever its objects came from
// (a compiler cache shared by other folders' builds among them).
// scripts/debian-release-check.sh builds each release's package in two
// folders and compares the bytes.
TEST(DebianPackage, TheBuildNamesItsSourcesRelativeToItsFolder) {
    const fs::path readelf = program("readelf");
    if (readelf.empty()) TOVREN_SKIP_MISSING("readelf: run scripts/install-deps.sh (binutils)");
    const fs::path contents = packageBuild() / "Tovren.app" / "Contents";
    for (const fs::path& elf :
         {contents / "MacOS" / "Tovren",
          contents / "PlugIns" / "WebProcess" / "libtovren-page-messages.so"}) {
        SCOPED_TRACE(elf.filename().string());
        ASSERT_TRUE(fs::is_regular_file(elf)) << elf << " is not built";
        // The compile units alone: the entries at depth 0.
        const auto units = test::runChild(
            readelf, {"--debug-dump=info", "--dwarf-depth=1", elf.string()}, {}, 240s);
        ASSERT_EQ(units.status, 0) << units.err;
        int folders = 0;
        std::istringstream lines(units.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("DW_AT_comp_dir") == std::string::npos) continue;
            ++folders;
            const std::string folder = line.substr(line.rfind(": ") + 2);
            EXPECT_FALSE(folder.starts_with("/")) << "a compile unit names its folder " << folder;
        }
        EXPECT_GT(folders, 0) << "no debug information:\n" << units.out.substr(0, 2000);
        const FileRead bytes = readWholeFile(elf);
        ASSERT_EQ(bytes.status, FileRead::Status::ok);
        for (const fs::path& tree : {packageSource(), packageBuild()}) {
            EXPECT_EQ(bytes.bytes.find(tree.string() + "/"), std::string::npos)
                << elf << " holds the path " << tree;
        }
    }
}

// A release's package installed with apt, by its name, from the project's
// archive (scripts/debian-archive.sh: one suite per release) into a minimal
// root of that release, whose apt lists the suite of its own release as a
// person's system does: apt takes that release's build, though the archive
// holds the other release's too, and brings what it depends on from the
// release; with that alone, without what it recommends, it starts from its
// command, serves its page and shows it in a window on this test's display.
// It takes the release's packages from the network and minutes, so ctest
// leaves it out; scripts/debian-release-check.sh runs it, naming
//   TOVREN_TEST_CLEAN_ROOT    the root (a name of scripts/make-test-roots.sh:
//                             bookworm-clean, trixie-clean)
//   TOVREN_TEST_ARCHIVE       the archive's folder
//   TOVREN_TEST_PACKAGE       the package apt must install (default: this
//                             build's), whose changelog names the root's
//                             release
//   TOVREN_TEST_UPGRADE_FROM  (optional) the package of the release before.
// With the last, the root is first a system upgraded from that release that
// still holds that build: dpkg unpacks it without the libraries it names,
// which this release lacks, and apt, asked to mend what is broken
// (`apt-get --fix-broken install`, as apt itself tells a person to),
// replaces it with this release's build from this release's suite: its
// version compares greater.
TEST(DebianPackageInRoot, InstallsWithAptFromItsReleasesSuiteAndShowsItsPage) {
    const char* rootName = std::getenv("TOVREN_TEST_CLEAN_ROOT");
    if (!rootName || !*rootName)
        GTEST_SKIP() << "TOVREN_TEST_CLEAN_ROOT names no root (scripts/debian-release-check.sh)";
    const char* archiveFolder = std::getenv("TOVREN_TEST_ARCHIVE");
    ASSERT_TRUE(archiveFolder && fs::is_directory(fs::path(archiveFolder) / "dists"))
        << "TOVREN_TEST_ARCHIVE names no archive of scripts/debian-archive.sh";
    if (!test::haveDisplay()) TOVREN_SKIP_MISSING("needs a display (run under xvfb-run)");
    const char* named = std::getenv("TOVREN_TEST_PACKAGE");
    const fs::path deb =
        named && *named ? fs::path(named) : packageBuild() / TOVREN_TEST_DEB_FILE;
    ASSERT_TRUE(fs::is_regular_file(deb))
        << deb << " is missing: make it first (cpack -G DEB in " << packageBuild() << ")";
    const std::string rootSuite = rootName;
    const auto& root = testkit::DebianRoot::of(rootSuite);
    ASSERT_EQ(root.failure(), "");
    const std::string codename = osRelease(root.folder(), "VERSION_CODENAME");
    const auto changelog = test::runChild(
        "/bin/sh",
        {"-ec", "dpkg-deb --fsys-tarfile \"$0\" | tar -xOf - ./usr/share/doc/tovren/changelog.Debian.gz"
                " | gzip -dc | head -n 1",
         deb.string()},
        {}, 60s);
    ASSERT_EQ(changelog.status, 0) << transcript(changelog);
    ASSERT_NE(changelog.out.find(") " + codename + "; "), std::string::npos)
        << root.folder() << " (" << codename << ") is not a root of the release " << deb
        << " is built for: " << changelog.out;

    // The root sees the desktop's folder (its home, its session bus) and
    // this test's files in it; the display is reached by its abstract
    // socket. What apt installs (hundreds of megabytes) goes into a layer on
    // the build's disk over the root, which stays as it was; the layer goes
    // with the test.
    const fs::path desktop = testkit::PrivateDesktop::shared().folder();
    const fs::path work = desktop / "package";
    fs::create_directories(work);
    const auto wanted =
        test::runChild(program("dpkg-deb"), {"-f", deb.string(), "Version"}, {}, 60s);
    ASSERT_EQ(wanted.status, 0) << transcript(wanted);
    // The archive is copied into the root, where apt's own user may read it,
    // and listed with the root's own release, as a person lists it.
    const fs::path archive = work / "archive";
    fs::remove_all(archive);
    fs::copy(archiveFolder, archive, fs::copy_options::recursive);
    std::vector<std::string> install{"/bin/sh", "-ec", "cp -r \"$0\" /srv/tovren-archive\n",
                                     archive.string()};
    const char* before = std::getenv("TOVREN_TEST_UPGRADE_FROM");
    const bool upgraded = before && *before;
    if (upgraded) {
        const fs::path copy = work / fs::path(before).filename();
        fs::copy_file(before, copy, fs::copy_options::overwrite_existing);
        install[2] += "dpkg --force-depends -i \"$1\"\n";
        install.push_back(copy.string());
    }
    install[2] +=
        "echo 'deb [trusted=yes] file:/srv/tovren-archive " + codename + " main' "
        "> /etc/apt/sources.list.d/tovren.list\n"
        "apt-get update -q\n";
    install[2] += upgraded ? "apt-get install -y -q --fix-broken --no-install-recommends\n"
                           : "apt-get install -y -q --no-install-recommends tovren\n";
    install[2] += "apt-get check -q\ndpkg-query -W -f '${Version}\\n' tovren";
    struct Layer {
        fs::path path;
        ~Layer() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } const owned{packageBuild() / "Testing" / ("layer-" + std::string(rootName))};
    const fs::path& layer = owned.path;
    fs::remove_all(layer);
    const auto inRoot = root.commandInside(install, desktop, layer);
    const auto installed = test::runChild(
        inRoot.front(), {inRoot.begin() + 1, inRoot.end()},
        {{"DEBIAN_FRONTEND", "noninteractive"},
         {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}},
        15min);
    ASSERT_EQ(installed.status, 0) << transcript(installed);
    EXPECT_TRUE(installed.out.ends_with("\n" + wanted.out)) << transcript(installed);

    test::TestRunPlaces places(work, "tovren-qa-run");
    // The display's socket is where a person's system has it: WebKit's
    // sandbox gives the page's process the socket file, not the network
    // namespace its abstract name lives in.
    const auto started = root.commandInside({"/usr/bin/tovren", "--qa-isolated"}, desktop, layer,
                                            {"/tmp/.X11-unix"});
    test::Child app(started.front(), {started.begin() + 1, started.end()},
                    places.into({{"TOVREN_WEB_URL", std::nullopt}, {"TMPDIR", std::nullopt}}));
    expectShowsItsPage(app, places, work / "window.png",
                       screenshots() / ("window-" + std::string(rootName) + ".png"));
}

}  // namespace
}  // namespace tovren
