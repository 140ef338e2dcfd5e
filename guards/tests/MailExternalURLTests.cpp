/*
 * Checks which URLs may be handed to an opener. One test runs the decision alone over a table; the
 * other passes an opener that records its calls, which shows that open applies the decision before
 * it calls anything.
 */
#include <gtest/gtest.h>

#include "guards/MailExternalURL.h"

namespace tovren {
namespace {

TEST(MailExternalURL, AllowList) {
    // The URL is matched as written, not in a normalised form: port 443, an upper-case scheme or
    // host and %2E in the path are refused, though a browser would resolve them to an accepted
    // address. For the mail host the fragment must begin with all/, and what follows may be empty.
    // A query can pass there, but the project page takes nothing extra, not even a trailing slash.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"https://mail.google.com/mail/#all/18c2f0a9b1d3e4f5", true},
        {"https://mail.google.com/mail/?authuser=1#all/18c2f0a9b1d3e4f5", true},
        {"https://mail.google.com/mail/#all/", true},
        {"https://mail.google.com/mail/u/1/#all/18c2", false},
        {"https://mail.google.com/mail/#inbox/18c2", false},
        {"https://mail.google.com/mail/#ALL/18c2", false},
        {"https://mail.google.com/mail/", false},
        {"https://mail.google.com/mail#all/18c2", false},
        {"https://mail.google.com/mail/%2E#all/18c2", false},
        {"https://mail.google.com:443/mail/#all/18c2", false},
        {"https://user@mail.google.com/mail/#all/18c2", false},
        {"https://user:pw@mail.google.com/mail/#all/18c2", false},
        {"http://mail.google.com/mail/#all/18c2", false},
        {"HTTPS://mail.google.com/mail/#all/18c2", false},
        {"https://MAIL.google.com/mail/#all/18c2", false},
        {"https://mail.google.com.evil.example/mail/#all/18c2", false},
        {"https://evil.example/mail/#all/18c2", false},
        {"https://github.com/pimalaya/himalaya", true},
        {"https://github.com/pimalaya/himalaya/", false},
        {"https://github.com/pimalaya/himalaya?tab=readme", false},
        {"https://github.com/pimalaya/himalaya#readme", false},
        {"https://github.com:443/pimalaya/himalaya", false},
        {"http://github.com/pimalaya/himalaya", false},
        {"javascript:alert(1)", false},
        {"", false},
        {"not a url", false},
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(MailExternalURL::allows(url), allowed) << url;
}

TEST(MailExternalURL, OpensOnlyWhatItAllows) {
    std::vector<std::string> opened;
    const auto opener = [&](const std::string& url) { opened.push_back(url); };
    EXPECT_TRUE(MailExternalURL::open("https://mail.google.com/mail/#all/abc", opener));
    EXPECT_FALSE(MailExternalURL::open("https://mail.google.com/mail/#inbox/abc", opener));
    EXPECT_FALSE(MailExternalURL::open(std::nullopt, opener));
    EXPECT_FALSE(MailExternalURL::open("https://mail.google.com/mail/#all/abc", nullptr));
    // The single entry proves that the refused URL never reached the opener.
    EXPECT_EQ(opened, std::vector<std::string>{"https://mail.google.com/mail/#all/abc"});
}

}  // namespace
}  // namespace tovren
