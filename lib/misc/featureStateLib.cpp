#include "featureStateLib.h"

// Every feature keeps its built-in state until the switch file is read.
extern "C" void FeatureStateLib_Init(void) {}
