/*
 * Tests the IP literal helpers: which texts count as IPv4 or IPv6 literals, that the combined and
 * negated checks agree with the two base checks, and the canonical form CanonicalIpLiteral
 * returns.
 */
#include "apps/quillproxy/endpoints/ipLiteral.h"

#include <gtest/gtest.h>

#include <utility>

namespace QuillProxy {
namespace {

TEST(IpLiterals, Table) {
  struct Case {
    const char* text;
    bool v4;
    bool v6;
  };
  // Refused forms include a zone suffix such as %eth0, brackets, an octet over 255, a host name
  // and the empty string. An IPv4-mapped IPv6 address counts as IPv6 only.
  const Case cases[] = {
      {"10.0.0.1", true, false},     {"::1", false, true},      {"0.0.0.0", true, false},
      {"::", false, true},           {"localhost", false, false}, {"10.0.0.256", false, false},
      {"fe80::1%eth0", false, false}, {"", false, false},        {"::ffff:10.0.0.1", false, true},
      {"[::1]", false, false},
  };
  // Every row checks all five predicates, so IsIpLiteral must equal the OR of the two base checks
  // and each Not variant their exact negation.
  for (const Case& c : cases) {
    EXPECT_EQ(IsIPv4Literal(c.text), c.v4) << c.text;
    EXPECT_EQ(IsIPv6Literal(c.text), c.v6) << c.text;
    EXPECT_EQ(IsIpLiteral(c.text), c.v4 || c.v6) << c.text;
    EXPECT_EQ(IsNotIPv4Literal(c.text), !c.v4) << c.text;
    EXPECT_EQ(IsNotIPv6Literal(c.text), !c.v6) << c.text;
  }
}

// The form Envoy compares IP subject-alt-names in.
TEST(IpLiterals, CanonicalForm) {
  // Canonical IPv6 is lowercase with zero runs collapsed to "::". Texts that are not literals,
  // including a bracketed address and an IPv4 text with a leading-zero octet, come back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"FD00::7", "fd00::7"},
      {"fd00:0:0::7", "fd00::7"},
      {"fd00:0000:0000:0000:0000:0000:0000:0007", "fd00::7"},
      {"::FFFF:10.0.0.1", "::ffff:10.0.0.1"},
      {"10.0.0.1", "10.0.0.1"},
      {"::1", "::1"},
      // No literal: unchanged.
      {"secure.example", "secure.example"},
      {"[fd00::7]", "[fd00::7]"},
      {"010.0.0.1", "010.0.0.1"},
  };
  for (const auto& [text, canonical] : cases) {
    EXPECT_EQ(CanonicalIpLiteral(text), canonical) << text;
  }
}

}  // namespace
}  // namespace QuillProxy
