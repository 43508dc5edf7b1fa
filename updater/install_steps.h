#pragma once
// What the update dialog does to processes and files: ending the old program, removing
// the browser's leftovers, installing the downloaded package over the install folder,
// and starting the main program or a downloaded installer. Failures are reported by the
// results only; the dialog ignores most of them. Any thread: nothing here keeps state
// (the dialog calls them on the updater's UI thread).

#include <string>

#include "updater/updater_places.h"

// Ends the process that started the updater, but only when it is the main program (by
// its executable name) and never process 1. True when it was signalled.
bool EndParentIfMainProgram(const UpdaterPlaces& places);

// Deletes the folder with everything in it, removing links without following them.
// True when the folder itself was removed.
bool DeleteDirectory(const std::string& folder);

// Removes the package downloads ("zipXXXXXX.tmp" and their ".tmp~" parts) that earlier
// runs left in the temporary folder when they were closed or killed mid-way.
void RemoveLeftoverDownloads(const std::string& temp_folder);

// Starts the main program "<install folder>/<main program name>" in its own session
// without waiting. A failure is written to standard error.
void LaunchMainApp(const UpdaterPlaces& places);

// Starts a downloaded installer as its own program in its own session, without waiting.
// False when it could not be started.
bool StartInstaller(const std::string& path);

// The name a downloaded installer gets: the download's name followed by ".exe".
std::string InstallerPathFor(const std::string& downloaded);

// Moves the downloaded file to its installer name and makes it executable for its owner.
// False when the move failed.
bool MakeInstaller(const std::string& downloaded);
