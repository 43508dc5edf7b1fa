#pragma once
// Paths, file classes and whole-file reads and writes shared by the local data store
// ("setLocalData"), the synchronous file edit and the file operations by path.
//
// Text files (".json", ".txt", ".yaml", ".js") travel to and from the page as their
// text; every other file as Base64.

#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>

// Task files are small texts: the largest one that packing and downloads read whole.
inline constexpr std::uint64_t kMaxTaskFileBytes = std::uint64_t{256} << 20;

// "<appID>/<version>/<fileName>" with the names exactly as the page sent them (the
// answers' "localPath"); empty when formatting fails.
std::string MakeRelativeDataPath(const char* appID, int version, const char* fileName);

// The text from the last "." of the whole path to its end with A-Z folded to lower case;
// empty when the path has no ".". The whole path counts, not only its last component.
std::string FileExtension(const std::string& path);

// True for exactly ".json", ".txt", ".yaml" and ".js".
bool IsTextExtension(const std::string& extension);

// A ".json" file whose last component is exactly "task.json".
bool IsTaskFile(const std::string& path);

// Task files are kept encrypted, but one whose text has at least 3 bytes and starts with
// "{" is plain JSON (written by another tool) and is used as it is.
bool LooksLikePlainJson(const std::string& text);

// "<data_folder>/<appID>/<version>/<fileName>" ("\\" in fileName read as "/"); with an empty
// fileName the version folder itself, ending with "/". Nothing when appID is not one safe
// name, fileName not a safe relative path, or the path would leave the data folder.
std::optional<std::string> StoreFilePath(const std::string& data_folder, const std::string& appID, int version,
                                         const std::string& fileName);

// True when a component of the relative name ("\\" read as "/") is one of the programs'
// own temporary names (platform::IsOwnTemporaryName): such a name never names a file of the
// page, only a file being written.
bool NamesOwnTemporary(const std::string& relative);

// A path the page gives as absolute, with "\\" read as "/"; empty unless it is absolute and
// holds no NUL (a C string would end there and name another file).
std::string PageAbsolutePath(const std::string& text);

// The Base64 payload after the first ";base64," of a row of at least 8 bytes; empty otherwise.
std::string Base64Payload(const std::string& row);

// Writes a row as the page sends it: a text file gets the row itself (an empty row leaves
// an empty file), any other file the bytes of the Base64 payload (nothing is written when
// the payload decodes to nothing). Either way the file is replaced whole (WriteWholeFile):
// a write that fails part-way leaves the old file as it was. True when written.
bool WriteFileRow(const std::string& path, bool text, const std::string& row);

// Puts content at path through a temporary file in the same folder renamed over it, so
// the old file survives any failure. The new file gets `mode`.
bool ReplaceFileContent(const std::string& path, const std::string& content, mode_t mode);

// Copies the regular file source over target (links of source followed) through a
// temporary file, keeping the source's permission bits. False when nothing was copied.
bool CopyFileReplacing(const std::string& source, const std::string& target);

// True when both paths name one existing file (links followed).
bool IsSameFile(const std::string& a, const std::string& b);

// The permission bits of a regular file (links followed), or nothing.
std::optional<mode_t> RegularFileMode(const std::string& path);

// Creates the folder that holds path, with all missing parents (a path ending with "/" is
// its own folder). True when the folder exists afterwards.
bool CreateParentFolder(const std::string& path);

// Removes a folder with everything in it, or any other entry itself (a link is never
// followed). True when nothing is left at path; a missing path is no error.
bool DeletePath(const std::string& path);
