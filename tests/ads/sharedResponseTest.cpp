// The shared response's wire bytes against the plain serialization of the
// same response, for the shapes a push can take.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/sharedResponse.h"

namespace QuillProxy {
namespace EnvoyAds {
namespace {

using envoy::service::discovery::v3::DiscoveryResponse;

std::string Flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string bytes;
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  return bytes;
}

SharedResource Resource(const std::string& typeUrl, std::string value) {
  auto any = std::make_shared<google::protobuf::Any>();
  any->set_type_url(typeUrl);
  any->set_value(std::move(value));
  return any;
}

struct Case {
  const char* what;
  SharedResponse response;
};

TEST(SharedResponseTest, BytesAreThoseOfThePlainSerialization) {
  const std::string large(200 * 1024, 'x');   // goes out by reference
  const std::string border(16 * 1024, 'y');   // the first size that does
  const std::string small(16 * 1024 - 1, 'z');
  const std::string listener = "type.googleapis.com/envoy.config.listener.v3.Listener";
  const Case cases[] = {
      {"nothing at all", {}},
      {"no resources", {"17", {}, listener, "3"}},
      {"empty version and nonce", {"", {Resource(listener, "abc")}, listener, ""}},
      {"a resource with neither type nor value", {"1", {Resource("", "")}, listener, "2"}},
      {"a value without type", {"1", {Resource("", "v")}, listener, "2"}},
      {"small values are copied between large ones",
       {"9", {Resource(listener, "a"), Resource(listener, large), Resource(listener, small),
              Resource(listener, border), Resource(listener, "")},
        listener, "12"}},
      {"length prefixes of several bytes", {std::string(300, 'v'), {Resource(listener, large)}, listener,
                                            std::string(129, 'n')}},
  };
  for (const Case& test : cases) {
    DiscoveryResponse plain;
    plain.set_version_info(test.response.versionInfo);
    for (const SharedResource& resource : test.response.resources) {
      *plain.add_resources() = *resource;
    }
    plain.set_type_url(test.response.typeUrl);
    plain.set_nonce(test.response.nonce);
    EXPECT_EQ(Flatten(EncodeResponse(test.response)), plain.SerializeAsString()) << test.what;
  }
}

// A value the source keeps in parts goes out as the parts joined, small
// parts copied and large ones referenced.
TEST(SharedResponseTest, AValueInPartsGoesOutJoined) {
  const std::string large(100 * 1024, 'l');
  const std::string small = "s";
  const std::vector<std::vector<std::string>> splits = {
      {small, small},
      {small, large, small},
      {large, large},
      {large, small},
      {std::string(16 * 1024 - 1, 'a'), std::string(1, 'b')},  // small parts, a large value
  };
  const std::string listener = "type.googleapis.com/envoy.config.listener.v3.Listener";
  for (const std::vector<std::string>& split : splits) {
    auto kept = std::make_shared<const std::vector<std::string>>(split);
    MadeFrom made{kept};
    std::string whole;
    for (const std::string& part : *kept) {
      made.parts.push_back(part);
      whole += part;
    }
    auto* any = new google::protobuf::Any;
    any->set_type_url(listener);
    const SharedResponse response{"1", {Resource(listener, "a"), SharedResource(any, std::move(made))}, listener, "2"};
    DiscoveryResponse plain;
    plain.set_version_info("1");
    *plain.add_resources() = *Resource(listener, "a");
    *plain.add_resources() = *Resource(listener, whole);
    plain.set_type_url(listener);
    plain.set_nonce("2");
    EXPECT_EQ(Flatten(EncodeResponse(response)), plain.SerializeAsString()) << whole.size() << " bytes in "
                                                                            << split.size() << " parts";
  }
}

TEST(SharedResponseTest, ReferencedValuesOutliveTheResponse) {
  grpc::ByteBuffer buffer;
  std::string expected;
  {
    SharedResponse response{"1", {Resource("t", std::string(100 * 1024, 'q'))}, "t", "2"};
    DiscoveryResponse plain;
    *plain.add_resources() = *response.resources.front();
    plain.set_version_info("1");
    plain.set_type_url("t");
    plain.set_nonce("2");
    expected = plain.SerializeAsString();
    buffer = EncodeResponse(response);
  }
  EXPECT_EQ(Flatten(buffer), expected);
}

TEST(SharedResponseTest, ForeignFieldsInAResourceAreKept) {
  auto any = std::make_shared<google::protobuf::Any>();
  any->set_type_url("t");
  any->set_value(std::string(20 * 1024, 'w'));
  any->GetReflection()->MutableUnknownFields(any.get())->AddVarint(7, 42);
  SharedResponse response{"1", {any}, "t", "2"};
  DiscoveryResponse plain;
  *plain.add_resources() = *any;
  plain.set_version_info("1");
  plain.set_type_url("t");
  plain.set_nonce("2");
  EXPECT_EQ(Flatten(EncodeResponse(response)), plain.SerializeAsString());
}

}  // namespace
}  // namespace EnvoyAds
}  // namespace QuillProxy
