// The feature list and the loaded states, for the loader and its tests.
#pragma once

#include <cstddef>

#include "featureStateLib.h"

namespace FeatureStateInternal {

struct FeatureInfo {
  const char* name;
  bool enabledByDefault;
  bool techPreview = false;
};

constexpr size_t kFeatureCount = 464;
extern const FeatureInfo kFeatures[kFeatureCount];

// The state of feature index: its default until the switch file was read.
FeatureState CurrentState(size_t index);

}  // namespace FeatureStateInternal
