/*
 * Converts steady-clock durations to fractional milliseconds and finds a sample's median by
 * sorting its own copy.
 */
#include "Statistics.h"

#include <algorithm>

double milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    // With four values, middle is 2, so the mean of values[1] and values[2] is returned.
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}
