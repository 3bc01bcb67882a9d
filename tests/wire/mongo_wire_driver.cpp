// Runs one store operation against the MongoDB deployment named on the
// command line and prints its outcome on one line of stdout:
//   OK <record as JSON>   or   ERR <the error message>
// The wire contract tests start a scripted server, run this, and check both
// the commands the server received and the line printed here.
//
//   mongo_wire_driver <uri> <database> <operation> [arguments...]

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/mongo/mongo_connection.h"
#include "storage/knowledge/mongo_knowledge_storage.h"
#include "storage/tasks/mongo_task_storage.h"
#include "common/time.h"

namespace {

using Json = nlohmann::ordered_json;
using qc::Error;

// Formats an instant as an RFC 3339 string, so every time in the printed record is text rather
// than a number.
Json TimeJson(qc::Instant t) { return qc::FormatRfc3339(t); }
// An absent time prints as JSON null rather than dropping the key, so each record of a type always
// carries the same set of keys.
Json OptionalTimeJson(const std::optional<qc::Instant>& t) { return t ? TimeJson(*t) : Json(nullptr); }

// Json is ordered_json, so keys print in the order listed here and the test can compare the whole
// line as text.
Json ToJson(const qc::HumanTask& t) {
  return Json{{"id", t.ID},           {"prompt", t.Prompt}, {"createdAt", TimeJson(t.CreatedAt)},
              {"updatedAt", TimeJson(t.UpdatedAt)}, {"status", t.Status}, {"notes", t.Notes}};
}

Json ToJson(const qc::TodoItem& t) {
  return Json{{"id", t.ID},
              {"description", t.Description},
              {"status", t.Status},
              {"createdAt", TimeJson(t.CreatedAt)},
              {"completedAt", OptionalTimeJson(t.CompletedAt)},
              {"notes", t.Notes},
              {"filePath", t.FilePath},
              {"functionName", t.FunctionName},
              {"contextHint", t.ContextHint},
              {"humanPromptNotes", t.HumanPromptNotes},
              {"humanPromptNotesAddedAt", OptionalTimeJson(t.HumanPromptNotesAddedAt)},
              {"humanPromptNotesUpdatedAt", OptionalTimeJson(t.HumanPromptNotesUpdatedAt)}};
}

Json ToJson(const qc::AgentTask& t) {
  Json todos = nullptr;
  if (t.Todos) {
    todos = Json::array();
    for (const auto& item : *t.Todos) todos.push_back(ToJson(item));
  }
  return Json{{"id", t.ID},
              {"humanTaskId", t.HumanTaskID},
              {"agentName", t.AgentName},
              {"role", t.Role},
              {"todos", todos},
              {"createdAt", TimeJson(t.CreatedAt)},
              {"updatedAt", TimeJson(t.UpdatedAt)},
              {"status", t.Status},
              {"notes", t.Notes},
              {"contextSummary", t.ContextSummary},
              {"filesModified", t.FilesModified},
              {"qdrantCollections", t.QdrantCollections},
              {"priorWorkSummary", t.PriorWorkSummary},
              {"humanPromptNotes", t.HumanPromptNotes},
              {"humanPromptNotesAddedAt", OptionalTimeJson(t.HumanPromptNotesAddedAt)},
              {"humanPromptNotesUpdatedAt", OptionalTimeJson(t.HumanPromptNotesUpdatedAt)}};
}

Json ToJson(const qc::KnowledgeEntry& e) {
  return Json{{"id", e.ID},
              {"collection", e.Collection},
              {"text", e.Text},
              {"metadata", e.Metadata ? Json::parse(e.Metadata->dump()) : Json(nullptr)},
              {"createdAt", TimeJson(e.CreatedAt)}};
}

// Relies on a ToJson overload existing for T; an empty vector yields [].
template <typename T>
Json ListJson(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(ToJson(item));
  return out;
}

// Keeps the absent/empty distinction for list results: no list prints null, an empty list prints
// [].
template <typename T>
Json OptionalListJson(const std::optional<std::vector<T>>& items) {
  return items ? ListJson(*items) : Json(nullptr);
}

// Returns 0 because a store error is an expected outcome the test reads from the ERR line; only
// argument problems exit with 2.
int PrintError(const Error& e) {
  std::cout << "ERR " << e.message() << std::endl;
  return 0;
}

int PrintOk(const Json& value) {
  // dump(-1) prints compact JSON with no newlines, keeping the record on one line; the replace
  // handler substitutes U+FFFD for invalid UTF-8 instead of throwing, which main would otherwise
  // report as bad arguments.
  std::cout << "OK " << value.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
  return 0;
}

// Success of a call with no value prints "OK null".
int PrintStatus(const qc::Status& st) { return st ? PrintOk(nullptr) : PrintError(st.error()); }

template <typename T, typename F>
int Print(const qc::Result<T>& r, F toJson) {
  return r ? PrintOk(toJson(r.value())) : PrintError(r.error());
}

std::vector<qc::TodoItemInput> ParseTodos(const std::string& text) {
  std::vector<qc::TodoItemInput> todos;
  // The argument must be JSON; a parse error throws and ends the run with exit code 2. Missing
  // keys default to "", so '[{"description":"x"}]' gives one input with only Description set.
  for (const auto& item : nlohmann::json::parse(text)) {
    qc::TodoItemInput input;
    input.Description = item.value("description", "");
    input.FilePath = item.value("filePath", "");
    input.FunctionName = item.value("functionName", "");
    input.ContextHint = item.value("contextHint", "");
    input.Notes = item.value("notes", "");
    todos.push_back(std::move(input));
  }
  return todos;
}

std::vector<std::string> ParseStrings(const std::string& text) {
  // Expects a JSON array of strings, such as '["a.cpp","b.cpp"]'; any other shape throws.
  return nlohmann::json::parse(text).get<std::vector<std::string>>();
}

int Usage() {
  std::cerr << "usage: mongo_wire_driver <uri> <database> <operation> [arguments...]\n";
  return 2;
}

int Run(const std::vector<std::string>& a) {
  // The URI, database and operation name are all required before anything connects.
  if (a.size() < 3) return Usage();
  const std::string& op = a[2];
  // Indexes the operation's own arguments from 0, skipping uri, database and operation. A missing
  // argument reads as an empty string held in a static, so the returned reference stays valid.
  // With "uri db get-human 42", arg(0) is "42" and arg(1) is "".
  auto arg = [&](size_t i) -> const std::string& {
    static const std::string kEmpty;
    return i + 3 < a.size() ? a[i + 3] : kEmpty;
  };

  // The start-up deadline; "ping" takes its own in milliseconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // For "ping 250" the deadline becomes 250 ms from now, and that one deadline bounds both the
  // connect and the ping. A non-numeric value makes stoll throw.
  if (op == "ping" && !arg(0).empty()) deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoll(arg(0)));

