// The client's URL rules: where the credential may go, how a URL is shown in
// an error, which URLs have a scheme, which header values may be sent.
#include "dispatcher/url.h"

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

using dispatcher::hasScheme;
using dispatcher::mayCarryAuthorization;
using dispatcher::redactedURL;
using dispatcher::validHeaderValue;

TEST(MayCarryAuthorization, Table) {
  struct Row {
    const char* firstHost;
    const char* host;
    bool want;
  };
  const Row rows[] = {
      // The same host, letter case aside.
      {"d.example.com", "d.example.com", true},
      {"d.example.com", "D.Example.COM", true},
      {"127.0.0.1", "127.0.0.1", true},
      // Subdomains at any depth.
      {"example.com", "d.example.com", true},
      {"example.com", "a.b.example.com", true},
      {"Example.com", "api.EXAMPLE.com", true},
      // Not subdomains: a longer name ending in the same letters, a parent, a
      // sibling, a bare dot before the host, the host as a prefix.
      {"example.com", "badexample.com", false},
      {"d.example.com", "example.com", false},
      {"d.example.com", "e.example.com", false},
      {"example.com", ".example.com", false},
      {"example.com", "example.com.evil.net", false},
      {"example.com", "", false},
      // Addresses: an IPv6 literal passes only when equal (hex digits
      // without case), never as a suffix.
      {"127.0.0.1", "127.0.0.2", false},
      {"[::1]", "[::1]", true},
      {"[fe80::a]", "[FE80::A]", true},
      {"[::1]", "[::2]", false},
      {"1]", "[::1]", false},
      {"1", "[::1]", false},
      {"a", "[fe80::1%25eth0.a]", false},
      {"example.com", "x:example.com", false},
      {"[::1]", "127.0.0.1", false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(mayCarryAuthorization(r.firstHost, r.host), r.want)
        << "first " << r.firstHost << ", then " << r.host;
  }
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
      // No password, no user part, no scheme: unchanged.
      {"https://u@d.example/", "https://u@d.example/"},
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
