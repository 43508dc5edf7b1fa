#pragma once
// Zip extraction shared by the main program and the updater.
//
// Entries are written below the target folder only: names are taken with "\\" as "/"
// and must pass the shared path checker (relative, no "..", no empty component, valid
// UTF-8); symbolic link entries and entries that would pass through a link already on
// disk are refused. Each file is written to a temporary name and renamed into place
// only after its CRC checked out, so a damaged entry never destroys the file it would
// replace and a running executable is replaced safely.
// Unix modes stored in the archive are kept (masked to 0777, always owner-writable).
// Neither form changes the process's current folder; calls may run at the same time.

#include <cstdint>
#include <limits>
#include <string>

namespace xUnzip {

// Extracts every entry of the archive into target_folder (which must exist).
// 1 when the archive lists at least one entry and every entry was written;
// 0 when the archive or the folder is missing, the archive is empty or unreadable, or
// any entry failed or was refused (the other entries are still written).
std::int32_t UnzipFile(const std::string& archive, const std::string& target_folder);

// Extracts the first entry whose stored name equals entry_name, ignoring ASCII case
// ("/" and "\\" are not interchangeable here), under its stored name below target_folder.
// 1 when the archive lists at least one entry and either no entry has that name or the
// entry was written; 0 when the archive or folder is missing, the archive is empty or
// unreadable, or the matching entry failed, was refused, or is larger than
// max_entry_size bytes (nothing is written then).
std::int32_t UnzipFile(const std::string& archive, const std::string& entry_name,
                       const std::string& target_folder,
                       std::uint64_t max_entry_size = std::numeric_limits<std::uint64_t>::max());

}  // namespace xUnzip
