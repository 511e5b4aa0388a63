// Comparing produced messages with expected ones written as text, and
// decoding what a response carries the way the data plane does.
#pragma once

#include <string>

#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "envoy/service/discovery/v3/discovery.pb.h"

namespace QuillTest {

template <typename Message>
Message FromText(const std::string& text) {
  Message message;
  // The expected texts name the older fields the data plane still reads;
  // the parser would warn about each of them.
  google::protobuf::LogSilencer quiet;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
  return message;
}

// Packed members are compared by content, so the expected text may spell
// them out with the [type.googleapis.com/...] form.
inline ::testing::AssertionResult SameProto(const google::protobuf::Message& actual,
                                            const google::protobuf::Message& expected) {
  std::string differences;
  google::protobuf::util::MessageDifferencer differencer;
  differencer.ReportDifferencesToString(&differences);
  if (differencer.Compare(expected, actual)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << differences << "\nactual: " << actual.DebugString();
}

template <typename Message>
::testing::AssertionResult SameProtoAsText(const Message& actual, const std::string& expectedText) {
  return SameProto(actual, FromText<Message>(expectedText));
}

// What the peer sees: the response sent over the wire, each resource
// decoded as the given type.
template <typename Resource>
std::vector<Resource> DecodeResources(const envoy::service::discovery::v3::DiscoveryResponse& response) {
  envoy::service::discovery::v3::DiscoveryResponse received;
  EXPECT_TRUE(received.ParseFromString(response.SerializeAsString()));
  std::vector<Resource> resources;
  for (const auto& any : received.resources()) {
    EXPECT_EQ(any.type_url(), "type.googleapis.com/" + Resource::descriptor()->full_name());
    Resource resource;
    EXPECT_TRUE(any.UnpackTo(&resource));
    resources.push_back(std::move(resource));
  }
  return resources;
}

}  // namespace QuillTest
