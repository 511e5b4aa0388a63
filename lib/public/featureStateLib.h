// Product feature switches.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Loads the feature states once; later calls return at once.
void FeatureStateLib_Init(void);

#ifdef __cplusplus
}
#endif
