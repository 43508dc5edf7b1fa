#pragma once
// The updater's single instance and its hand-over. The first updater locks
// "__szRODA_mutex__" in a private per-user folder and listens on the Unix socket
// "__szRODA_memory__" beside it; a later updater finds the lock taken, writes one
// hand-over block ("recall") to the socket and ends, and the first one brings its
// dialog to the front. The lock dies with its holder, so a killed updater never blocks
// the next start.
//
// Hand-over block: 4-byte little-endian signed length, the text, a zero byte; at most
// kHandOverBlockSize bytes in all.
//
// UpdaterInstance: made and used on the updater's first thread (checked); the recall
// callback runs on the listener thread and must only post work elsewhere. Owns the lock
// and socket until it is destroyed.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/single_instance.h"

inline constexpr char kRecallMessage[] = "recall";
inline constexpr std::size_t kHandOverBlockSize = 9600;

// The block carrying `text` (cut to what fits).
std::string MakeHandOverBlock(std::string_view text);

// The text of a block: `length` bytes from offset 4, ending early at a zero byte and never
// past the block; nothing when the length is not above 0 or the block is too short to hold one.
std::optional<std::string> ReadHandOverBlock(std::string_view block);

// "$XDG_RUNTIME_DIR/torlane_vxm/" when that folder is (or can be made) private to the user,
// else the private temporary folder; empty when neither can be had.
std::string HandOverFolder();

class UpdaterInstance {
 public:
  enum class Role {
    kFirst,   // this updater shows the dialog
    kSecond,  // another updater runs: hand over and end
  };

  explicit UpdaterInstance(std::string folder = HandOverFolder());

  // Takes the lock without waiting. An unusable folder counts as first (with no hand-over).
  Role Acquire();

  // First updater: calls on_recall (listener thread) for each "recall" block. False when
  // the socket cannot be made.
  bool Listen(std::function<void()> on_recall);

  // Second updater: writes the "recall" block to the first one. False when it was not heard.
  bool HandOver() const;

 private:
  std::string folder_;
  platform::SingleInstance instance_;
};
