// Absolute URLs: parsing and serialisation by the WHATWG rules that reports
// rely on (normalised scheme and host, default ports, dot segments, origin).
#include "platform/url/url.h"

#include <gtest/gtest.h>

using platform::url::Url;

TEST(Url, SerialisesTheNormalisedForm) {
    const std::pair<const char *, const char *> cases[] = {
        {"HTTPS://API.Example.TEST:443/a/./b/../c?q=1#f", "https://api.example.test/a/c?q=1#f"},
        {"  http://example.test  ", "http://example.test/"},
        {"http://ex\tample.test/p\na", "http://example.test/pa"},
        {"https:\\\\example.test\\a\\b", "https://example.test/a/b"},
        {"https:example.test/x", "https://example.test/x"},
        {"http://user:pa ss@example.test:8080/", "http://user:pa%20ss@example.test:8080/"},
        {"http://example.test/a b/\"q\"", "http://example.test/a%20b/%22q%22"},
        {"http://example.test/%2e%2E/x/..", "http://example.test/"},
        {"http://0x7f.1/", "http://127.0.0.1/"},
        {"http://2130706433/", "http://127.0.0.1/"},
        {"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/"},
        {"http://[2001:DB8::8:800:200C:417A]/", "http://[2001:db8::8:800:200c:417a]/"},
        {"http://b\xc3\xbc" "cher.example/", "http://xn--bcher-kva.example/"},
        {"http://EXAMPLE.test./", "http://example.test./"},
        {"app:///assets/App.js", "app:///assets/App.js"},
        {"mailto:Someone@Example.test", "mailto:Someone@Example.test"},
        {"file:///home/user/a.txt", "file:///home/user/a.txt"},
        {"file://localhost/etc", "file:///etc"},
    };
    for (auto [input, serialised] : cases) {
        auto url = Url::parse(input);
        ASSERT_TRUE(url) << input;
        EXPECT_EQ(url->serialize(), serialised) << input;
    }
}

TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
    for (const char *input : {"", "/auth/me?x", "relative/path", "1http://x", "http://", "http://exa mple.test/",
                              "http://example.test:99999/", "http://example.test:8o/", "http://[::1/", "http://1.2.3.256/",
                              "http://a%25b.test/", "http://[1:2:3]/"})
        EXPECT_FALSE(Url::parse(input)) << input;
}

TEST(Url, Origin) {
    EXPECT_EQ(Url::parse("http://LOCALHOST:5173/a?b#c")->origin(), "http://localhost:5173");
    EXPECT_EQ(Url::parse("https://user:pw@api.example.test:443/x")->origin(), "https://api.example.test");
    EXPECT_EQ(Url::parse("app:///assets/App.js")->origin(), std::nullopt);
    EXPECT_EQ(Url::parse("file:///etc")->origin(), std::nullopt);
}
