/*
 * Writes, lists, checks and restores backups, each a directory holding a memory file, a graph file
 * if there is a graph store, and a manifest with sizes and checksums. A backup is built in a
 * staging directory and renamed to its final name once complete. A restore verifies the chosen
 * backup, backs up the live data, then replaces the memory store and after it the graph. Both
 * operations try to take the same lock and give up at once if it is held.
 */
#include "governance/backup.h"

#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "common/log.h"
#include "common/private_file.h"
#include "common/text.h"
#include "common/time.h"
#include "graph/graph_sqlite.h"
#include "redis/redis_client.h"
#include "store/sqlite_store.h"

namespace tamri::governance {

namespace fs = std::filesystem;

namespace {

// The leading dot makes ValidName refuse such a name, so listing and restoring pass over a backup
// still being written.
constexpr const char* kStagingPrefix = ".staging-";
constexpr const char* kKindMemories = "memories";
constexpr const char* kKindGraph = "graph";
constexpr std::uintmax_t kMaxManifestBytes = 1 << 20;
constexpr int kManifestFormat = 1;

// Lower-case hexadecimal SHA-256 of a file, read in blocks.
Result<std::string> FileSha256(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error("open " + path + ": " + std::strerror(errno));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return Status::Error("sha256: init failed");
  }
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last block is usually short and sets the stream's end and fail flags, yet its bytes
    // count. The test is therefore on gcount, not on the stream's state.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(in.gcount()));
  }
  // Reaching the end also sets failbit, so just badbit, a real read error, is reported.
  if (in.bad()) return Status::Error("read " + path + " failed");
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High half first: byte 0x3f becomes "3f".
    out.push_back(kDigits[md[i] >> 4]);
    out.push_back(kDigits[md[i] & 0xf]);
  }
  return out;
}

// A directory that is itself no symbolic link.
bool IsRealDir(const fs::path& p) {
  // symlink_status does not follow links, so a link to a directory gives false, and so does a
  // missing path.
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// Size and checksum of one file of a backup, as the manifest records them.
Result<OJson> DescribeItem(const fs::path& dir, const std::string& name, const char* kind) {
  std::error_code ec;
  const auto bytes = fs::file_size(dir / name, ec);
  if (ec) return Status::Error("stat " + name + ": " + ec.message());
  auto sum = FileSha256((dir / name).string());
  if (!sum.ok()) return sum.status();
  OJson item;
  item["name"] = name;
  item["kind"] = kind;
  item["bytes"] = bytes;
  item["sha256"] = *sum;
  return item;
}

Status Rejected(const std::string& item, const std::string& cause) {
  return Status::Error(item + ": " + cause, 422);
}

}  // namespace

// Accepts 8 digits, a dash and 6 digits (15 characters), optionally followed by a dash and 1 to 9
// digits (at most 16 + 9 = 25). Restore joins the name to the root, and this form leaves no room
// for slashes or dots.
bool BackupManager::ValidName(const std::string& name) {
  auto digits = [&](size_t from, size_t n) {
    if (from + n > name.size()) return false;
    for (size_t i = from; i < from + n; ++i) {
      if (name[i] < '0' || name[i] > '9') return false;
    }
    return true;
  };
  if (name.size() < 15 || name.size() > 25) return false;
  if (!digits(0, 8) || name[8] != '-' || !digits(9, 6)) return false;
  if (name.size() == 15) return true;
  // The size test refuses a trailing dash, because digits() is true for a length of zero.
  return name[15] == '-' && name.size() > 16 && digits(16, name.size() - 16);
}

// The name follows the live store's type. Verify compares it with the manifest, so a backup from
// the other kind of store is refused.
std::string BackupManager::MemoryFile() const {
  return dynamic_cast<store::SQLiteClient*>(deps_.store) ? "orvelandrix.db" : "memories.json";
}

// Names have a resolution of one second. When "base" is taken, finished or in staging, the next
// tries are "base-1", "base-2" and so on. Looking at the entry itself makes a dangling link count
// as taken.
std::string BackupManager::NewName() const {
  const std::string base = FormatLocal(deps_.clock->Now(), "%Y%m%d-%H%M%S");
  const fs::path root(deps_.root);
  std::string name = base;
  std::error_code ec;
  for (int i = 1; fs::exists(fs::symlink_status(root / name, ec)) ||
                  fs::exists(fs::symlink_status(root / (kStagingPrefix + name), ec));
       ++i) {
    name = base + "-" + std::to_string(i);
  }
  return name;
}

Result<BackupManager::Created> BackupManager::Backup() {
  // Does not wait: a second caller gets 409 while a backup or restore runs.
  std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock.owns_lock()) return Status::Error("a backup or restore is already running", 409);
  return BackupLocked();
}

