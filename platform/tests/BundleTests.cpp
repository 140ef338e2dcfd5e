/*
 * Checks how a bundle's property list is read and how a bundle is found from its executable's
 * path. The BundleInfo tests hand text straight to the parser and query the resulting dictionary;
 * the BundleFolder tests lay out folders in a temporary place and ask Bundle::containing about a
 * path inside them. The executables named there are not created, so the answers rest on the path's
 * shape and on the folders and Info.plist around it.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <fstream>

#include "platform/Bundle.h"
#include "platform/BundleInfo.h"
#include "testkit/TempFolder.h"

namespace tovren {
namespace {

// The body goes in as it is, without escaping, so callers must pass well-formed key and value
// elements.
std::string plist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>" +
           body + "</dict></plist>\n";
}

TEST(BundleInfo, ReadsKindsOfValues) {
    const auto info =
        BundleInfo::parse(plist("<key>CFBundleShortVersionString</key><string>1.2.3</string>"
                                "<key>Count</key><integer>42</integer>"
                                "<key>Ratio</key><real>0.5</real>"
                                "<key>List</key><array><string>a</string><true/></array>"
                                "<key>Nested</key><dict><key>k</key><string>v</string></dict>"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->string("CFBundleShortVersionString"), "1.2.3");
    EXPECT_EQ(info->dictionary()["Count"], Json(42));
    // The JSON library finds 42 and 42.0 equal, so the comparison above would also pass for a
    // real; this pins the integer type.
    EXPECT_TRUE(info->dictionary()["Count"].is_number_integer());
    EXPECT_DOUBLE_EQ(info->dictionary()["Ratio"].get<double>(), 0.5);
    EXPECT_EQ(info->dictionary()["List"], Json::parse(R"(["a", true])"));
    EXPECT_EQ(info->dictionary()["Nested"]["k"], "v");
    EXPECT_EQ(info->string("Count"), std::nullopt);  // not text
    EXPECT_EQ(info->string("Missing"), std::nullopt);
}

TEST(BundleInfo, BooleanKeysCountOnlyWhenTrue) {
    const auto info =
        BundleInfo::parse(plist("<key>BoolTrue</key><true/>"
                                "<key>BoolFalse</key><false/>"
                                "<key>One</key><integer>1</integer>"
                                "<key>Two</key><integer>2</integer>"
                                "<key>Zero</key><integer>0</integer>"
                                "<key>TextYes</key><string>YES</string>"
                                "<key>TextTrue</key><string>true</string>"));
    ASSERT_TRUE(info);
    // Of the integers only 1 counts as true, so a plain non-zero check would fail on Two. Text
    // does not count even when it spells YES or true.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"BoolTrue", true}, {"BoolFalse", false}, {"One", true},       {"Two", false},
        {"Zero", false},    {"TextYes", false},   {"TextTrue", false}, {"Missing", false},
    };
    for (const auto& [key, expected] : cases) {
        EXPECT_EQ(info->isTrue(key), expected) << key;
    }
    // A false value is still present: has() asks for the key, isTrue() for its value.
    EXPECT_TRUE(info->has("BoolFalse"));
    EXPECT_FALSE(info->has("Missing"));
}

TEST(BundleInfo, RefusesWhatIsNotADictionaryList) {
    // The last text is well-formed XML with a valid list in it, but its top element is an array,
    // which has no keys to look up.
    for (const std::string& bytes : {std::string(), std::string("not a plist"),
                                     std::string("<?xml version=\"1.0\"?><plist version=\"1.0\">"
                                                 "<array><string>x</string></array></plist>")}) {
        EXPECT_FALSE(BundleInfo::parse(bytes)) << bytes;
    }
}

class BundleFolder : public ::testing::Test {
protected:
    testkit::TempFolder temp_{"tovren-bundle-"};
    // Copied from temp_, so it has to be declared after it: members are initialised in the order
    // they are declared.
    const std::filesystem::path base_ = temp_.path();
};

TEST_F(BundleFolder, FindsTheBundleAroundItsExecutable) {
    const auto contents = base_ / "Tovren.app" / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    std::ofstream(contents / "Info.plist") << plist("<key>TovrenQAOnly</key><true/>");

    auto bundle = Bundle::containing(contents / "MacOS" / "Tovren");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->root, base_ / "Tovren.app");
    EXPECT_TRUE(bundle->info.isTrue("TovrenQAOnly"));
    EXPECT_EQ(bundle->resources(), std::nullopt);  // no Resources folder yet

    std::filesystem::create_directories(contents / "Resources");
    // Found anew after the folder is made, so the check holds whether the disk is looked at here
    // or in resources().
    bundle = Bundle::containing(contents / "MacOS" / "Tovren");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->resources(), contents / "Resources");
    // Unlike resources(), this path is given although no PlugIns folder was made.
    EXPECT_EQ(bundle->webProcessExtensions(), contents / "PlugIns" / "WebProcess");
}

TEST_F(BundleFolder, AnExecutableOutsideTheShapeHasNoBundle) {
    // Each path breaks the Contents/MacOS shape in one way: both folders missing, the inner one
    // wrong, the outer one wrong.
    EXPECT_FALSE(Bundle::containing(base_ / "bin" / "Tovren"));
    EXPECT_FALSE(Bundle::containing(base_ / "Contents" / "bin" / "Tovren"));
    EXPECT_FALSE(Bundle::containing(base_ / "Other" / "MacOS" / "Tovren"));
}

TEST_F(BundleFolder, AMissingInfoListGivesAnEmptyDictionary) {
    std::filesystem::create_directories(base_ / "X.app" / "Contents" / "MacOS");
    const auto bundle = Bundle::containing(base_ / "X.app" / "Contents" / "MacOS" / "X");
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(bundle->info.dictionary().empty());
}

}  // namespace
}  // namespace tovren
