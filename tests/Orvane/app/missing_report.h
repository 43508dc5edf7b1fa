#pragma once
// What a window test of the real program says when it waited in vain for its page's
// report. The test's thread only.

#include <sys/types.h>

#include <set>
#include <string>

// Whether each program in `started` still runs or how it ended (those that ended are
// reaped and taken out of the set), whether anything listens on the ports the annotation
// server was started on (as the stand-ins' record names them) and which processes do, that
// the program ends its helper programs by name, and the record itself.
std::string MissingReportText(std::set<pid_t>& started, const std::string& record_file);
