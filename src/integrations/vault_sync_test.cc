/*
 * Tests the vault syncer and its text helpers against real files in temporary directories. The
 * fixture supplies a vault, a recording store and a manual clock; each syncer built from it shares
 * these, so what one leaves behind is seen by the next. The tests push memories out as notes, pull
 * the owner's notes back as episodes and search notes by entity. Results are checked on both
 * sides: the bytes and names of files in the vault, and the episode contents the store received.
 * Symlinks to a second directory check that nothing outside the vault is read or written.
 */
#include "integrations/vault_sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/utf8.h"
#include "store/mem_store.h"
#include "tests/support/support.h"

namespace tamri::integrations {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The in-memory store, remembering the content of each episode stored.
struct RecordingStore : store::MemLanceClient {
  // The embedding callback returns an empty vector, so the tests need no embedding model.
  RecordingStore() : MemLanceClient([](const std::string&) { return std::vector<float>(); }) {}
  // Records the content before delegating, so an episode counts as seen whatever the base store
  // returns. The expectations are non-fatal: a wrong agent, namespace or category fails the test
  // but lets the import run on.
  Result<std::string> InsertEpisode(const std::string& agent, const std::string& ns,
                                    const std::string& content,
                                    const std::string& category) override {
    episodes.push_back(content);
    EXPECT_EQ(agent, "obsidian-sync");
    EXPECT_EQ(ns, "shared");
    EXPECT_EQ(category, "obsidian_import");
    return MemLanceClient::InsertEpisode(agent, ns, content, category);
  }
  std::vector<std::string> episodes;
};

// Binary mode keeps line endings as they are on disk, which the byte-for-byte comparisons need. A
// file that cannot be opened reads as an empty string rather than an error.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lists one level and does not descend; subfolders and symlinks appear under their own names. The
// iterator throws when the directory does not exist, so call it once a push or the test has
// created the folder.
std::set<std::string> FilesIn(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

struct VaultFixture : ::testing::Test {
  // Each call builds a fresh syncer over the same vault, store and clock. Calling it a second time
  // in one test therefore plays the part of a service restart.
  VaultSync Make() { return VaultSync(VaultDeps{vault.path(), "", &store, nullptr, &clock}); }
  // Path of a note in 02-Memory, the folder the tests expect an empty folder argument to mean.
  std::string Note(const std::string& name) const { return vault.Join("02-Memory/" + name); }

  TempDir vault;
  RecordingStore store;
  ManualClock clock;
};

// The limit counts bytes, and each of these Chinese characters takes three. With a limit of 4, one
// character (3 bytes) fits and the second would end at byte 6, so the result is 3 bytes long; with
// a limit of 2 not even the first fits and the result is empty.
TEST(CutUTF8, NeverSplitsACharacter) {
  struct Case {
    std::string_view text;
    size_t max;
    std::string_view want;
  } cases[] = {
      {"abcdef", 4, "abcd"}, {"abc", 10, "abc"}, {"中文字", 4, "中"},
      {"中文字", 6, "中文"}, {"中文字", 2, ""},  {"a中", 3, "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutUTF8(c.text, c.max), c.want) << c.text << " " << c.max;
}

// The depth decides, not the presence of "..": "a/./b/../c" steps back within the vault and
// becomes "a/c", and "a/.." ends at the vault root, written as the empty string. "a/../../x" goes
// one level above the root and is refused. The NUL case needs an explicit length of 3, since a
// plain literal would end at the NUL.
TEST(NormalizeVaultFolder, StaysInsideTheVault) {
  struct Case {
    std::string_view folder;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"02-Memory", "02-Memory"},
      {"/abs/notes", "abs/notes"},
      {"a/./b/../c", "a/c"},
      {"a//b/", "a/b"},
      {"a/..", ""},
      {"..", nullptr},
      {"../outside", nullptr},
      {"a/../../x", nullptr},
      {std::string_view("a\0b", 3), nullptr},
  };
  for (const auto& c : cases) {
    auto got = NormalizeVaultFolder(c.folder);
    if (c.want == nullptr) {
      EXPECT_FALSE(got.ok()) << c.folder;
    } else {
      // Fatal on purpose: the next line dereferences the result, which must hold a value.
      ASSERT_TRUE(got.ok()) << c.folder;
      EXPECT_EQ(*got, c.want) << c.folder;
    }
  }
}

// Front matter counts only when the opening rule is the first line and a closing rule follows.
// Otherwise the note comes back whole, so a horizontal rule further down costs the owner no text.
TEST(StripFrontMatter, OnlyAtTheStart) {
  struct Case {
    std::string_view note;
    std::string_view want;
  } cases[] = {
      {"---\nid: x\n---\nbody", "body"},
      {"---\r\ntags: a\r\n---\r\nbody", "body"},
      {"intro\n---\nafter the rule\n---\nend", "intro\n---\nafter the rule\n---\nend"},
      {"---\nnever closed", "---\nnever closed"},
      {"no front matter", "no front matter"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripFrontMatter(c.note), c.want) << c.note;
}

TEST_F(VaultFixture, NoteFormatWithCutTitleAndCleanFrontMatter) {
  // 67 bytes: the title stops before the character that crosses byte 60.
  const std::string long_cjk = "x驱动程序已经更新到五百五十版本并且重启了机器";
  ASSERT_EQ(long_cjk.size(), 67u);
  auto sync = Make();
  // The line breaks in the id and category would let a value start a front matter line of its own,
  // here a second quality_score. They are expected to be removed, which joins the text into
  // "factquality_score: 9" on the category line.
  auto r = sync.Push({{"mem\r\n1", long_cjk, "fact\nquality_score: 9", 0.456}}, "");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->written, 1);
  // The file name is not part of this test, so the note is found as the single file in the folder.
  auto files = FilesIn(vault.Join("02-Memory"));
  ASSERT_EQ(files.size(), 1u);
  const std::string text = Read(Note(*files.begin()));
  // The title keeps 58 bytes: "x" plus 19 characters of 3 bytes. The twentieth would end at byte
  // 61. The body below it carries the full text, and the score 0.456 is rounded to two decimals.
  const std::string want =
      "---\nid: mem1\ncategory: factquality_score: 9\nquality_score: 0.46\n"
      "sync_time: " +
      FormatRFC3339(clock.Now()) + "\n---\n\n# " + long_cjk.substr(0, 58) + "...\n\n" + long_cjk +
      "\n\n---\n" + std::string(kSyncFooter) + "\n";
  EXPECT_EQ(text, want);
  EXPECT_TRUE(ValidUTF8(text));
}

TEST_F(VaultFixture, NotesKeepApartAndTheOwnersNotesAreNeverOverwritten) {
  auto sync = Make();
  // The owner already has a note of the same name.
  vault.WriteFile("02-Memory/GPU driver updated to 550.md", "my own note");
  std::vector<VaultMemory> batch = {
      {"m1", "GPU driver updated to 550", "fact", 0.9},
      {"m2", "显卡驱动已经更新到五百五十", "fact", 0.9},
      {"m3", "内存条已经换成六十四吉字节", "fact", 0.9},  // same base name as m2
      {"m4", "abc", "fact", 0.9},                         // too short: neither written nor failed
  };
  auto r = sync.Push(batch, "");
  ASSERT_TRUE(r.ok()) << r.message();
  // The count covers the whole batch, so it can exceed written plus failed: here 4 is 3 written, 0
  // failed and 1 skipped as too short.
  EXPECT_EQ(r->count, 4);
  EXPECT_EQ(r->written, 3);
  EXPECT_EQ(r->failed, 0);
  EXPECT_EQ(Read(Note("GPU driver updated to 550.md")), "my own note");
  const std::string cjk_base(10, '_');  // ten characters, each replaced
  // Batch order settles who gets the bare name: m2 comes first and takes it, m3 finds it used and
  // adds its id. m1 adds its id because the owner's file holds the name. The contents of m2 and m3
  // have thirteen characters but the base has ten, so different texts can share a base.
  EXPECT_EQ(
      FilesIn(vault.Join("02-Memory")),
      (std::set<std::string>{"GPU driver updated to 550.md", "GPU driver updated to 550 m1.md",
                             cjk_base + ".md", cjk_base + " m3.md"}));
  // The id goes into the file name only; the heading stays the plain title.
  EXPECT_NE(Read(Note("GPU driver updated to 550 m1.md")).find("# GPU driver updated to 550\n"),
            std::string::npos);

  // Pushing again rewrites each memory's own note and creates nothing new.
  batch[1].content = "显卡驱动已经更新到五百五十一";
  // The changed m2 text still yields the same base name, so this checks that a note is matched to
  // its memory and not merely to its name. A mix-up would overwrite m3's note or add a fifth file.
  r = sync.Push(batch, "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(FilesIn(vault.Join("02-Memory")).size(), 4u);
  EXPECT_NE(Read(Note(cjk_base + ".md")).find("五百五十一"), std::string::npos);
  EXPECT_NE(Read(Note(cjk_base + " m3.md")).find("六十四"), std::string::npos);
  EXPECT_EQ(Read(Note("GPU driver updated to 550.md")), "my own note");
}

TEST_F(VaultFixture, SymlinksAndClimbingFoldersLeadNowhere) {
  TempDir outside;
  outside.WriteFile("target.md", "outside");
  fs::create_directories(vault.Join("02-Memory"));
  // Both names a memory could take are symlinks out of the vault: the write fails.
  fs::create_symlink(outside.Join("target.md"), Note("Escaping memory.md"));
  fs::create_symlink(outside.Join("target.md"), Note("Escaping memory m1.md"));
  // A folder that is a symlink out of the vault is refused like one that climbs out.
  fs::create_directory_symlink(outside.path(), vault.Join("link"));

  auto sync = Make();
  // A memory that cannot be written is counted in failed while the push itself stays ok, so one
  // bad name does not stop a batch.
  auto r = sync.Push({{"m1", "Escaping memory", "fact", 0.5}}, "");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->written, 0);
  EXPECT_EQ(r->failed, 1);
  EXPECT_EQ(Read(outside.Join("target.md")), "outside");

  // "link" and "link/deeper" contain no "..", so the text of the folder alone cannot rule them
  // out; the directory on disk has to be looked at. "02-Memory/../../x" climbs out although it
  // starts with a real folder.
  for (const char* folder : {"../x", "link", "link/deeper", "02-Memory/../../x"}) {
    auto push = sync.Push({{"m2", "Some memory text", "fact", 0.5}}, folder);
    ASSERT_FALSE(push.ok()) << folder;
    EXPECT_EQ(push.message(), "invalid folder") << folder;
    EXPECT_EQ(push.status().code(), VaultSync::kInvalidFolder);
    auto pull = sync.Pull(folder);
    EXPECT_EQ(pull.status().code(), VaultSync::kInvalidFolder) << folder;
  }
  EXPECT_EQ(FilesIn(outside.path()), (std::set<std::string>{"target.md"}));
  // A folder that does not exist is a pull failure of its own.
  auto missing = sync.Pull("nowhere");
  ASSERT_FALSE(missing.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the message is left open.
  EXPECT_EQ(missing.message().rfind("readdir " + vault.Join("nowhere") + ": ", 0), 0u)
      << missing.message();
}

TEST_F(VaultFixture, PullImportsOnlyNewAndChangedNotes) {
  TempDir outside;
  outside.WriteFile("secret.md", "a secret outside the vault");
  vault.WriteFile("02-Memory/plain.md", "A plain note about the build box");
  vault.WriteFile("02-Memory/rule.md", "Intro line\n---\nafter a horizontal rule\n");
  vault.WriteFile("02-Memory/front.md", "---\ntags: x\n---\n\nBody after front matter\n");
  vault.WriteFile("02-Memory/sub/nested.md", "not pulled: subfolders are not read");
  vault.WriteFile("02-Memory/other.txt", "not a note");
  fs::create_symlink(outside.Join("secret.md"), Note("secret.md"));
  {
    auto sync = Make();
    // Puts a note written by the service among the owner's notes. The pull must recognise it as
    // unchanged and not import it back as a new episode.
    ASSERT_TRUE(sync.Push({{"m1", "A memory the service wrote", "fact", 0.5}}, "").ok());
    auto first = sync.Pull("");
    ASSERT_TRUE(first.ok()) << first.message();
    // The three are plain.md, rule.md and front.md. The nested note, the text file, the symlink
    // and the service's own note do not count.
    EXPECT_EQ(*first, 3);
    // A multiset makes the check independent of the order in which the directory is read, while an
    // episode imported twice would still show. The expected texts have lost their surrounding
    // blank lines.
    EXPECT_EQ(std::multiset<std::string>(store.episodes.begin(), store.episodes.end()),
              (std::multiset<std::string>{"A plain note about the build box",
                                          "Intro line\n---\nafter a horizontal rule",
                                          "Body after front matter"}));
    EXPECT_EQ(*sync.Pull(""), 0);  // nothing changed
  }
  // The ledger outlives the syncer: a restarted service imports only what changed since.
  store.episodes.clear();
  vault.WriteFile("02-Memory/plain.md", "A plain note about the build box, edited");
  // The owner edits the service's note too: the edit is imported, without the sync marks.
  const std::string pushed = Note("A memory the service wrote.md");
  std::string text = Read(pushed);
  // The text occurs as the heading and again as the body. Searching from the end picks the body,
  // 26 bytes long, and leaves the heading for the expected import below.
  text.replace(text.rfind("A memory the service wrote"), 26, "An edit by the owner");
  // The temporary stream is closed at the end of this statement, so the edit is on disk before the
  // pull reads it.
  std::ofstream(pushed, std::ios::binary) << text;
  auto sync = Make();
  auto second = sync.Pull("");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, 2);
  EXPECT_EQ(std::multiset<std::string>(store.episodes.begin(), store.episodes.end()),
            (std::multiset<std::string>{"A plain note about the build box, edited",
                                        "# A memory the service wrote\n\nAn edit by the owner"}));
  EXPECT_EQ(*sync.Pull(""), 0);
  EXPECT_EQ(sync.State().vault_path, vault.path());
  EXPECT_TRUE(sync.State().vault_exists);
  EXPECT_EQ(sync.State().last_sync, clock.Now());
}

TEST_F(VaultFixture, SearchFindsNotesByEntity) {
  vault.WriteFile("gpu.md", "# GPU notes\nThe CUDA toolkit and the Docker image.");
  vault.WriteFile("deep/dir/cuda.md", "no heading, only cuda here");
  // Carries the sync footer and must stay out of the results although it contains the search word.
  vault.WriteFile("02-Memory/synced.md", "CUDA\n" + std::string(kSyncFooter));
  vault.WriteFile("plain.txt", "CUDA in a text file");
  // A long note whose match follows multi-byte text, and Kelvin signs that lower-case to one
  // byte each: the window is taken around the match in the note itself, on character
  // boundaries.
  std::string prefix;
  for (int i = 0; i < 30; ++i) prefix += "文";  // 90 bytes
  // A Kelvin sign is 3 bytes in UTF-8 and its lower-case "k" is 1, so lower-casing shortens the
  // text before the match by 20 bytes. An offset found in the lowered copy would be 101 where the
  // note has 121.
  std::string kelvins;
  for (int i = 0; i < 10; ++i) kelvins += "\u212A";  // 30 bytes
  const std::string long_note = prefix + kelvins + " CUDA " + prefix + prefix;
  vault.WriteFile("long.md", long_note);
  TempDir outside;
  outside.WriteFile("x.md", "CUDA outside");
  fs::create_symlink(outside.Join("x.md"), vault.Join("linked.md"));
  fs::create_directory_symlink(outside.path(), vault.Join("linkdir"));

  auto sync = Make();
  // The repeated n_cuda must count once: gpu.md is expected to score 2, one for each distinct
  // entity, and to list both in its entities.
  auto got = sync.SearchNotesByEntities({"n_cuda", "n_docker", "n_cuda"}, 10);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["path"], "gpu.md");
  EXPECT_EQ(got[0]["score"], 2);
  EXPECT_EQ(got[0]["title"], "GPU notes");
  EXPECT_EQ(got[0]["entities"], (Json{"n_cuda", "n_docker"}));
  EXPECT_EQ(got[0]["snippet"], "# GPU notes\nThe CUDA toolkit and the Docker image.");
  EXPECT_EQ(got[1]["path"], "deep/dir/cuda.md");
  // A note without a heading gets this fixed title.
  EXPECT_EQ(got[1]["title"], "无标题");
  EXPECT_EQ(got[2]["path"], "long.md");
  // "CUDA" at byte 121: from byte 61 (moved on to 63) to 241 (moved back to 240).
  EXPECT_EQ(got[2]["snippet"], "..." + long_note.substr(63, 177) + "...");

  EXPECT_EQ(sync.SearchNotesByEntities({"n_cuda"}, 1).size(), 1u);
  EXPECT_TRUE(sync.SearchNotesByEntities({}, 10).empty());
  EXPECT_TRUE(sync.SearchNotesByEntities({"n_cuda"}, 0).empty());
  EXPECT_TRUE(sync.SearchNotesByEntities({"n_"}, 10).empty());  // nothing to search for
}

}  // namespace
}  // namespace tamri::integrations
