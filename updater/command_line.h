#pragma once
// The updater's one argument: "--parm=" followed by the path of the update description
// file. The program receives an argument vector; its words joined by single blanks stand
// for the command line, and the value is everything after the first "--parm=" in it, to
// the end, blanks included and nothing unquoted. Pure functions, any thread.

#include <string>
#include <string_view>
#include <vector>

// The value of "--parm=" in the arguments after the program's own path; empty without it.
std::string ParmValue(const std::vector<std::string>& arguments);

// False for a value of 3 characters or fewer: the updater then ends at once.
bool IsUsableParm(std::string_view value);
