// What Envoy checks across the resources of a discovery response, for the
// test peer: a route names a cluster Envoy has, and a domain appears once per
// route table. (Each resource's own rules: envoyValidation.h.) A refused
// response changes nothing, as in Envoy.
#pragma once

#include "tests/support/adsTestPeer.h"

namespace QuillTest {

// A checker for AdsTestPeer (with Mode::kEnforce the peer then rejects what
// Envoy would). It remembers the clusters of the last cluster response it
// passed; use one per peer.
AdsTestPeer::Checker MakeEnvoyRulesChecker();

}  // namespace QuillTest
