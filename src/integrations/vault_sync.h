#pragma once

// Two-way sync with the owner's Markdown note vault (an Obsidian vault): memories are written
// into it as notes (push), the owner's notes are imported as episodes (pull), and notes that
// mention graph entities are found for the graph's notes endpoint (search).
//
// Public names:
//   kSyncFooter, kDefaultVaultFolder   the footer of notes the service wrote; the default folder
//   VaultMemory, PushReport            one memory to push; what a push did
//   VaultDeps, VaultSync               the syncer and what it is built with

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/status.h"
#include "store/lancedb.h"

namespace tamri::distill {
class Engine;
}

namespace tamri::integrations {

// The last line of every note the service writes; pull and search know such notes by it.
inline constexpr std::string_view kSyncFooter = "*由Tamri Orvelandrix 同步*";
inline constexpr std::string_view kDefaultVaultFolder = "02-Memory";

struct VaultMemory {
  std::string id;
  std::string content;
  std::string category;
  double quality_score = 0;
};

// `count` memories were given; `written` notes were written and `failed` could not be (memories
// of at most 4 bytes are neither).
struct PushReport {
  int count = 0;
  int written = 0;
  int failed = 0;
};

struct VaultDeps {
  std::string vault;  // OBSIDIAN_VAULT; "" uses the vault "Teyo" in the Documents of `user`
  std::string user;   // USER
  store::LanceDB* store = nullptr;  // required
  // Pulled notes are handed to distillation here, so that recall finds what they say; null
  // stores them as plain episodes only.
  distill::Engine* distill = nullptr;
  const Clock* clock = nullptr;  // null: the system clock
};

// VaultSync writes and reads notes only inside the vault: folders that climb out are refused,
// each folder created is checked with realpath, notes are opened without following symlinks,
// and symlinked notes and folders are skipped by pull and search.
//
// Pull keeps a ledger of (note path, SHA-256 of its bytes) in "<vault>/.tamri/pull-ledger.json"
// and imports a note only when it is new or changed since the ledger last saw it. Push records
// the notes it writes there too, so that a synced note the owner edits is imported once, while
// synced notes left as written never are.
class VaultSync {
 public:
  // The code of the "invalid folder" error (a caller's mistake, not a failure of the vault).
  static constexpr int kInvalidFolder = 400;

  explicit VaultSync(VaultDeps deps);
  // Wiring during assembly (the engine is built after the syncer).
  void SetDistiller(distill::Engine* engine) { deps_.distill = engine; }

  // Writes each memory longer than 4 bytes into "<vault>/<folder>" ("" = the default folder). A
  // note is overwritten only when it is the service's note of the same memory; otherwise the
  // memory gets "<name> <id>.md". Errors: "invalid folder" (kInvalidFolder) or "mkdir ...".
  Result<PushReport> Push(const std::vector<VaultMemory>& memories, const std::string& folder);
  // Imports the new and changed notes of "<vault>/<folder>" (not its subfolders) as episodes of
  // "shared"; returns how many. Errors: "invalid folder" or "readdir ...".
  Result<int> Pull(const std::string& folder);

  struct SyncStatus {
    std::string vault_path;  // "" until the first push or pull
    bool vault_exists = false;
    TimePoint last_sync = TimePoint::min();
  };
  SyncStatus State() const;

  // Notes of the whole vault that mention any of the entities (graph ids; a leading "n_" is not
  // searched for), best first, at most `max_results`: {"entities", "path", "score", "snippet",
  // "title"}. Notes the service wrote are not searched.
  std::vector<Json> SearchNotesByEntities(const std::vector<std::string>& entities,
                                          int max_results) const;

  // The vault directory this syncer uses.
  std::string ResolveVault() const;

 private:
  using Ledger = std::map<std::string, std::string>;  // note path in the vault -> SHA-256
  struct Folder;

  TimePoint Now() const;
  // Creates (push) or finds (pull) the folder and checks that it lies inside the vault.
  Result<Folder> OpenFolder(const std::string& folder, bool create);
  Ledger LoadLedger(const std::string& vault) const;
  void SaveLedger(const std::string& vault, const Ledger& ledger) const;

  VaultDeps deps_;
  // Push and pull runs never overlap: run_mu_ is held across a whole run, vault I/O and store
  // writes included. It guards nothing else, so the status and the search never wait for a run.
  std::mutex run_mu_;
  mutable std::mutex mu_;
  std::string vault_path_;                  // guarded by mu_
  TimePoint last_sync_ = TimePoint::min();  // guarded by mu_
};

// The note's file name without ".md" as the service first tries it: the first 30 bytes of the
// content (cut on a character boundary), every character other than ASCII letters, digits, space,
// "-" and "_" replaced by "_", surrounding white space removed.
std::string NoteBaseName(std::string_view content);

// The folder relative to the vault with "." and ".." segments resolved and empty ones dropped
// ("" for the vault itself); an error when it climbs out of the vault or holds a NUL byte.
Result<std::string> NormalizeVaultFolder(std::string_view folder);

// The text of a note without the front matter it starts with (a note that does not start with a
// "---" line keeps everything).
std::string_view StripFrontMatter(std::string_view note);

}  // namespace tamri::integrations
