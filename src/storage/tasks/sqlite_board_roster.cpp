// The roster and the change feed of the board, on the embedded store: each
// one read transaction of a few grouped queries over the tasks and the
// history.

#include <charconv>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

#include "storage/tasks/sqlite_task_storage.h"
#include "storage/tasks/task_history.h"

namespace qc {

namespace {

using sqlite::Statement;

constexpr const char* kRosterFailed = "failed to read the roster";
constexpr const char* kChangesFailed = "failed to read task history";

constexpr const char* kAgentCounts =
    "SELECT agent_name, status, COUNT(*) FROM agent_tasks GROUP BY agent_name, status";
// In update order, so the last row of an agent is its current task.
constexpr const char* kInProgress =
    "SELECT a.agent_name, a.task_id, a.human_task_id, a.status, "
    "(SELECT t.description FROM todo_items t WHERE t.task_seq = a.seq AND t.status <> 'completed' "
    "ORDER BY t.position LIMIT 1) "
    "FROM agent_tasks a WHERE a.status = 'in_progress' ORDER BY a.updated_at, a.seq";
// The creation of an agent's task is the work of whoever planned it, not
// the agent's own write.
constexpr const char* kLastToolWrites =
    "SELECT agent_name, at FROM task_events WHERE seq IN (SELECT MAX(seq) FROM task_events "
    "WHERE origin = 'tool' AND agent_name <> '' AND kind <> 'created' GROUP BY agent_name)";
// Each task's events are read through the index by task: the unary plus
// keeps the planner from the index by origin, which would scan every tool
// event once per task (minutes on a board of 10,000 tasks).
constexpr const char* kBlocked =
    "SELECT a.task_id, a.human_task_id, a.agent_name, a.notes, "
    "COALESCE((SELECT e.at FROM task_events e WHERE e.task_id = a.task_id AND +e.kind = 'status' "
    "AND +e.new_value = 'blocked' ORDER BY e.seq DESC LIMIT 1), a.updated_at) "
    "FROM agent_tasks a WHERE a.status = 'blocked'";
constexpr const char* kUntouched =
    "SELECT a.task_id, a.human_task_id, a.agent_name, a.created_at FROM agent_tasks a "
    "WHERE a.status = 'pending' AND NOT EXISTS (SELECT 1 FROM task_events e WHERE e.task_id = a.task_id "
    "AND +e.origin = 'tool' AND +e.kind <> 'created')";
constexpr const char* kRequest =
    "SELECT COUNT(a.seq), COALESCE(SUM(a.status = 'completed'), 0), COALESCE(SUM(a.status = 'blocked'), 0) "
    "FROM human_tasks h LEFT JOIN agent_tasks a ON a.human_task_id = h.task_id WHERE h.task_id = ?1 "
    "GROUP BY h.seq";

constexpr const char* kNewestEvent = "SELECT seq, task_id FROM task_events ORDER BY seq DESC LIMIT 1";
constexpr const char* kEventAt = "SELECT task_id FROM task_events WHERE seq = ?1";
// The human task of each event after a position: its own id, or its agent
// task's human task. Events of tasks that are gone name nothing.
constexpr const char* kChangedHumans =
    "SELECT DISTINCT COALESCE(a.human_task_id, h.task_id) FROM task_events e "
    "LEFT JOIN agent_tasks a ON a.task_id = e.task_id LEFT JOIN human_tasks h ON h.task_id = e.task_id "
    "WHERE e.seq > ?1 AND COALESCE(a.human_task_id, h.task_id) IS NOT NULL LIMIT ?2";
// More changed requests than this and the page is better off reloading.
constexpr int64_t kMaxChangedHumans = 200;

// Runs `sql` and hands each row to `row`.
template <typename Bind, typename Row>
Status EachRow(sqlite::Connection& conn, const char* sql, Bind bind, Row row) {
  Result<Statement> stmt = conn.Prepare(sql);
  if (!stmt.ok()) return stmt.error();
  bind(*stmt);
  while (true) {
    Result<bool> more = stmt->Step();
    if (!more.ok()) return more.error();
    if (!*more) return Status::Ok();
    row(*stmt);
  }
}

constexpr auto kNoBinding = [](Statement&) {};

// "<seq>:<task id>": the newest event, and whose it was, so that a history
// cleared and written again past the same row key is told apart.
std::string Position(int64_t seq, const std::string& taskID) { return std::to_string(seq) + ":" + taskID; }

}  // namespace

Result<BoardRoster> SqliteTaskStorage::ReadRoster(const std::vector<std::string>& requestsFor) {
  Result<SqliteDatabase::Lease> lease = db_->Acquire();
  if (!lease.ok()) return lease.error().Wrap(kRosterFailed);
  sqlite::Connection& conn = **lease;
  Result<sqlite::Transaction> tx = sqlite::Transaction::BeginRead(conn);
  if (!tx.ok()) return tx.error().Wrap(kRosterFailed);

  std::map<std::string, RosterAgent> agents;
  Status s = EachRow(conn, kAgentCounts, kNoBinding, [&](const Statement& st) {
    RosterAgent& a = agents[st.Text(0)];
    a.AgentName = st.Text(0);
    const std::string status = st.Text(1);
    const int64_t n = st.Int64(2);
    if (status == task_status::kPending) a.Pending = n;
    if (status == task_status::kInProgress) a.InProgress = n;
    if (status == task_status::kCompleted) a.Completed = n;
    if (status == task_status::kBlocked) a.Blocked = n;
  });
  if (s.ok()) {
    s = EachRow(conn, kInProgress, kNoBinding, [&](const Statement& st) {
      RosterCurrentTask current{st.Text(1), st.Text(2), st.Text(3), std::nullopt};
      if (!st.IsNull(4)) current.Todo = st.Text(4);
      agents[st.Text(0)].CurrentTask = std::move(current);
    });
  }
  if (s.ok()) {
    s = EachRow(conn, kLastToolWrites, kNoBinding, [&](const Statement& st) {
      auto it = agents.find(st.Text(0));
      if (it != agents.end()) it->second.LastAgentWrite = FromUnixMillis(st.Int64(1));
    });
  }
  BoardRoster roster;
  if (s.ok()) {
    s = EachRow(conn, kBlocked, kNoBinding, [&](const Statement& st) {
      RosterBlocked b{st.Text(0), st.Text(1), st.Text(2), std::nullopt, FromUnixMillis(st.Int64(4))};
      if (std::string notes = st.Text(3); !notes.empty()) b.Reason = std::move(notes);
      roster.Blocked.push_back(std::move(b));
    });
  }
  if (s.ok()) {
    s = EachRow(conn, kUntouched, kNoBinding, [&](const Statement& st) {
      roster.Untouched.push_back(RosterUntouched{st.Text(0), st.Text(1), st.Text(2), FromUnixMillis(st.Int64(3))});
    });
  }
  for (const std::string& id : requestsFor) {
    if (!s.ok()) break;
    s = EachRow(
        conn, kRequest, [&](Statement& st) { st.Bind(1, id); },
        [&](const Statement& st) {
          roster.Requests.push_back(RosterRequest{id, st.Int64(0), st.Int64(1), st.Int64(2)});
        });
  }
  if (!s.ok()) return s.error().Wrap(kRosterFailed);
  for (auto& [name, agent] : agents) roster.Agents.push_back(std::move(agent));
  SortRoster(roster);
  return roster;
}

Result<std::string> SqliteTaskStorage::HistoryPosition() {
  Result<SqliteDatabase::Lease> lease = db_->Acquire();
  if (!lease.ok()) return lease.error().Wrap(kChangesFailed);
  std::string position = Position(0, "");
  Status s = EachRow(**lease, kNewestEvent, kNoBinding,
                     [&](const Statement& st) { position = Position(st.Int64(0), st.Text(1)); });
  if (!s.ok()) return s.error().Wrap(kChangesFailed);
  return position;
}

Result<HistoryChanges> SqliteTaskStorage::HumanTasksChangedSince(const std::string& position) {
  Result<SqliteDatabase::Lease> lease = db_->Acquire();
  if (!lease.ok()) return lease.error().Wrap(kChangesFailed);
  sqlite::Connection& conn = **lease;
  Result<sqlite::Transaction> tx = sqlite::Transaction::BeginRead(conn);
  if (!tx.ok()) return tx.error().Wrap(kChangesFailed);

  HistoryChanges changes;
  changes.Position = Position(0, "");
  Status s = EachRow(conn, kNewestEvent, kNoBinding,
                     [&](const Statement& st) { changes.Position = Position(st.Int64(0), st.Text(1)); });
  if (!s.ok()) return s.error().Wrap(kChangesFailed);

  // The earlier position must still name the event it named: otherwise the
  // history was cleared (or the position is not this store's).
  const size_t colon = position.find(':');
  int64_t seq = -1;
  if (colon != std::string::npos) {
    auto [end, ec] = std::from_chars(position.data(), position.data() + colon, seq);
    if (ec != std::errc() || end != position.data() + colon) seq = -1;
  }
  if (seq < 0) return changes;
  if (seq > 0) {
    std::string owner;
    bool found = false;
    s = EachRow(
        conn, kEventAt, [&](Statement& st) { st.Bind(1, seq); },
        [&](const Statement& st) {
          found = true;
          owner = st.Text(0);
        });
    if (!s.ok()) return s.error().Wrap(kChangesFailed);
    if (!found || owner != position.substr(colon + 1)) return changes;
  }
  std::vector<std::string> ids;
  s = EachRow(
      conn, kChangedHumans, [&](Statement& st) { st.Bind(1, seq).Bind(2, kMaxChangedHumans + 1); },
      [&](const Statement& st) { ids.push_back(st.Text(0)); });
  if (!s.ok()) return s.error().Wrap(kChangesFailed);
  if (static_cast<int64_t>(ids.size()) > kMaxChangedHumans) return changes;
  changes.HumanTaskIDs = std::move(ids);
  return changes;
}

}  // namespace qc
