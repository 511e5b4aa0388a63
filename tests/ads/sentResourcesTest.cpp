// What the ADS server remembers of a sent response must tell changed
// content from unchanged content as the bytes would.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/sentResources.h"

namespace QuillProxy {
namespace EnvoyAds {
namespace {

SharedResource Resource(const std::string& typeUrl, const std::string& value) {
  auto any = std::make_shared<google::protobuf::Any>();
  any->set_type_url(typeUrl);
  any->set_value(value);
  return any;
}

// A value left in parts, which the source object keeps.
SharedResource InParts(const std::string& typeUrl, std::vector<std::string> parts) {
  auto kept = std::make_shared<const std::vector<std::string>>(std::move(parts));
  MadeFrom made{kept};
  for (const std::string& part : *kept) made.parts.push_back(part);
  auto* any = new google::protobuf::Any;
  any->set_type_url(typeUrl);
  return SharedResource(any, std::move(made));
}

TEST(SentResourcesTest, EqualExactlyWhenTheBytesAreEqualInOrder) {
  const SharedResource a = Resource("t", "alpha");
  const SharedResource b = Resource("t", "beta");
  // Values this large are hashed on threads of their own.
  const std::string large(2 * 1024 * 1024, 'L');
  const std::string largeChanged = large.substr(1) + "M";
  struct Case {
    const char* what;
    SharedResources first;
    SharedResources second;
    bool equal;
  };
  const Case cases[] = {
      {"the same objects", {a, b}, {a, b}, true},
      {"other objects, the same bytes", {a, b}, {Resource("t", "alpha"), Resource("t", "beta")}, true},
      {"both empty", {}, {}, true},
      {"one value changed", {a, b}, {a, Resource("t", "betA")}, false},
      {"the type changed", {a}, {Resource("u", "alpha")}, false},
      {"type and value split elsewhere", {Resource("ab", "c")}, {Resource("a", "bc")}, false},
      {"another order", {a, b}, {b, a}, false},
      {"one more", {a}, {a, b}, false},
      {"one fewer", {a, b}, {b}, false},
      {"the same bytes in parts", {a, b}, {InParts("t", {"al", "pha"}), InParts("t", {"beta"})}, true},
      {"other bytes in parts", {a}, {InParts("t", {"al", "phA"})}, false},
      {"parts of the type's bytes", {Resource("ta", "lpha")}, {InParts("t", {"a", "lpha"})}, false},
      {"large values, the same bytes",
       {Resource("t", large), a, Resource("u", large), Resource("t", large + "x")},
       {Resource("t", large), a, Resource("u", large), InParts("t", {large, "x"})},
       true},
      {"large values, the last byte of one changed",
       {Resource("t", large + "y"), Resource("t", large), b},
       {Resource("t", large + "y"), Resource("t", largeChanged), b},
       false},
  };
  for (const Case& test : cases) {
    const SentResources first = SentResources::Of(test.first, {});
    // Digests carried over from the first, as a push after a push does.
    const SentResources second = SentResources::Of(test.second, first);
    EXPECT_EQ(second == first, test.equal) << test.what;
    EXPECT_EQ(SentResources::Of(test.second, {}) == first, test.equal) << test.what;
    // What the second left unhashed, for another size than the first's at
    // its place, still compares by its bytes.
    EXPECT_EQ(SentResources::Of(test.first, second) == second, test.equal) << test.what;
    EXPECT_EQ(SentResources::Of(test.first, {}) == second, test.equal) << test.what;
  }
}

// Made apart from its control block, so that the object's memory goes when
// the last owner lets go.
SharedResource SeparateResource(const std::string& typeUrl, const std::string& value) {
  auto* any = new google::protobuf::Any;
  any->set_type_url(typeUrl);
  any->set_value(value);
  return SharedResource(any);
}

// A resource made after the sent one was freed may sit at its address; it
// must be hashed, not taken for the old one.
TEST(SentResourcesTest, ANewObjectAtAFreedOnesAddressIsHashed) {
  SentResources sent;
  const void* oldAddress = nullptr;
  {
    const SharedResource old = SeparateResource("t", std::string(64, 'o'));
    oldAddress = old.get();
    sent = SentResources::Of({old}, {});
  }
  bool reused = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const SharedResource fresh = SeparateResource("t", std::string(64, 'n'));
    reused = reused || fresh.get() == oldAddress;
    EXPECT_FALSE(SentResources::Of({fresh}, sent) == sent);
  }
  if (!reused) {
    GTEST_LOG_(INFO) << "the allocator never reused the address; only the plain case ran";
  }
}


SharedResource MadeFromSource(const std::shared_ptr<const void>& source, const std::string& value) {
  auto* any = new google::protobuf::Any;
  any->set_type_url("t");
  any->set_value(value);
  return SharedResource(any, MadeFrom{source});
}

// A resource made anew from an unchanged source is known by that source: its
// digest carries over without hashing (seen here by a value the source would
// never give), while one from another source is hashed.
TEST(SentResourcesTest, AResourceMadeFromTheSameSourceKeepsItsDigest) {
  const auto source = std::make_shared<int>(1);
  const SentResources sent = SentResources::Of({MadeFromSource(source, "alpha")}, {});
  EXPECT_TRUE(SentResources::Of({MadeFromSource(source, "alpha")}, sent) == sent);
  EXPECT_TRUE(SentResources::Of({MadeFromSource(source, "not hashed")}, sent) == sent);
  EXPECT_FALSE(SentResources::Of({MadeFromSource(std::make_shared<int>(1), "beta")}, sent) == sent);
  EXPECT_TRUE(SentResources::Of({MadeFromSource(std::make_shared<int>(1), "alpha")}, sent) == sent);
  EXPECT_FALSE(SentResources::Of({MadeFromSource(source, "beta")}, {}) == sent);
}

// A large resource of another size than the one sent at its place is
// unequal to it without a digest: it is held until a comparison needs its
// digest, or until it is settled, and then let go. A small one is hashed at
// once.
TEST(SentResourcesTest, ALargeResourceOfAnotherSizeIsHashedOnlyWhenAComparisonNeedsIt) {
  const std::string large(1024 * 1024, 'L');
  const SentResources sent = SentResources::Of({Resource("t", large)}, {});
  std::weak_ptr<const google::protobuf::Any> grown;
  SentResources after;
  {
    const SharedResource resource = Resource("t", large + "s");
    grown = resource;
    after = SentResources::Of({resource}, sent);
  }
  EXPECT_FALSE(after == sent);
  EXPECT_FALSE(grown.expired()) << "left unhashed, its bytes must stay";
  // The same bytes as another object, at its place: hashed, and equal.
  EXPECT_TRUE(SentResources::Of({Resource("t", large + "s")}, after) == after);
  EXPECT_TRUE(grown.expired()) << "hashed, it must go";

  // Settled, it goes without a comparison, and still compares by its bytes.
  SentResources settled;
  {
    const SharedResource resource = Resource("t", large + "ss");
    grown = resource;
    settled = SentResources::Of({resource}, after);
  }
  EXPECT_FALSE(grown.expired());
  SentResources::Settle({settled, settled});
  EXPECT_TRUE(grown.expired());
  EXPECT_TRUE(SentResources::Of({Resource("t", large + "ss")}, {}) == settled);

  const SentResources small = SentResources::Of({Resource("t", "alpha")}, {});
  {
    const SharedResource resource = Resource("t", "alphas");
    grown = resource;
    EXPECT_FALSE(SentResources::Of({resource}, small) == small);
  }
  EXPECT_TRUE(grown.expired()) << "a small one is not held";
}

}  // namespace
}  // namespace EnvoyAds
}  // namespace QuillProxy
