/*
 * Keeps a windowed running minimum or maximum in three stored samples: best, second and third.
 * MinFilter_Update ranks samples with <= and MaxFilter_Update with >=, both through the same
 * Update. Each call admits the new value and ages out samples older than the filter's window.
 */
#include "minMaxFilter.h"

#include <functional>

namespace {

// Keeps the three best samples of the window, each newer than the one
// before, so that the best can be replaced when it ages out.
template <class AtLeastAsGood>
void Update(MinMaxFilter* filter, double value, double time, AtLeastAsGood atLeastAsGood) {
  // The stored time never falls behind third's, so the samples stay ordered by time.
  const MinMaxFilterSample latest{value, time > filter->third.time ? time : filter->third.time};
  // Ties count as better, so an equal value refreshes the sample's time.
  if (atLeastAsGood(value, filter->best.value)) {
    filter->best = filter->second = filter->third = latest;
  } else if (atLeastAsGood(value, filter->second.value)) {
    filter->second = filter->third = latest;
  } else if (atLeastAsGood(value, filter->third.value)) {
    filter->third = latest;
  }

  const MinMaxFilterSample now{value, time};
  const double window = filter->window;
  // The best has expired, so second and third move up and the current sample becomes third. This
  // repeats up to three times while the promoted samples are also too old.
  if (time - filter->best.time > window) {
    filter->best = filter->second;
    filter->second = filter->third;
    filter->third = now;
    if (time - filter->best.time > window) {
      filter->best = filter->second;
      filter->second = filter->third;
      if (time - filter->best.time > window) {
        filter->best = filter->second;
      }
    }
  } else if (filter->best.time == filter->second.time && time - filter->best.time > window / 4) {
    filter->second = filter->third = now;
  } else if (filter->second.time == filter->third.time && time - filter->best.time > window / 2) {
    filter->third = now;
  }
}

}  // namespace

extern "C" {

void MinFilter_Update(MinMaxFilter* filter, double value, double time) {
  Update(filter, value, time, std::less_equal<double>());
}

void MaxFilter_Update(MinMaxFilter* filter, double value, double time) {
  Update(filter, value, time, std::greater_equal<double>());
}

}  // extern "C"
