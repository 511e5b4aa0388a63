/*
 * Computes a stream's held state and whether a map load moves the baseline; each baseline has its
 * own serial, so what was matched against an older one no longer counts.
 */
#include "apps/quillproxy/ads/heldRule.h"

#include <algorithm>
#include <utility>

namespace QuillProxy {
namespace EnvoyAds {

uint64_t HeldRule::HeldState(bool asked, uint64_t acceptedState, const Match& match) const {
  if (asked) {
    return acceptedState;
  }
  // A match against an older baseline's serial counts as holding nothing.
  return mBaseline && match.serial == mSerial ? match.state : 0;
}

void HeldRule::NoteMatch(Match& match, uint64_t state, uint64_t serial) const {
  if (serial != mSerial) {
    return;  // a newer baseline came meanwhile: matched again against it
  }
  // The first match for this serial starts from zero; later ones keep the highest state, so 5 then
  // 3 leaves 5.
  if (match.serial != serial) {
    match = Match{0, serial};
  }
  match.state = std::max(match.state, state);
}

void HeldRule::Take(SentResources content) {
  mBaseline = std::move(content);
  ++mSerial;
}

HeldRule::LoadVerdict HeldRule::BeforeLoad(const Shown* decider, uint64_t lastState) const {
  if (decider != nullptr && decider->asked) {
    return LoadVerdict::kStays;
  }
  if (!mBaseline || (decider != nullptr && decider->heldState >= lastState)) {
    return LoadVerdict::kMoves;
  }
  return LoadVerdict::kCompare;
}

}  // namespace EnvoyAds
}  // namespace QuillProxy
