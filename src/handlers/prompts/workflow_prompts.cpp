/*
 * Builds the three workflow prompts as a static list of definitions paired with handlers, and
 * registers them with the server. Each handler reads one argument by name with Argument and writes
 * a fixed instruction text around it with one of the *Text functions. It then wraps that text,
 * with its description, as a single user message through UserMessage. The texts name coordinator
 * tools and their arguments, and the handlers read no store and keep no state between calls.
 */
#include "handlers/prompts/workflow_prompts.h"

#include <string>
#include <string_view>
#include <utility>

namespace qc {

namespace {

// Every prompt is one user message: the client puts it in the conversation
// as if the person had typed it, and the model acts on it.
mcp::PromptResult UserMessage(std::string description, std::string text) {
  // The result carries the description and exactly one message; no prompt here returns more.
  return mcp::PromptResult{std::move(description), {mcp::PromptMessage{"user", std::move(text)}}};
}

// The arguments were checked against the definition: a required one is
// there, an optional one left blank is absent.
std::string Argument(const mcp::PromptArguments& arguments, std::string_view name) {
  // A missing name yields an empty string, and ReportText relies on that to give the whole-board
  // report when humanTaskId is left out.
  const auto it = arguments.find(name);
  return it == arguments.end() ? std::string() : it->second;
}

// The descriptions are constants because each is used twice: once in the prompt's definition and
// once in the result its handler returns.
constexpr const char* kCoordinateDescription =
    "Record a request on the board, check the knowledge base, split the work into agent tasks with ordered "
    "TODOs, and follow it through to the end.";

// The request goes between the <request> tags as given, with no escaping. The text tells the model
// to pass it to coordinator_create_human_task exactly as written, so the recorded prompt is the
// person's own words.
std::string CoordinateText(const std::string& request) {
  return "You are coordinating the work on this request from a person:\n"
         "\n"
         "<request>\n" +
         request +
         "\n</request>\n"
         "\n"
         "Use the coordinator tools, in this order:\n"
         "\n"
         "1. Record the request: call `coordinator_create_human_task` with `prompt` set to the request exactly as "
         "written above. Keep the task ID it returns; every agent task goes under it.\n"
         "2. Check what is already known before you plan: call `coordinator_get_popular_collections`, then "
         "`coordinator_query_knowledge` (`collection`, `query`) in the collections that fit the request. Build on "
         "the decisions, contracts and patterns you find instead of making them again.\n"
         "3. Split the work into agent tasks, one per agent and area of responsibility. Create each with "
         "`coordinator_create_agent_task`: `humanTaskId` (from step 1), `agentName`, `role`, and `todos` in the "
         "order they must be done, each an object with a `description` and, where you know them, `filePath`, "
         "`functionName` and a short `contextHint`. Give the agent what it needs to start without asking: "
         "`contextSummary` (the goal, the constraints, where the existing patterns are), `filesModified`, one or "
         "two `qdrantCollections` worth querying, and `priorWorkSummary` when it continues earlier work.\n"
         "4. Hand the tasks over: tell each agent its name and its task ID. The `work-on-my-tasks` prompt walks an "
         "agent through its tasks.\n"
         "5. Watch progress: `coordinator_list_agent_tasks` with `humanTaskId` shows every agent task with its "
         "TODOs, their statuses and notes. When an agent is blocked or heading the wrong way, steer it with "
         "`coordinator_add_task_prompt_notes` (`agentTaskId`, `promptNotes`), or "
         "`coordinator_add_todo_prompt_notes` for a single TODO, instead of creating its task again.\n"
         "6. When every agent task is completed, set the human task to \"completed\" with "
         "`coordinator_update_task_status` (`taskId`, `status`, and a short summary in `notes`), and store the "
         "decisions worth keeping with `coordinator_upsert_knowledge` (`collection`, `text`).";
}

constexpr const char* kWorkDescription =
    "Pick up an agent's tasks on the board: read the person's notes first, follow the TODOs in order, report "
    "progress as you go and file what you learn.";

// The agent name appears three times: in the greeting, as the agentName filter for
// coordinator_list_agent_tasks, and as the first path segment of the task URI the agent subscribes
// to.
std::string WorkText(const std::string& agentName) {
  return "You are the agent \"" + agentName +
         "\" on the coordinator's task board. Work through your tasks like this:\n"
         "\n"
         "1. List your tasks: call `coordinator_list_agent_tasks` with `agentName` \"" +
         agentName +
         "\". Work on those not yet completed, oldest first. Each has an `id`, a `role`, a `contextSummary` and "
         "its `todos` in order.\n"
         "2. Before anything else, read the prompt notes: `humanPromptNotes` on the task and on each of its TODOs. "
         "They are the person's latest guidance and take precedence over the original plan where the two "
         "disagree.\n"
         "3. Subscribe to your task, so that new notes and changes reach you while you work. Its URI is "
         "quorvane://task/agent/" +
         agentName +
         "/<task id>. Up to protocol revision 2025-11-25, send `resources/subscribe` with that `uri`; from "
         "2026-07-28, open `subscriptions/listen` with the URI in `notifications.resourceSubscriptions`. A "
         "`notifications/resources/updated` for it means the task changed: read the resource again and check for "
         "new prompt notes before you go on.\n"
         "4. When the task or its TODOs call for patterns or earlier decisions, query the knowledge base first with "
         "`coordinator_query_knowledge` (`collection`, `query`), starting with the task's `qdrantCollections`.\n"
         "5. Report as you go. Set the task to \"in_progress\" with `coordinator_update_task_status` (`taskId`, "
         "`status`). Take the TODOs in order: set each to \"in_progress\" with `coordinator_update_todo_status` "
         "(`agentTaskId`, `todoId`, `status`) when you start it, and to \"completed\" with a line in `notes` on "
         "what you did when it is done. The task completes itself when its last TODO does.\n"
         "6. If you cannot go on, set the task to \"blocked\" with `coordinator_update_task_status`, say in "
         "`notes` exactly what you need, and wait for a prompt note.\n"
         "7. File what you learned that the next agent should not have to find out again (decisions, interfaces, "
         "pitfalls) with `coordinator_upsert_knowledge`: a fitting `collection`, the `text`, and `metadata` with "
         "your task ID and agent name.";
}

constexpr const char* kReportDescription =
    "Summarise progress for the person from the board: what is done, in progress and blocked, and what needs "
    "their decision.";

// The report's outline, shared by both forms of ReportText; its lines begin with three spaces so
// that they read as sub-items of step 3.
constexpr const char* kReportShape =
    "   - one line on where it stands, with the number of TODOs completed out of the total;\n"
    "   - for each agent: its role, its task's status, what is done and what is in progress;\n"
    "   - everything blocked, with the reason the agent gave in its notes, and what the person could decide or "
    "add as a prompt note to unblock it;\n"
    "   - what remains to be done.\n";

constexpr const char* kReportClose =
    "Keep it short and plain, and quote an agent's notes where they explain a decision. Do not change anything "
    "on the board while reporting.";

std::string ReportText(const std::string& humanTaskId) {
  // Empty means humanTaskId was left out (see Argument), so the report covers every request rather
  // than one.
  if (humanTaskId.empty()) {
    // The first operand is made a std::string because kReportShape is a plain char pointer: two
    // char pointers cannot be added, whereas a string plus a pointer appends.
    return std::string(
               "Write a progress report for the person on everything on the coordinator's board.\n"
               "\n"
               "1. Call `coordinator_list_human_tasks` for every request and its status.\n"
               "2. For each request not yet completed, call `coordinator_list_agent_tasks` with its `humanTaskId` "
               "to get the agent tasks under it, with their statuses, TODOs, notes and prompt notes.\n"
               "3. Report only what the board says, one section per open request, newest first:\n") +
           kReportShape + "   Then list the completed requests, one line each.\n\n" + kReportClose;
  }
  // With an ID, the ID is inserted as given in three places: in the heading, in the human task URI
  // and as the humanTaskId filter.
  return "Write a progress report for the person who made the request recorded as human task " + humanTaskId +
         ".\n"
         "\n"
         "1. Read the request: the resource quorvane://task/human/" +
         humanTaskId +
         ", or its entry in `coordinator_list_human_tasks`.\n"
         "2. Call `coordinator_list_agent_tasks` with `humanTaskId` \"" +
         humanTaskId +
         "\" to get every agent task under it, with its status, TODOs, notes and prompt notes.\n"
         "3. Report only what the board says:\n" +
         kReportShape + "\n" + kReportClose;
}

}  // namespace

// Built once, on the first call, as a function-local static whose initialisation C++ makes
// thread-safe; the returned reference stays valid for the rest of the program.
const std::vector<WorkflowPrompt>& WorkflowPrompts() {
  // Each entry pairs a definition (name, title, description and argument list) with a lambda that
  // captures nothing. Only humanTaskId carries false in its last field, matching its description
  // that says it may be left out.
  static const std::vector<WorkflowPrompt> kPrompts = {
      {{"coordinate",
        "Coordinate a request",
        kCoordinateDescription,
        {{"request", "What you want done, in your own words. It is recorded on the board as the request.", true}}},
       [](const mcp::PromptArguments& arguments) -> Result<mcp::PromptResult> {
         // Each handler only builds text, so it always returns a PromptResult and never an Error.
         return UserMessage(kCoordinateDescription, CoordinateText(Argument(arguments, "request")));
       }},
      {{"work-on-my-tasks",
        "Work on my tasks",
        kWorkDescription,
        {{"agentName", "The agent's name, exactly as it appears on the board.", true}}},
       [](const mcp::PromptArguments& arguments) -> Result<mcp::PromptResult> {
         return UserMessage(kWorkDescription, WorkText(Argument(arguments, "agentName")));
       }},
      {{"report",
        "Report progress",
        kReportDescription,
        {{"humanTaskId", "ID of the request (human task) to report on. Leave it out for the whole board.", false}}},
       [](const mcp::PromptArguments& arguments) -> Result<mcp::PromptResult> {
         return UserMessage(kReportDescription, ReportText(Argument(arguments, "humanTaskId")));
       }},
  };
  return kPrompts;
}

// Registers the prompts in list order and stops at the first one the server refuses; the prompts
// after it are not passed to the server.
Status RegisterWorkflowPrompts(mcp::Server& server) {
  for (const WorkflowPrompt& prompt : WorkflowPrompts()) {
    if (Status s = server.AddPrompt(prompt.Definition, prompt.Get); !s.ok()) {
      // Wrap puts a prefix on the message but keeps the server's error code, so callers can still
      // choose by kind.
      return s.error().Wrap("failed to register prompt");
    }
  }
  return Status::Ok();
}

}  // namespace qc