  // Every operation, including the unknown ones, connects first; a connect failure prints ERR and
  // returns before any disconnect.
  auto connection = qc::MongoConnection::Connect(a[0], a[1], deadline);
  if (!connection) return PrintError(connection.error());
  // The shared pointer lets both stores below hold the same connection.
  std::shared_ptr<qc::MongoConnection> conn = connection.value();

  int rc = 0;
  if (op == "connect") {
    // Reaching here means Connect succeeded, which is the whole check for this operation.
    rc = PrintOk(nullptr);
  } else if (op == "ping") {
    rc = PrintStatus(conn->Ping(deadline));
  } else if (op == "task-init") {
    // Uses the factory rather than the bare constructor, so its error, if any, is what gets
    // printed; the built store is otherwise unused.
    auto store = qc::NewMongoTaskStorage(conn);
    rc = store ? PrintOk(nullptr) : PrintError(store.error());
  } else if (op == "knowledge-init") {
    auto store = qc::NewMongoKnowledgeStorage(conn);
    rc = store ? PrintOk(nullptr) : PrintError(store.error());
  } else {
    // Operations run on stores built without their index step, so each test
    // sees only the requests of the operation it names.
    qc::MongoTaskStorage tasks(conn);
    // Both stores are built for every data operation, although each one uses only one of them.
    qc::MongoKnowledgeStorage knowledge(conn);
    // ToJson is overloaded, so it can't be passed to Print by name; these lambdas select the
    // overload.
    auto human = [](const qc::HumanTask& t) { return ToJson(t); };
    auto agent = [](const qc::AgentTask& t) { return ToJson(t); };
    if (op == "create-human") {
      rc = Print(tasks.CreateHumanTask(arg(0)), human);
    } else if (op == "create-agent") {
      rc = Print(tasks.CreateAgentTask({arg(0), arg(1), arg(2), ParseTodos(arg(3)), arg(4), ParseStrings(arg(5)),
                                        ParseStrings(arg(6)), arg(7)}),
                 agent);
    } else if (op == "get-human") {
      rc = Print(tasks.GetHumanTask(arg(0)), human);
    } else if (op == "get-agent") {
      rc = Print(tasks.GetAgentTask(arg(0)), agent);
    } else if (op == "list-human") {
      // The list result is an optional vector, so the generic lambda hands it to OptionalListJson,
      // which prints null when it is absent.
      rc = Print(tasks.ListAllHumanTasks(), [](const auto& v) { return OptionalListJson(v); });
    } else if (op == "list-agent") {
      rc = Print(tasks.ListAllAgentTasks(), [](const auto& v) { return OptionalListJson(v); });
    } else if (op == "update-task-status") {
      rc = PrintStatus(tasks.UpdateTaskStatus(arg(0), arg(1), arg(2)));
    } else if (op == "update-todo-status") {
      rc = PrintStatus(tasks.UpdateTodoStatus(arg(0), arg(1), arg(2), arg(3)));
    } else if (op == "clear-all") {
      rc = Print(tasks.ClearAllTasks(), [](const qc::ClearResult& r) {
        return Json{{"humanTasksDeleted", r.HumanTasksDeleted}, {"agentTasksDeleted", r.AgentTasksDeleted}};
      });
    } else if (op == "add-task-notes") {
      rc = PrintStatus(tasks.AddTaskPromptNotes(arg(0), arg(1)));
    } else if (op == "update-task-notes") {
      rc = PrintStatus(tasks.UpdateTaskPromptNotes(arg(0), arg(1)));
    } else if (op == "clear-task-notes") {
      rc = PrintStatus(tasks.ClearTaskPromptNotes(arg(0)));
    } else if (op == "add-todo-notes") {
      rc = PrintStatus(tasks.AddTodoPromptNotes(arg(0), arg(1), arg(2)));
    } else if (op == "update-todo-notes") {
      rc = PrintStatus(tasks.UpdateTodoPromptNotes(arg(0), arg(1), arg(2)));
    } else if (op == "clear-todo-notes") {
      rc = PrintStatus(tasks.ClearTodoPromptNotes(arg(0), arg(1)));
    } else if (op == "query-board") {
      // agent, status, text, limit, before
      rc = Print(tasks.QueryBoard({arg(0), arg(1), arg(2), std::stoll(arg(3)), arg(4)}),
                 [](const qc::BoardQueryResult& r) {
                   Json humans = Json::array(), agents = Json::array(), statuses = Json::object(),
                        byAgent = Json::object();
                   for (const auto& h : r.Page.HumanTasks) humans.push_back(h.ID);
                   for (const auto& t : r.Page.AgentTasks) agents.push_back(t.ID);
                   for (const auto& c : r.Totals.Statuses) statuses[c.Name] = c.AgentTasks;
                   for (const auto& c : r.Totals.Agents) byAgent[c.Name] = c.AgentTasks;
                   return Json{{"humanTasks", humans}, {"agentTasks", agents}, {"more", r.Page.More},
                               {"totalHumanTasks", r.Totals.HumanTasks}, {"totalAgentTasks", r.Totals.AgentTasks},
                               {"statuses", statuses}, {"agents", byAgent}};
                 });
    } else if (op == "task-history") {
      // Arguments are task ID, integer limit and a third string passed through; events keep the
      // order the store returns them in.
      rc = Print(tasks.ListTaskHistory(arg(0), std::stoll(arg(1)), arg(2)), [](const qc::TaskHistoryPage& p) {
        Json events = Json::array();
        for (const auto& e : p.Events) {
          events.push_back(Json{{"id", e.ID}, {"at", TimeJson(e.At)}, {"taskId", e.TaskID}, {"todoId", e.TodoID},
                                {"agentName", e.AgentName}, {"kind", e.Kind}, {"oldValue", e.OldValue},
                                {"newValue", e.NewValue}, {"origin", e.Origin}});
        }
        return Json{{"events", events}, {"more", p.More}};
      });
    } else if (op == "replace-notes") {
      // agentTaskId, todoId, notes ("-" to clear), replaces (RFC 3339, or "" for none)
      qc::NotesWrite write{arg(1), arg(2) == "-" ? std::nullopt : std::optional<std::string>(arg(2))};
      // An empty fourth argument leaves replaces unset, so no prior value is passed to the store.
      std::optional<qc::Instant> replaces;
      if (!arg(3).empty()) replaces = qc::ParseRfc3339Utc(arg(3));
      // Starts empty and is handed to the call; whatever it holds afterwards is not printed.
      std::optional<qc::task_rules::NotesChange> chosen;
      rc = Print(tasks.ReplacePromptNotes(arg(0), write, replaces, chosen), [](const qc::NotesWriteOutcome& o) {
        return Json{{"written", o.Written}, {"taskId", o.Task.ID}};
      });
    } else if (op == "last-tool-changes") {
      rc = Print(tasks.ListLastToolChanges(), [](const std::vector<qc::AgentLastChange>& changes) {
        Json out = Json::array();
        for (const auto& c : changes) {
          out.push_back(Json{{"agentName", c.AgentName}, {"at", TimeJson(c.At)}, {"taskId", c.TaskID}});
        }
        return out;
      });
    } else if (op == "upsert") {
      std::optional<nlohmann::json> metadata;
      // An empty metadata argument passes no metadata; anything else must be valid JSON or the run
      // exits with 2.
      if (!arg(2).empty()) metadata = nlohmann::json::parse(arg(2));
      rc = Print(knowledge.Upsert(arg(0), arg(1), metadata), [](const auto& e) { return ToJson(e); });
    } else if (op == "query") {
      // The third argument is an integer limit; each result prints the full entry beside its
      // score.
      rc = Print(knowledge.Query(arg(0), arg(1), std::stoll(arg(2))), [](const auto& results) {
        Json out = Json::array();
        for (const auto& r : results) out.push_back(Json{{"entry", ToJson(r.Entry)}, {"score", r.Score}});
        return out;
      });
    } else if (op == "popular") {
      rc = Print(knowledge.GetPopularCollections(std::stoll(arg(0))), [](const auto& stats) {
        // An absent stats list prints null rather than [].
        if (!stats) return Json(nullptr);
        Json out = Json::array();
        for (const auto& s : *stats) out.push_back(Json{{"collection", s.Collection}, {"count", s.Count}});
        return out;
      });
    } else {
      // An unknown operation still goes on to disconnect before exiting with 2.
      std::cerr << "unknown operation " << op << "\n";
      rc = 2;
    }
  }
  (void)conn->Disconnect();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  // Drops argv[0], so a[0] in Run is the URI.
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    // An exception thrown inside Run skips its Disconnect call and goes straight to the handler
    // below.
    return Run(args);
  } catch (const std::exception& e) {
    // Only the driver's own argument parsing throws.
    std::cerr << "bad arguments: " << e.what() << "\n";
    // Exits with the same code as a usage error, and prints nothing to stdout, so the test sees no
    // OK or ERR line.
    return 2;
  }
}
