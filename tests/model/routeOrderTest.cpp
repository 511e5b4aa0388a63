// The order in which a virtual host keeps its routes, and the keys that tell
// routes apart.
#include <gtest/gtest.h>

#include "ombrix/http/routeRecords.h"

namespace {

using namespace Ombrix::Http;

std::vector<RouteKey> KeysInOrder(const std::vector<RouteKey>& keys) {
  RouteMap routes;
  for (const RouteKey& key : keys) {
    routes.emplace(key, Route());
  }
  std::vector<RouteKey> order;
  for (const auto& entry : routes) {
    order.push_back(entry.first);
  }
  return order;
}

// Keys sort in descending order: "/b" comes before both "/a" keys, and when one key is a prefix of
// another, the longer {"/a", "x"} comes before the bare {"/a"}.
TEST(RouteOrderTest, GreaterTextFirstThenLongerKeys) {
  const std::vector<RouteKey> expected{{"/b"}, {"/a", "x"}, {"/a"}};
  EXPECT_EQ(KeysInOrder({{"/a"}, {"/a", "x"}, {"/b"}}), expected);
}

// Equal-length keys compare element by element, descending: {"/a","y","1"} beats {"/a","x","2"} at
// the second element, which beats {"/a","x","1"} at the third; {"/","z"} is last because "/" sorts
// below "/a".
TEST(RouteOrderTest, EqualLengthKeysOrderByFirstDifferingElement) {
  const std::vector<RouteKey> expected{{"/a", "y", "1"}, {"/a", "x", "2"}, {"/a", "x", "1"}, {"/", "z"}};
  EXPECT_EQ(KeysInOrder({{"/a", "x", "1"}, {"/", "z"}, {"/a", "x", "2"}, {"/a", "y", "1"}}), expected);
}

TEST(RouteOrderTest, LongerPrefixTextComesBeforeItsOwnPrefix) {
  // "/api/v1" > "/api" in byte order, so the more specific prefix is tried first.
  const std::vector<RouteKey> expected{{"/api/v1"}, {"/api"}, {"/"}};
  EXPECT_EQ(KeysInOrder({{"/"}, {"/api"}, {"/api/v1"}}), expected);
}

// A prefix and a full-path match on the same text, and a header match and its inverted copy, must
// each yield distinct keys; only the plain prefix key is the bare text.
TEST(RouteOrderTest, KeysTellApartWhatEnvoyTellsApart) {
  RouteMatch prefix("/a", false);
  RouteMatch path("/a", true);
  RouteMatch withHeader("/a", false);
  withHeader.headers.push_back({HeaderExactMatch{"v"}, "x-h", false});
  RouteMatch inverted = withHeader;
  inverted.headers[0].invert_match = true;

  EXPECT_EQ(prefix.key(), RouteKey{"/a"});
  EXPECT_NE(prefix.key(), path.key());
  EXPECT_NE(prefix.key(), withHeader.key());
  EXPECT_NE(withHeader.key(), inverted.key());
  // Every extended key still starts with the match text and ranks above the bare prefix key, which
  // places it earlier in the descending table.
  for (const RouteMatch* match : {&path, &withHeader, &inverted}) {
    EXPECT_EQ(match->key().front(), "/a");
    EXPECT_TRUE(IsGreater(match->key(), prefix.key())) << "a more specific route comes first";
  }
}

TEST(RouteOrderTest, EqualRangeOfAMatchTextFindsEveryRouteOfIt) {
  RouteMap routes;
  RouteMatch withHeader("/a", false);
  withHeader.headers.push_back({HeaderPresentMatch{true}, "x-h", false});
  for (const RouteMatch& match : {RouteMatch("/b", false), RouteMatch("/a", false), RouteMatch("/a", true),
                                  withHeader, RouteMatch("/", false)}) {
    routes.emplace(match.key(), Route(RouteAction(), match, std::nullopt));
  }
  // Looking up by the text alone treats each key whose first element is "/a" as equal, so the
  // prefix, path and header routes match while "/b" and "/" fall outside: three in all.
  auto [first, last] = routes.equal_range(std::string_view("/a"));
  EXPECT_EQ(std::distance(first, last), 3);
  for (auto it = first; it != last; ++it) {
    EXPECT_EQ(it->second.match.Text(), "/a");
  }
}

// The duplicate {"/a"} is recorded once, and the keys come out in table order: "path" is above
// "header:x=1" byte-wise, and both are above the bare key.
TEST(RouteOrderTest, RouteKeyIndexRecordsEachKeyOnceInTableOrder) {
  RouteKeyIndex index;
  AddRouteKey(index, "/a", {"/a"});
  AddRouteKey(index, "/a", {"/a", "path"});
  AddRouteKey(index, "/a", {"/a"});
  AddRouteKey(index, "/a", {"/a", "header:x=1"});
  const std::vector<RouteKey> expected{{"/a", "path"}, {"/a", "header:x=1"}, {"/a"}};
  EXPECT_EQ(index.at("/a"), expected);

  // Keys added one at a time, in any order, index as the whole table does.
  RouteMap routes;
  for (const RouteKey& key : expected) {
    routes.emplace(key, Route());
  }
  RouteKeyIndex whole;
  // Rebuilds the list from the map's own iteration, so equality shows that AddRouteKey's
  // one-at-a-time inserts land where the sorted table puts them.
  for (const auto& [key, route] : routes) {
    whole["/a"].push_back(key);
  }
  EXPECT_EQ(index, whole);
}

}  // namespace
