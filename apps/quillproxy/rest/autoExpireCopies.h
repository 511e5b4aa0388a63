// The auto-expire configuration holds a copy of each active virtual host
// (its ticket routes live there) and is merged into every push. These keep
// the copies in step with the active virtual hosts, so that what a GET of the
// active configuration shows is what Envoy gets. Serial queue only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apps/quillproxy/rest/expirableRoute.h"
#include "ombrix/http/proxyConfiguration.h"

namespace QuillProxy {
namespace Rest {

// Gives the auto-expire copy of the virtual host the domains of the active
// one; a copy that is missing, or an active virtual host that is, is left
// alone. The copy never passes through an empty domain list on the way.
void MatchCopyDomains(const Ombrix::Http::ProxyConfiguration& active, Ombrix::Http::ProxyConfiguration& autoExpire,
                      const std::string& listener, Ombrix::Http::ConnectionSourceType type,
                      const std::string& virtualHost);

// The match texts of the routes of one virtual host of the chain, or of
// every one when virtualHost is nullopt; empty when the chain is missing.
std::vector<std::string> ChainRouteTexts(const Ombrix::Http::ProxyConfiguration& configuration,
                                         const std::string& listener, Ombrix::Http::ConnectionSourceType type,
                                         const std::optional<std::string>& virtualHost);

// Erases the ticket entries of the removed routes' names, except those a
// route of the auto-expire configuration still names: tickets are kept by
// route name, so a route of the same name elsewhere keeps its tickets.
void EraseTicketEntriesOfRemovedRoutes(ExpirableRoute::Routes& tickets, const std::vector<std::string>& removed,
                                       const Ombrix::Http::ProxyConfiguration& autoExpire);

}  // namespace Rest
}  // namespace QuillProxy
