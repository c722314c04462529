#pragma once

#include <algorithm>
#include <vector>

// The middle of the figures; of an even count, the mean of the middle two (the rounds are few). 0 for none.
inline double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t half = values.size() / 2;
    return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}
