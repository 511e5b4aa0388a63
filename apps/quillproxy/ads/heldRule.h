// Up to which announced state an Envoy holds one resource type, as its
// stream shows it. A type the stream asked for is held at the state of the
// content Envoy last accepted on it. One it has not asked for (Envoy asks
// for listeners only once its clusters are warm; one with static listeners
// never does) is taken to hold the type's baseline: what the newest Envoy
// last accepted of it, or before any did, what the daemon started with. A
// map load is never saved, so it moves the baseline along where the type
// was held just before it: what a load changes makes no change wait.
#pragma once

#include <cstdint>
#include <optional>

#include "apps/quillproxy/ads/sentResources.h"

namespace QuillProxy {
namespace EnvoyAds {

class HeldRule {
public:
  // What a stream that has not asked for the type found of it: the newest
  // state whose content was the baseline, and which baseline that was.
  struct Match {
    uint64_t state = 0;
    uint64_t serial = 0;
  };
  // What the stream that decides shows of the type, as a map load begins.
  struct Shown {
    bool asked = false;
    uint64_t heldState = 0;
  };
  enum class LoadVerdict {
    kStays,    // the deciding stream asked for the type: its answers move the baseline
    kMoves,    // held at the last announced state, or nothing taken yet (the start)
    kCompare,  // only the content can tell: no stream decides, or it held an older state
  };

  // The content to match against, and a serial that grows with each new
  // one; none before the start.
  const std::optional<SentResources>& Baseline() const { return mBaseline; }
  uint64_t Serial() const { return mSerial; }

  // A stream's held state of the type; 0 when none.
  uint64_t HeldState(bool asked, uint64_t acceptedState, const Match& match) const;
  // The content at state was found to be the baseline of serial.
  void NoteMatch(Match& match, uint64_t state, uint64_t serial) const;

  // The newest Envoy accepted content, on a stream that asked for the type;
  // or a map load moved the baseline, or the daemon started with it.
  void Take(SentResources content);

  // Whether a map load about to begin moves the baseline, from what the
  // deciding stream (none: null) shows at the last announced state.
  LoadVerdict BeforeLoad(const Shown* decider, uint64_t lastState) const;
  // What was found as the load began. Its content is taken once it is done,
  // unless a newer baseline came meanwhile: that one then holds.
  void SetLoadMoves(bool moves) { mLoadMovesFrom = moves ? std::optional<uint64_t>(mSerial) : std::nullopt; }
  bool LoadMoves() const { return mLoadMovesFrom == mSerial; }

private:
  std::optional<SentResources> mBaseline;
  uint64_t mSerial = 0;
  std::optional<uint64_t> mLoadMovesFrom;  // the serial the load began with
};

}  // namespace EnvoyAds
}  // namespace QuillProxy
