// JSON form of listeners: filter chains, their network filters and the HTTP
// connection manager with its route configuration.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "apps/quillproxy/rest/json/jsonConventions.h"
#include "apps/quillproxy/rest/json/routeJson.h"
#include "ombrix/http/listenerRecords.h"

namespace QuillProxy {
namespace Json {

// The only route configuration name the connection manager accepts.
inline constexpr char kLocalRoutesName[] = "local_routes";

// What a connection manager read from JSON starts with.
Ombrix::Http::HttpConnectionManagerConfig ConnectionManagerDefaults();

// A failed listener fails the whole array; the first listener of a name stays.
bool ListenersFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::ListenerMap& listeners,
                       const TicketClock& clock = SteadyTicketClock());
bool ListenerFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::Listener& listener,
                      const TicketClock& clock = SteadyTicketClock());
// A chain that fails is left out; none left fails.
bool FilterChainsFromJson(const Logger* logger, const JsonValue& json, std::vector<Ombrix::Http::FilterChain>& chains,
                          const TicketClock& clock = SteadyTicketClock());
bool FilterChainFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::FilterChain& chain,
                         const TicketClock& clock = SteadyTicketClock());
bool FilterChainMatchFromJson(const Logger* logger, const JsonValue& json, Ombrix::Http::FilterChain& chain);
// An element no recogniser accepts is left out; none left fails.
bool FiltersFromJson(const Logger* logger, const JsonValue& json, std::vector<Ombrix::Http::NetworkFilter>& filters,
                     const TicketClock& clock = SteadyTicketClock());

// The recognisers of FiltersFromJson, in the order they are tried.
bool SniClusterFilterFromJson(const Logger* logger, const JsonValue& json);
bool KorvanNetworkFilterFromJson(const Logger* logger, const JsonValue& json);
bool ThrottlerL4FilterFromJson(const Logger* logger, const JsonValue& json);
bool HttpConnectionManagerFilterFromJson(const Logger* logger, const JsonValue& json,
                                         Ombrix::Http::HttpConnectionManagerConfig& config,
                                         const TicketClock& clock = SteadyTicketClock());

// Appends the one "/dev/stdout" access log once the members are read.
bool HttpConnectionManagerFromJson(const Logger* logger, const JsonValue& json,
                                   Ombrix::Http::HttpConnectionManagerConfig& config,
                                   const TicketClock& clock = SteadyTicketClock());
bool RouteConfigurationFromJson(const Logger* logger, const JsonValue& json,
                                Ombrix::Http::RouteConfiguration& routeConfig,
                                const TicketClock& clock = SteadyTicketClock());

// One listener object. Access logs, listener filters, tickets and the
// korvan filter's settings are not part of it.
void ListenerToJson(JsonWriter& writer, const Ombrix::Http::Listener& listener);
// The member "listeners" with every listener in map order, inside an object
// the caller opens.
void ListenersToJson(JsonWriter& writer, const Ombrix::Http::ListenerMap& listeners);

}  // namespace Json
}  // namespace QuillProxy
