// The linked merge walks, route for route, what the plain merge and mirror
// copy: small crafted tables where configurations hold the same keys, where
// a sidecar's own routes fall among or inside the mirrored copies, and where
// keys share their first element.

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/quillproxy/ads/builtinNames.h"
#include "apps/quillproxy/ads/configurationMerge.h"
#include "apps/quillproxy/ads/linkedMerge.h"
#include "apps/quillproxy/ads/listenerToXds.h"
#include "bench/support/fourConfigurations.h"

namespace QuillProxy {
namespace ADS {
namespace {

namespace Http = Ombrix::Http;

// One route of a case: on the edge HTTPS host or the sidecar's, in one of
// the four configurations (0 is merged first).
struct Placed {
  size_t configuration;
  bool sidecar;
  std::string text;
  bool isPath = false;
  std::vector<std::string> headers = {};  // names of exact header matches
  bool byHeader = false;                   // a cluster-header route, which no mirror copies
};

Http::Route RouteOf(const Placed& placed, size_t index) {
  Http::RouteAction action;
  action.SetCluster("c" + std::to_string(index));
  if (placed.byHeader) action.SetClusterHeader("x-cluster");
  Http::Route route(action, Http::RouteMatch(placed.text, placed.isPath), std::nullopt);
  for (const std::string& header : placed.headers) {
    route.match.headers.push_back({Http::HeaderExactMatch{"1"}, header, false});
  }
  return route;
}

struct Case {
  const char* name;
  std::vector<Placed> routes;
};

std::vector<Case> Cases(const MirrorSettings& settings) {
  const std::string& http1 = settings.http1Prefix;
  const std::string& http2 = settings.http2Prefix;
  std::vector<Case> cases;
  cases.push_back({"keys several configurations hold",
                   {{0, false, "/t"},
                    {1, false, "/t"},
                    {3, false, "/t"},
                    {1, false, "/t", true},
                    {2, false, "/t", true},
                    {2, false, "/u"},
                    {3, false, "/u"},
                    {0, true, "/t"},
                    {2, true, "/t"}}});
  {
    // Runs that overtake one another often, with keys held twice between.
    Case interleaved{"interleaved runs", {}};
    for (size_t i = 0; i < 40; ++i) {
      interleaved.routes.push_back({i % 3, false, "/k" + std::to_string(i)});
      if (i % 7 == 0) interleaved.routes.push_back({(i + 1) % 3, false, "/k" + std::to_string(i)});
      if (i % 5 == 0) interleaved.routes.push_back({i % 4, true, "/k" + std::to_string(i)});
    }
    cases.push_back(interleaved);
  }
  cases.push_back({"sidecar routes among and inside the mirrored ones",
                   {{1, false, "/a"},
                    {1, false, "/m"},
                    {2, false, "/m", true},
                    {2, false, "/z"},
                    {1, false, "/x", false, {}, true},
                    {2, true, http1 + "/m"},
                    {2, true, http1 + "/m", true},
                    {1, true, http2 + "/a"},
                    {2, true, http1 + "/n"},
                    {2, true, http1 + "/x"},
                    {2, true, http1},
                    {2, true, http1 + "/"},
                    {2, true, http1.substr(0, http1.size() - 1)},
                    {2, true, http1 + "0"},
                    {2, true, http1 + "."},
                    {2, true, http2 + "/zz"},
                    {2, true, "/external-corrib/http3"},  // the built-ins hold "/external-corrib/http"
                    {2, true, "/"},
                    {2, true, "~"}}});
  cases.push_back({"keys that share their first element",
                   {{1, false, "/h"},
                    {1, false, "/h", false, {"x-a"}},
                    {2, false, "/h", false, {"x-a"}},
                    {2, false, "/h", false, {"x-b"}},
                    {3, false, "/h", false, {"x-a", "x-b"}},
                    {1, false, "/h", true, {"x-a"}},
                    {2, false, "/h", true},
                    {2, false, "/h", false, {"x-c"}, true},
                    {1, true, http1 + "/h", false, {"x-a"}},
                    {2, true, http2 + "/h", true},
                    {2, true, http1 + "/h", false, {"x-z"}},
                    {2, true, "/h", false, {"x-a"}}}});
  return cases;
}

TEST(LinkedMergeTest, WalksWhatThePlainMergeCopies) {
  const MirrorSettings settings = MakeMirrorSettings("proxy1", 443);
  for (const Case& testCase : Cases(settings)) {
    SCOPED_TRACE(testCase.name);
    std::array<Ombrix::Ref<Http::ProxyConfiguration>, 4> configurations = {
        QuillBench::Builtins(), QuillBench::Builtins(), QuillBench::Builtins(), QuillBench::Builtins()};
    for (size_t i = 0; i < testCase.routes.size(); ++i) {
      const Placed& placed = testCase.routes[i];
      const auto place = placed.sidecar ? std::make_pair(kSidecarV4, Http::ConnectionSourceType::LOCAL)
                                        : std::make_pair(kEdgeHttpsV4, Http::ConnectionSourceType::ANY);
      ASSERT_EQ(configurations[placed.configuration]->AddRoute(place.first, place.second, kLocalServiceHost,
                                                               RouteOf(placed, i)),
                Http::AddRouteResult::CHANGED)
          << placed.text;
    }
    std::array<Http::ListenerMap, 4> read;
    LinkedMerge::Inputs inputs;
    for (size_t i = 0; i < read.size(); ++i) {
      read[i] = configurations[i]->GetListeners();
      for (const auto& [name, listener] : read[i]) inputs[i].push_back(&listener);
    }

    Http::ListenerMap plain = read[0];
    for (size_t i = 1; i < read.size(); ++i) MergeListeners(plain, read[i]);
    MirrorSidecarRoutes(plain, settings, true, true);
    xds::Resources expected;
    PackListeners(plain, expected);

    LinkedMerge linked(inputs, settings, true, true);
    xds::Resources walked;
    PackListeners(linked.Listeners(), walked, &linked);
    EXPECT_FALSE(linked.Failed());
    ASSERT_EQ(walked.size(), expected.size());
    for (int i = 0; i < walked.size(); ++i) {
      EXPECT_TRUE(walked[i].value() == expected[i].value()) << "listener #" << i << " differs";
    }
  }
}

}  // namespace
}  // namespace ADS
}  // namespace QuillProxy
