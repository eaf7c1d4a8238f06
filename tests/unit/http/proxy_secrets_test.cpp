// A proxy address that cannot be used is quoted in the error without its user and password.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmora/base/errors.hpp"
#include "velmora/http/proxy.hpp"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ProxyAddressError, NeverQuotesTheCredentials) {
  struct Case {
    const char* address;
    const char* shown;
  } cases[] = {
      {"http://alice:s3cr3t-pass@proxy.local:bad", "'http://***@proxy.local:bad'"},
      {"alice:s3cr3t-pass@proxy.local:99999/path", "'***@proxy.local:99999/path'"},
      {"socks5://alice:s3cr3t-pass@proxy.local:1080", "'socks5://***@proxy.local:1080'"},
      {"http://proxy.local:bad/a@b", "'http://proxy.local:bad/a@b'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    try {
      (void)velmora::http::parse_proxy_url(c.address);
      ADD_FAILURE() << "accepted";
    } catch (const velmora::base::RuntimeError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.shown));
      EXPECT_THAT(e.what(), Not(HasSubstr("s3cr3t")));
    }
  }
}

}  // namespace
