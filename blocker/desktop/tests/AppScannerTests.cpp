// The app scanner over a fixture tree of desktop entries in a temporary
// search path, and once over the real machine.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <atomic>
#include <fstream>
#include <mutex>

#include "blocker/desktop/AppScanner.h"
#include "blocker/desktop/IconTheme.h"
#include "platform/GObjectPtr.h"
#include "testkit/ScopedVariable.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

std::string entry(const std::string& name, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nExec=true\nName=" + name + "\n" + extra;
}

// An opaque red image of the given size.
void writePng(const fs::path& file, int width, int height) {
    fs::create_directories(file.parent_path());
    const GObjectPtr<GdkPixbuf> image(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height));
    gdk_pixbuf_fill(image.get(), 0xff0000ff);
    ASSERT_TRUE(gdk_pixbuf_save(image.get(), file.c_str(), "png", nullptr, nullptr));
}

// The alpha of one pixel of a PNG.
int alphaAt(const std::vector<std::uint8_t>& png, int x, int y) {
    const GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), nullptr);
    gdk_pixbuf_loader_close(loader.get(), nullptr);
    GdkPixbuf* image = gdk_pixbuf_loader_get_pixbuf(loader.get());
    if (!image || gdk_pixbuf_get_width(image) != 32 || gdk_pixbuf_get_height(image) != 32)
        return -1;
    const guchar* pixels = gdk_pixbuf_get_pixels(image);
    return pixels[y * gdk_pixbuf_get_rowstride(image) + x * 4 + 3];
}

class AppScannerTree : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path a = temp / "first/applications";
        const fs::path b = temp / "second/applications";
        write(a / "org.example.Alpha.desktop", entry("alpha", "Icon=alpha\n"));
        write(a / "vendor/sub/beta.desktop", entry("Beta", "Icon=alpha.png\n"));
        write(temp / "elsewhere/gamma.desktop",
              entry("Gamma", "Icon=" + (temp / "wide.png").string() + "\n"));
        fs::create_symlink(temp / "elsewhere/gamma.desktop", a / "linked.desktop");
        fs::create_directory_symlink(a, a / "vendor/loop");  // a cycle back to the root
        write(a / "dup.desktop", entry("Duplicate first"));
        write(b / "dup.desktop", entry("Duplicate second"));
        write(a / "masked.desktop", entry("Masked", "Hidden=true\n"));
        write(b / "masked.desktop", entry("Masked below"));
        write(a / "quiet.desktop", entry("Quiet", "NoDisplay=true\n"));
        write(a / "elsewhere-only.desktop", entry("Elsewhere", "OnlyShowIn=NoSuchDesktop;\n"));
        write(a / "gone.desktop", entry("Gone", "TryExec=/nonexistent/program\n"));
        write(a / "link.desktop", "[Desktop Entry]\nType=Link\nName=Web\nURL=https://x.org\n");
        write(a / "org.gnome.Terminal.desktop", entry("Terminal"));
        write(a / ".secret.desktop", entry("Secret"));
        write(a / "nameless.txt", entry("Not an entry"));
        write(b / "zeta.desktop", entry("Zeta", "Icon=missing-icon\n"));
        write(b / "Apple.desktop", entry("Apple"));
        writePng(temp / "icons/hicolor/16x16/apps/alpha.png", 16, 16);
        writePng(temp / "icons/hicolor/48x48/apps/alpha.png", 64, 32);
        writePng(temp / "wide.png", 16, 64);
        roots = {a, b};
    }

    testkit::TempFolder temp{"tovren-app-scanner-"};
    std::vector<fs::path> roots;
    IconTheme icons{{temp / "icons"}, "hicolor", {}};
};

TEST_F(AppScannerTree, ListsWhatALauncherShowsFirstInTheSearchPathWinning) {
    const auto apps = AppScanner::scan(roots, icons);
    std::vector<std::pair<std::string, std::string>> listed;
    for (const auto& app : apps) listed.emplace_back(app.bundleID, app.name);
    // Sorted by name, letter case ignored; the nested entry's id joins its
    // folders with "-"; the symlinked entry is listed under its link's name.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"org.example.Alpha", "alpha"}, {"Apple", "Apple"},  {"vendor-sub-beta", "Beta"},
        {"dup", "Duplicate first"},     {"linked", "Gamma"}, {"zeta", "Zeta"},
    };
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(apps[0].bundleURL, roots[0] / "org.example.Alpha.desktop");
}

TEST_F(AppScannerTree, IconsAreThemeFilesOfTheBestSizeFittedInto32Pixels) {
    const auto apps = AppScanner::scan(roots, icons);
    const auto find = [&](const std::string& id) {
        for (const auto& app : apps)
            if (app.bundleID == id) return app;
        return ScannedApp{};
    };
    // The 48-pixel folder's image is 64x32: drawn 32x16, 8 rows from top and bottom.
    const auto alpha = find("org.example.Alpha").iconPNG;
    ASSERT_TRUE(alpha);
    EXPECT_EQ(alphaAt(*alpha, 16, 16), 255);
    EXPECT_EQ(alphaAt(*alpha, 0, 8), 255);
    EXPECT_EQ(alphaAt(*alpha, 16, 7), 0);
    EXPECT_EQ(alphaAt(*alpha, 16, 24), 0);
    // An absolute icon file, 16x64: 8 pixels wide, centred.
    const auto gamma = find("linked").iconPNG;
    ASSERT_TRUE(gamma);
    EXPECT_EQ(alphaAt(*gamma, 15, 0), 255);
    EXPECT_EQ(alphaAt(*gamma, 11, 31), 0);
    // An icon named with its file's extension is the same theme icon.
    EXPECT_EQ(find("vendor-sub-beta").iconPNG, alpha);
    // No such icon anywhere, or none named.
    EXPECT_FALSE(find("zeta").iconPNG);
    EXPECT_FALSE(find("Apple").iconPNG);
}

TEST(AppScannerRoots, FollowTheXdgSearchPath) {
    testkit::ScopedVariable home("XDG_DATA_HOME", "/home/x/data");
    testkit::ScopedVariable dirs("XDG_DATA_DIRS", "/opt/a:relative:/usr/share");
    EXPECT_EQ(AppScanner::defaultRoots(),
              (std::vector<fs::path>{"/home/x/data/applications", "/opt/a/applications",
                                     "/usr/share/applications"}));
    testkit::ScopedVariable none("XDG_DATA_DIRS", std::nullopt);
    EXPECT_EQ(AppScanner::defaultRoots().back(), "/usr/share/applications");
}

TEST(AppScannerMachine, FindsTheInstalledApplications) {
    // The icon theme setting is read without reaching for a session bus.
    testkit::ScopedVariable backend("GSETTINGS_BACKEND", "memory");
    std::mutex lock;
    std::vector<ScannedApp> apps;
    std::atomic<bool> done = false;
    AppScanner::scanApps([&](std::vector<ScannedApp> found) {
        const std::lock_guard held(lock);
        apps = std::move(found);
        done = true;
    });
    for (int i = 0; i < 600 && !done; ++i) g_usleep(50'000);
    ASSERT_TRUE(done);
    const std::lock_guard held(lock);
    EXPECT_FALSE(apps.empty());
    for (const auto& app : apps) EXPECT_FALSE(app.bundleID.empty());
}

}  // namespace
}  // namespace tovren
