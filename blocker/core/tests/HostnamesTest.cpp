/*
 * Checks the path from typed text to a blocking decision: text is normalised to a bare host, a
 * host may be refused as a thing to block, and a host or URL is matched against the listed items.
 * Beneath the first two steps lie the public suffix rules, tested on a small list, an empty one
 * and the shared one. Calls that pass no list expect rules such as co.uk and *.ck to be loaded.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "blocker/core/Hostnames.h"
#include "blocker/core/PublicSuffixes.h"

namespace tovren {
namespace {

TEST(HostnamesTest, Normalize) {
    struct Case {
        std::string text;
        std::optional<std::string> host;
    };
    const std::vector<Case> cases{
        {"  Example.COM/path ", "example.com"},
        {"example.com:8080", "example.com"},
        {"example.com:", "example.com"},
        {"https://Example.com:/path?q", "example.com"},
        {"user@example.com:", "example.com"},
        {"example.com:x", std::nullopt},
        {":", std::nullopt},
        {"WWW.Example.com.", "example.com"},
        {"ftp://files.example.org", "files.example.org"},
        {"https://user@news.example.com/a?b#c", "news.example.com"},
        {"\thttp://www.example.co.uk/\n", "example.co.uk"},
        {"www.co.uk", "www.co.uk"},
        {"www.example.co.uk", "example.co.uk"},
        {"www.com", "www.com"},
        {"", std::nullopt},
        {"   \n", std::nullopt},
        {"https:///path", std::nullopt},
        {"https://", std::nullopt},
        {"https://.", std::nullopt},
        {"bücher.de", std::nullopt},
        {"exa mple.com", std::nullopt},
        {std::string(2049, 'a'), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Hostnames::normalize(c.text), c.host) << "[" << c.text << "]";
    // 2048 UTF-16 units is still read.
    EXPECT_TRUE(Hostnames::normalize(std::string(2044, 'a') + ".com").has_value());
}

TEST(HostnamesTest, Refused) {
    const std::string label63(63, 'a');
    struct Case {
        std::string host;
        bool refused;
    };
    // The host is expected in normalised form, so capitals, a port, a path or a trailing dot are
    // refused here and not repaired. Four numbers are refused as an address, yet 1.2.3 passes. A
    // label may have 63 characters; 64 is too long.
    const std::vector<Case> cases{
        {"example.com", false},
        {"1.2.3", false},
        {label63 + ".com", false},
        {"", true},
        {"localhost", true},
        {"printer.local", true},
        {"192.168.1.1", true},
        {"a_b.com", true},
        {"-a.com", true},
        {"a-.com", true},
        {"a..com", true},
        {"example.com.", true},
        {".example.com", true},
        {"Example.com", true},
        {"ex:ample.com", true},
        {"user@example.com", true},
        {"example.com/x", true},
        {"example.com?x", true},
        {"bücher.de", true},
        {label63 + "a.com", true},
        {"com", true},
        {"co.uk", true},
        {"anything.ck", true},  // under the wildcard rule *.ck
        {"www.ck", false},      // the exception !www.ck
    };
    for (const auto& c : cases) EXPECT_EQ(Hostnames::isRefused(c.host), c.refused) << c.host;

    // 254 characters in labels of at most 63.
    std::string long254 = std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                          std::string(63, 'c') + "." + std::string(58, 'd') + ".com";
    // Three labels of 63, one of 58, three dots between them and ".com" give 189 + 58 + 3 + 4 =
    // 254. Dropping the first letter leaves 253, which is accepted.
    ASSERT_EQ(long254.size(), 254u);
    EXPECT_TRUE(Hostnames::isRefused(long254));
    EXPECT_FALSE(Hostnames::isRefused(long254.substr(1)));
}

TEST(PublicSuffixesTest, RulesWildcardsAndExceptions) {
    const auto list = PublicSuffixes::fromText(
        "// ===BEGIN ICANN DOMAINS===\n"
        "com\r\n"
        "  uk  \n"
        "co.uk // trailing words are ignored\n"
        "\n"
        "*.ck\n"
        "!www.ck\n"
        "// ===BEGIN PRIVATE DOMAINS===\n"
        "Blogspot.COM\xE2\x80\xA8"
        "\xE5\x85\xAC\xE5\x8F\xB8.cn\n");
    struct Case {
        const char* name;
        bool suffix;
    };
    const std::vector<Case> cases{
        {"com", true},
        {"co.uk", true},
        {"anything.ck", true},
        {"blogspot.com", true},
        {"xn--55qx5d.cn", true},  // an internationalised rule in ASCII form
        {"www.ck", false},
        {"example.com", false},
        {"example.co.uk", false},
        {"a.b.ck", false},
        {"", false},
        {"...", false},
        {"zz", true},  // any single label
    };
    for (const auto& c : cases) EXPECT_EQ(list.isPublicSuffix(c.name), c.suffix) << c.name;
}

TEST(PublicSuffixesTest, EmptyListKnowsOnlySingleLabels) {
    // A file that cannot be opened gives an empty list, not an exception.
    const PublicSuffixes empty = PublicSuffixes::fromFile("/nonexistent/public_suffix_list.dat");
    EXPECT_TRUE(empty.isPublicSuffix("com"));
    EXPECT_FALSE(empty.isPublicSuffix("co.uk"));
    // Normalising against it keeps "www." before a two-label rest.
    EXPECT_EQ(Hostnames::normalize("www.co.uk", empty), "co.uk");
    // Without a co.uk rule this is an ordinary two-label name, so it is accepted here although the
    // loaded list refuses it.
    EXPECT_FALSE(Hostnames::isRefused("co.uk", empty));
}

TEST(PublicSuffixesTest, SharedListIsTheShippedOne) {
    const auto& shared = PublicSuffixes::shared();
    EXPECT_TRUE(shared.isPublicSuffix("co.uk"));
    EXPECT_TRUE(shared.isPublicSuffix("github.io"));  // private section
    EXPECT_FALSE(shared.isPublicSuffix("example.github.io"));
}

TEST(HostnamesTest, Matching) {
    EXPECT_TRUE(Hostnames::matches("example.com", "example.com"));
    EXPECT_TRUE(Hostnames::matches("a.b.example.com", "example.com"));
    // A match must begin at a label boundary; sharing the ending is not enough.
    EXPECT_FALSE(Hostnames::matches("badexample.com", "example.com"));
    EXPECT_FALSE(Hostnames::matches("example.com", "a.example.com"));

    const std::vector<BlockItem> items{{"app:org.example.App", "App"},
                                       {"site:example.com", "Example"}};
    struct Case {
        const char* hostOrUrl;
        bool blocked;
    };
    const std::vector<Case> cases{
        {"example.com", true},     {"www.example.com", true},  {"https://a.b.example.com/x", true},
        {"badexample.com", false}, {"org.example.App", false}, {"", false},
    };
    // Only the site item can match here: org.example.App is the text of the app item, yet it is
    // not blocked as a host.
    for (const auto& c : cases)
        EXPECT_EQ(Hostnames::blocked(c.hostOrUrl, items, {}), c.blocked) << c.hostOrUrl;
    // An item whose id is in the last argument does not block, even when the host matches it.
    EXPECT_FALSE(Hostnames::blocked("example.com", items, {"site:example.com"}));
}

}  // namespace
}  // namespace tovren
