// Product feature switches, read once from the feature files at start-up.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Dictionary Dictionary;

typedef enum FeatureState {
  FEATURE_STATE_UNSET = 0,
  FEATURE_STATE_DISABLED = 1,
  FEATURE_STATE_ENABLED = 2,
} FeatureState;

// Log modes: every feature read, only changes, or (almost) nothing.
enum {
  FEATURE_STATE_LOG_ALL = 0,
  FEATURE_STATE_LOG_CHANGES = 1,
  FEATURE_STATE_LOG_QUIET = 2,
};

// Loads the feature states once; later calls return at once.
void FeatureStateLib_Init(void);
void FeatureStateLib_InitWithLogMode(uint32_t logMode);
// One feature's state as the loaded dictionary gives it.
FeatureState FeatureStateLib_ReadFeature(Dictionary* dict, const char* name, uint32_t logMode);

#ifdef __cplusplus
}
#endif
