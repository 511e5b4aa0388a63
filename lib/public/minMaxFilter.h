// Running minimum and maximum over a sliding time window.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MinMaxFilterSample {
  double value;
  double time;
} MinMaxFilterSample;

// The caller sets the window and all three samples (usually to the first
// measurement) before the first update. The current minimum (or maximum) is
// best.value.
typedef struct MinMaxFilter {
  double window;
  MinMaxFilterSample best;
  MinMaxFilterSample second;
  MinMaxFilterSample third;
} MinMaxFilter;

void MinFilter_Update(MinMaxFilter* filter, double value, double time);
void MaxFilter_Update(MinMaxFilter* filter, double value, double time);

#ifdef __cplusplus
}
#endif
