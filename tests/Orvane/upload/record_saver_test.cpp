/*
 * Checks that RecordSaver never leaves a half-written or shrinking record on disk while parts are
 * added. A reader thread keeps loading the record through UploadRecorder while the saver takes 400
 * parts. Every read must parse, keep the upload id, hold parts 1..k in order with their own etag
 * and md5, and hold no fewer parts than the read before. The record loaded after the saver's scope
 * ends must hold all 400 parts and the original file size.
 */
#include "Orvane/upload/record_saver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "Orvane/upload/upload_recorder.h"
#include "tests/support/test_env.h"

namespace {

using upload::UploadRecord;
using upload::UploadedPart;

// A fixed etag and md5 per number: 3 gives "etag-3" and "md5-3".
UploadedPart PartNumbered(int number) { return {"etag-" + std::to_string(number), "md5-" + std::to_string(number)}; }

// Parts 1..k, each with its own etag.
bool HoldsTheFirstParts(const UploadRecord& record) {
  // The part numbers must run 1, 2, 3, … with no gap, each holding its own etag and md5. An empty
  // record passes.
  int expected = 1;
  for (const auto& [number, part] : record.parts) {
    if (number != expected || part.etag != PartNumbered(number).etag || part.md5 != PartNumbered(number).md5) return false;
    ++expected;
  }
  return true;
}

// Whenever it is read, the record on disk is whole and holds the parts confirmed up to some
// moment; once the saver is gone it holds every part.
TEST(RecordSaver, TheRecordOnDiskIsAlwaysWholeAndEndsWithEveryPart) {
  constexpr int kParts = 400;
  const std::optional<upload::UploadRecorder> recorder = upload::UploadRecorder::Open(testsupport::TestDir() + "records");
  ASSERT_TRUE(recorder);
  UploadRecord record;
  // Load finds the record by this target string.
  record.target = "host\nbucket\nkey\n/data/a.zip";
  record.fileSize = 1 << 30;
  record.partSize = 4 << 20;
  record.uploadId = "upload-1";
  record.expireAt = 4102444800;
  // Saved once with no parts, so that the reader's first Load already finds a record.
  ASSERT_TRUE(recorder->Save(record));

  std::atomic<bool> sending{true};
  std::atomic<int> badReads{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    std::size_t seen = 0;
    while (sending) {
      const std::optional<UploadRecord> onDisk = recorder->Load(record.target);
      ++reads;
      // A read is bad when the record is missing, has lost its upload id, holds parts out of order
      // or with foreign values, or holds fewer parts than an earlier read.
      if (!onDisk || onDisk->uploadId != "upload-1" || !HoldsTheFirstParts(*onDisk) || onDisk->parts.size() < seen) {
        ++badReads;
      } else {
        // Tracks the largest part count seen so far, the floor for every later read.
        seen = onDisk->parts.size();
      }
    }
  });
  {
    // The saver lives only in this block; by the time the block closes, every part must be on
    // disk.
    upload::RecordSaver saver(*recorder, record);
    for (int number = 1; number <= kParts; ++number) saver.AddPart(number, PartNumbered(number));
  }
  // Loaded before the reader stops, while the reader may still be reading the same file.
  const std::optional<UploadRecord> lastSaved = recorder->Load(record.target);
  sending = false;
  reader.join();

  // Makes sure the reader ran at least once, so that badReads == 0 means something.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(badReads.load(), 0);
  ASSERT_TRUE(lastSaved);
  EXPECT_EQ(lastSaved->parts.size(), static_cast<std::size_t>(kParts));
  EXPECT_TRUE(HoldsTheFirstParts(*lastSaved));
  EXPECT_EQ(lastSaved->fileSize, record.fileSize);
}

}  // namespace
