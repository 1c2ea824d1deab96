// A URL's password is never shown: the one masking rule.
#include "net/url.h"

#include <gtest/gtest.h>

namespace {

TEST(UrlMask, ThePasswordIsHiddenTheRestKept) {
    struct Case {
        const char* url;
        const char* shown;
    } cases[] = {
        {"http://user:pw@host/p/FW.zip", "http://user:***@host/p/FW.zip"},
        {"https://u:p@h.test:8443/a?x=1#f", "https://u:***@h.test:8443/a?x=1#f"},
        {"user:pw@host/yt.txt", "user:***@host/yt.txt"}, // fetched as http://
        {"http://u:p@ss:w@host/", "http://u:***@host/"}, // an '@' in the password
        {"http://u:@host/", "http://u:***@host/"},
        {"ftp://u:secret@127.0.0.1/x", "ftp://u:***@127.0.0.1/x"},
        // Nothing to hide.
        {"http://user@host/p", "http://user@host/p"},
        {"http://host:8080/p", "http://host:8080/p"},
        {"http://host/a@b:c", "http://host/a@b:c"}, // '@' and ':' in the path
        {"http://host/p?mail=a:b@c", "http://host/p?mail=a:b@c"},
        {"host/p", "host/p"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZK_Url_mask(c.url), c.shown) << c.url;
}

} // namespace
