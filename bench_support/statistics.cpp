/*
 * Sorts its own copy of the samples and picks one by index, so the caller's order stays. Of ten
 * samples, fraction 0.95 picks index 9.
 */
#include "statistics.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tavro::bench {

double median(std::vector<double> samples) {
  if (samples.empty()) return NAN;
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return NAN;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(static_cast<double>(samples.size()) * p);
  return samples[std::min(samples.size() - 1, at)];
}

}  // namespace tavro::bench
