/*
 * Builds zip archives for the tests through minizip. WriteZip turns each Item into one entry with
 * the fixed kEntry time and either a Unix mode or DOS attributes. Each entry is stored or
 * deflated, and any failing step makes the result false. WriteZerosZip writes one deflated entry
 * of mib whole mebibytes of zero bytes. In both, the chained ok stops further writes after the
 * first failure, but the archive is still closed.
 */
#include "tests/common/xUnzip/zip_writer.h"

#include <zip.h>
#include <zlib.h>

namespace testzip {

bool WriteZip(const std::string& path, const std::vector<Item>& items) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool ok = true;
  for (const Item& item : items) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = kEntryYear;
    info.tmz_date.tm_mon = kEntryMonth - 1;
    info.tmz_date.tm_mday = kEntryDay;
    info.tmz_date.tm_hour = kEntryHour;
    info.tmz_date.tm_min = kEntryMinute;
    info.tmz_date.tm_sec = kEntrySecond;
    const bool unix_entry = item.unix_mode != 0;
    // A Unix mode, file type bits included, goes in the high 16 bits of the external attributes;
    // otherwise the DOS attributes fill the low bits.
    info.external_fa = unix_entry ? (static_cast<uLong>(item.unix_mode) << 16) : item.dos_attributes;
    // The high byte 3 marks Unix as the system that made the entry, so readers use the high
    // attribute bits; 20 is the zip format version.
    const uLong version_made_by = (unix_entry ? (3u << 8) : 0u) | 20u;
    // Method and level 0 store the data as it is. Negative MAX_WBITS gives raw deflate without a
    // zlib header, as zip entries need.
    ok = ok &&
         zipOpenNewFileInZip4_64(zip, item.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                 item.stored ? 0 : Z_DEFLATED,
                                 item.stored ? 0 : Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                 DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, version_made_by,
                                 0, 0) == ZIP_OK;
    ok = ok && zipWriteInFileInZip(zip, item.data.data(),
                                   static_cast<unsigned>(item.data.size())) == ZIP_OK;
    ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
  }
  // zipClose runs first and so always runs, even after a failed entry.
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

bool WriteZerosZip(const std::string& path, const std::string& name, int mib) {
  zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  zip_fileinfo info{};
  // The final argument turns on zip64, which allows entries larger than 4 GiB; level 1 keeps
  // compression fast.
  bool ok = zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 1, 1) ==
            ZIP_OK;
  const std::string block(1 << 20, '\0');
  for (int i = 0; i < mib && ok; ++i) {
    ok = zipWriteInFileInZip(zip, block.data(), static_cast<unsigned>(block.size())) == ZIP_OK;
  }
  ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

}  // namespace testzip
