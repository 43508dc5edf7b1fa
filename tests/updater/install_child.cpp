// A child for the install tests: installs a package over a folder with the updater's own
// install step. Every change of a name in the file system it makes (renames, links,
// unlinks, folders made and removed) is counted: the child can stop itself (SIGSTOP) just
// before the N-th, so a test can kill it at an exact point, and can make the F-th fail
// (EIO, nothing done) to drive the install into its rollback. When it ends it writes each
// change, one a line ("<call> <path> [<path>]", paths of the *at calls made whole from
// their folder's descriptor), to the trace file.
//   install_child <archive> <install folder> <stop before N, 0 never> <fail F, 0 never> <trace file>

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/install/package_install.h"

namespace {

long stop_before = 0;
long fail_at = 0;
std::vector<std::string> trace;

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// The whole path of `path` below the folder `folder` (a descriptor, or AT_FDCWD).
std::string At(int folder, const char* path) {
  if (folder == AT_FDCWD || path[0] == '/') return path;
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(folder);
  const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
  return (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : link) + "/" + path;
}

// Counts the call; false when it is the one to fail.
bool Counted(const char* call, const std::string& path, const std::string& other = {}) {
  trace.push_back(std::string(call) + " " + path + (other.empty() ? std::string() : " " + other));
  const long number = static_cast<long>(trace.size());
  if (number == stop_before) raise(SIGSTOP);
  if (number != fail_at) return true;
  errno = EIO;
  return false;
}

}  // namespace

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real = Real<int (*)(const char*, const char*)>("rename");
  return Counted("rename", from, to) ? real(from, to) : -1;
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static const auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
  return Counted("renameat", At(from_dir, from), At(to_dir, to)) ? real(from_dir, from, to_dir, to) : -1;
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) noexcept {
  static const auto real = Real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  return Counted("renameat2", At(from_dir, from), At(to_dir, to)) ? real(from_dir, from, to_dir, to, flags) : -1;
}

extern "C" int link(const char* from, const char* to) noexcept {
  static const auto real = Real<int (*)(const char*, const char*)>("link");
  return Counted("link", from, to) ? real(from, to) : -1;
}

extern "C" int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  static const auto real = Real<int (*)(int, const char*, int, const char*, int)>("linkat");
  return Counted("linkat", At(from_dir, from), At(to_dir, to)) ? real(from_dir, from, to_dir, to, flags) : -1;
}

extern "C" int unlink(const char* path) noexcept {
  static const auto real = Real<int (*)(const char*)>("unlink");
  return Counted("unlink", path) ? real(path) : -1;
}

extern "C" int unlinkat(int dir, const char* path, int flags) noexcept {
  static const auto real = Real<int (*)(int, const char*, int)>("unlinkat");
  return Counted("unlinkat", At(dir, path)) ? real(dir, path, flags) : -1;
}

extern "C" int rmdir(const char* path) noexcept {
  static const auto real = Real<int (*)(const char*)>("rmdir");
  return Counted("rmdir", path) ? real(path) : -1;
}

extern "C" int mkdir(const char* path, mode_t mode) noexcept {
  static const auto real = Real<int (*)(const char*, mode_t)>("mkdir");
  return Counted("mkdir", path) ? real(path, mode) : -1;
}

extern "C" int mkdirat(int dir, const char* path, mode_t mode) noexcept {
  static const auto real = Real<int (*)(int, const char*, mode_t)>("mkdirat");
  return Counted("mkdirat", At(dir, path)) ? real(dir, path, mode) : -1;
}

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  stop_before = std::atol(argv[3]);
  fail_at = std::atol(argv[4]);
  const bool installed = InstallPackage(argv[1], argv[2]);
  std::ofstream out(argv[5]);
  for (const std::string& line : trace) out << line << '\n';
  return installed ? 0 : 1;
}
