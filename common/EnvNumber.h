#pragma once

// A whole number from the environment, for the settings with which tests
// shorten the daemon's waits: fallback when the variable is unset, empty,
// not a number or outside low to high.
long long envNumber(const char* name, long long fallback, long long low, long long high);