// The caller must already hold busy_. Restore holds it for its whole run and calls this directly
// for its pre-restore copy.
Result<BackupManager::Created> BackupManager::BackupLocked() {
  const fs::path root(deps_.root);
  std::error_code ec;
  if (!IsRealDir(root)) {
    fs::create_directories(root, ec);
    if (ec) return Status::Error("mkdir failed: " + ec.message(), 500);
    ::chmod(root.c_str(), 0700);
  }
  const std::string name = NewName();
  const fs::path staging = root / (kStagingPrefix + name);
  // mkdir fails if the directory exists, so staging starts empty and belongs to this run.
  if (::mkdir(staging.c_str(), 0700) != 0) {
    return Status::Error(std::string("mkdir failed: ") + std::strerror(errno), 500);
  }
  // Every failure after this point goes through here, which removes the staging directory so that
  // no partial backup stays behind. A failed removal is ignored in favour of the original message.
  auto fail = [&](const std::string& message) -> Result<Created> {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return Status::Error(message, 500);
  };

  OJson items = OJson::array();
  const std::string mem_file = MemoryFile();
  if (Status s = deps_.store->Backup((staging / mem_file).string()); !s.ok()) {
    return fail(mem_file + " backup failed: " + s.message());
  }
  // Size and checksum are taken from the file just written, not from the live store.
  auto mem_item = DescribeItem(staging, mem_file, kKindMemories);
  if (!mem_item.ok()) return fail(mem_file + " backup failed: " + mem_item.message());
  items.push_back(std::move(*mem_item));

  OJson notes;
  if (deps_.graph) {
    if (Status s = deps_.graph->Backup((staging / kGraphFile).string()); !s.ok()) {
      return fail(std::string(kGraphFile) + " backup failed: " + s.message());
    }
    auto graph_item = DescribeItem(staging, kGraphFile, kKindGraph);
    if (!graph_item.ok()) {
      return fail(std::string(kGraphFile) + " backup failed: " + graph_item.message());
    }
    items.push_back(std::move(*graph_item));
  } else {
    notes["graph"] = "kept in memory; not part of the backup";
  }
  // Redis snapshots itself on its own disk; the outcome is recorded, never a failure.
  if (deps_.redis) {
    auto r = deps_.redis->Do({"BGSAVE"});
    // BGSAVE answers before the snapshot is finished, so success is noted as requested only.
    notes["redis"] = r.ok() ? "BGSAVE requested" : "BGSAVE failed: " + r.message();
  } else {
    notes["redis"] = "no redis connection";
  }

  OJson manifest;
  manifest["format"] = kManifestFormat;
  manifest["name"] = name;
  manifest["created_at"] = FormatRFC3339Nano(deps_.clock->Now());
  manifest["service"] = "tamrid";
  manifest["version"] = "0.1.0";
  manifest["sqlite_version"] = sqlite3_libversion();
  auto stats = deps_.store->Stats();
  // Failed statistics leave the backend name empty and do not stop the backup.
  manifest["store_backend"] = stats.ok() ? stats->value("backend", "") : "";
  manifest["items"] = std::move(items);
  manifest["notes"] = std::move(notes);
  // Written after the items, since it records their sizes and checksums.
  if (Status s = WritePrivateFile((staging / kManifest).string(), manifest.dump(2) + "\n", true);
      !s.ok()) {
    return fail("manifest failed: " + s.message());
  }
  const fs::path final_path = root / name;
  // Source and target share a parent directory, so the rename makes the complete backup appear
  // under its final name in one step.
  fs::rename(staging, final_path, ec);
  if (ec) return fail("rename failed: " + ec.message());
  Logf("[backup] wrote {}", final_path.string());
  return Created{name, final_path.string()};
}

Result<std::vector<BackupManager::Listed>> BackupManager::List() const {
  std::vector<Listed> out;
  std::error_code ec;
  // A root that does not exist yet means no backups, not an error.
  if (!fs::exists(deps_.root, ec)) return out;
  fs::directory_iterator it(deps_.root, ec);
  if (ec) return Status::Error("read dir failed: " + ec.message(), 500);
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!ValidName(name) || !IsRealDir(entry.path())) continue;
    std::error_code tec;
    const auto mtime = fs::last_write_time(entry.path(), tec);
    // An entry whose time cannot be read, for instance one just removed, is left out and the
    // listing goes on.
    if (tec) continue;
    out.push_back({name, std::chrono::time_point_cast<TimePoint::duration>(
                             std::chrono::file_clock::to_sys(mtime))});
  }
  // Text order follows the local timestamps in the names. Within one second it is not numeric:
  // "-10" comes before "-2".
  std::sort(out.begin(), out.end(),
            [](const Listed& a, const Listed& b) { return a.name < b.name; });
  return out;
}

