// The REST resources that read and change the controller's proxy
// configurations (domains, clusters, virtual hosts, routes), plus the three
// that serve the system's own Envoy filters: the release of an expirable
// route's connection, the ticket lookup and the external-router lookup.
// Each runs on the serial queue as the handler's task.
#pragma once

#include "apps/quillproxy/rest/quillCtlHandler.h"

namespace QuillProxy {
namespace Rest {

// Plugs every resource below into its slot.
void AddConfigurationResources(RestResources& resources);

void DomainsPutHandler(const RestCall& call);
void DomainsDeleteHandler(const RestCall& call);
void ClustersPutHandler(const RestCall& call);
void ClustersDeleteHandler(const RestCall& call);
void VirtualHostsPutHandler(const RestCall& call);
void VirtualHostsDeleteHandler(const RestCall& call);
void RoutesPutHandler(const RestCall& call);
void RoutesDeleteHandler(const RestCall& call);
void ConnectionsPutHandler(const RestCall& call);
void TicketGetHandler(const RestCall& call);
void ExtRouterGetCluster(const RestCall& call);

}  // namespace Rest
}  // namespace QuillProxy
