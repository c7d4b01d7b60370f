// The note vault on local disk: a push of 1000 memories into a fresh vault and again over the
// service's own notes, a pull of 1000 new notes into the in-memory store and a pull of the same
// notes unchanged (ledger hits only), and a note search by three entities over 5000 notes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "integrations/vault_sync.h"
#include "store/mem_store.h"

namespace {

namespace fs = std::filesystem;
using tamri::integrations::VaultDeps;
using tamri::integrations::VaultMemory;
using tamri::integrations::VaultSync;

// Times VaultSync pushing memories to notes, pulling notes back and searching them, on real
// directories. Each benchmark works in its own temporary directory, prepares notes with Memories
// or WriteNotes, runs the sync, checks the returned count and deletes the directory. The count
// checks matter because they show that the intended path ran: a fresh pull must import 1000 notes
// and a repeated one none. All of them share the one in-memory store from Store().
constexpr int kPushNotes = 1000;
constexpr int kSearchNotes = 5000;

std::string MakeDir(const char* name) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
  if (!mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// The embedding function returns an empty vector at once, so no embedding cost enters the timings.
// The store is static and outlives each VaultSync that is handed its address; whatever earlier
// benchmarks put into it stays there.
tamri::store::MemLanceClient& Store() {
  static tamri::store::MemLanceClient store(
      [](const std::string&) { return std::vector<float>(); });
  return store;
}

// Odd numbers get a Chinese opening and even ones an English one, so both scripts pass through the
// push. The ids are distinct, mem_0 to mem_999.
std::vector<VaultMemory> Memories() {
  std::vector<VaultMemory> out;
  for (int i = 0; i < kPushNotes; ++i) {
    out.push_back({"mem_" + std::to_string(i),
                   (i % 2 ? "显卡驱动更新记录 第" : "GPU driver note number ") + std::to_string(i) +
                       ": the build box runs CUDA 12 in Docker and restarts on Fridays.",
                   "distilled", 0.8});
  }
  return out;
}

// A note of about 500 bytes; every tenth mentions CUDA, every hundredth Docker.
std::string NoteText(int i) {
  std::string text = "# Note " + std::to_string(i) + "\n\n";
  for (int line = 0; line < 6; ++line) {
    text += "Line " + std::to_string(line) + " of a note about hosts, drivers and deploy days. ";
  }
  // Note 200 gets both sentences and note 210 only the first. Among 5000 notes, 500 mention CUDA
  // and 50 of those also mention Docker.
  if (i % 10 == 0) text += "The toolkit is CUDA 12. ";
  if (i % 100 == 0) text += "It runs in Docker. ";
  return text + "\n";
}

void BM_VaultPush1000New(benchmark::State& state) {
  const auto memories = Memories();
  for (auto _ : state) {
    // Making and deleting the directory is kept off the clock. Each pass needs an empty vault, or
    // it would measure what BM_VaultPush1000Again does.
    state.PauseTiming();
    const std::string dir = MakeDir("tamri-vault-push");
    VaultSync sync(VaultDeps{dir, "", &Store(), nullptr, nullptr});
    state.ResumeTiming();
    auto r = sync.Push(memories, "");
    if (!r.ok() || r->written != kPushNotes) state.SkipWithError("push failed");
    state.PauseTiming();
    fs::remove_all(dir);
    // The timer has to run again before the loop checks for its end, since the library stops it
    // there itself.
    state.ResumeTiming();
  }
}
// Wall-clock time is used because waiting for the disk does not show up in CPU time.
BENCHMARK(BM_VaultPush1000New)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VaultPush1000Again(benchmark::State& state) {
  const auto memories = Memories();
  const std::string dir = MakeDir("tamri-vault-repush");
  VaultSync sync(VaultDeps{dir, "", &Store(), nullptr, nullptr});
  // This untimed push creates the notes, so each timed push meets files that already exist. Those
  // pushes must still report all 1000 memories as written.
  if (!sync.Push(memories, "").ok()) state.SkipWithError("push failed");
  for (auto _ : state) {
    auto r = sync.Push(memories, "");
    if (!r.ok() || r->written != kPushNotes) state.SkipWithError("push failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_VaultPush1000Again)->Unit(benchmark::kMillisecond)->UseRealTime();

// Integer division picks the folder: with 100 per folder, note 250 goes to "f2/note 250.md".
// per_folder must not be zero.
void WriteNotes(const std::string& dir, int n, int per_folder) {
  for (int i = 0; i < n; ++i) {
    const fs::path folder = fs::path(dir) / ("f" + std::to_string(i / per_folder));
    fs::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the text has been handed to the
    // file system before a pull or search reads it.
    std::ofstream(folder / ("note " + std::to_string(i) + ".md")) << NoteText(i);
  }
}

void BM_VaultPull1000New(benchmark::State& state) {
  const std::string dir = MakeDir("tamri-vault-pull");
  WriteNotes(dir, kPushNotes, kPushNotes);  // one folder "f0"
  VaultSync sync(VaultDeps{dir, "", &Store(), nullptr, nullptr});
  for (auto _ : state) {
    state.PauseTiming();
    // Without this, passes after the first would find the notes unchanged and import 0 instead of
    // 1000. On the first pass the folder may be absent, which remove_all accepts.
    fs::remove_all(fs::path(dir) / ".tamri");  // forget what was imported
    state.ResumeTiming();
    auto r = sync.Pull("f0");
    if (!r.ok() || *r != kPushNotes) state.SkipWithError("pull failed");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_VaultPull1000New)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_VaultPull1000Unchanged(benchmark::State& state) {
  const std::string dir = MakeDir("tamri-vault-repull");
  WriteNotes(dir, kPushNotes, kPushNotes);
  VaultSync sync(VaultDeps{dir, "", &Store(), nullptr, nullptr});
  // The first pull does the import off the clock, so the timed ones should return 0; a higher
  // count means notes were imported again.
  if (!sync.Pull("f0").ok()) state.SkipWithError("pull failed");
  for (auto _ : state) {
    auto r = sync.Pull("f0");
    if (!r.ok() || *r != 0) state.SkipWithError("pull imported again");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_VaultPull1000Unchanged)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NoteSearch5000(benchmark::State& state) {
  const std::string dir = MakeDir("tamri-vault-search");
  WriteNotes(dir, kSearchNotes, 100);  // 50 folders of 100 notes
  VaultSync sync(VaultDeps{dir, "", &Store(), nullptr, nullptr});
  size_t found = 0;
  for (auto _ : state) {
    // NoteText never writes Kubernetes, so the third entity has no match in the note text, while
    // CUDA alone matches far more notes than the limit of 10.
    auto notes = sync.SearchNotesByEntities({"n_cuda", "n_docker", "n_kubernetes"}, 10);
    found = notes.size();
    benchmark::DoNotOptimize(notes);
  }
  // Checks the last search only, after the loop, so the test itself adds nothing to the measured
  // time.
  if (found != 10) state.SkipWithError("search found too little");
  fs::remove_all(dir);
}
BENCHMARK(BM_NoteSearch5000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
