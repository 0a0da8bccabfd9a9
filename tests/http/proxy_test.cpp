// Choice of the proxy from the environment.
#include "http/proxy.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace zorvik::test {
namespace {

using namespace zorvik::http;

TEST(ChooseProxy, Table) {
  using Env = std::map<std::string, std::string>;
  struct Row {
    const char* name;
    Env env;
    const char* scheme;
    const char* host;
    ProxyChoice want;
  };
  const Row rows[] = {
      {"nothing set", {}, "http", "d.example", {}},
      {"upper case http", {{"HTTP_PROXY", "p:8080"}}, "http", "d.example", {"p:8080", ""}},
      {"lower case http", {{"http_proxy", "p:1"}}, "http", "d.example", {"p:1", ""}},
      {"lower case wins",
       {{"http_proxy", "low:1"}, {"HTTP_PROXY", "up:1"}},
       "http",
       "d.example",
       {"low:1", ""}},
      {"empty lower case counts as unset",
       {{"http_proxy", ""}, {"HTTP_PROXY", "up:1"}},
       "http",
       "d.example",
       {"up:1", ""}},
      {"https takes its own",
       {{"HTTP_PROXY", "h:1"}, {"HTTPS_PROXY", "s:1"}},
       "https",
       "d.example",
       {"s:1", ""}},
      {"https without its own: direct", {{"HTTP_PROXY", "h:1"}}, "https", "d.example", {}},
      {"no_proxy passed on",
       {{"HTTP_PROXY", "h:1"}, {"NO_PROXY", "d.example,.corp"}},
       "http",
       "d.example",
       {"h:1", "d.example,.corp"}},
      {"lower no_proxy wins",
       {{"HTTP_PROXY", "h:1"}, {"no_proxy", "a"}, {"NO_PROXY", "b"}},
       "http",
       "d.example",
       {"h:1", "a"}},
      {"localhost never proxied", {{"HTTP_PROXY", "h:1"}}, "http", "localhost", {}},
      {"LOCALHOST never proxied", {{"HTTP_PROXY", "h:1"}}, "http", "LocalHost", {}},
      {"127.0.0.1 never proxied", {{"HTTP_PROXY", "h:1"}}, "http", "127.0.0.1", {}},
      {"127.255.1.2 never proxied", {{"HTTP_PROXY", "h:1"}}, "http", "127.255.1.2", {}},
      {"::1 never proxied", {{"HTTP_PROXY", "h:1"}}, "http", "[::1]", {}},
      {"128.0.0.1 is proxied", {{"HTTP_PROXY", "h:1"}}, "http", "128.0.0.1", {"h:1", ""}},
      {"127.example is proxied", {{"HTTP_PROXY", "h:1"}}, "http", "127.example", {"h:1", ""}},
  };
  for (const Row& row : rows) {
    const EnvReader env = [&](const char* name) -> const char* {
      const auto it = row.env.find(name);
      return it == row.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(chooseProxy(row.scheme, row.host, env), row.want) << row.name;
  }
}

TEST(IsLoopbackHost, Table) {
  const std::pair<const char*, bool> rows[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"127.0.0.1", true},
      {"127.1.2.3", true},
      {"[::1]", true},
      {"::1", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[::ffff:127.0.0.1]", true},
      {"[::ffff:10.0.0.1]", false},
      {"[::2]", false},
      {"[fe80::1]", false},
      {"10.0.0.1", false},
      {"127.0.0", false},
      {"127.0.0.256", false},
      {"127.0.0.1.5", false},
      {"localhost.example", false},
      {"", false},
      {"[::1", false},
      {"1::1::1", false},
      {"0:0:0:0:0:0:0:0:1", false},
  };
  for (const auto& [host, want] : rows)
    EXPECT_EQ(isLoopbackHost(host), want) << host;
}

}  // namespace
}  // namespace zorvik::test