// Checks the manifest first, then each file the running service needs: entry, name, file type,
// size, checksum, and last the store's own check. The first mismatch ends it with a 422 that names
// the item. Live data is not replaced here.
Status BackupManager::Verify(const std::string& dir_text) const {
  const fs::path dir(dir_text);
  std::error_code ec;
  const fs::path manifest_path = dir / kManifest;
  if (fs::symlink_status(manifest_path, ec).type() != fs::file_type::regular) {
    return Rejected(kManifest, "missing");
  }
  const auto manifest_bytes = fs::file_size(manifest_path, ec);
  if (ec || manifest_bytes > kMaxManifestBytes) return Rejected(kManifest, "unreadable");
  std::ifstream in(manifest_path, std::ios::binary);
  // Without exceptions, malformed text yields a discarded value, which the is_object test below
  // turns into a rejection.
  const Json manifest = Json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (!manifest.is_object() || manifest.value("format", 0) != kManifestFormat ||
      !manifest.contains("items") || !manifest["items"].is_array()) {
    return Rejected(kManifest, "not a backup manifest");
  }

  struct Expected {
    std::string kind, name;
    std::function<Status(const std::string&)> check;
  };
  // The list comes from the running configuration, not from the manifest. With no graph store, a
  // graph item in the backup is neither required nor checked.
  std::vector<Expected> expected = {
      {kKindMemories, MemoryFile(),
       [this](const std::string& p) { return deps_.store->VerifyBackup(p); }},
  };
  if (deps_.graph) {
    expected.push_back({kKindGraph, kGraphFile, [](const std::string& p) {
                          return graph::SQLiteGraphStore::VerifyBackup(p);
                        }});
  }
  for (const auto& want : expected) {
    const Json* item = nullptr;
    for (const auto& i : manifest["items"]) {
      // The loop does not stop at a match, so the last item of a kind counts.
      if (i.is_object() && i.value("kind", "") == want.kind) item = &i;
    }
    if (!item) return Rejected(want.name, "not in the backup");
    if (item->value("name", "") != want.name) {
      return Rejected(want.name, "the backup holds " + Quote(item->value("name", "")));
    }
    const fs::path path = dir / want.name;
    if (fs::symlink_status(path, ec).type() != fs::file_type::regular) {
      return Rejected(want.name, "missing");
    }
    const auto bytes = fs::file_size(path, ec);
    if (ec || !(*item)["bytes"].is_number_unsigned() ||
        bytes != (*item)["bytes"].get<std::uintmax_t>()) {
      return Rejected(want.name, "size differs from the manifest");
    }
    // Catches changed content of unchanged length, which the size test lets through.
    auto sum = FileSha256(path.string());
    if (!sum.ok()) return Rejected(want.name, sum.message());
    if (*sum != item->value("sha256", "")) return Rejected(want.name, "checksum mismatch");
    if (Status s = want.check(path.string()); !s.ok()) return Rejected(want.name, s.message());
  }
  return Status::OK();
}

Result<BackupManager::Restored> BackupManager::Restore(const std::string& name) {
  std::unique_lock lock(busy_, std::try_to_lock);
  if (!lock.owns_lock()) return Status::Error("a backup or restore is already running", 409);
  const fs::path dir = fs::path(deps_.root) / name;
  if (!ValidName(name) || !IsRealDir(dir)) {
    return Status::Error("backup not found: " + name, 404);
  }
  // Runs before the pre-restore backup, so a rejected backup leaves no extra directory and the
  // live data as it was.
  if (Status s = Verify(dir.string()); !s.ok()) return s.Wrap("backup rejected");

  // Saves the live data as an ordinary backup. It is the source for the rollback below, and its
  // name is returned so the caller can go back to it.
  auto pre = BackupLocked();
  if (!pre.ok()) return Status::Error("pre-restore backup failed: " + pre.message(), 500);
  const std::string mem_file = MemoryFile();
  if (Status s = deps_.store->RestoreFrom((dir / mem_file).string()); !s.ok()) {
    // The store restores in one step: on failure it still holds the live data.
    return Status::Error(mem_file + " restore failed: " + s.message(), 500);
  }
  if (deps_.graph) {
    if (Status s = deps_.graph->RestoreFrom((dir / kGraphFile).string()); !s.ok()) {
      // The memory store already holds the restored data here, so it is put back from the
      // pre-restore copy to match the graph again. If that fails too, it is logged and the caller
      // still gets the graph error.
      Status back = deps_.store->RestoreFrom((fs::path(pre->path) / mem_file).string());
      if (!back.ok()) {
        Logf("[backup] rolling back {} from {} failed: {}", mem_file, pre->name, back.message());
      }
      // Called despite the failure, because the memory store's contents were replaced in between.
      // The earlier return for a failed memory restore skips it, as nothing changed there.
      if (deps_.after_restore) deps_.after_restore();
      return Status::Error(std::string(kGraphFile) + " restore failed: " + s.message(), 500);
    }
  }
  if (deps_.after_restore) deps_.after_restore();
  Logf("[backup] restored {} (live data kept in {})", name, pre->name);
  return Restored{name, pre->name};
}

}  // namespace tamri::governance
