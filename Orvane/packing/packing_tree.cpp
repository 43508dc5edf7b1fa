/*
 * Builds, under a staging root, a mirror of source files and folders that 7-Zip can read without
 * reaching anything the walk did not check. Add first tries to open the source's parent beneath
 * its bound with no link on the way and hard-link the file there; otherwise it resolves the real
 * path, checks it against the bound, and either places a file or mirrors a folder, going down
 * through AddEntry. A file that cannot be hard-linked, and each text from AddText, is reached
 * through a /proc link to a descriptor kept in held_ (or, past held_limit_, copied), so Release
 * must wait until 7-Zip is done. AddAll spreads items over part trees on other threads that share
 * the root and the stop token. Finish gives the mirrored folders their sources' modes and times
 * once every entry is in, and the destructor makes them removable again.
 */
#include "Orvane/packing/packing_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "common/logging/logging.h"
#include "common/text/log_text.h"
#include "platform/file_move.h"
#include "platform/temp_file.h"

namespace {

// Open folders kept of each side (tree, source) while entries come from them.
constexpr std::size_t kRecentFolders = 16;
// AddAll: from how many items on, and on how many threads.
constexpr std::size_t kItemsForThreads = 256;
// The calling thread counts as one of these: AddAll starts at most kWorkers - 1 threads of its own
// and works through items itself.
constexpr std::size_t kWorkers = 4;

using FolderCache = std::vector<std::pair<std::string, platform::UniqueFd>>;

// strerror's text, also from several threads at once.
std::string ErrorText(int error) { return std::generic_category().message(error); }

std::string Unreadable(const std::string& path, int error) { return "cannot read " + path + ": " + ErrorText(error); }

// Both paths real (no links, no "." or ".." components).
bool IsSameOrBelow(const std::string& path, const std::string& folder) {
  // The root holds every path; otherwise the prefix must end at a '/', so "/a/b/c" is below "/a/b"
  // and "/a/bc" is not.
  if (folder == "/") return true;
  return path == folder || (path.starts_with(folder) && path[folder.size()] == '/');
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The path with every link resolved; errno set when there is none.
std::optional<std::string> RealPath(const std::string& path) {
  // realpath with a null buffer allocates the result, and free releases it when resolved goes out
  // of scope.
  const std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// "a/b/c" -> {"a/b", "c"}; "c" -> {"", "c"}.
std::pair<std::string, std::string> SplitLast(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The descriptor stays owned by the cache and is closed once Remember evicts it, so it must be
// used before the next Remember on the same cache.
int Recent(const FolderCache& cache, const std::string& key) {
  for (const auto& [path, folder] : cache) {
    if (path == key) return folder.get();
  }
  return -1;
}

int Remember(FolderCache& cache, const std::string& key, platform::UniqueFd folder) {
  // When full, the oldest folder goes first, its descriptor closed with it.
  if (cache.size() >= kRecentFolders) cache.erase(cache.begin());
  cache.emplace_back(key, std::move(folder));
  return cache.back().second.get();
}

// How another process (7-Zip) opens a file this process holds open.
std::string ProcessPathOf(int fd) { return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd); }

// Errors of making an entry that lie with the staging folder, not with the file placed.
bool IsStagingError(int error) {
  // Such errors name the staged path in the failure; any other failed link reports the source as
  // unreadable.
  return error == ENOSPC || error == EDQUOT || error == EROFS || error == EMFILE || error == ENFILE;
}

// Files reached through /proc take a descriptor each until 7-Zip is done: a quarter of
// what the program may open.
std::size_t HeldFileLimit() {
  // Example: a soft limit of 1024 gives 256; no limit, or none readable, gives 65536, which also
  // caps the result.
  constexpr std::size_t kWithoutLimit = 1 << 16;
  rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kWithoutLimit;
  return std::min<std::size_t>(limit.rlim_cur / 4, kWithoutLimit);
}

}  // namespace

// share divides the descriptors a tree may hold among the trees working beside it, 0 counting as
// 1. root_fd_ does not follow a link at the root itself and stays invalid when root cannot be
// opened, which TreeFolderOf reports.
PackingTree::PackingTree(std::string root, std::stop_token stop, std::size_t share)
    : root_(std::move(root)),
      root_fd_(open(root_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)),
      stop_(std::move(stop)),
      held_limit_(HeldFileLimit() / std::max<std::size_t>(share, 1)) {}

// Release comes first, so every held descriptor is closed even when the caller never released.
PackingTree::~PackingTree() {
  Release();
  // Finish may have given mirrored folders a source mode without owner read, write or search; they
  // get those back so the folders can be emptied and removed. Unfinished folders still have the
  // 0700 they were made with.
  if (!finished_) return;
  for (const Mirrored& folder : mirrored_) {
    const mode_t mode = folder.source.st_mode & 07777;
    if ((mode & S_IRWXU) != S_IRWXU) chmod(folder.path.c_str(), mode | S_IRWXU);
  }
}

void PackingTree::Release() {
  // Closing the descriptors ends the memory files of AddText and leaves the /proc links in the
  // tree pointing at nothing; each part holds its own.
  held_.clear();
  for (const std::unique_ptr<PackingTree>& part : parts_) part->Release();
}

std::vector<PackingTree::Result> PackingTree::AddAll(const std::vector<Item>& items, const std::string& bound,
                                                     std::vector<std::string>& failures) {
  // An item no worker reached, because a stop came first, stays kStopped with an empty failure.
  std::vector<Result> results(items.size(), Result::kStopped);
  failures.assign(items.size(), std::string());
  // Each item costs a link, which waits on the file system's journal: several at a time
  // take a fraction of the time, where there are enough to pay for the threads. Each
  // worker takes the next item left, so that a thread that starts late or loses its core
  // to other programs holds nobody up.
  const std::size_t workers = items.size() < kItemsForThreads ? 1 : kWorkers;
  // Each next++ hands one index to one worker, so every item is added at most once and each result
  // and failure slot has a single writer.
  std::atomic<std::size_t> next{0};
  const auto work = [&](PackingTree& tree) {
    // Items are claimed until none is left or a stop is requested; Add itself checks the stop
    // inside folders.
    for (std::size_t i = next++; i < items.size() && !stop_.stop_requested(); i = next++) {
      results[i] = tree.Add(items[i].source, items[i].stored, bound, failures[i]);
    }
  };
  // Each worker's tree gets its share of the descriptors: with a soft limit of 1024 and four
  // workers, 256 / 4 = 64 held files each, this tree included.
  held_limit_ = std::min(held_limit_, HeldFileLimit() / workers);
  std::vector<std::thread> threads;
  for (std::size_t part = 1; part < workers; ++part) {
    // Part trees share the root and the stop token but keep their own caches, bounds and held
    // files; kept in parts_, they are reached by Release and Finish, and their held files outlast
    // this call.
    parts_.push_back(std::make_unique<PackingTree>(root_, stop_, workers));
    try {
      threads.emplace_back(work, std::ref(*parts_.back()));
    } catch (const std::system_error&) {
      break;  // this thread's items fall to the others
    }
  }
  work(*this);
  // Results and failures are written by the threads until they are joined.
  for (std::thread& thread : threads) thread.join();
  return results;
}

std::string PackingTree::StagingFailure(const std::string& stored, int error) const {
  return "cannot stage " + root_ + "/" + stored + ": " + ErrorText(error);
}

// Returns a descriptor of the tree folder that will hold stored's last component, making the
// missing folders on the way with mode 0700; -1 with failure set otherwise. The descriptor belongs
// to tree_folders_.
int PackingTree::TreeFolderOf(const std::string& stored, std::string& failure) {
  if (!root_fd_.valid()) {
    failure = "cannot stage " + root_ + ": " + ErrorText(EBADF);
    return -1;
  }
  const std::string parent = SplitLast(stored).first;
  if (parent.empty()) return root_fd_.get();
  if (const int known = Recent(tree_folders_, parent); known >= 0) return known;
  // Each prefix is made in turn: for the parent "a/b", first "a", then "a/b". EEXIST is accepted,
  // as an earlier item or another tree of AddAll may have made it.
  for (std::size_t slash = parent.find('/');; slash = parent.find('/', slash + 1)) {
    const std::string part = parent.substr(0, slash);
    if (mkdirat(root_fd_.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
      failure = StagingFailure(part, errno);
      return -1;
    }
    if (slash == std::string::npos) break;
  }
  // O_NOFOLLOW: a link at the parent's last component is refused, not opened.
  platform::UniqueFd folder(openat(root_fd_.get(), parent.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) {
    failure = StagingFailure(parent, errno);
    return -1;
  }
  return Remember(tree_folders_, parent, std::move(folder));
}

// Each bound string is resolved once and kept in bounds_; nullptr, with errno from realpath, when
// the bound does not resolve.
const PackingTree::Bound* PackingTree::BoundOf(const std::string& bound) {
  if (const auto found = bounds_.find(bound); found != bounds_.end()) return &found->second;
  const std::optional<std::string> real = RealPath(bound);
  if (!real) return nullptr;
  // A bound that is a file (an absolute file listed alone) has no folder to open.
  platform::UniqueFd folder(open(real->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return &bounds_.emplace(bound, Bound{*real, std::move(folder)}).first->second;
}

// Hard-links name, taken in folder_fd, to stored in the tree, so the tree holds the very file that
// was linked; shown serves only in messages. kNotAFile sends the caller to examine the entry by
// its path.
PackingTree::Placed PackingTree::PlaceFile(int folder_fd, const std::string& name, const std::string& shown,
                                           const std::string& stored, std::string& failure) {
  const int tree = TreeFolderOf(stored, failure);
  if (tree < 0) return Placed::kFailed;
  const std::string leaf = SplitLast(stored).second;
  // With flags 0, a link at name is linked as the link itself rather than followed, which the
  // check below catches.
  if (linkat(folder_fd, name.c_str(), tree, leaf.c_str(), 0) == 0) {
    // The link holds whatever the name held at that moment: only a regular file stays.
    struct stat status {};
    const bool examined = fstatat(tree, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (examined && S_ISREG(status.st_mode)) return Placed::kPlaced;
    // Anything but a regular file leaves the tree again: a link goes back to the caller as
    // kNotAFile, while a FIFO, device or socket, or an entry that could not be examined, is left
    // out.
    unlinkat(tree, leaf.c_str(), 0);
    if (examined && S_ISLNK(status.st_mode)) return Placed::kNotAFile;
    ORV_LOG("zip", "left out %s: not a regular file", PathForLog(shown).c_str());
    return Placed::kLeftOut;
  }
  const int error = errno;
  // For example, a text placed earlier by AddText under the same stored path is kept, and the
  // stored file is not linked over it.
  if (error == EEXIST) return Placed::kPlaced;  // placed before: a text, or the same file again
  // Another file system, a file the system does not let us link, too many links, or a
  // folder (which has no hard links).
  if (error == EXDEV || error == EPERM || error == EMLINK) return HoldFile(folder_fd, name, shown, tree, stored, failure);
  failure = IsStagingError(error) ? StagingFailure(stored, error) : Unreadable(shown, error);
  return Placed::kFailed;
}

// Places a file that cannot be hard-linked: it is opened once with O_PATH and examined through
// that descriptor, then either kept open and linked from the tree by its /proc path or, once
// held_limit_ is reached, copied.
PackingTree::Placed PackingTree::HoldFile(int folder_fd, const std::string& name, const std::string& shown,
                                          int tree_folder, const std::string& stored, std::string& failure) {
  const std::string leaf = SplitLast(stored).second;
  platform::UniqueFd file(openat(folder_fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  struct stat status {};
  if (!file.valid() || fstat(file.get(), &status) != 0) {
    failure = Unreadable(shown, errno);
    return Placed::kFailed;
  }
  // A folder (linkat gives EPERM for one) or a link is for the caller to examine by path.
  if (S_ISDIR(status.st_mode) || S_ISLNK(status.st_mode)) return Placed::kNotAFile;
  if (!S_ISREG(status.st_mode)) {
    ORV_LOG("zip", "left out %s: not a regular file", PathForLog(shown).c_str());
    return Placed::kLeftOut;
  }
  if (held_.size() < held_limit_) {
    // 7-Zip follows this link to /proc/<pid>/fd/<n>, the very file examined above, even if its
    // name has changed meanwhile; getpid is used because /proc/self would name 7-Zip's own table.
    if (symlinkat(ProcessPathOf(file.get()).c_str(), tree_folder, leaf.c_str()) != 0) {
      failure = StagingFailure(stored, errno);
      return Placed::kFailed;
    }
    // The descriptor must live until 7-Zip is done; Release closes it.
    held_.push_back(std::move(file));
    return Placed::kPlaced;
  }
  // No descriptor to spare: a copy of the file checked above.
  const platform::UniqueFd from(open(("/proc/self/fd/" + std::to_string(file.get())).c_str(), O_RDONLY | O_CLOEXEC));
  if (!from.valid()) {
    failure = Unreadable(shown, errno);
    return Placed::kFailed;
  }
  const platform::UniqueFd to(
      openat(tree_folder, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The copy gets the source's permission bits, access time and modification time; errno of
  // whichever step failed goes into failure.
  const timespec times[2] = {status.st_atim, status.st_mtim};
  if (!to.valid() || !platform::CopyFileBytes(from.get(), to.get()) || fchmod(to.get(), status.st_mode & 07777) != 0 ||
      futimens(to.get(), times) != 0) {
    failure = StagingFailure(stored, errno);
    return Placed::kFailed;
  }
  return Placed::kPlaced;
}

// Fast road for a source below the bound: the folder holding it is opened beneath the bound with
// no link on the way. Example: bound "/d", source "/d/app/1/a.txt" gives parent "app/1" and name
// "a.txt", cached under "/d/app/1". kNotAFile whenever this road cannot decide.
PackingTree::Placed PackingTree::AddFromBound(const std::string& source, const std::string& stored,
                                              const std::string& bound, std::string& failure) {
  if (!source.starts_with(bound + "/")) return Placed::kNotAFile;
  const Bound* place = BoundOf(bound);
  const auto [parent, name] = SplitLast(source.substr(bound.size() + 1));
  // A bound that is a file has no folder descriptor, and a source ending in '/' has no name; both
  // take the path road.
  if (!place || !place->folder.valid() || name.empty()) return Placed::kNotAFile;
  int folder = parent.empty() ? place->folder.get() : Recent(source_folders_, source.substr(0, source.rfind('/')));
  if (folder < 0) {
    open_how how {};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    // RESOLVE_BENEATH keeps the walk below the bound's folder and RESOLVE_NO_SYMLINKS refuses any
    // link, so a folder opened here needs no real-path check.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long opened = syscall(SYS_openat2, place->folder.get(), parent.c_str(), &how, sizeof how);
    // A link on the way, a missing folder, or no openat2 here: the other road judges.
    if (opened < 0) return Placed::kNotAFile;
    folder = Remember(source_folders_, source.substr(0, source.rfind('/')), platform::UniqueFd(static_cast<int>(opened)));
  }
  return PlaceFile(folder, name, source, stored, failure);
}

// Places source at stored, trying the fast road first and then the real path. kLeftOut for a
// source that is a dangling or looping link, lies out of the bound, or is neither a regular file
// nor a folder; kFailed, with failure, when it cannot be examined or placed.
PackingTree::Result PackingTree::Add(const std::string& source, const std::string& stored,
                                     const std::string& bound_path, std::string& failure) {
  switch (AddFromBound(source, stored, bound_path, failure)) {
    case Placed::kPlaced: return Result::kDone;
    case Placed::kLeftOut: return Result::kLeftOut;
    case Placed::kFailed: return Result::kFailed;
    case Placed::kNotAFile: break;  // a folder, a link, or a link on the way
  }
  struct stat status {};
  const std::optional<std::string> real = RealPath(source);
  if (!real || stat(real->c_str(), &status) != 0) {
    // errno is saved before lstat can change it; only a source that is itself a link to nothing or
    // round a loop is left out, and anything else fails.
    const int error = errno;
    struct stat link {};
    if ((error == ENOENT || error == ENOTDIR || error == ELOOP) && lstat(source.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode)) {
      ORV_LOG("zip", "left out %s: %s", PathForLog(source).c_str(),
              error == ELOOP ? "a link round a loop" : "a link to nothing");
      return Result::kLeftOut;
    }
    failure = Unreadable(source, error);
    return Result::kFailed;
  }
  const Bound* bound = BoundOf(bound_path);
  if (!bound) {
    failure = Unreadable(bound_path, errno);
    return Result::kFailed;
  }
  // Both are real paths here, so a prefix check decides; a source out of the bound is left out,
  // not failed.
  if (!IsSameOrBelow(*real, bound->real)) {
    ORV_LOG("zip", "left out %s: a link out of %s", PathForLog(source).c_str(), PathForLog(bound->real).c_str());
    return Result::kLeftOut;
  }
  if (S_ISREG(status.st_mode)) {
    // AT_FDCWD with the real path means no link lies on the way, and PlaceFile still checks what
    // it linked.
    switch (PlaceFile(AT_FDCWD, *real, source, stored, failure)) {
      case Placed::kPlaced: return Result::kDone;
      case Placed::kFailed: return Result::kFailed;
      case Placed::kLeftOut: return Result::kLeftOut;
      case Placed::kNotAFile: break;
    }
    // kNotAFile after stat reported a regular file means the name became a link or a folder
    // meanwhile.
    ORV_LOG("zip", "left out %s: it changed while it was packed", PathForLog(source).c_str());
    return Result::kLeftOut;
  }
  if (!S_ISDIR(status.st_mode)) {
    ORV_LOG("zip", "left out %s: not a regular file", PathForLog(source).c_str());
    return Result::kLeftOut;
  }
  // open collects the folders entered on the way down for AddEntry's loop check; it starts empty
  // here.
  std::vector<struct stat> open;
  return Mirror(*real, status, stored, bound->real, open, failure);
}

// Places text at stored as a memory file reached through a /proc link, with like's permission bits
// and times, so the text lies in memory only. The descriptor is held until Release. Returns false,
// with the failing step's errno in failure, on any failure.
bool PackingTree::AddText(const std::string& stored, const std::string& text, const struct stat& like,
                          std::string& failure) {
  const int tree = TreeFolderOf(stored, failure);
  if (tree < 0) return false;
  const std::string leaf = SplitLast(stored).second;
  platform::UniqueFd file(memfd_create(leaf.c_str(), MFD_CLOEXEC));
  const timespec times[2] = {like.st_atim, like.st_mtim};
  if (!file.valid() || !platform::WriteAll(file.get(), text) || fchmod(file.get(), like.st_mode & 07777) != 0 ||
      futimens(file.get(), times) != 0 || symlinkat(ProcessPathOf(file.get()).c_str(), tree, leaf.c_str()) != 0) {
    failure = StagingFailure(stored, errno);
    return false;
  }
  held_.push_back(std::move(file));
  return true;
}

// Mirrors folder as a real folder at stored and fills it from the source folder's entries. status
// is the folder as examined before; open holds the folders being mirrored above this one.
PackingTree::Result PackingTree::Mirror(const std::string& folder, const struct stat& status,
                                        const std::string& stored, const std::string& bound,
                                        std::vector<struct stat>& open, std::string& failure) {
  if (TreeFolderOf(stored, failure) < 0) return Result::kFailed;
  // The folder is 0700 while entries go in, and Finish gives it the source's mode. EEXIST is
  // accepted, as TreeFolderOf may already have made it as a parent, for example of a text placed
  // earlier.
  if (mkdirat(root_fd_.get(), stored.c_str(), 0700) != 0 && errno != EEXIST) {
    failure = StagingFailure(stored, errno);
    return Result::kFailed;
  }
  platform::UniqueFd mirror(openat(root_fd_.get(), stored.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!mirror.valid()) {
    failure = StagingFailure(stored, errno);
    return Result::kFailed;
  }
  // Cached under stored, so TreeFolderOf for each entry stored + "/" + name finds it without
  // opening it again.
  Remember(tree_folders_, stored, std::move(mirror));
  // Recorded for Finish and the destructor, parents before their children.
  mirrored_.push_back({root_ + "/" + stored, status});
  // Regular files are placed while the folder is open; folders, links and entries of an
  // unknown kind are examined once it is closed, so that one folder is open at a time
  // whatever the depth.
  std::vector<std::string> later;
  {
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    struct stat opened {};
    if (!dir || fstat(dirfd(dir.get()), &opened) != 0) {
      failure = Unreadable(folder, errno);
      return Result::kFailed;
    }
    // The folder opened must be the one examined, so a folder swapped in between fails the
    // package.
    if (!SameFile(opened, status)) {
      failure = "cannot read " + folder + ": it changed while it was packed";
      return Result::kFailed;
    }
    std::vector<std::pair<std::string, unsigned char>> entries;
    // errno is cleared before each readdir, because a null result alone does not tell the end from
    // an error.
    errno = 0;
    while (const dirent* entry = readdir(dir.get())) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") entries.emplace_back(name, entry->d_type);
      errno = 0;
    }
    if (errno != 0) {
      failure = Unreadable(folder, errno);
      return Result::kFailed;
    }
    for (const auto& [name, type] : entries) {
      if (stop_.stop_requested()) return Result::kStopped;
      if (platform::IsOwnTemporaryName(name)) {
        ORV_LOG("zip", "left out %s/%s: a temporary file of the program", PathForLog(folder).c_str(),
                PathForLog(name).c_str());
        continue;
      }
      // When d_type says regular file, the entry is linked straight from the open folder by name,
      // with no path to resolve again; PlaceFile still checks what it linked.
      if (type == DT_REG) {
        const Placed placed = PlaceFile(dirfd(dir.get()), name, folder + "/" + name, stored + "/" + name, failure);
        if (placed == Placed::kFailed) return Result::kFailed;
        // kPlaced and kLeftOut are settled; kNotAFile, an entry that changed or became a link, is
        // examined again by path.
        if (placed != Placed::kNotAFile) continue;
      }
      later.push_back(name);
    }
  }
  // Pushed only now, with the folder closed, for the loop checks of the entries below.
  open.push_back(status);
  Result result = Result::kDone;
  for (const std::string& name : later) {
    if (stop_.stop_requested()) {
      result = Result::kStopped;
      break;
    }
    result = AddEntry(folder, name, stored + "/" + name, bound, open, failure);
    // AddEntry reports left-out entries as kDone, so only a failure or a stop ends the loop.
    if (result != Result::kDone) break;
  }
  open.pop_back();
  return result;
}

// Examines one entry of a mirrored folder by path and then places it, mirrors it or leaves it out.
// Whatever is left out is logged and returns kDone so the folder goes on; only errors of reading
// or staging fail.
PackingTree::Result PackingTree::AddEntry(const std::string& folder, const std::string& name, const std::string& stored,
                                          const std::string& bound, std::vector<struct stat>& open,
                                          std::string& failure) {
  const std::string path = folder + "/" + name;
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0) {
    failure = Unreadable(path, errno);
    return Result::kFailed;
  }
  std::string target = path;
  // A link is followed: its target's kind decides, and its real path must lie within bound.
  if (S_ISLNK(status.st_mode)) {
    if (stat(path.c_str(), &status) != 0) {
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
        failure = Unreadable(path, errno);
        return Result::kFailed;
      }
      ORV_LOG("zip", "left out %s: %s", PathForLog(path).c_str(),
              errno == ELOOP ? "a link round a loop" : "a link to nothing");
      return Result::kDone;
    }
    const std::optional<std::string> real = RealPath(path);
    if (!real) {
      failure = Unreadable(path, errno);
      return Result::kFailed;
    }
    if (!IsSameOrBelow(*real, bound)) {
      ORV_LOG("zip", "left out %s: a link out of %s", PathForLog(path).c_str(), PathForLog(bound).c_str());
      return Result::kDone;
    }
    // A link to the folder that holds it, or to one above it, would be packed within itself.
    if (S_ISDIR(status.st_mode) && IsSameOrBelow(folder, *real)) {
      // Example: in the folder "/d/a", a link resolving to "/d" is left out, as "/d/a" lies below
      // "/d".
      ORV_LOG("zip", "left out %s: a link round a loop", PathForLog(path).c_str());
      return Result::kDone;
    }
    // From here the link's real path is what gets placed or mirrored, while stored keeps the
    // link's name.
    target = *real;
  }
  if (S_ISREG(status.st_mode)) {
    // PlaceFile has already logged a kLeftOut; kNotAFile means the name changed after it was
    // examined.
    const Placed placed = PlaceFile(AT_FDCWD, target, path, stored, failure);
    if (placed == Placed::kFailed) return Result::kFailed;
    if (placed == Placed::kNotAFile) {
      ORV_LOG("zip", "left out %s: it changed while it was packed", PathForLog(path).c_str());
    }
    return Result::kDone;
  }
  if (!S_ISDIR(status.st_mode)) {
    ORV_LOG("zip", "left out %s: not a regular file", PathForLog(path).c_str());
    return Result::kDone;
  }
  // A folder already open on the way here (met through links or mounts): a loop.
  if (std::any_of(open.begin(), open.end(), [&](const struct stat& above) { return SameFile(above, status); })) {
    ORV_LOG("zip", "left out %s: a link round a loop", PathForLog(path).c_str());
    return Result::kDone;
  }
  return Mirror(target, status, stored, bound, open, failure);
}

// Runs once every entry is in, parts first: each mirrored folder gets its source's access and
// modification times and permission bits. Times wait for the last entry, because adding an entry
// changes a folder's modification time, and modes wait as well, because a source mode without
// owner write would refuse further entries.
void PackingTree::Finish() {
  for (const std::unique_ptr<PackingTree>& part : parts_) part->Finish();
  finished_ = true;
  for (const Mirrored& folder : mirrored_) {
    const timespec times[2] = {folder.source.st_atim, folder.source.st_mtim};
    utimensat(AT_FDCWD, folder.path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    chmod(folder.path.c_str(), folder.source.st_mode & 07777);
  }
}
