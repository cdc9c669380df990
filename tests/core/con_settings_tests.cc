#include <gtest/gtest.h>

#include "core/con_settings.h"

namespace q2 {
namespace {

TEST(SplitURL, Cases) {
  struct Case {
    std::string url, def;
    tConSettings want;
  } cases[] = {
      {"https://user:pw@host.example:8443/api/v1?a=1&b=2",
       "HTTP",
       {"user", "pw", "HTTPS", "host.example", "/api/v1", "a=1&b=2", 8443}},
      {"127.0.0.1:20200", "HTTP", {"", "", "HTTP", "127.0.0.1", "", "", 20200}},
      {"ftp.example/in", "FTP", {"", "", "FTP", "ftp.example", "/in", "", 0}},
      {"a@b@host/r@x", "HTTP", {"a@b", "", "HTTP", "host", "/r@x", "", 0}},
      {"u:p:q@h", "HTTP", {"u", "p:q", "HTTP", "h", "", "", 0}},
      {"", "HTTP", {"", "", "HTTP", "", "", "", 0}},
      {"host:", "HTTP", {"", "", "HTTP", "host", "", "", 0}},
      {"http://h?x=/y", "HTTP", {"", "", "HTTP", "h", "", "x=/y", 0}},
  };
  for (const Case& c : cases) {
    tConSettings r;
    SplitURL(c.url, r, c.def);
    EXPECT_EQ(r.Login, c.want.Login) << c.url;
    EXPECT_EQ(r.Password, c.want.Password) << c.url;
    EXPECT_EQ(r.Protocol, c.want.Protocol) << c.url;
    EXPECT_EQ(r.Host, c.want.Host) << c.url;
    EXPECT_EQ(r.Route, c.want.Route) << c.url;
    EXPECT_EQ(r.Params, c.want.Params) << c.url;
    EXPECT_EQ(r.Port, c.want.Port) << c.url;
  }
}

TEST(SplitURL, PortThatIsNotANumberFails) {
  tConSettings r;
  try {
    SplitURL("host:80a", r, "HTTP");
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "''80a'' is not a valid integer value");
  }
}

TEST(ComposeURL, WithAndWithoutCredentialsAndParams) {
  tConSettings r;
  SplitURL("https://user:pw@host.example:8443/api?a=1", r, "HTTP");
  EXPECT_EQ(ComposeURL(r, false, false), "HTTPS://user:pw@host.example:8443/api?a=1");
  EXPECT_EQ(ComposeURL(r, false, true), "HTTPS://host.example:8443/api?a=1");
  EXPECT_EQ(ComposeURL(r, true, false), "HTTPS://user:pw@host.example:8443/api");
  r.Password.clear();
  r.Port = 0;
  EXPECT_EQ(ComposeURL(r, true, false), "HTTPS://user@host.example/api");
}

// The password is hidden where SplitURL takes it from: "@" and ":" inside it, "@" in the
// route or query, a port, no password and no scheme.
TEST(MaskURLPassword, HidesOnlyThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP://shop:secret@host:8080/orders?a=1", "HTTP://shop:***@host:8080/orders?a=1"},
      {"HTTP://shop:se:cr@t@host/r@x?m=a@b", "HTTP://shop:***@host/r@x?m=a@b"},
      {"shop:pw@host", "shop:***@host"},
      {"HTTP://shop@host:8080/orders", "HTTP://shop@host:8080/orders"},
      {"HTTP://shop:@host/orders", "HTTP://shop:@host/orders"},
      {"HTTP://host:8080/a@b:c", "HTTP://host:8080/a@b:c"},
      {"HTTP://host:8080?u=a:b@c", "HTTP://host:8080?u=a:b@c"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(MaskURLPassword(in), out) << in;
    tConSettings r;
    SplitURL(in, r, "HTTP");
    if (!r.Password.empty()) {
      EXPECT_EQ(in.find(r.Password), out.find("***")) << in;
    }
  }
}

// Only the credentials are escaped, and in them only what a URL may not hold raw; "@", "#"
// and blanks of the route, query or host part stay as they are.
TEST(EscapeURLCredentials, EscapesOnlyTheCredentials) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP://me@x:p@s s#1@host:80/r@ #?q=a@b c",
       "HTTP://me%40x:p%40s%20s%231@host:80/r@ #?q=a@b c"},
      {"HTTP://shop:se:cr%40t%zz%4@host/o", "HTTP://shop:se:cr%40t%25zz%254@host/o"},
      {"sh\xC3\xB6p:a-b.c_d~e@host", "sh%C3%B6p:a-b.c_d~e@host"},
      {"HTTP://host:8080/a b@c?d#e", "HTTP://host:8080/a b@c?d#e"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeURLCredentials(in), out) << in;
}

}  // namespace
}  // namespace q2
