#pragma once

// The median of a benchmark's repeated measurements: one stretch of a shared machine's load
// moves it less than it moves the mean.

#include <algorithm>
#include <vector>

namespace pellix::bench {

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace pellix::bench
