#pragma once

// The answers of the board's search and history endpoints, built within the
// board's byte bound (bounded_answer.h) from what the store answered.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "storage/tasks/board_query.h"
#include "storage/tasks/board_roster.h"
#include "storage/tasks/task_history.h"

namespace qc::board {

// GET /board/api/board:
//   {"items":[{"humanTask":…,"agentTasks":[…]}…],"more":…,"next":id|null,
//    "totals":{"humanTasks":n,"agentTasks":n,"statuses":[…],"agents":[…]},
//    "lastToolChanges":[{"agentName","at","taskId"}…]}
// Items come in page order for as long as they fit; the page then ends
// early ("more" true, "next" the last item shown). Each list of the totals
// and the last changes keeps at most an eighth of the bound, names never
// cut, and says how many it left out ("statusesLeftOut", "agentsLeftOut",
// "lastToolChangesLeftOut"). A first item too large for the answer comes
// with its texts cut, marked "cut" (and "agentTasksLeftOut" when its agent
// tasks had to go); nothing when even that does not fit.
std::optional<std::string> BoardSearchJson(const BoardQueryResult& result,
                                           const std::vector<AgentLastChange>& lastToolChanges,
                                           size_t maxAnswerBytes, size_t cutTextBytes);

// GET /board/api/tasks/<id>/history: {"events":[…],"more":…,"next":id|null},
// the events in the store's order for as long as they fit.
std::string TaskHistoryJson(const TaskHistoryPage& page, size_t maxAnswerBytes);

// GET /board/api/roster: {"agents":[…],"blocked":[…],"untouched":[…],
// "requests":[…]}, each list in the store's order for as long as it fits a
// quarter of the bound (blocked and untouched: the first 100 at most),
// saying how many it left out ("agentsLeftOut", "blockedLeftOut", …);
// a reason longer than `cutTextBytes` is cut as a record's text is.
std::string RosterJson(const BoardRoster& roster, size_t maxAnswerBytes, size_t cutTextBytes);

}  // namespace qc::board
