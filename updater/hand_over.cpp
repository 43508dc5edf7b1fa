/*
 * Builds and reads the fixed-size hand-over block, and wraps platform::SingleInstance so that a
 * later updater can send the recall text to the first one. The role that Acquire returns decides
 * what comes next: the first updater calls Listen, and a second one calls HandOver. Acquire,
 * Listen and HandOver each check that they run on the first thread. An empty folder turns off both
 * the lock and the hand-over.
 */
#include "updater/hand_over.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "common/misctools/misctools.h"
#include "platform/temp_file.h"
#include "toolkit/thread_check.h"

namespace {

constexpr char kLockName[] = "__szRODA_mutex__";
constexpr char kSocketName[] = "__szRODA_memory__";
constexpr char kFolderName[] = "torlane_vxm";
constexpr std::size_t kLengthSize = 4;
// 9600 - 4 = 9596 bytes, which hold the text and its closing zero byte.
constexpr std::size_t kMaxTextSize = kHandOverBlockSize - kLengthSize;  // the zero byte included

}  // namespace

std::string MakeHandOverBlock(std::string_view text) {
  // The text is cut to 9595 bytes so that 4 length bytes, the text and the zero byte fit in 9600.
  // For example, "recall" gives 4 + 6 + 1 = 11 bytes.
  text = text.substr(0, kMaxTextSize - 1);
  const auto length = static_cast<std::uint32_t>(text.size());
  std::string block;
  // The length is stored low byte first, so a length of 6 becomes the bytes 06 00 00 00.
  for (std::size_t i = 0; i < kLengthSize; ++i) block += static_cast<char>((length >> (8 * i)) & 0xFF);
  block += text;
  block += '\0';
  return block;
}

std::optional<std::string> ReadHandOverBlock(std::string_view block) {
  if (block.size() < kLengthSize) return std::nullopt;
  std::uint32_t raw = 0;
  for (std::size_t i = 0; i < kLengthSize; ++i) raw |= static_cast<std::uint32_t>(static_cast<unsigned char>(block[i])) << (8 * i);
  // The length is read as signed, so a stored length with its top bit set (FF FF FF FF is -1) is
  // turned away by the next check.
  const auto length = static_cast<std::int32_t>(raw);
  if (length <= 0) return std::nullopt;
  // substr stops at the end of the block, so a stored length larger than what the block holds
  // yields only the bytes present, and never more than 9596.
  std::string_view text = block.substr(kLengthSize, std::min<std::size_t>(static_cast<std::size_t>(length), kMaxTextSize));
  // When the text has no zero byte, find returns npos and the whole view is kept.
  return std::string(text.substr(0, text.find('\0')));
}

std::string HandOverFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Only an absolute XDG_RUNTIME_DIR is used; an unset or relative value falls through to the
  // temporary directory.
  if (runtime && runtime[0] == '/') {
    const std::string folder = std::string(runtime) + "/" + kFolderName + "/";
    if (platform::EnsurePrivateFolder(folder)) return folder;
  }
  return GetTempDirectory();
}

UpdaterInstance::UpdaterInstance(std::string folder)
    : folder_(std::move(folder)), instance_(platform::SingleInstance::Names{kLockName, kSocketName}) {
  UI_REQUIRE_FIRST_THREAD();
}

UpdaterInstance::Role UpdaterInstance::Acquire() {
  UI_REQUIRE_FIRST_THREAD();
  // With an empty folder no lock is taken. The updater counts as first, and HandOver will return
  // false.
  if (folder_.empty()) return Role::kFirst;
  return instance_.Acquire(folder_) == platform::SingleInstance::Role::kSecond ? Role::kSecond : Role::kFirst;
}

bool UpdaterInstance::Listen(std::function<void()> on_recall) {
  UI_REQUIRE_FIRST_THREAD();
  if (!on_recall) return false;
  return instance_.ListenRaw(kHandOverBlockSize, [on_recall = std::move(on_recall)](std::string block) {
    // A malformed block gives nullopt, which never equals "recall", so such blocks are ignored
    // silently.
    if (ReadHandOverBlock(block) == kRecallMessage) on_recall();
  });
}

bool UpdaterInstance::HandOver() const {
  UI_REQUIRE_FIRST_THREAD();
  return !folder_.empty() && platform::SingleInstance::SendRawToRunning(folder_, kSocketName, MakeHandOverBlock(kRecallMessage));
}
