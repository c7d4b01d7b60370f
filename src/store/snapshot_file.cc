/*
 * Writes and reads checksummed snapshot files through buffered stdio. The writer puts the header
 * down first, feeds body bytes to both the file and a running XXH3 state, and publishes the file
 * only in Finish. The reader mirrors this: Open checks the header and works out the body's length,
 * the Get calls consume and hash the body in the order it was written, and Finish compares
 * checksums. Values read are therefore unverified until Finish succeeds.
 */
#include "store/snapshot_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace tamri::store {

namespace {

constexpr size_t kBufferBytes = size_t{1} << 20;
// A stamp is short (a token); a longer one is not a snapshot of ours.
constexpr uint64_t kMaxStamp = 256;

// Reads errno, so it has to run before any cleanup call that could overwrite it; the error paths
// below build their status first for that reason.
std::string SystemError(const std::string& path) {
  return "snapshot: " + path + ": " + std::strerror(errno);
}

}  // namespace

// Owns the xxHash state and keeps that library out of the header. A new state must be reset before
// its first update, which the constructors do.
struct SnapshotWriter::Hash {
  XXH3_state_t* state = XXH3_createState();
  ~Hash() { XXH3_freeState(state); }
};
struct SnapshotReader::Hash {
  XXH3_state_t* state = XXH3_createState();
  ~Hash() { XXH3_freeState(state); }
};

SnapshotWriter::SnapshotWriter(std::string path, std::FILE* f)
    : path_(std::move(path)), f_(f), hash_(std::make_unique<Hash>()) {
  XXH3_64bits_reset(hash_->state);
}

// A non-null f_ means that the file was never published, so the temporary file is dropped and
// whatever stands at path_ stays untouched.
SnapshotWriter::~SnapshotWriter() {
  if (f_ == nullptr) return;
  std::fclose(f_);
  std::remove((path_ + ".tmp").c_str());
}

Result<std::unique_ptr<SnapshotWriter>> SnapshotWriter::Create(const std::string& path,
                                                               std::string_view magic,
                                                               std::string_view stamp) {
  const std::string tmp = path + ".tmp";
  // Private like the database's backups: vectors say a good deal about the texts they embed.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Status::Error(SystemError(tmp));
  std::FILE* f = ::fdopen(fd, "wb");
  // A failed fdopen does not take over the descriptor, so it is closed by hand.
  if (f == nullptr) {
    Status s = Status::Error(SystemError(tmp));
    ::close(fd);
    return s;
  }
  std::setvbuf(f, nullptr, _IOFBF, kBufferBytes);
  // From here the writer owns the stream, and an early return closes it and removes the temporary
  // file. The private constructor rules out make_unique.
  std::unique_ptr<SnapshotWriter> w(new SnapshotWriter(path, f));
  // The header is not part of the checksum: a reader compares it as it stands.
  const uint64_t stamp_len = stamp.size();
  if (std::fwrite(magic.data(), 1, magic.size(), f) != magic.size() ||
      std::fwrite(&stamp_len, sizeof stamp_len, 1, f) != 1 ||
      std::fwrite(stamp.data(), 1, stamp.size(), f) != stamp.size()) {
    return Status::Error(SystemError(tmp));
  }
  return w;
}

void SnapshotWriter::PutBytes(std::span<const std::byte> bytes) {
  // The first failure sticks: later calls do nothing and Finish reports the error, so callers need
  // not check each write. Nothing may be put after Finish, when f_ is null.
  if (failed_ || bytes.empty()) return;
  XXH3_64bits_update(hash_->state, bytes.data(), bytes.size());
  if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size()) failed_ = true;
}

void SnapshotWriter::PutString(std::string_view s) {
  PutU64(s.size());
  PutBytes(std::as_bytes(std::span(s.data(), s.size())));
}

Status SnapshotWriter::Finish() {
  const std::string tmp = path_ + ".tmp";
  // The checksum goes straight to the file rather than through PutBytes, so it is not hashed into
  // itself.
  const uint64_t sum = XXH3_64bits_digest(hash_->state);
  if (!failed_ && std::fwrite(&sum, sizeof sum, 1, f_) != 1) failed_ = true;
  if (failed_) return Status::Error(SystemError(tmp));
  std::FILE* f = f_;
  // fclose releases the stream even when it fails, so the destructor must not see it again. That
  // also turns off the destructor's cleanup, and the failure branch below removes the temporary
  // file itself.
  f_ = nullptr;
  // No fsync: a file that did not reach the disk whole fails its checksum and is not used.
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), path_.c_str()) != 0) {
    Status s = Status::Error(SystemError(tmp));
    std::remove(tmp.c_str());
    return s;
  }
  return Status::OK();
}

