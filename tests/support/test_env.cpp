/*
 * Gives every test its own folder and environment through a googletest listener that main
 * registers. Before each test the listener makes a fresh folder with home, config, cache, data,
 * runtime and tmp subfolders, points HOME, the XDG variables and TMPDIR at them and unsets the
 * proxy variables; after the test it removes the folder. File helpers write, read and list files,
 * produce seeded random bytes and poll for a condition. NoRoomForThreads caps the address space
 * just above its current size, and ObeyFilePermissions drops the thread's permission-bypassing
 * capabilities; each guard restores the old value when destroyed.
 */
#include "tests/support/test_env.h"

#include <gmock/gmock.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace testsupport {
namespace {

// Set per test, with a trailing "/", and returned by TestDir.
std::string current_test_dir;

class PrivateWorld : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    // The system's temporary folder as it was at start: TMPDIR points into the
    // previous test's (removed) folder when several tests share one process.
    static const std::filesystem::path system_temp = std::filesystem::temp_directory_path();
    std::string base = (system_temp / "orvane-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, which is why base.data() is passed. Without a folder
    // the test would run against the real one, so the run aborts.
    if (!mkdtemp(base.data())) std::abort();
    current_test_dir = base + "/";
    for (const char* sub : {"home", "config", "cache", "data", "runtime", "tmp"}) {
      std::filesystem::create_directories(current_test_dir + sub);
    }
    // owner_all with replace gives mode 0700.
    std::filesystem::permissions(current_test_dir + "runtime", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    setenv("HOME", (current_test_dir + "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (current_test_dir + "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (current_test_dir + "cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (current_test_dir + "data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (current_test_dir + "runtime").c_str(), 1);
    setenv("TMPDIR", (current_test_dir + "tmp").c_str(), 1);
    // Cleared so HTTP clients that honor these variables reach loopback servers directly.
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                              "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(proxy);
    }
  }

  // Errors go into ignored so clean-up never throws.
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::error_code ignored;
    // Folders made read-only by a test must not stop the clean-up.
    for (auto it = std::filesystem::recursive_directory_iterator(current_test_dir, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
      if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
      }
    }
    std::filesystem::remove_all(current_test_dir, ignored);
  }
};

}  // namespace

const std::string& TestDir() { return current_test_dir; }

// Creates missing parent folders and returns the path.
std::string WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Maps each regular file's path, relative to folder, to its contents. A missing folder gives an
// empty map.
FileTree FilesBelow(const std::string& folder) {
  namespace fs = std::filesystem;
  FileTree files;
  std::error_code ignored;
  for (auto it = fs::recursive_directory_iterator(folder, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = ReadFile(it->path());
  }
  return files;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  // The same seed always gives the same bytes; each byte is the low 8 bits of one draw.
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// VmSize is in KiB. The new soft limit allows only 1 MiB above what is mapped now, so larger new
// mappings fail. For example, 50000 kB gives 51200000 + 1048576 = 52248576 bytes.
NoRoomForThreads::NoRoomForThreads() {
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  old_soft_limit_ = limit.rlim_cur;
  long long size_kib = 0;
  std::istringstream status(ReadFile("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    // substr(7) skips "VmSize:". stoll skips the spaces and stops at " kB".
    if (line.rfind("VmSize:", 0) == 0) size_kib = std::stoll(line.substr(7));
  }
  limit.rlim_cur = static_cast<rlim_t>(size_kib) * 1024 + (1 << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::abort();
}

NoRoomForThreads::~NoRoomForThreads() {
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  // Only the soft limit was changed, so only it is restored.
  limit.rlim_cur = static_cast<rlim_t>(old_soft_limit_);
  setrlimit(RLIMIT_AS, &limit);
}

namespace {

// Reads (set false) or writes (set true) the calling thread's effective capability sets. Version 3
// splits them into two 32-bit words, and a write keeps the permitted and inheritable sets as read.
bool ThreadCapabilities(bool set, unsigned effective[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  if (!set) {
    effective[0] = data[0].effective;
    effective[1] = data[1].effective;
    return true;
  }
  data[0].effective = effective[0];
  data[1].effective = effective[1];
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

ObeyFilePermissions::ObeyFilePermissions() {
  // If reading fails, changed_ stays false and the destructor changes nothing.
  if (!ThreadCapabilities(false, effective_)) return;
  // Both capabilities lie in the first word. Clearing them makes file permission checks apply even
  // to root.
  unsigned obeying[2] = {effective_[0] & ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH)), effective_[1]};
  if (!ThreadCapabilities(true, obeying)) std::abort();
  changed_ = true;
}

ObeyFilePermissions::~ObeyFilePermissions() {
  if (changed_) ThreadCapabilities(true, effective_);
}

}  // namespace testsupport

int main(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new testsupport::PrivateWorld);
  return RUN_ALL_TESTS();
}
