/*
 * Opens folders below an open folder without following any link or leaving it, and splits a path
 * into the folder that holds an entry plus the entry's own name. OpenFolderBeneath first rejects
 * absolute paths and ".." through SplitComponents, setting EXDEV. It then tries one openat2 call
 * confined to the starting folder, and walks component by component with O_NOFOLLOW when the
 * kernel has no openat2 or the caller asks for that walk. LocateBeneath trims trailing slashes,
 * takes the last component as the name and opens the rest through OpenFolderBeneath; every failure
 * is reported through errno.
 */
#include "platform/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform {
namespace {

constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;
// A rename elsewhere in the tree during a lookup makes openat2 give up (EAGAIN).
constexpr int kKernelAttempts = 8;

// The components that name something, or nothing when one of them would leave the folder.
bool SplitComponents(std::string_view relative, std::vector<std::string>& components) {
  if (!relative.empty() && relative.front() == '/') return false;
  // The bound includes relative.size(), so the part after the last slash is handled too: "a//./b"
  // yields the parts "a", "", "." and "b", which keep only a and b.
  for (std::size_t start = 0; start <= relative.size();) {
    const std::size_t slash = std::min(relative.find('/', start), relative.size());
    const std::string_view part = relative.substr(start, slash - start);
    if (part == "..") return false;
    if (!part.empty() && part != ".") components.emplace_back(part);
    start = slash + 1;
  }
  return true;
}

UniqueFd OpenStepByStep(int folder_fd, const std::vector<std::string>& components) {
  // Reopens the start itself, so an empty component list still yields a new descriptor that the
  // caller owns, with the same flags.
  UniqueFd current(openat(folder_fd, ".", kFolderFlags));
  if (!current.valid()) return current;
  for (const std::string& component : components) {
    UniqueFd next(openat(current.get(), component.c_str(), kFolderFlags | O_NOFOLLOW));
    if (!next.valid()) {
      // O_DIRECTORY reports a link as no folder: tell it apart as the kernel's walk does.
      const int error = errno;
      struct stat status {};
      const bool link = fstatat(current.get(), component.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                        S_ISLNK(status.st_mode);
      current.reset();
      // Closing current happens before errno is set, so neither the fstatat nor the close can
      // overwrite the error that is returned.
      errno = link ? ELOOP : error;
      return next;
    }
    current = std::move(next);
  }
  return current;
}

// -1 with errno ENOSYS when the kernel has no openat2.
UniqueFd OpenWithKernel(int folder_fd, std::string_view relative) {
  open_how how {};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // An empty path makes openat2 fail, so the folder itself is asked for as ".".
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  long fd = -1;
  // After eight EAGAIN results the loop gives up, returning -1 with errno still EAGAIN.
  for (int attempt = 0; attempt < kKernelAttempts; ++attempt) {
    fd = syscall(SYS_openat2, folder_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) break;
  }
  return UniqueFd(static_cast<int>(fd));
}

}  // namespace

UniqueFd OpenFolderBeneath(int folder_fd, std::string_view relative, BeneathLookup how) {
  std::vector<std::string> components;
  if (!SplitComponents(relative, components)) {
    errno = EXDEV;
    return UniqueFd();
  }
  if (how == BeneathLookup::kKernel) {
    UniqueFd fd = OpenWithKernel(folder_fd, relative);
    // Any kernel error other than ENOSYS is final; only a missing openat2 falls back to the
    // step-by-step walk.
    if (fd.valid() || errno != ENOSYS) return fd;
  }
  return OpenStepByStep(folder_fd, components);
}

EntryBeneath LocateBeneath(int folder_fd, std::string_view relative, BeneathLookup how) {
  EntryBeneath entry;
  if (!relative.empty() && relative.front() == '/') {
    entry.error = EXDEV;
    return entry;
  }
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  const std::size_t slash = relative.rfind('/');
  entry.name = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  if (entry.name.empty() || entry.name == "." || entry.name == "..") {
    // An empty path, "." or "a/." gives EINVAL; a final ".." gives EXDEV, as it would leave the
    // folder.
    entry.error = entry.name == ".." ? EXDEV : EINVAL;
    return entry;
  }
  // A bare name such as "b" opens the starting folder itself through the empty path.
  entry.folder = OpenFolderBeneath(folder_fd, slash == std::string_view::npos ? "" : relative.substr(0, slash), how);
  if (!entry.folder.valid()) entry.error = errno;
  return entry;
}

}  // namespace platform
