#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace tamri::store {

// A snapshot file holds a header (a magic naming the format and its version, then the stamp
// that ties it to one state of its database) and a body of raw values, followed by an XXH3
// checksum of the body. Writing goes
// to "<path>.tmp" and renames over `path` at Finish, so a reader sees a whole file or none; a
// file cut short or changed on disk fails the checksum. The file is local to one machine: values
// are written in the machine's own byte order.
class SnapshotWriter {
 public:
  ~SnapshotWriter();
  // Starts "<path>.tmp". Errors: "snapshot: <path>: <system message>".
  static Result<std::unique_ptr<SnapshotWriter>> Create(const std::string& path,
                                                        std::string_view magic,
                                                        std::string_view stamp);
  void PutBytes(std::span<const std::byte> bytes);
  template <class T>
  void PutArray(std::span<const T> values) {
    PutBytes(std::as_bytes(values));
  }
  void PutU64(uint64_t v) { PutArray(std::span<const uint64_t>(&v, 1)); }
  void PutString(std::string_view s);
  // Writes the checksum, flushes and renames the file into place.
  Status Finish();

 private:
  SnapshotWriter(std::string path, std::FILE* f);
  struct Hash;
  std::string path_;
  std::FILE* f_;
  std::unique_ptr<Hash> hash_;
  bool failed_ = false;
};

// Reads a snapshot file. Every length read is checked against the bytes left in the file before
// anything is allocated for it, so a damaged file yields an error, never a huge allocation.
class SnapshotReader {
 public:
  ~SnapshotReader();
  // Opens `path` and checks its magic and stamp. Errors: "snapshot: <path>: <reason>".
  static Result<std::unique_ptr<SnapshotReader>> Open(const std::string& path,
                                                      std::string_view magic,
                                                      std::string_view stamp);
  // The bytes of the body not yet read (the checksum excluded).
  uint64_t left() const { return left_; }
  Status GetBytes(std::span<std::byte> out);
  template <class T>
  Status GetArray(std::span<T> out) {
    return GetBytes(std::as_writable_bytes(out));
  }
  Status GetU64(uint64_t& v) { return GetArray(std::span<uint64_t>(&v, 1)); }
  // A count of items of at least `min_item_bytes` each that the rest of the body can hold.
  Status GetCount(uint64_t& n, uint64_t min_item_bytes);
  Status GetString(std::string& s);
  // Reads `n` values into `v` (resized), after checking that the body holds them.
  template <class T>
  Status GetVector(std::vector<T>& v, uint64_t n) {
    if (n > left_ / sizeof(T)) return Corrupt("array longer than the file");
    v.resize(n);
    return GetArray(std::span<T>(v));
  }
  // Checks that the whole body was read and matches its checksum.
  Status Finish();
  Status Corrupt(std::string_view what) const;

 private:
  SnapshotReader(std::string path, std::FILE* f, uint64_t body);
  struct Hash;
  std::string path_;
  std::FILE* f_;
  uint64_t left_;
  std::unique_ptr<Hash> hash_;
};

}  // namespace tamri::store
