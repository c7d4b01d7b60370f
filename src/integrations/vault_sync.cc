#include "integrations/vault_sync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "common/crypto.h"
#include "common/log.h"
#include "common/text.h"
#include "common/time.h"
#include "common/utf8.h"
#include "distill/engine.h"
#include "distill/rules.h"

namespace tamri::integrations {

namespace fs = std::filesystem;

namespace {

constexpr const char* kImportAgent = "obsidian-sync";
constexpr const char* kImportNamespace = "shared";
constexpr const char* kImportCategory = "obsidian_import";
constexpr const char* kLedgerDir = ".tamri";
constexpr const char* kLedgerFile = "pull-ledger.json";
constexpr size_t kNameBytes = 30;
constexpr size_t kTitleBytes = 60;
constexpr size_t kSnippetBefore = 60;
constexpr size_t kSnippetAfter = 120;

// strerror in the service's lower-case wording ("permission denied").
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool NameChar(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '-' || c == '_';
}

// Every character outside the file-name set becomes "_".
std::string NameChars(std::string_view s) {
  std::string out;
  for (char32_t c : ToCodePoints(s)) out.push_back(NameChar(c) ? static_cast<char>(c) : '_');
  return out;
}

std::string WithoutLineBreaks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

bool Inside(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path == root || StartsWith(path, root + "/");
}

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return Status::Error(ErrnoText(errno));
  return std::string(buf);
}

// Reads a regular file without following a symlink at its last component (nor blocking on a
// FIFO put in a note's place).
Result<std::string> ReadNote(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Status::Error("open " + path + ": not a regular file");
  }
  // Read straight into the text, sized by the file; a file that grows meanwhile is read on.
  std::string text(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t len = 0;
  while (true) {
    if (len == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(fd, text.data() + len, text.size() - len);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Status::Error("read " + path + ": " + ErrnoText(err));
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
  }
  ::close(fd);
  text.resize(len);
  return text;
}

// Writes a file; a symlink at its last component is refused, not followed. An existing file is
// overwritten in place and then cut to the new length: truncating it to nothing first would make
// ext4 flush it to disk on close (its guard for replace-by-truncate), which costs a push of 1000
// notes seconds.
Status WriteNoFollow(const std::string& path, std::string_view text, mode_t mode) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return Status::Error("open " + path + ": " + ErrnoText(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string err = n < 0 ? ErrnoText(errno) : "short write";
      ::close(fd);
      return Status::Error("write " + path + ": " + err);
    }
    done += static_cast<size_t>(n);
  }
  if (::ftruncate(fd, static_cast<off_t>(text.size())) != 0) {
    const int err = errno;
    ::close(fd);
    return Status::Error("write " + path + ": " + ErrnoText(err));
  }
  if (::close(fd) != 0) return Status::Error("write " + path + ": " + ErrnoText(errno));
  return Status::OK();
}

// The next line of `text` from `pos` (without its line break and a trailing CR); `pos` moves
// past the line break. False at the end of the text.
bool NextLine(std::string_view text, size_t& pos, std::string_view& line) {
  if (pos >= text.size()) return false;
  size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  line = text.substr(pos, end - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = end + 1;
  return true;
}

// The value of "key: value" in the note's front matter, "" when there is none.
std::string FrontMatterValue(std::string_view note, std::string_view key) {
  size_t pos = 0;
  std::string_view line;
  if (!NextLine(note, pos, line) || line != "---") return "";
  while (NextLine(note, pos, line) && line != "---") {
    if (line.size() > key.size() && StartsWith(line, key) && line[key.size()] == ':') {
      return TrimSpace(line.substr(key.size() + 1));
    }
  }
  return "";
}

// What a pulled note contributes: the text after its front matter; of a note the service wrote,
// also without the footer and the rule above it.
std::string ImportText(std::string_view note, bool synced) {
  std::string_view body = StripFrontMatter(note);
  if (synced) {
    body = body.substr(0, body.rfind(kSyncFooter));
    std::string trimmed = TrimSpace(body);
    if (EndsWith(trimmed, "---")) trimmed.resize(trimmed.size() - 3);
    return TrimSpace(trimmed);
  }
  return TrimSpace(body);
}

std::string NoteTitle(std::string_view content) {
  if (content.size() <= kTitleBytes) return std::string(content);
  return std::string(CutUTF8(content, kTitleBytes)) + "...";
}

std::string NoteText(const VaultMemory& m, TimePoint now) {
  const double q = std::isfinite(m.quality_score) ? m.quality_score : 0.0;
  std::string out = "---\n";
  out += "id: " + WithoutLineBreaks(m.id) + "\n";
  out += "category: " + WithoutLineBreaks(m.category) + "\n";
  out += fmt::format("quality_score: {:.2f}\n", q);
  out += "sync_time: " + FormatRFC3339(now) + "\n";
  out += "---\n\n# " + NoteTitle(m.content) + "\n\n" + m.content + "\n\n---\n";
  out += kSyncFooter;
  out += "\n";
  return out;
}

// Who holds a note name: nobody, the service's note of this memory, or someone else.
enum class NameState { kFree, kOurs, kTaken };

NameState ProbeName(const std::string& path, const std::string& id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return errno == ENOENT ? NameState::kFree : NameState::kTaken;
  if (!S_ISREG(st.st_mode)) return NameState::kTaken;
  auto text = ReadNote(path);
  if (!text.ok() || text->find(kSyncFooter) == std::string::npos) return NameState::kTaken;
  return FrontMatterValue(*text, "id") == WithoutLineBreaks(id) ? NameState::kOurs
                                                                : NameState::kTaken;
}

// The title of a searched note: its first "# " heading, else "无标题".
std::string SearchTitle(std::string_view text) {
  size_t pos = 0;
  std::string_view line;
  while (NextLine(text, pos, line)) {
    std::string t = TrimSpace(line);
    if (StartsWith(t, "# ")) return t.substr(2);
  }
  return "无标题";
}

// The byte offset in `text` of the character at byte `lower_pos` of its lower-cased form. Simple
// case mapping keeps one character for one (an invalid byte is one character either way), so
// the character count carries over even where the byte lengths differ.
size_t OriginalOffset(std::string_view text, std::string_view lower, size_t lower_pos) {
  size_t chars = 0;
  for (size_t i = 0; i < lower_pos && i < lower.size();) {
    char32_t cp;
    const size_t n = DecodeUTF8(lower.substr(i), cp);
    i += n == 0 ? 1 : n;
    ++chars;
  }
  size_t off = 0;
  for (; chars > 0 && off < text.size(); --chars) {
    char32_t cp;
    const size_t n = DecodeUTF8(text.substr(off), cp);
    off += n == 0 ? 1 : n;
  }
  return off;
}

// The text around byte `pos`: from 60 bytes before to 120 after, both ends moved onto character
// boundaries inside the window, with "..." where the note goes on.
std::string Snippet(std::string_view text, size_t pos) {
  pos = std::min(pos, text.size());
  size_t start = pos > kSnippetBefore ? pos - kSnippetBefore : 0;
  while (start < pos && IsContinuationByte(text[start])) ++start;
  size_t end = std::min(text.size(), pos + kSnippetAfter);
  while (end > pos && end < text.size() && IsContinuationByte(text[end])) --end;
  std::string out = TrimSpace(text.substr(start, end - start));
  if (pos > kSnippetBefore) out = "..." + out;
  if (end < text.size()) out += "...";
  return out;
}

}  // namespace

std::string NoteBaseName(std::string_view content) {
  return TrimSpace(NameChars(CutUTF8(content, kNameBytes)));
}

Result<std::string> NormalizeVaultFolder(std::string_view folder) {
  if (folder.find('\0') != std::string_view::npos) return Status::Error("invalid folder");
  std::vector<std::string> parts;
  for (const std::string& seg : Split(folder, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (parts.empty()) return Status::Error("invalid folder");
      parts.pop_back();
      continue;
    }
    parts.push_back(seg);
  }
  return Join(parts, "/");
}

std::string_view StripFrontMatter(std::string_view note) {
  size_t pos = 0;
  std::string_view line;
  if (!NextLine(note, pos, line) || line != "---") return note;
  while (NextLine(note, pos, line)) {
    if (line == "---") return note.substr(std::min(pos, note.size()));
  }
  return note;  // never closed: not front matter
}

struct VaultSync::Folder {
  std::string rel;    // relative to the vault, "" for the vault itself
  std::string path;   // resolved directory
  std::string vault;  // resolved vault directory
};

VaultSync::VaultSync(VaultDeps deps) : deps_(std::move(deps)) {}

TimePoint VaultSync::Now() const {
  return deps_.clock ? deps_.clock->Now() : SystemClock::Get().Now();
}

std::string VaultSync::ResolveVault() const {
  if (!deps_.vault.empty()) return deps_.vault;
  return "/home/" + deps_.user + "/Documents/Teyo";
}

Result<VaultSync::Folder> VaultSync::OpenFolder(const std::string& folder, bool create) {
  auto rel = NormalizeVaultFolder(folder.empty() ? kDefaultVaultFolder : folder);
  if (!rel.ok()) return Status::Error("invalid folder", kInvalidFolder);
  const std::string vault = ResolveVault();
  {
    std::lock_guard lock(mu_);
    vault_path_ = vault;
  }
  const std::string shown = rel->empty() ? vault : vault + "/" + *rel;
  const std::string op = create ? "mkdir " : "readdir ";
  auto fail = [&](const std::string& cause) { return Status::Error(op + shown + ": " + cause); };
  if (create) {
    std::error_code ec;
    fs::create_directories(vault, ec);
    if (ec) return fail(ec.message());
  }
  auto root = RealPath(vault);
  if (!root.ok()) return fail(root.message());
  // Each folder is created, then resolved: a symlink on the way that leads out of the vault is
  // caught before anything is created beyond it.
  std::string cur = *root;
  for (const std::string& seg : Split(*rel, "/")) {
    if (seg.empty()) continue;
    const std::string next = cur + "/" + seg;
    if (create && ::mkdir(next.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail(ErrnoText(errno));
    }
    auto real = RealPath(next);
    if (!real.ok()) return fail(real.message());
    if (!Inside(*real, *root)) return Status::Error("invalid folder", kInvalidFolder);
    cur = *real;
  }
  struct stat st {};
  if (::stat(cur.c_str(), &st) != 0) return fail(ErrnoText(errno));
  if (!S_ISDIR(st.st_mode)) return fail(ErrnoText(ENOTDIR));
  return Folder{*rel, cur, *root};
}

VaultSync::Ledger VaultSync::LoadLedger(const std::string& vault) const {
  Ledger ledger;
  auto text = ReadNote(vault + "/" + kLedgerDir + "/" + kLedgerFile);
  if (!text.ok()) return ledger;
  Json j = Json::parse(*text, nullptr, false);
  if (!j.is_object()) return ledger;
  for (const auto& [path, hash] : j.items()) {
    if (hash.is_string()) ledger[path] = hash.get<std::string>();
  }
  return ledger;
}

void VaultSync::SaveLedger(const std::string& vault, const Ledger& ledger) const {
  const std::string dir = vault + "/" + kLedgerDir;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    Logf("[obsidian] ledger {}: {}", dir, ErrnoText(errno));
    return;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    Logf("[obsidian] ledger {}: not a directory", dir);
    return;
  }
  Json j = Json::object();
  for (const auto& [path, hash] : ledger) j[path] = hash;
  const std::string path = dir + "/" + kLedgerFile;
  const std::string tmp = path + ".tmp";
  Status s = WriteNoFollow(tmp, j.dump(), 0644);
  if (s.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    s = Status::Error("rename " + tmp + ": " + ErrnoText(errno));
  }
  if (!s.ok()) Logf("[obsidian] ledger: {}", s.message());
}

Result<PushReport> VaultSync::Push(const std::vector<VaultMemory>& memories,
                                   const std::string& folder) {
  std::lock_guard run(run_mu_);
  auto dir = OpenFolder(folder, /*create=*/true);
  if (!dir.ok()) return dir.status();
  const auto rel_of = [&](const std::string& file) {
    return dir->rel.empty() ? file : dir->rel + "/" + file;
  };
  Ledger ledger = LoadLedger(dir->vault);
  PushReport report;
  report.count = static_cast<int>(memories.size());
  for (const VaultMemory& m : memories) {
    if (m.content.size() <= 4) continue;
    const std::string id_name = NameChars(m.id);
    const std::string base = NoteBaseName(m.content);
    std::vector<std::string> names;
    if (!base.empty()) names.push_back(base + ".md");
    if (!id_name.empty())
      names.push_back(base.empty() ? id_name + ".md" : base + " " + id_name + ".md");
    // The service's own note of this memory wherever it is; else the first free name.
    std::string chosen;
    std::string free;
    for (const auto& name : names) {
      const NameState state = ProbeName(dir->path + "/" + name, m.id);
      if (state == NameState::kOurs && !m.id.empty()) {
        chosen = name;
        break;
      }
      if (state == NameState::kFree && free.empty()) free = name;
    }
    if (chosen.empty()) chosen = m.id.empty() ? "" : free;
    if (chosen.empty()) {
      const std::string shown = names.empty() ? base : names.front();
      Logf("[obsidian] 写入失败 {}: {}", shown,
           m.id.empty() ? "memory has no id" : "note name taken by another note");
      ++report.failed;
      continue;
    }
    const std::string text = NoteText(m, Now());
    if (Status s = WriteNoFollow(dir->path + "/" + chosen, text, 0644); !s.ok()) {
      Logf("[obsidian] 写入失败 {}: {}", chosen, s.message());
      ++report.failed;
      continue;
    }
    ++report.written;
    ledger[rel_of(chosen)] = Sha256Hex(text);
  }
  SaveLedger(dir->vault, ledger);
  {
    std::lock_guard lock(mu_);
    last_sync_ = Now();
  }
  Logf("[obsidian] 推送 {} 条记忆到 {}", report.written, dir->path);
  return report;
}

Result<int> VaultSync::Pull(const std::string& folder) {
  struct Imported {
    std::string episode_id;
    std::string content;
  };
  std::vector<Imported> to_distill;
  int count = 0;
  {
    std::lock_guard run(run_mu_);
    auto dir = OpenFolder(folder, /*create=*/false);
    if (!dir.ok()) return dir.status();
    const std::string prefix = dir->rel.empty() ? "" : dir->rel + "/";
    std::error_code ec;
    std::vector<std::string> names;
    for (fs::directory_iterator it(dir->path, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      // Regular files only: a symlinked note or folder is not followed.
      std::error_code sec;
      if (EndsWith(name, ".md") && it->symlink_status(sec).type() == fs::file_type::regular) {
        names.push_back(name);
      }
    }
    if (ec) return Status::Error("readdir " + dir->path + ": " + ec.message());
    std::sort(names.begin(), names.end());

    Ledger ledger = LoadLedger(dir->vault);
    std::set<std::string> present;
    for (const std::string& name : names) {
      auto text = ReadNote(dir->path + "/" + name);
      if (!text.ok()) continue;
      const std::string rel = prefix + name;
      present.insert(rel);
      const std::string hash = Sha256Hex(*text);
      auto known = ledger.find(rel);
      if (known != ledger.end() && known->second == hash) continue;  // unchanged
      const bool synced = text->find(kSyncFooter) != std::string::npos;
      // A note the service wrote is imported only once the owner has changed it.
      const std::string content =
          (synced && known == ledger.end()) ? "" : ImportText(*text, synced);
      if (!content.empty()) {
        const bool distil = deps_.distill != nullptr && distill::HardRulesPass(content);
        auto id = distil ? deps_.store->InsertQueuedEpisode(kImportAgent, kImportNamespace, content,
                                                            kImportCategory)
                         : deps_.store->InsertEpisode(kImportAgent, kImportNamespace, content,
                                                      kImportCategory);
        if (!id.ok()) {
          Logf("[obsidian] import {}: {}", rel, id.message());
          continue;  // not in the ledger: tried again on the next pull
        }
        ++count;
        if (distil) to_distill.push_back({*id, content});
      }
      ledger[rel] = hash;
    }
    // Notes gone from the folder leave the ledger.
    std::erase_if(ledger, [&](const auto& entry) {
      const std::string& path = entry.first;
      return StartsWith(path, prefix) && path.find('/', prefix.size()) == std::string::npos &&
             !present.count(path);
    });
    SaveLedger(dir->vault, ledger);
    {
      std::lock_guard lock(mu_);
      last_sync_ = Now();
    }
    Logf("[obsidian] 拉取 {} 条笔记", count);
  }
  for (const auto& note : to_distill) {
    deps_.distill->AutoDistillTrigger(note.episode_id, note.content, kImportCategory,
                                      kImportNamespace, kImportAgent);
  }
  return count;
}

VaultSync::SyncStatus VaultSync::State() const {
  SyncStatus s;
  {
    std::lock_guard lock(mu_);
    s.vault_path = vault_path_;
    s.last_sync = last_sync_;
  }
  std::error_code ec;
  s.vault_exists = !s.vault_path.empty() && fs::exists(s.vault_path, ec);
  return s;
}

std::vector<Json> VaultSync::SearchNotesByEntities(const std::vector<std::string>& entities,
                                                   int max_results) const {
  if (entities.empty() || max_results < 1) return {};
  // Each entity once, with the lower-cased term searched for it.
  std::vector<std::pair<std::string, std::string>> terms;
  std::set<std::string> seen;
  for (const auto& e : entities) {
    if (!seen.insert(e).second) continue;
    std::string term = ToLowerUTF8(StartsWith(e, "n_") ? std::string_view(e).substr(2) : e);
    if (!term.empty()) terms.emplace_back(e, std::move(term));
  }
  if (terms.empty()) return {};
  std::string vault;
  {
    std::lock_guard lock(mu_);
    vault = vault_path_;
  }
  if (vault.empty()) vault = ResolveVault();

  // A matching note; its title and snippet are made only for the notes returned.
  struct Match {
    std::string path;
    std::vector<std::string> entities;
    std::string text;
    size_t first;  // byte offset of the earliest match in the note
  };
  std::vector<Match> matches;
  std::error_code ec;
  fs::recursive_directory_iterator it(vault, fs::directory_options::skip_permission_denied, ec);
  if (ec) {
    Logf("[obsidian] SearchNotes walk error: {}", ec.message());
    return {};
  }
  for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      Logf("[obsidian] SearchNotes walk error: {}", ec.message());
      break;
    }
    // Symlinked notes are skipped; symlinked folders are not descended into.
    std::error_code sec;
    if (it->symlink_status(sec).type() != fs::file_type::regular) continue;
    const std::string path = it->path().string();
    if (!EndsWith(path, ".md")) continue;
    auto text = ReadNote(path);
    if (!text.ok() || text->find(kSyncFooter) != std::string::npos) continue;
    const std::string lower = ToLowerUTF8(*text);
    std::vector<std::string> matched;
    size_t first = std::string::npos;
    for (const auto& [entity, term] : terms) {
      const size_t pos = lower.find(term);
      if (pos == std::string::npos) continue;
      matched.push_back(entity);
      first = std::min(first, pos);
    }
    if (matched.empty()) continue;
    const size_t at = OriginalOffset(*text, lower, first);
    matches.push_back({fs::path(path).lexically_relative(vault).string(), std::move(matched),
                       std::move(*text), at});
  }
  std::sort(matches.begin(), matches.end(), [](const Match& a, const Match& b) {
    return a.entities.size() != b.entities.size() ? a.entities.size() > b.entities.size()
                                                  : a.path < b.path;
  });
  std::vector<Json> out;
  for (auto& m : matches) {
    if (static_cast<int>(out.size()) >= max_results) break;
    out.push_back(Json{{"entities", m.entities},
                       {"path", m.path},
                       {"score", m.entities.size()},
                       {"snippet", Snippet(m.text, m.first)},
                       {"title", SearchTitle(m.text)}});
  }
  return out;
}

}  // namespace tamri::integrations
