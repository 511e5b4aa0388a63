// What the REST API asks a route resolver, and what it gets back: a status
// to answer with, or the upstream cluster to use.
#pragma once

#include <string>
#include <variant>

#include "ombrix/http/clusterRecords.h"
#include "ombrix/http/httpService.h"

namespace QuillProxy {

struct RouteResolveQuery {
  std::string prefix;  // the route name, for resolvers that have routes
  std::string uri;
};

// 0 the status to answer, 1 the cluster to use.
using RouteResolveResult = std::variant<Ombrix::Http::ResponseCode, Ombrix::Http::Cluster>;

inline bool IsCluster(const RouteResolveResult& result) { return result.index() == 1; }

class RouteResolver {
public:
  virtual ~RouteResolver() = default;
  virtual RouteResolveResult Resolve(const RouteResolveQuery& query) = 0;
};

}  // namespace QuillProxy