SnapshotReader::SnapshotReader(std::string path, std::FILE* f, uint64_t body)
    : path_(std::move(path)), f_(f), left_(body), hash_(std::make_unique<Hash>()) {
  XXH3_64bits_reset(hash_->state);
}

SnapshotReader::~SnapshotReader() {
  if (f_ != nullptr) std::fclose(f_);
}

Status SnapshotReader::Corrupt(std::string_view what) const {
  return Status::Error("snapshot: " + path_ + ": " + std::string(what));
}

Result<std::unique_ptr<SnapshotReader>> SnapshotReader::Open(const std::string& path,
                                                             std::string_view magic,
                                                             std::string_view stamp) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return Status::Error(SystemError(path));
  std::setvbuf(f, nullptr, _IOFBF, kBufferBytes);
  struct stat st;
  if (::fstat(fileno(f), &st) != 0) {
    Status s = Status::Error(SystemError(path));
    std::fclose(f);
    return s;
  }
  std::unique_ptr<SnapshotReader> r(new SnapshotReader(path, f, 0));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  std::string head(magic.size(), '\0');
  uint64_t stamp_len = 0;
  // The smallest possible file: magic, stamp length and checksum. With an 8-byte magic that is 24
  // bytes. Rejecting anything shorter keeps the later subtraction of fixed from wrapping around.
  const uint64_t fixed = magic.size() + sizeof stamp_len + sizeof(uint64_t);
  if (size < fixed || std::fread(head.data(), 1, head.size(), f) != head.size() || head != magic) {
    return r->Corrupt("not an index snapshot");
  }
  if (std::fread(&stamp_len, sizeof stamp_len, 1, f) != 1 || stamp_len > kMaxStamp ||
      stamp_len > size - fixed) {
    return r->Corrupt("damaged header");
  }
  std::string got(stamp_len, '\0');
  if (std::fread(got.data(), 1, got.size(), f) != got.size()) return r->Corrupt("damaged header");
  if (got != stamp) return r->Corrupt("written for another state of the database");
  // What remains is the body. For a 1000-byte file with an 8-byte magic and a 32-byte stamp, that
  // is 1000 - 24 - 32 = 944.
  r->left_ = size - fixed - stamp_len;
  return r;
}

Status SnapshotReader::GetBytes(std::span<std::byte> out) {
  if (out.size() > left_) return Corrupt("shorter than its contents");
  if (!out.empty() && std::fread(out.data(), 1, out.size(), f_) != out.size()) {
    return Corrupt("read failed");
  }
  // The digest depends on the bytes and their order, not on how they are split, so reads need not
  // match the writer's pieces.
  XXH3_64bits_update(hash_->state, out.data(), out.size());
  left_ -= out.size();
  return Status::OK();
}

Status SnapshotReader::GetCount(uint64_t& n, uint64_t min_item_bytes) {
  if (Status s = GetU64(n); !s.ok()) return s;
  // Dividing avoids the overflow that n * min_item_bytes could hit. With 100 bytes left and 8-byte
  // items, 12 passes and 13 is refused. A minimum of 0 skips the check.
  if (min_item_bytes > 0 && n > left_ / min_item_bytes)
    return Corrupt("count longer than the file");
  return Status::OK();
}

Status SnapshotReader::GetString(std::string& s) {
  uint64_t n = 0;
  if (Status st = GetCount(n, 1); !st.ok()) return st;
  s.resize(n);
  return GetBytes(std::as_writable_bytes(std::span(s.data(), s.size())));
}

Status SnapshotReader::Finish() {
  // Unread bytes would leave the stream short of the checksum, so this test comes before reading
  // it.
  if (left_ != 0) return Corrupt("longer than its contents");
  uint64_t sum = 0;
  if (std::fread(&sum, sizeof sum, 1, f_) != 1) return Corrupt("read failed");
  if (sum != XXH3_64bits_digest(hash_->state)) return Corrupt("checksum mismatch");
  return Status::OK();
}

}  // namespace tamri::store
