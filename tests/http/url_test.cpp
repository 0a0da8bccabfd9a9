// The client's URL rules: where the credential may go, how a URL is shown in
// an error, which URLs have a scheme, which header values may be sent.
#include "http/url.h"

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

using http::hasScheme;
using http::mayCarryAuthorization;
using http::redactedURL;
using http::validHeaderValue;

TEST(MayCarryAuthorization, OnlyTheFirstOrigin) {
  const http::Origin first{"https", "d.example.com", 443};
  struct Row {
    const char* name;
    http::Origin next;
    bool want;
  };
  const Row rows[] = {
      {"the same origin", {"https", "d.example.com", 443}, true},
      {"letter case aside", {"HTTPS", "D.Example.COM", 443}, true},
      {"another port of the host", {"https", "d.example.com", 8443}, false},
      {"the host over http", {"http", "d.example.com", 443}, false},
      {"the host over http, its port", {"http", "d.example.com", 80}, false},
      {"a subdomain", {"https", "a.d.example.com", 443}, false},
      {"a parent", {"https", "example.com", 443}, false},
      {"a longer name", {"https", "bad-d.example.com", 443}, false},
      {"no host", {"https", "", 443}, false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(mayCarryAuthorization(first, r.next), r.want) << r.name;
  }
  // Addresses: equal ones pass (IPv6 hex digits without case), others do not.
  EXPECT_TRUE(mayCarryAuthorization({"http", "127.0.0.1", 8080}, {"http", "127.0.0.1", 8080}));
  EXPECT_FALSE(mayCarryAuthorization({"http", "127.0.0.1", 8080}, {"http", "127.0.0.2", 8080}));
  EXPECT_TRUE(mayCarryAuthorization({"http", "[fe80::a]", 80}, {"http", "[FE80::A]", 80}));
  EXPECT_FALSE(mayCarryAuthorization({"http", "[::1]", 80}, {"http", "127.0.0.1", 80}));
}

TEST(MayFollowRedirect, NeverFromHttpsToHttp) {
  EXPECT_TRUE(http::mayFollowRedirect("https", "https"));
  EXPECT_TRUE(http::mayFollowRedirect("http", "http"));
  EXPECT_TRUE(http::mayFollowRedirect("http", "https"));
  EXPECT_FALSE(http::mayFollowRedirect("https", "http"));
  EXPECT_FALSE(http::mayFollowRedirect("HTTPS", "http"));
}

TEST(RedactedURL, Table) {
  struct Row {
    const char* url;
    const char* shown;
  };
  const Row rows[] = {
      {"https://u:pw@d.example/v1", "https://u:***@d.example/v1"},
      {"http://u:pw@127.0.0.1:8080", "http://u:***@127.0.0.1:8080"},
      {"https://u:@d.example/", "https://u:***@d.example/"},
      {"https://:pw@d.example/", "https://:***@d.example/"},
      // The last '@' of the user part ends it; a ':' in the password stays hidden.
      {"https://u:p@w:x@d.example/", "https://u:***@d.example/"},
      // A user part alone may be a token: hidden whole.
      {"https://u@d.example/", "https://***@d.example/"},
      {"http://TOKEN@127.0.0.1:8080/v1", "http://***@127.0.0.1:8080/v1"},
      {"https://@d.example/", "https://***@d.example/"},
      // No user part, no scheme: unchanged.
      {"https://d.example/", "https://d.example/"},
      {"u:pw@d.example/", "u:pw@d.example/"},
      {"", ""},
      // An '@' after the host (path, query, fragment) is no user part.
      {"https://d.example/a:b@c", "https://d.example/a:b@c"},
      {"https://d.example?x=a:b@c", "https://d.example?x=a:b@c"},
      {"https://d.example#a:b@c", "https://d.example#a:b@c"},
      {"https://u:pw@[::1]:8080/", "https://u:***@[::1]:8080/"},
  };
  for (const Row& r : rows)
    EXPECT_EQ(redactedURL(r.url), r.shown) << r.url;
}

TEST(HasScheme, Table) {
  struct Row {
    const char* url;
    bool want;
  };
  const Row rows[] = {
      {"http://d.example", true},
      {"HTTPS://d.example", true},
      {"svn+ssh://h", true},
      {"a1.-+://h", true},
      {"ftp://h", true},
      {"d.example", false},
      {"://d.example", false},
      {"1http://h", false},
      {"ht_tp://h", false},
      {"http:/d.example", false},
      {"", false},
      {" http://h", false},
      {"localhost:8080/path", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(hasScheme(r.url), r.want) << r.url;
}

TEST(ValidHeaderValue, Table) {
  struct Row {
    std::string_view value;
    bool want;
  };
  const Row rows[] = {
      {"", true},         {"tok-123_ABC.~+/=", true},           {"with space\tand tab", true},
      {"\xC3\xA9", true}, {"a\r\nX-Injected: 1", false},        {"a\nb", false},
      {"a\rb", false},    {std::string_view("a\0b", 3), false}, {"\x1f", false},
      {"\x7f", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(validHeaderValue(r.value), r.want) << ::testing::PrintToString(r.value);
}

}  // namespace
}  // namespace zorvik::test
