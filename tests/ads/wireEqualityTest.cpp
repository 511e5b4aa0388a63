// What Envoy receives must not change with the way the fill gets there: for
// each fixture, the resources a peer receives over a real stream, before and
// after a change, are exactly the bytes of translating the plainly merged
// configurations one record at a time, and their digest is pinned.

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/builtinListeners.h"
#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/clusterToXds.h"
#include "apps/quillproxy/ads/endpointConfiguration.h"
#include "apps/quillproxy/ads/envoyAds.h"
#include "apps/quillproxy/ads/linkedMerge.h"
#include "apps/quillproxy/ads/listenerToXds.h"
#include "apps/quillproxy/ads/mergedConfiguration.h"
#include "apps/quillproxy/ads/xdsFieldHelpers.h"
#include "apps/quillproxy/endpoints/proxyMapping.h"
#include "bench/support/fourConfigurations.h"
#include "ombrix/system.h"
#include "sha1.h"
#include "tests/support/adsTestPeer.h"
#include "tests/support/testSupport.h"

namespace QuillProxy {
namespace EnvoyAds {
namespace {

namespace Http = Ombrix::Http;
using Ombrix::Ref;
using Resources = google::protobuf::RepeatedPtrField<google::protobuf::Any>;

constexpr char kPin[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Every kind of map line, with each connect action, over count lines.
std::vector<std::string> GeneratedMap(int count) {
  std::vector<std::string> lines;
  const char* actions[] = {"allow allow", "redirect request", "reject allow", "allow reject", "redirect allow"};
  for (int i = 0; i < count; ++i) {
    const std::string url = "/m" + std::to_string(i);
    const std::string action = actions[i % 5];
    switch (i % 12) {
      case 0: lines.push_back(url + " local " + std::to_string(10000 + i) + " " + action); break;
      case 1: lines.push_back(url + " remote backend-" + std::to_string(i) + ".example:8443/base " + action); break;
      case 2: lines.push_back(url + " remote 10.0." + std::to_string(i % 250) + ".1:443 " + action); break;
      case 3: lines.push_back(url + " remotessl secure-" + std::to_string(i) + ".example:443 " + action); break;
      case 4: lines.push_back(url + " remotessl 10.1.0.5:443 " + action + " " + kPin); break;
      case 5: lines.push_back(url + " localtunnel " + std::to_string(9000 + i) + " " + action); break;
      case 6: lines.push_back(url + " namedpipe /run/app-" + std::to_string(i) + ".sock " + action); break;
      case 7: lines.push_back(url + " tickettunnel /run/p-%1 " + action); break;
      case 8: lines.push_back(url + " found other.example:8443 " + action); break;
      case 9: lines.push_back(url + " permanent other.example:443 " + action); break;
      case 10: lines.push_back(url + " remotetunnel gateway-" + std::to_string(i) + ":22 " + action); break;
      default: lines.push_back(url + " http2:local " + std::to_string(12000 + i) + " " + action); break;
    }
  }
  lines.push_back("/ local 8080");
  return lines;
}

Configurations FourConfigurationsFixture() {
  QuillBench::FourConfigurations four(64);
  return Configurations{four.defaults, four.active, four.endpoints, four.autoExpire};
}

// The configurations as the controller makes them from a map.
Configurations MapFixture(int lines) {
  Configurations configurations{QuillBench::Builtins(), QuillBench::Builtins(), QuillBench::Builtins(),
                                Http::ProxyConfiguration::Create()};
  ADS::AddLegacyListeners(configurations.defaults, std::nullopt);
  configurations.active->SetSslContext(Http::EnvoyFilterFlags{3},
                                       [] { return Http::TlsContext{"CERTIFICATE PEM", "KEY PEM"}; });
  ADS::CopyListenersWithoutRoutes(*configurations.active, *configurations.autoExpire);

  const Ombrix::Logging::Logger& logger = Ombrix::Logging::sDefaultLogger.Get();
  Ref<ProxyMapping> autoExpire = Ombrix::MakeRef<ProxyMapping>(logger, Ombrix::System::GetSystemFactory());
  autoExpire->AddMapping(ADS::MakeAutoExpireMapping(549));
  ADS::AddEndpointClusters(logger, *configurations.autoExpire, *autoExpire);

  Ref<ProxyMapping> mapping = Ombrix::MakeRef<ProxyMapping>(logger, Ombrix::System::GetSystemFactory());
  for (const std::string& line : GeneratedMap(lines)) {
    mapping->AddMappingLine(line);
  }
  ADS::EndpointRouteSettings settings;
  settings.httpsPort = 443;
  settings.smartCard = Http::SmartCardConfig{};
  settings.smartCard->clientCAListFile = "/etc/ca-list.pem";
  settings.ipv4Bound = true;
  settings.ipv6Bound = true;
  ADS::RebuildEndpointConfiguration(logger, *configurations.endpoints, *mapping, settings);
  return configurations;
}

Http::Route ClusterRoute(const std::string& text, bool isPath, const std::string& cluster) {
  Http::RouteAction action;
  action.SetCluster(cluster);
  return Http::Route(action, Http::RouteMatch(text, isPath), std::nullopt);
}

// Keys held by more than one configuration, routes the mirroring leaves
// behind, and sidecar routes where the mirror puts its copies: the first
// configuration, and a sidecar's own route, must win.
Configurations CollisionFixture() {
  Configurations configurations = FourConfigurationsFixture();
  const auto& defaults = configurations.defaults;
  const auto& active = configurations.active;
  const auto& endpoints = configurations.endpoints;
  const auto& autoExpire = configurations.autoExpire;
  const auto any = Http::ConnectionSourceType::ANY;
  const auto local = Http::ConnectionSourceType::LOCAL;
  const std::string mirrored = ADS::MakeMirrorSettings("proxy1", 443).http1Prefix + "/shared";
  for (const char* https : {ADS::kEdgeHttpsV4, ADS::kEdgeHttpsV6}) {
    defaults->AddRoute(https, any, ADS::kLocalServiceHost, ClusterRoute("/shared", false, "from-defaults"));
    active->AddRoute(https, any, ADS::kLocalServiceHost, ClusterRoute("/shared", false, "from-active"));
    active->AddRoute(https, any, ADS::kLocalServiceHost, ClusterRoute("/shared", true, "exact-from-active"));
    endpoints->AddRoute(https, any, ADS::kLocalServiceHost, ClusterRoute("/shared", true, "exact-from-endpoints"));
    Http::Route byHeader = ClusterRoute("/by-header", false, "x-cluster");
    std::get<Http::RouteAction>(byHeader.action).SetClusterHeader("x-cluster");
    endpoints->AddRoute(https, any, ADS::kLocalServiceHost, byHeader);
    Http::Route byRegex = ClusterRoute("/by-regex", false, "regex");
    std::get<Http::RouteAction>(byRegex.action).regex_rewrite = Http::RegexMatchAndSubstitute{"^/old/", "/"};
    endpoints->AddRoute(https, any, ADS::kLocalServiceHost, byRegex);
    Http::Route withHeaders = ClusterRoute("/headers", false, "headers");
    withHeaders.match.headers.push_back({Http::HeaderExactMatch{"1"}, "x-exact", false});
    endpoints->AddRoute(https, any, ADS::kLocalServiceHost, withHeaders);
    autoExpire->AddRoute(https, any, ADS::kLocalServiceHost, ClusterRoute("/shared", false, "from-auto-expire"));
    autoExpire->AddRoute(https, any, ADS::kLocalServiceHost, ClusterRoute("/expiring", false, "ticket"));
    Http::VirtualHost other("other_host", {"other.example"}, {}, Http::TlsRequirementType::NONE, std::nullopt);
    active->AddVirtualHost(https, any, other, false);
    active->AddRoute(https, any, "other_host", ClusterRoute("/other", false, "other"));
  }
  for (const char* sidecar : {ADS::kSidecarV4, ADS::kSidecarV6}) {
    endpoints->AddRoute(sidecar, local, ADS::kLocalServiceHost, ClusterRoute(mirrored, false, "sidecar-own"));
  }
  return configurations;
}

// One route and one cluster more, as a REST change would add them.
void ChangeOneRouteAndCluster(const Configurations& configurations) {
  Http::RouteAction action;
  action.SetCluster("/changed/");
  action.idle_timeout = Http::Seconds(28800);
  configurations.active->AddRoute(ADS::kEdgeHttpsV4, Http::ConnectionSourceType::ANY, ADS::kLocalServiceHost,
                                  Http::Route(action, Http::RouteMatch("/changed/", false), std::nullopt));
  Http::Cluster cluster;
  cluster.name = "/changed/";
  cluster.connect_timeout = Http::Seconds(5);
  configurations.active->AddCluster(cluster);
}

// The translation of the plainly merged records, one at a time.
Resources Expected(const MergedConfigurationSource& source, bool clusters) {
  Resources resources;
  if (clusters) {
    for (const auto& [name, cluster] : source.MergedClusters()) {
      ADS::PackDeterministic(ADS::ClusterToXds(cluster), resources.Add());
    }
  } else {
    for (const auto& [name, listener] : source.MergedListeners()) {
      ADS::PackDeterministic(ADS::ListenerToXds(listener), resources.Add());
    }
  }
  return resources;
}

void ExpectSameBytes(const Resources& received, const Resources& expected, const std::string& what) {
  ASSERT_EQ(received.size(), expected.size()) << what;
  for (int i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i].type_url(), expected[i].type_url()) << what << " #" << i;
    // Not EXPECT_EQ: a mismatch would print megabytes.
    EXPECT_TRUE(received[i].value() == expected[i].value()) << what << " #" << i << " differs";
  }
}

class Digest {
public:
  Digest() { KRV_SHA1Init(&mContext); }
  void Add(const Resources& resources) {
    for (const auto& any : resources) {
      AddText(any.type_url());
      AddText(any.value());
    }
  }
  std::string Hex() {
    unsigned char digest[KRV_SHA1_HASH_LEN];
    KRV_SHA1Final(digest, &mContext);
    std::string hex;
    for (unsigned char byte : digest) {
      char pair[3];
      std::snprintf(pair, sizeof(pair), "%02x", byte);
      hex += pair;
    }
    return hex;
  }

private:
  void AddText(const std::string& text) {
    const uint64_t size = text.size();
    KRV_SHA1Update(&mContext, reinterpret_cast<const unsigned char*>(&size), sizeof(size));
    KRV_SHA1Update(&mContext, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  KRV_SHA1_CTX mContext;
};

struct Case {
  const char* name;
  Configurations (*make)();
  bool ipv6Bound;
  const char* digest;
};

class WireEqualityTest : public ::testing::TestWithParam<Case> {};

TEST_P(WireEqualityTest, PeerReceivesTheBytesOfThePlainTranslation) {
  QuillTest::ScopedCapture log;
  QuillTest::TempDir dir;
  const Case& testCase = GetParam();
  const Configurations configurations = testCase.make();
  const bool ipv6 = testCase.ipv6Bound;
  auto source = std::make_shared<MergedConfigurationSource>(
      configurations, ADS::MakeMirrorSettings("proxy1", 443), [ipv6] { return std::make_pair(true, ipv6); });
  Ref<Ombrix::Logging::Logger> logger(new Ombrix::Logging::Logger("EnvoyAds", 5));
  AggregatedDiscoveryServiceImpl service(source, logger);
  const std::string address = "unix:" + dir.File("ads.sock");
  AdsServer server(address, service);
  QuillTest::AdsTestPeer peer(address);
  peer.Open();
  ASSERT_TRUE(peer.WaitForResponses(2));

  Digest digest;
  auto check = [&](size_t first, const std::string& when) {
    const auto responses = peer.Responses();
    ASSERT_EQ(responses[first].type_url(), kClusterTypeUrl) << when;
    ASSERT_EQ(responses[first + 1].type_url(), kListenerTypeUrl) << when;
    ExpectSameBytes(responses[first].resources(), Expected(*source, true), when + ", clusters");
    ExpectSameBytes(responses[first + 1].resources(), Expected(*source, false), when + ", listeners");
    digest.Add(responses[first].resources());
    digest.Add(responses[first + 1].resources());
  };
  check(0, "first push");

  ChangeOneRouteAndCluster(configurations);
  ASSERT_TRUE(service.Update().Succeeded());
  ASSERT_TRUE(peer.WaitForResponses(4));
  check(2, "after a change");

  // The diff compares bytes; it must judge as the text forms do.
  const auto responses = peer.Responses();
  for (size_t type = 0; type < 2; ++type) {
    const Resources& before = responses[type].resources();
    const Resources& after = responses[2 + type].resources();
    for (int i = 0; i < before.size() && i < after.size(); ++i) {
      Resources one;
      Resources other;
      *one.Add() = before[i];
      *other.Add() = after[i];
      EXPECT_EQ(SameResources(one, other), before[i].ShortDebugString() == after[i].ShortDebugString())
          << "resource " << i << " of type " << type;
    }
  }
  EXPECT_EQ(digest.Hex(), testCase.digest);
}

TEST_P(WireEqualityTest, LinkedMergeWalksTheRoutesThePlainMergeCopies) {
  const Case& testCase = GetParam();
  const Configurations configurations = testCase.make();
  const ADS::MirrorSettings settings = ADS::MakeMirrorSettings("proxy1", 443);
  MergedConfigurationSource source(configurations, settings,
                                   [&testCase] { return std::make_pair(true, testCase.ipv6Bound); });
  std::array<Http::ListenerMap, 4> read = {
      configurations.defaults->GetListeners(), configurations.active->GetListeners(),
      configurations.endpoints->GetListeners(), configurations.autoExpire->GetListeners()};
  ADS::LinkedMerge::Inputs inputs;
  for (size_t i = 0; i < read.size(); ++i) {
    for (auto& [name, listener] : read[i]) {
      const std::string certified[] = {ADS::kEdgeHttpsV4,       ADS::kEdgeHttpsV6,       ADS::kLegacy8084HttpsV4,
                                       ADS::kLegacy8084HttpsV6, ADS::kLegacy9087HttpsV4, ADS::kLegacy9087HttpsV6};
      if (i == 0 && std::find(std::begin(certified), std::end(certified), name) != std::end(certified)) {
        configurations.active->UpdateListenerTlsCertificate(listener);
      }
      inputs[i].push_back(&listener);
    }
  }
  ADS::LinkedMerge linked(inputs, settings, true, testCase.ipv6Bound);
  Resources packed;
  ADS::PackListeners(linked.Listeners(), packed, &linked);
  EXPECT_FALSE(linked.Failed());
  ExpectSameBytes(packed, Expected(source, false), "linked merge");
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, WireEqualityTest,
    ::testing::Values(Case{"FourConfigurations", FourConfigurationsFixture, true,
                           "fecb38cb9f26880e688e0a1516229c60b0e23e03"},
                      Case{"FourConfigurationsIPv4Only", FourConfigurationsFixture, false,
                           "c07f5a9457cf533a3d15420d3e0f4e4b417d098c"},
                      Case{"Collisions", CollisionFixture, true, "430339d41903cfdd9dc2fb520847fc90b46e06d4"},
                      Case{"MapOf2000Lines", [] { return MapFixture(2000); }, true, "bb91cd4d73ecd7b877e3be4d1474c6363255cf5d"}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace EnvoyAds
}  // namespace QuillProxy
