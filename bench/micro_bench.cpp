// Micro benchmarks of the pieces one tool call goes through: the JSON writer,
// argument extraction, word-overlap scoring, prompt-notes sanitising, each
// operation of the embedded store, and the server's dispatch of one call.
// Run by scripts/bench; the figures land in bench/RESULTS.md beside the
// whole-process ones. Nothing here asserts a time.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "handlers/tools/arguments.h"
#include "handlers/tools/tool_handler.h"
#include "json/json_reader.h"
#include "json/json_rewrite.h"
#include "json/json_writer.h"
#include "mcp/server.h"
#include "storage/validation/prompt_notes.h"
#include "storage/knowledge/similarity.h"
#include "storage/sqlite/sqlite_database.h"
#include "storage/knowledge/sqlite_knowledge_storage.h"
#include "storage/tasks/sqlite_task_storage.h"
#include "support/embedded_store.h"
#include "support/scratch_dir.h"
#include "common/time.h"

namespace {

using qc::AgentTask;
using qc::HumanTask;
using qc::JsonWriter;
using qc::TodoItemInput;

// Stops the run with a message instead of measuring a broken setup.
template <typename T>
T Must(qc::Result<T> r, const char* what) {
  if (!r.ok()) {
    fprintf(stderr, "micro_bench: %s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
void Must(const qc::Status& s, const char* what) {
  if (!s.ok()) {
    fprintf(stderr, "micro_bench: %s: %s\n", what, s.error().message().c_str());
    std::exit(1);
  }
}

// A prompt of the length agents usually write: a sentence or two.
std::string Prompt(size_t i) {
  return "Refactor the session cache so that expired entries are evicted in the background (request " +
         std::to_string(i) + "), and add tests for \"stale\" reads.";
}

// ---------------------------------------------------------------------------
// JSON writer: the listing text of 10k human tasks, and of 1k agent tasks
// with three TODO items each, in the indented layout the listing tools use.

std::vector<HumanTask> HumanTasks(size_t n) {
  std::vector<HumanTask> tasks;
  tasks.reserve(n);
  const qc::Instant now = qc::TruncateToMillis(qc::NowUtc());
  for (size_t i = 0; i < n; ++i) {
    HumanTask t;
    t.ID = "3f2b8c1e-6d4a-4e8b-9c7f-" + std::to_string(100000000000 + i);
    t.Prompt = Prompt(i);
    t.CreatedAt = now;
    t.UpdatedAt = now;
    t.Status = i % 3 == 0 ? "completed" : "pending";
    if (i % 2 == 0) t.Notes = "Waiting on review";
    tasks.push_back(std::move(t));
  }
  return tasks;
}

std::vector<AgentTask> AgentTasks(size_t n) {
  std::vector<AgentTask> tasks;
  tasks.reserve(n);
  const qc::Instant now = qc::TruncateToMillis(qc::NowUtc());
  for (size_t i = 0; i < n; ++i) {
    AgentTask t;
    t.ID = "7a1c9e2d-4b3f-4a8e-8d6c-" + std::to_string(100000000000 + i);
    t.HumanTaskID = "3f2b8c1e-6d4a-4e8b-9c7f-" + std::to_string(100000000000 + i / 4);
    t.AgentName = "backend";
    t.Role = "Implements the cache eviction";
    t.Todos.emplace();
    for (int k = 0; k < 3; ++k) {
      qc::TodoItem item;
      item.ID = "9b8e7d6c-5a4b-4c3d-8e2f-" + std::to_string(100000000000 + i * 3 + k);
      item.Description = "Step " + std::to_string(k) + ": write the eviction loop";
      item.Status = "pending";
      item.CreatedAt = now;
      item.FilePath = "src/cache/eviction.cpp";
      t.Todos->push_back(std::move(item));
    }
    t.CreatedAt = now;
    t.UpdatedAt = now;
    t.Status = "in_progress";
    t.ContextSummary = "The cache grows without bound under load.";
    t.FilesModified = {"src/cache/eviction.cpp", "src/cache/cache.h"};
    tasks.push_back(std::move(t));
  }
  return tasks;
}

void BM_JsonWriter_HumanTaskListing(benchmark::State& state) {
  const std::optional<std::vector<HumanTask>> tasks = HumanTasks(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    JsonWriter w(JsonWriter::Layout::kIndented);
    qc::WriteJson(w, tasks);
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JsonWriter_HumanTaskListing)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_JsonWriter_AgentTaskListing(benchmark::State& state) {
  const std::optional<std::vector<AgentTask>> tasks = AgentTasks(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    JsonWriter w(JsonWriter::Layout::kIndented);
    qc::WriteJson(w, tasks);
    bytes = w.str().size();
    benchmark::DoNotOptimize(w.str().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_JsonWriter_AgentTaskListing)->Arg(1000)->Unit(benchmark::kMillisecond);

// The listing text once more, as the string member of a compact response.
void BM_JsonWriter_ListingAsResponseString(benchmark::State& state) {
  const std::optional<std::vector<HumanTask>> tasks = HumanTasks(10000);
  JsonWriter listing(JsonWriter::Layout::kIndented);
  qc::WriteJson(listing, tasks);
  const std::string text = listing.Take();
  for (auto _ : state) {
    std::string out;
    qc::AppendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_JsonWriter_ListingAsResponseString)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Argument extraction: the raw arguments of a typical create_agent_task call.

const char* kAgentTaskArguments = R"({
  "humanTaskId": "3f2b8c1e-6d4a-4e8b-9c7f-100000000001",
  "agentName": "backend",
  "role": "Implements the cache eviction",
  "todos": [
    {"description": "Write the eviction loop", "filePath": "src/cache/eviction.cpp", "functionName": "Evict"},
    {"description": "Add a clock seam", "contextHint": "tests need a fake clock"},
    "Document the limits"
  ],
  "contextSummary": "The cache grows without bound under load.",
  "filesModified": ["src/cache/eviction.cpp", "src/cache/cache.h"],
  "qdrantCollections": ["architecture"],
  "priorWorkSummary": "Profiling showed 2 GiB of stale entries after 3 hours.",
  "limit": 25
})";

// The reader on a whole tools/call message: well-formed (parsed once), and
// with a lone surrogate escape (refused, repaired, parsed again).
std::string ToolCallMessage(std::string_view role) {
  std::string arguments = kAgentTaskArguments;
  const std::string_view kRole = "Implements the cache eviction";
  arguments.replace(arguments.find(kRole), kRole.size(), role);
  return R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"coordinator_create_agent_task",)"
         R"("arguments":)" + arguments + "}}";
}

void BM_ParseJson_ToolCall(benchmark::State& state) {
  const std::string text = ToolCallMessage("Implements the cache eviction");
  for (auto _ : state) {
    qc::Result<nlohmann::json> parsed = qc::ParseJson(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseJson_ToolCall);

void BM_ParseJson_ToolCallLoneSurrogate(benchmark::State& state) {
  const std::string text = ToolCallMessage(R"(Implements the cache \ud83d)");
  Must(qc::ParseJson(text), "parse repaired message");
  for (auto _ : state) {
    qc::Result<nlohmann::json> parsed = qc::ParseJson(text);
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ParseJson_ToolCallLoneSurrogate);

void BM_ExtractArguments_AgentTask(benchmark::State& state) {
  const nlohmann::json raw = Must(qc::ParseJson(kAgentTaskArguments), "parse arguments");
  for (auto _ : state) {
    qc::Result<qc::Arguments> args = qc::extractArguments(&raw);
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_ExtractArguments_AgentTask);

void BM_ExtractArguments_TodoStatus(benchmark::State& state) {
  const nlohmann::json raw = Must(qc::ParseJson(R"({"agentTaskId": "7a1c9e2d-4b3f-4a8e-8d6c-100000000001",
    "todoId": "9b8e7d6c-5a4b-4c3d-8e2f-100000000001", "status": "in_progress"})"),
                                  "parse arguments");
  for (auto _ : state) {
    qc::Result<qc::Arguments> args = qc::extractArguments(&raw);
    benchmark::DoNotOptimize(args);
  }
}
BENCHMARK(BM_ExtractArguments_TodoStatus);

// Extraction and every reader the tool then applies.
void BM_ExtractAndReadArguments_AgentTask(benchmark::State& state) {
  const nlohmann::json raw = Must(qc::ParseJson(kAgentTaskArguments), "parse arguments");
  for (auto _ : state) {
    qc::Result<qc::Arguments> args = qc::extractArguments(&raw);
    auto a = qc::RequiredString(*args, "humanTaskId");
    auto b = qc::RequiredString(*args, "agentName");
    auto c = qc::RequiredString(*args, "role");
    auto d = qc::OptionalString(*args, "contextSummary");
    auto e = qc::StringList(*args, "filesModified");
    auto f = qc::StringList(*args, "qdrantCollections");
    auto g = qc::ReadLimit(*args, "limit");
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(e);
    benchmark::DoNotOptimize(f);
    benchmark::DoNotOptimize(g);
  }
}
BENCHMARK(BM_ExtractAndReadArguments_AgentTask);

// ---------------------------------------------------------------------------
// Word-overlap scoring, the fallback's inner loop.

const std::string kEntryText =
    "the cache layer keeps recently used pages in memory and evicts the least recently used page when the "
    "budget is exhausted; writes go through to the store so a crash loses nothing. über-fast paths skip "
    "the lock for reads.";

void BM_CalculateSimilarity_WordOverlap(benchmark::State& state) {
  const std::string query = "redis cluster eviction policy";
  for (auto _ : state) benchmark::DoNotOptimize(qc::calculateSimilarity(query, kEntryText));
}
BENCHMARK(BM_CalculateSimilarity_WordOverlap);

void BM_CalculateSimilarity_Substring(benchmark::State& state) {
  const std::string query = "least recently used page";
  for (auto _ : state) benchmark::DoNotOptimize(qc::calculateSimilarity(query, kEntryText));
}
BENCHMARK(BM_CalculateSimilarity_Substring);

void BM_LowerCase_EntryText(benchmark::State& state) {
  const std::string text = "The Cache Layer ÜBER " + kEntryText;
  for (auto _ : state) benchmark::DoNotOptimize(qc::LowerCase(text));
}
BENCHMARK(BM_LowerCase_EntryText);

std::vector<qc::KnowledgeEntry> Entries(size_t n) {
  std::vector<qc::KnowledgeEntry> entries;
  entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    qc::KnowledgeEntry e;
    e.ID = std::to_string(i);
    e.Collection = "architecture";
    e.Text = "Entry " + std::to_string(i) + ": " + kEntryText;
    entries.push_back(std::move(e));
  }
  return entries;
}

// The whole second path over entries already in memory (no store).
void BM_FallbackQuery_Miss(benchmark::State& state) {
  const std::vector<qc::KnowledgeEntry> entries = Entries(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<qc::KnowledgeEntry> copy = entries;
    state.ResumeTiming();
    benchmark::DoNotOptimize(qc::fallbackQuery(std::move(copy), "qqxj zzvw", 5));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FallbackQuery_Miss)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// Prompt notes: 5000 characters of mixed markup, sanitised.

std::string MixedMarkup(size_t maxBytes) {
  const std::string piece =
      "<p>Please <b>check</b> the <a href=\"https://example.com/docs?x=1&y=2\" onclick=\"steal()\">docs</a> "
      "&amp; the <code>Evict()</code> loop.<script>alert(1)</script><img src=x onerror=alert(1)> "
      "<ul><li>first</li><li><i>second</i> caf\xC3\xA9</li></ul><table><tr><td>cell</td></tr></table>"
      "<a href=\"javascript:alert(2)\">bad</a><!-- note --> <div style=\"color:red\">plain text</div></p>\n";
  std::string out;
  while (out.size() + piece.size() <= maxBytes) out += piece;
  // Top up with ASCII so the length is exact and no character is cut.
  while (out.size() < maxBytes) out += 'x';
  return out;
}

void BM_ValidatePromptNotes_5000(benchmark::State& state) {
  const std::string notes = MixedMarkup(5000);
  for (auto _ : state) {
    qc::Result<std::string> clean = qc::ValidatePromptNotes(notes);
    if (!clean.ok()) {
      state.SkipWithError(clean.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(clean);
  }
  state.SetBytesProcessed(static_cast<int64_t>(notes.size() * state.iterations()));
}
BENCHMARK(BM_ValidatePromptNotes_5000)->Unit(benchmark::kMicrosecond);

// Markup that never ends, at the length bound: "<a " repeated, then a quote
// that swallows the only '>'. Each '<' is decided by a scan to that quote,
// the worst case of the sanitiser's look for markup the text ends inside.
void BM_ValidatePromptNotes_UnendedMarkup(benchmark::State& state) {
  std::string notes;
  while (notes.size() + 7 < 5000) notes += "<a ";
  notes += "x='>";
  for (auto _ : state) benchmark::DoNotOptimize(qc::ValidatePromptNotes(notes));
  state.SetBytesProcessed(static_cast<int64_t>(notes.size() * state.iterations()));
}
BENCHMARK(BM_ValidatePromptNotes_UnendedMarkup)->Unit(benchmark::kMicrosecond);

void BM_ValidatePromptNotes_PlainSentence(benchmark::State& state) {
  const std::string notes = "Prefer the existing clock seam over a new one.";
  for (auto _ : state) benchmark::DoNotOptimize(qc::ValidatePromptNotes(notes));
}
BENCHMARK(BM_ValidatePromptNotes_PlainSentence);

using qc::testing::ScratchDir;

// ---------------------------------------------------------------------------
// SQLite itself, with no store around it: the floor under the store figures.
// Same file settings as the store (WAL, synchronous NORMAL), straight calls
// to the library with one prepared statement each.

class BareSqlite {
 public:
  BareSqlite() {
    if (sqlite3_open(dir_.File("bare.sqlite3").c_str(), &db_) != SQLITE_OK) Fail("open");
    Exec("PRAGMA journal_mode=WAL");
    Exec("PRAGMA synchronous=NORMAL");
  }
  ~BareSqlite() { sqlite3_close_v2(db_); }
  void Exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(sql);
  }
  sqlite3_stmt* Prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) Fail(sql);
    return stmt;
  }
  // Steps to the end; the number of rows.
  int Run(sqlite3_stmt* stmt) {
    int rows = 0, rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) ++rows;
    if (rc != SQLITE_DONE) Fail(sqlite3_errmsg(db_));
    sqlite3_reset(stmt);
    return rows;
  }

 private:
  [[noreturn]] void Fail(const char* what) {
    fprintf(stderr, "micro_bench: bare SQLite: %s: %s\n", what, db_ ? sqlite3_errmsg(db_) : "");
    std::exit(1);
  }
  ScratchDir dir_{"qc-micro"};  // first in, last out: outlives the connection
  sqlite3* db_ = nullptr;
};

// One row with a unique text key, committed on its own: what every write
// tool pays at least once.
void BM_BareSqlite_AutocommitInsert(benchmark::State& state) {
  BareSqlite db;
  db.Exec("CREATE TABLE t (seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE, body TEXT NOT NULL, at INTEGER NOT NULL)");
  sqlite3_stmt* insert = db.Prepare("INSERT INTO t (id, body, at) VALUES (?1, ?2, ?3)");
  const std::string body = Prompt(1);
  int64_t n = 0;
  for (auto _ : state) {
    const std::string id = std::to_string(n * 2654435761u % 1000000007u) + "-" + std::to_string(n);
    sqlite3_bind_text(insert, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    sqlite3_bind_int64(insert, 3, n++);
    db.Run(insert);
  }
  sqlite3_finalize(insert);
}
BENCHMARK(BM_BareSqlite_AutocommitInsert);

// A full-text table of `n` documents, document i being text(i), in one
// transaction.
template <typename TextFn>
void SeedBareText(BareSqlite& db, int64_t n, TextFn text) {
  db.Exec("CREATE VIRTUAL TABLE t USING fts5(text, tokenize = 'porter unicode61 remove_diacritics 2')");
  db.Exec("BEGIN");
  sqlite3_stmt* insert = db.Prepare("INSERT INTO t (text) VALUES (?1)");
  for (int64_t i = 0; i < n; ++i) {
    const std::string t = text(i);
    sqlite3_bind_text(insert, 1, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    db.Run(insert);
  }
  sqlite3_finalize(insert);
  db.Exec("COMMIT");
}

// A one-word full-text match ranked by bm25, five hits among the given
// number of documents: what the knowledge search pays at least.
void BM_BareSqlite_TextMatchRanked(benchmark::State& state) {
  BareSqlite db;
  SeedBareText(db, state.range(0), [](int64_t i) {
    return "Entry " + std::to_string(i) + ": " + kEntryText + (i < 5 ? " zephyr" : "");
  });
  sqlite3_stmt* match = db.Prepare("SELECT rowid, text FROM t WHERE t MATCH '\"zephyr\"' ORDER BY bm25(t), rowid");
  for (auto _ : state) benchmark::DoNotOptimize(db.Run(match));
  sqlite3_finalize(match);
}
BENCHMARK(BM_BareSqlite_TextMatchRanked)->Arg(1000)->Arg(10000);

// One entry in ten holds the word: 1000 hits among 10k documents, the five
// most relevant by FTS5's own rank. The floor under the store's many-hit
// search (Store_QueryTextManyHits over the same texts).
std::string ManyHitsText(int64_t i) {
  return "Entry " + std::to_string(i) + ": " + kEntryText + (i % 10 == 0 ? " zephyr" : "");
}

void BM_BareSqlite_TextMatchManyHits(benchmark::State& state) {
  BareSqlite db;
  SeedBareText(db, state.range(0), ManyHitsText);
  sqlite3_stmt* match = db.Prepare("SELECT rowid, text FROM t WHERE t MATCH '\"zephyr\"' ORDER BY rank LIMIT 5");
  for (auto _ : state) benchmark::DoNotOptimize(db.Run(match));
  sqlite3_finalize(match);
}
BENCHMARK(BM_BareSqlite_TextMatchManyHits)->Arg(10000)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// The embedded store: each operation on a fresh file in a temporary folder.

class Store {
 public:
  Store() {
    qc::testing::EmbeddedStores stores =
        Must(qc::testing::OpenEmbeddedStores(dir_.File("bench.sqlite3")), "open store");
    db_ = stores.Db;
    Tasks = std::move(stores.Tasks);
    Knowledge = std::move(stores.Knowledge);
  }
  ~Store() {
    Tasks.reset();
    Knowledge.reset();
    db_.reset();
  }

  std::vector<HumanTask> SeedHumanTasks(size_t n) {
    std::vector<HumanTask> out;
    for (size_t i = 0; i < n; ++i) out.push_back(Must(Tasks->CreateHumanTask(Prompt(i)), "seed human task"));
    return out;
  }

  AgentTask SeedAgentTask(const std::string& humanTaskID, const std::string& agent, size_t todos = 3) {
    std::vector<TodoItemInput> inputs;
    for (size_t k = 0; k < todos; ++k) {
      inputs.push_back(TodoItemInput{"Step " + std::to_string(k) + ": write the eviction loop",
                                     "src/cache/eviction.cpp", "Evict", "", ""});
    }
    return Must(Tasks->CreateAgentTask({humanTaskID, agent, "Implements the cache eviction", inputs,
                                        "The cache grows without bound.", {"src/cache/eviction.cpp"}, {}, ""}),
                "seed agent task");
  }

  void SeedKnowledge(const std::string& collection, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      Must(Knowledge->Upsert(collection, "Entry " + std::to_string(i) + ": " + kEntryText,
                             i % 2 == 0 ? std::optional<nlohmann::json>(nlohmann::json{{"source", "bench"}})
                                        : std::nullopt),
           "seed knowledge");
    }
    SettleKnowledge();
  }

  // Searches are measured on the index as it settles once writes pause:
  // its segments merged in the background.
  void SettleKnowledge() {
    auto& upkeep = dynamic_cast<qc::SqliteKnowledgeStorage&>(*Knowledge).textIndexUpkeep();
    if (!upkeep.WaitIdle(std::chrono::seconds(60))) Must(qc::Status(qc::Error("not idle after 60 s")), "settle the text index");
  }

  std::unique_ptr<qc::TaskStorage> Tasks;
  std::unique_ptr<qc::KnowledgeStorage> Knowledge;

 private:
  ScratchDir dir_{"qc-micro"};  // removed after the destructor has closed the stores
  std::shared_ptr<qc::SqliteDatabase> db_;
};

void BM_Store_CreateHumanTask(benchmark::State& state) {
  Store store;
  const std::string prompt = Prompt(1);
  for (auto _ : state) benchmark::DoNotOptimize(store.Tasks->CreateHumanTask(prompt));
}
BENCHMARK(BM_Store_CreateHumanTask);

// Eight writers at once on one store: they share commits, so the time per
// write (wall time over all threads' writes) falls below a lone writer's.
void BM_Store_CreateHumanTask_Concurrent(benchmark::State& state) {
  static Store* shared = nullptr;
  if (state.thread_index() == 0) shared = new Store();
  const std::string prompt = Prompt(1);
  for (auto _ : state) benchmark::DoNotOptimize(shared->Tasks->CreateHumanTask(prompt));
  if (state.thread_index() == 0) {
    delete shared;
    shared = nullptr;
  }
}
BENCHMARK(BM_Store_CreateHumanTask_Concurrent)->Threads(8)->UseRealTime();

void BM_Store_GetHumanTask(benchmark::State& state) {
  Store store;
  const std::vector<HumanTask> seeded = store.SeedHumanTasks(1000);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.Tasks->GetHumanTask(seeded[i++ % seeded.size()].ID));
}
BENCHMARK(BM_Store_GetHumanTask);

void BM_Store_CreateAgentTask(benchmark::State& state) {
  Store store;
  const std::string parent = store.SeedHumanTasks(1)[0].ID;
  const std::vector<TodoItemInput> todos = {
      {"Write the eviction loop", "src/cache/eviction.cpp", "Evict", "", ""},
      {"Add a clock seam", "", "", "tests need a fake clock", ""},
      {"Document the limits", "", "", "", ""},
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.Tasks->CreateAgentTask({parent, "backend", "Implements the cache eviction",
                                                           todos, "The cache grows without bound.",
                                                           {"src/cache/eviction.cpp"}, {"architecture"}, ""}));
  }
}
BENCHMARK(BM_Store_CreateAgentTask);

void BM_Store_GetAgentTask(benchmark::State& state) {
  Store store;
  const std::string parent = store.SeedHumanTasks(1)[0].ID;
  std::vector<std::string> ids;
  for (int i = 0; i < 1000; ++i) ids.push_back(store.SeedAgentTask(parent, "agent" + std::to_string(i % 10)).ID);
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store.Tasks->GetAgentTask(ids[i++ % ids.size()]));
}
BENCHMARK(BM_Store_GetAgentTask);

void BM_Store_ListAllHumanTasks(benchmark::State& state) {
  Store store;
  store.SeedHumanTasks(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(store.Tasks->ListAllHumanTasks());
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_Store_ListAllHumanTasks)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Store_ListAllAgentTasks(benchmark::State& state) {
  Store store;
  const std::string parent = store.SeedHumanTasks(1)[0].ID;
  for (int64_t i = 0; i < state.range(0); ++i) store.SeedAgentTask(parent, "agent" + std::to_string(i % 10));
  for (auto _ : state) benchmark::DoNotOptimize(store.Tasks->ListAllAgentTasks());
}
BENCHMARK(BM_Store_ListAllAgentTasks)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_Store_UpdateTaskStatus(benchmark::State& state) {
  Store store;
  const std::string parent = store.SeedHumanTasks(1)[0].ID;
  const std::string agentTask = store.SeedAgentTask(parent, "backend").ID;
  // Agent task ids are tried after human task ids: the slower of the two.
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    benchmark::DoNotOptimize(store.Tasks->UpdateTaskStatus(agentTask, flip ? "in_progress" : "blocked", ""));
  }
}
BENCHMARK(BM_Store_UpdateTaskStatus);

void BM_Store_UpdateTodoStatus(benchmark::State& state) {
  Store store;
  const std::string parent = store.SeedHumanTasks(1)[0].ID;
  const AgentTask task = store.SeedAgentTask(parent, "backend");
  const std::string todo = (*task.Todos)[1].ID;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    benchmark::DoNotOptimize(store.Tasks->UpdateTodoStatus(task.ID, todo, flip ? "in_progress" : "pending", ""));
  }
}
BENCHMARK(BM_Store_UpdateTodoStatus);

// Completing the last open item also completes the task; reopening it keeps
// the next round honest.
void BM_Store_UpdateTodoStatus_Completing(benchmark::State& state) {
  Store store;
  const std::string parent = store.SeedHumanTasks(1)[0].ID;
  const AgentTask task = store.SeedAgentTask(parent, "backend", 1);
  const std::string todo = (*task.Todos)[0].ID;
  for (auto _ : state) {
    benchmark::DoNotOptimize(store.Tasks->UpdateTodoStatus(task.ID, todo, "completed", ""));
    state.PauseTiming();
    Must(store.Tasks->UpdateTaskStatus(task.ID, "in_progress", ""), "reopen task");
    Must(store.Tasks->UpdateTodoStatus(task.ID, todo, "pending", ""), "reopen item");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Store_UpdateTodoStatus_Completing);

void BM_Store_TaskPromptNotes(benchmark::State& state) {
  Store store;
  const std::string parent = store.SeedHumanTasks(1)[0].ID;
  const std::string id = store.SeedAgentTask(parent, "backend").ID;
  const std::string notes = "Prefer the existing clock seam over a new one.";
  const int64_t which = state.range(0);
  for (auto _ : state) {
    if (which == 0) benchmark::DoNotOptimize(store.Tasks->AddTaskPromptNotes(id, notes));
    if (which == 1) benchmark::DoNotOptimize(store.Tasks->UpdateTaskPromptNotes(id, notes));
    if (which == 2) benchmark::DoNotOptimize(store.Tasks->ClearTaskPromptNotes(id));
  }
  state.SetLabel(which == 0 ? "add" : which == 1 ? "update" : "clear");
}
BENCHMARK(BM_Store_TaskPromptNotes)->Arg(0)->Arg(1)->Arg(2);

void BM_Store_TodoPromptNotes(benchmark::State& state) {
  Store store;
  const std::string parent = store.SeedHumanTasks(1)[0].ID;
  const AgentTask task = store.SeedAgentTask(parent, "backend");
  const std::string todo = (*task.Todos)[2].ID;
  const std::string notes = "Prefer the existing clock seam over a new one.";
  const int64_t which = state.range(0);
  for (auto _ : state) {
    if (which == 0) benchmark::DoNotOptimize(store.Tasks->AddTodoPromptNotes(task.ID, todo, notes));
    if (which == 1) benchmark::DoNotOptimize(store.Tasks->UpdateTodoPromptNotes(task.ID, todo, notes));
    if (which == 2) benchmark::DoNotOptimize(store.Tasks->ClearTodoPromptNotes(task.ID, todo));
  }
  state.SetLabel(which == 0 ? "add" : which == 1 ? "update" : "clear");
}
BENCHMARK(BM_Store_TodoPromptNotes)->Arg(0)->Arg(1)->Arg(2);

// Clearing a board of ten human tasks with one agent task each.
void BM_Store_ClearAllTasks(benchmark::State& state) {
  Store store;
  for (auto _ : state) {
    state.PauseTiming();
    for (const HumanTask& h : store.SeedHumanTasks(10)) store.SeedAgentTask(h.ID, "backend");
    state.ResumeTiming();
    benchmark::DoNotOptimize(store.Tasks->ClearAllTasks());
  }
}
BENCHMARK(BM_Store_ClearAllTasks)->Iterations(2000);

void BM_Store_Upsert(benchmark::State& state) {
  Store store;
  const std::optional<nlohmann::json> metadata = nlohmann::json{{"source", "bench"}, {"version", 2.0}};
  for (auto _ : state) benchmark::DoNotOptimize(store.Knowledge->Upsert("architecture", kEntryText, metadata));
}
BENCHMARK(BM_Store_Upsert);

// A text search matching one entry of the collection.
void BM_Store_QueryTextHit(benchmark::State& state) {
  Store store;
  store.SeedKnowledge("architecture", static_cast<size_t>(state.range(0)));
  Must(store.Knowledge->Upsert("architecture", "zephyr replication notes", std::nullopt), "seed hit");
  for (auto _ : state) benchmark::DoNotOptimize(store.Knowledge->Query("architecture", "zephyr", 5));
}
BENCHMARK(BM_Store_QueryTextHit)->Arg(1000)->Arg(10000);

// 1000 hits among 10k entries, the five most relevant (the texts of
// BareSqlite_TextMatchManyHits).
void BM_Store_QueryTextManyHits(benchmark::State& state) {
  Store store;
  for (int64_t i = 0; i < state.range(0); ++i) {
    Must(store.Knowledge->Upsert("architecture", ManyHitsText(i), std::nullopt), "seed knowledge");
  }
  store.SettleKnowledge();
  for (auto _ : state) benchmark::DoNotOptimize(store.Knowledge->Query("architecture", "zephyr", 5));
}
BENCHMARK(BM_Store_QueryTextManyHits)->Arg(10000)->Unit(benchmark::kMicrosecond);

// No text-search hit: every entry of the collection is read and scored.
void BM_Store_QueryFallbackMiss(benchmark::State& state) {
  Store store;
  store.SeedKnowledge("architecture", static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(store.Knowledge->Query("architecture", "qqxj zzvw", 5));
}
BENCHMARK(BM_Store_QueryFallbackMiss)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_Store_GetPopularCollections(benchmark::State& state) {
  Store store;
  for (int c = 0; c < 10; ++c) store.SeedKnowledge("collection" + std::to_string(c), 100);
  for (auto _ : state) benchmark::DoNotOptimize(store.Knowledge->GetPopularCollections(5));
}
BENCHMARK(BM_Store_GetPopularCollections)->Unit(benchmark::kMicrosecond);

// ---------------------------------------------------------------------------
// One tools/call through the server: dispatch, the tool (argument checks,
// store call, text) and the response text, without a transport. The call
// runs on the thread that made it, as both transports run calls on the
// embedded store; a Dispatch made with Handoff::kWorkerPool posts it to the
// worker pool and waits, as calls on MongoDB go, and so also measures the
// two thread wake-ups of that hand-off (in wall time only: the worker's CPU
// is not the benchmark thread's).

enum class Handoff { kInline, kWorkerPool };

class Dispatch {
 public:
  explicit Dispatch(size_t workers, Handoff handoff = Handoff::kInline)
      : server_({"bench", "1.0.0"}, workers), handoff_(handoff) {
    Must(handler_.RegisterToolHandlers(server_), "register tools");
    session_ = server_.NewSession();
    Call(nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", 0},
                        {"method", "initialize"},
                        {"params",
                         {{"protocolVersion", "2025-06-18"},
                          {"capabilities", nlohmann::json::object()},
                          {"clientInfo", {{"name", "bench"}, {"version", "1"}}}}}});
    server_.Handle(session_, server_.Look(nlohmann::json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
  }

  // Serves `message` and waits for its answer.
  std::string Call(nlohmann::json message) {
    mcp::Outcome outcome = server_.Handle(session_, server_.Look(std::move(message)));
    if (auto* answer = std::get_if<mcp::Answer>(&outcome)) return std::move(answer->Text);
    if (handoff_ == Handoff::kInline) return std::move(std::get<mcp::PendingCall>(outcome)).Run().Text;
    std::atomic<bool> done{false};
    std::string response;
    server_.Post(std::move(std::get<mcp::PendingCall>(outcome)), [&](mcp::Answer a) {
      response = std::move(a.Text);
      done.store(true, std::memory_order_release);
      done.notify_one();
    });
    done.wait(false, std::memory_order_acquire);
    return response;
  }

  nlohmann::json ToolCall(int64_t id, const std::string& name, nlohmann::json arguments) {
    return nlohmann::json{{"jsonrpc", "2.0"},
                          {"id", id},
                          {"method", "tools/call"},
                          {"params", {{"name", name}, {"arguments", std::move(arguments)}}}};
  }

  ::Store Store;

 private:
  qc::ToolHandler handler_{*Store.Tasks, *Store.Knowledge};
  mcp::Server server_;
  const Handoff handoff_;
  std::shared_ptr<mcp::Session> session_;
};

void BM_Dispatch_CreateHumanTask(benchmark::State& state) {
  Dispatch d(8);
  int64_t id = 1;
  for (auto _ : state) {
    std::string r = d.Call(d.ToolCall(id++, "coordinator_create_human_task", {{"prompt", Prompt(1)}}));
    benchmark::DoNotOptimize(r.data());
  }
}
BENCHMARK(BM_Dispatch_CreateHumanTask)->UseRealTime();

void BM_Dispatch_UpdateTodoStatus(benchmark::State& state) {
  Dispatch d(8);
  const std::string parent = d.Store.SeedHumanTasks(1)[0].ID;
  const AgentTask task = d.Store.SeedAgentTask(parent, "backend");
  const std::string todo = (*task.Todos)[1].ID;
  int64_t id = 1;
  bool flip = false;
  for (auto _ : state) {
    flip = !flip;
    std::string r = d.Call(d.ToolCall(
        id++, "coordinator_update_todo_status",
        {{"agentTaskId", task.ID}, {"todoId", todo}, {"status", flip ? "in_progress" : "pending"}}));
    benchmark::DoNotOptimize(r.data());
  }
}
BENCHMARK(BM_Dispatch_UpdateTodoStatus)->UseRealTime();

// state.range(0): 1 posts each call to the worker pool (Handoff::kWorkerPool).
void BM_Dispatch_QueryKnowledge(benchmark::State& state) {
  Dispatch d(8, state.range(0) == 1 ? Handoff::kWorkerPool : Handoff::kInline);
  d.Store.SeedKnowledge("architecture", 1000);
  Must(d.Store.Knowledge->Upsert("architecture", "zephyr replication notes", std::nullopt), "seed hit");
  d.Store.SettleKnowledge();
  int64_t id = 1;
  for (auto _ : state) {
    std::string r = d.Call(
        d.ToolCall(id++, "coordinator_query_knowledge", {{"collection", "architecture"}, {"query", "zephyr"}}));
    benchmark::DoNotOptimize(r.data());
  }
}
BENCHMARK(BM_Dispatch_QueryKnowledge)->Arg(0)->Arg(1)->UseRealTime();

// Metadata as agents store it with an entry (ids, names, a time, a number,
// a list), as the store keeps it: integers already doubles.
nlohmann::json AgentMetadata(int64_t i) {
  return nlohmann::json{{"agentName", "backend"},
                        {"taskId", "4f1c2b7e-9a0d-4c55-8e61-" + std::to_string(100000000000 + i)},
                        {"timestamp", "2026-12-18T02:00:00Z"},
                        {"priority", 2.0},
                        {"confidence", 0.85},
                        {"tags", {"cache", "eviction", "adr"}},
                        {"files", {"src/cache/eviction.cpp", "src/cache/eviction.h"}}};
}

// One stored metadata text written into an answer: parsed into a DOM and
// written (0), or rewritten in one pass (1).
void BM_JsonWriter_StoredMetadata(benchmark::State& state) {
  const std::string stored = AgentMetadata(7).dump();
  for (auto _ : state) {
    std::string out;
    if (state.range(0) == 0) {
      JsonWriter w;
      w.Value(nlohmann::json::parse(stored));
      out = w.Take();
    } else {
      qc::AppendRewrittenJson(out, stored);
    }
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_JsonWriter_StoredMetadata)->Arg(0)->Arg(1);

// A text hit of five entries that carry metadata: each hit's stored JSON
// text is read back and written into the answer.
void BM_Dispatch_QueryKnowledgeMetadataHits(benchmark::State& state) {
  Dispatch d(8);
  d.Store.SeedKnowledge("architecture", 1000);
  for (int64_t i = 0; i < 5; ++i) {
    Must(d.Store.Knowledge->Upsert("architecture", "zephyr replication notes " + std::to_string(i), AgentMetadata(i)),
         "seed hit");
  }
  d.Store.SettleKnowledge();
  int64_t id = 1;
  for (auto _ : state) {
    std::string r = d.Call(
        d.ToolCall(id++, "coordinator_query_knowledge", {{"collection", "architecture"}, {"query", "zephyr"}}));
    benchmark::DoNotOptimize(r.data());
  }
}
BENCHMARK(BM_Dispatch_QueryKnowledgeMetadataHits)->UseRealTime();

void BM_Dispatch_ListHumanTasks(benchmark::State& state) {
  Dispatch d(8);
  d.Store.SeedHumanTasks(static_cast<size_t>(state.range(0)));
  int64_t id = 1;
  for (auto _ : state) {
    std::string r = d.Call(d.ToolCall(id++, "coordinator_list_human_tasks", nlohmann::json::object()));
    benchmark::DoNotOptimize(r.data());
  }
}
BENCHMARK(BM_Dispatch_ListHumanTasks)->Arg(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
#ifdef __GLIBC__
  // The heap settings the server's main() makes, so that what allocates a
  // lot (the listings, the dispatch of a call) is measured as it runs there.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
#endif
  // For instruction counts (callgrind): QC_MICRO_ITERATIONS=N adds the
  // tool-path benchmarks once more as "Fixed/<name>", run exactly N times,
  // so that two runs with different N subtract to a figure per call.
  if (const char* fixed = std::getenv("QC_MICRO_ITERATIONS"); fixed != nullptr && std::atoi(fixed) > 0) {
    const struct {
      const char* Name;
      void (*Run)(benchmark::State&);
      int64_t Arg;
    } kFixed[] = {
      {"BM_Dispatch_QueryKnowledge", [](benchmark::State& s) { BM_Dispatch_QueryKnowledge(s); }, 0},
      {"BM_Dispatch_QueryKnowledgeMetadataHits", [](benchmark::State& s) { BM_Dispatch_QueryKnowledgeMetadataHits(s); }, -1},
      {"BM_Dispatch_ListHumanTasks/1000", [](benchmark::State& s) { BM_Dispatch_ListHumanTasks(s); }, 1000},
      {"BM_JsonWriter_StoredMetadata/0", [](benchmark::State& s) { BM_JsonWriter_StoredMetadata(s); }, 0},
      {"BM_JsonWriter_StoredMetadata/1", [](benchmark::State& s) { BM_JsonWriter_StoredMetadata(s); }, 1},
    };
    for (const auto& f : kFixed) {
      auto* b = benchmark::RegisterBenchmark((std::string("Fixed/") + f.Name).c_str(), f.Run);
      if (f.Arg >= 0) b->Arg(f.Arg);
      b->Iterations(std::atoi(fixed));
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
