// The checks that keep a REST change off what the built-in configuration
// defines. The built-in configuration wins the merge, so a change to one of
// its clusters, virtual hosts or routes would show in GET and in the file
// but never reach Envoy, and a restart would undo it. Each check gives the
// reason for the refusal ("cluster c is built in"), or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/quillproxy/rest/configurationOwner.h"
#include "apps/quillproxy/rest/quillCtlHandler.h"
#include "ombrix/http/proxyConfiguration.h"

namespace QuillProxy {
namespace Rest {

// The built-in virtual hosts of the chain; empty when it has none.
Ombrix::Http::VirtualHostMap BuiltinHosts(ConfigurationOwner& controller, const std::string& listener,
                                          Ombrix::Http::ConnectionSourceType type);

// Logs tag + " " + reason at level 3 and answers 400 with code 14 and
// "Invalid operation: " + reason.
void RefuseOperation(const RestCall& call, std::string_view tag, const std::string& reason);

// Whether incoming says what the built-in item says, as records or as the
// JSON that GET shows (what a client can read back and send again).
bool SameAsBuiltin(const Ombrix::Http::Cluster& builtin, const Ombrix::Http::Cluster& incoming);
bool SameAsBuiltin(const Ombrix::Http::Route& builtin, const Ombrix::Http::Route& incoming);

// Clusters.

// The first incoming cluster that bears a built-in cluster's name with other
// content.
std::optional<std::string> AltersBuiltinCluster(ConfigurationOwner& controller,
                                                const Ombrix::Http::ClusterMap& incoming);
// The first name that is a built-in cluster's.
std::optional<std::string> RemovesBuiltinCluster(ConfigurationOwner& controller, const std::vector<std::string>& names);

// Virtual hosts; name nullopt stands for all of the chain.

std::optional<std::string> RemovesBuiltinVirtualHost(ConfigurationOwner& controller, const std::string& listener,
                                                     Ombrix::Http::ConnectionSourceType type,
                                                     const std::optional<std::string>& name);
// An incoming virtual host that, taking the place of a built-in one (with
// replace), leaves out one of its domains or routes or changes its settings.
// Adding domains and routes is fine: the merge adds them.
std::optional<std::string> AltersBuiltinVirtualHost(ConfigurationOwner& controller, const std::string& listener,
                                                    Ombrix::Http::ConnectionSourceType type,
                                                    const Ombrix::Http::VirtualHostMap& incoming, bool replace);
// A domain of another incoming virtual host that a built-in virtual host of
// the chain serves: Envoy would get that virtual host without it, or refuse
// the route table.
std::optional<std::string> TakesBuiltinDomain(ConfigurationOwner& controller, const std::string& listener,
                                              Ombrix::Http::ConnectionSourceType type,
                                              const Ombrix::Http::VirtualHostMap& incoming);
std::optional<std::string> RemovesBuiltinDomain(ConfigurationOwner& controller, const std::string& listener,
                                                Ombrix::Http::ConnectionSourceType type,
                                                const std::string& virtualHost, const std::string& domain);

// Routes of one virtual host; matchTexts nullopt stands for all of them.

std::optional<std::string> RemovesBuiltinRoute(ConfigurationOwner& controller, const std::string& listener,
                                               Ombrix::Http::ConnectionSourceType type, const std::string& virtualHost,
                                               const std::optional<std::vector<std::string>>& matchTexts);
// An incoming route under a built-in route's key with other content.
std::optional<std::string> AltersBuiltinRoute(ConfigurationOwner& controller, const std::string& listener,
                                              Ombrix::Http::ConnectionSourceType type, const std::string& virtualHost,
                                              const Ombrix::Http::RouteMap& incoming);

}  // namespace Rest
}  // namespace QuillProxy
