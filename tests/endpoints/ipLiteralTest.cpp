#include "apps/quillproxy/endpoints/ipLiteral.h"

#include <gtest/gtest.h>

namespace QuillProxy {
namespace {

TEST(IpLiterals, Table) {
  struct Case {
    const char* text;
    bool v4;
    bool v6;
  };
  const Case cases[] = {
      {"10.0.0.1", true, false},     {"::1", false, true},      {"0.0.0.0", true, false},
      {"::", false, true},           {"localhost", false, false}, {"10.0.0.256", false, false},
      {"fe80::1%eth0", false, false}, {"", false, false},        {"::ffff:10.0.0.1", false, true},
      {"[::1]", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIPv4Literal(c.text), c.v4) << c.text;
    EXPECT_EQ(IsIPv6Literal(c.text), c.v6) << c.text;
    EXPECT_EQ(IsIpLiteral(c.text), c.v4 || c.v6) << c.text;
    EXPECT_EQ(IsNotIPv4Literal(c.text), !c.v4) << c.text;
    EXPECT_EQ(IsNotIPv6Literal(c.text), !c.v6) << c.text;
  }
}

}  // namespace
}  // namespace QuillProxy
