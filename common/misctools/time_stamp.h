#pragma once
// The formatting step of GetTimeStamp, for a given instant.

#include <time.h>

#include <string>

// Local time of when as "%F %T" plus the fractions GetTimeStamp(mode) describes.
std::string FormatTimeStamp(const timespec& when, int mode);
