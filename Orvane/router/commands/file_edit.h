#pragma once
// The synchronous edit of the local data store behind the page's "CallNaviteFuncFileEdit".
//
// Threads: UI thread (0) only; only the write of "set" runs later, on "kThreadMisc".

#include <string>

class CommandContext;

// Runs one operation of the parameter text (a _LocalData request) and returns its
// result; output receives the text the page gets.
bool FileEdit(CommandContext& context, const std::string& param, std::string& output);
