// The figures the benchmarks make of many samples.
#pragma once

#include <vector>

namespace tavro::bench {

// The middle sample (of an even count, the upper of the two middle ones);
// NaN when there is none.
double median(std::vector<double> samples);

// The sample at fraction `p` (0 to 1) of the sorted samples, rounded down and
// never past the last; NaN when there is none.
double percentile(std::vector<double> samples, double p);

}  // namespace tavro::bench
