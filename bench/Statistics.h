#pragma once

#include <chrono>
#include <vector>

double milliseconds(std::chrono::steady_clock::duration duration);
// The middle value; for an even count, the mean of the two middle ones.
double median(std::vector<double> values);
