#include "velmora/http/proxy.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "velmora/base/errors.hpp"
#include "velmora/http/encoding.hpp"

namespace {

using velmora::http::bypasses_proxy;
using velmora::http::parse_proxy_url;
using velmora::http::proxy_settings_from_env;
using velmora::http::select_proxy;

struct BypassCase {
  const char* host;
  int port;
  const char* no_proxy;
  bool bypass;
};

TEST(BypassesProxy, MatchesNamesSuffixesPortsAndAddressRanges) {
  const BypassCase cases[] = {
      {"files.example", 443, "", false},
      {"files.example", 443, "*", true},
      {"files.example", 443, "files.example", true},
      {"FILES.Example.", 443, "files.example", true},
      {"a.files.example", 443, "files.example", true},
      {"a.files.example", 443, ".files.example", true},
      {"a.files.example", 443, "*.files.example", true},
      {"badfiles.example", 443, "files.example", false},
      {"files.example", 443, "other.example, files.example", true},
      {"files.example", 443, "other.example files.example", true},
      {"files.example", 443, "files.example:8443", false},
      {"files.example", 8443, "files.example:8443", true},
      {"10.1.2.3", 80, "10.0.0.0/8", true},
      {"11.1.2.3", 80, "10.0.0.0/8", false},
      {"127.0.0.1", 80, "127.0.0.1", true},
      {"127.0.0.2", 80, "127.0.0.1", false},
      {"::1", 80, "::1", true},
      {"::1", 80, "[::1]:80", true},
      {"fd00::5", 80, "fd00::/8", true},
      {"10.1.2.3", 80, "fd00::/8", false},
      {"localhost", 80, ",,", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bypasses_proxy(c.host, static_cast<std::uint16_t>(c.port), c.no_proxy), c.bypass)
        << c.host << ":" << c.port << " no_proxy=" << c.no_proxy;
  }
}

TEST(ParseProxyUrl, ReadsHostPortAndCredentials) {
  auto plain = parse_proxy_url("proxy.local:3128");
  EXPECT_EQ(plain.host, "proxy.local");
  EXPECT_EQ(plain.port, 3128);
  EXPECT_EQ(plain.authorization, "");

  auto with_scheme = parse_proxy_url("http://proxy.local/");
  EXPECT_EQ(with_scheme.port, 80);

  auto v6 = parse_proxy_url("http://[::1]:8080");
  EXPECT_EQ(v6.host, "::1");
  EXPECT_EQ(v6.port, 8080);

  // "user:p@ss" percent-encoded; Basic credentials are base64 of the decoded pair.
  auto auth = parse_proxy_url("http://user:p%40ss@proxy.local:3128");
  EXPECT_EQ(auth.host, "proxy.local");
  EXPECT_EQ(auth.authorization, "Basic dXNlcjpwQHNz");

  for (const char* bad : {"socks5://proxy:1080", "https://proxy:443", "http://:3128",
                          "http://proxy:99999", "http://proxy:x"}) {
    EXPECT_THROW((void)parse_proxy_url(bad), velmora::base::RuntimeError) << bad;
  }
}

TEST(ProxySettingsFromEnv, LowerCaseWinsAndCgiIgnoresUpperCaseHttpProxy) {
  velmora::testing::ScopedEnv env;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY", "REQUEST_METHOD"}) {
    env.unset(name);
  }
  env.set("HTTP_PROXY", "upper:1");
  env.set("http_proxy", "lower:2");
  env.set("HTTPS_PROXY", " secure:3 ");
  env.set("NO_PROXY", "internal");
  auto settings = proxy_settings_from_env();
  EXPECT_EQ(settings.http_proxy, "lower:2");
  EXPECT_EQ(settings.https_proxy, "secure:3");
  EXPECT_EQ(settings.no_proxy, "internal");

  env.unset("http_proxy");
  env.set("REQUEST_METHOD", "GET");
  env.set("ALL_PROXY", "all:4");
  settings = proxy_settings_from_env();
  EXPECT_EQ(settings.http_proxy, "all:4");
  EXPECT_EQ(settings.https_proxy, "secure:3");
}

TEST(SelectProxy, PicksBySchemeAndHonoursBypass) {
  const velmora::http::ProxySettings settings{
      .http_proxy = "plain:1", .https_proxy = "secure:2", .no_proxy = "direct.example"};
  EXPECT_EQ(select_proxy("http", "a.example", 80, settings)->host, "plain");
  EXPECT_EQ(select_proxy("https", "a.example", 443, settings)->host, "secure");
  EXPECT_FALSE(select_proxy("https", "direct.example", 443, settings));
  EXPECT_FALSE(select_proxy("https", "a.example", 443, {}));
}

TEST(FormEncode, EscapesLikeHtmlForms) {
  EXPECT_EQ(
      velmora::http::form_encode({{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                                  {"client_id", "velmora cli"},
                                  {"x", "a&b=c/~é"}}),
      "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&"
      "client_id=velmora+cli&x=a%26b%3Dc%2F~%C3%A9");
  EXPECT_EQ(velmora::http::encode_path_segment("a b/c?d"), "a%20b%2Fc%3Fd");
}

}  // namespace
