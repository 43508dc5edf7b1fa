// A child for the install tests: installs a package over a folder with the updater's own
// install step and stops itself (SIGSTOP) right after its N-th rename, so a test can kill
// it at an exact point of the install. Writes how many renames a whole install made.
//   install_child <archive> <install folder> <stop after N renames, 0 never> <count file>

#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "updater/package_install.h"

namespace {

long stop_after = 0;
long renames = 0;

void Counted() {
  if (++renames == stop_after) raise(SIGSTOP);
}

template <typename Function>
Function Real(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every rename of the install (the extraction's and the install's own) passes here.
extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real = Real<int (*)(const char*, const char*)>("rename");
  const int result = real(from, to);
  Counted();
  return result;
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  static const auto real = Real<int (*)(int, const char*, int, const char*)>("renameat");
  const int result = real(from_dir, from, to_dir, to);
  Counted();
  return result;
}

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  stop_after = std::atol(argv[3]);
  const bool installed = InstallPackage(argv[1], argv[2]);
  std::ofstream(argv[4]) << renames;
  return installed ? 0 : 1;
}
