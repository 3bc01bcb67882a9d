#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "mcp/server.h"
#include "storage/tasks/task_storage.h"

namespace qc {

inline constexpr std::string_view kHumanTaskKind = "human";
inline constexpr std::string_view kAgentTaskKind = "agent";
inline constexpr std::string_view kTaskMimeType = "application/json";
// The templates that name every task, listed or not. A URI built from
// them with the task's values (percent-encoded or, as resources/list shows
// them, as stored) reads the task.
inline constexpr std::string_view kHumanTaskUriTemplate = "quorvane://task/human/{id}";
inline constexpr std::string_view kAgentTaskUriTemplate = "quorvane://task/agent/{agentName}/{id}";
// Bytes of a human task's prompt shown in its resource name.
inline constexpr size_t kResourceNamePromptBytes = 50;

// `text` whole when it has at most `maxLength` bytes, else its first
// `maxLength` bytes and "...". The cut counts bytes and may split a
// character; the JSON writer turns the broken bytes into U+FFFD.
std::string truncateText(std::string_view text, size_t maxLength);

// "quorvane://task/human/<id>" and "quorvane://task/agent/<agent>/<id>".
// Values go in as stored; only a value that would stop the URI from parsing
// (control characters, blanks, a '%' without two hex digits) is
// percent-encoded, so such a task still gets a resource.
std::string HumanTaskUri(std::string_view taskId);
std::string AgentTaskUri(std::string_view agentName, std::string_view taskId);

// Owns the task resources: one per task on the board at start-up, each read
// going to the store for the current record, and the two templates through
// which any task that exists now reads the same way. Holds only the stores, so the
// read handlers it builds may run on any number of threads at once.
class ResourceHandler {
 public:
  explicit ResourceHandler(TaskStorage& taskStorage);

  // Registers the two templates, then one resource per stored human task,
  // then one per agent task, in the order the store lists them. A listing
  // that fails is logged and leaves that kind without resources, and a
  // resource the server refuses is logged and skipped: start-up never stops
  // here.
  void RegisterResourceHandlers(mcp::Server& server);

  // The read handler of one task. `kind` is "human" or "agent"; `agentName`
  // is empty for a human task. A read of an agent task whose stored agent
  // name is no longer `agentName` fails.
  mcp::ResourceReadHandler createResourceHandler(std::string kind, std::string taskId,
                                                 std::string agentName) const;

  // The read handler of the template of `kind` ("human" or "agent"). The
  // URI's values may be percent-encoded. A task that does not exist, and an
  // agent task whose agent is not the one the URI names, is no resource
  // (nullopt); a store failure is the same failure a listed resource's read
  // gives. The contents' URI is the task's own, as resources/list would
  // show it.
  mcp::ResourceTemplateReadHandler createTemplateReadHandler(std::string kind) const;

 private:
  TaskStorage& taskStorage_;
};

}  // namespace qc
