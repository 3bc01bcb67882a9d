#include "handlers/resources/resource_handler.h"

#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "json/json_writer.h"
#include "log/logger.h"
#include "storage/tasks/task_records.h"
#include "common/percent.h"
#include "common/time.h"
#include "mcp/uri.h"
#include "common/utf8.h"

namespace qc {

namespace {

// RFC 3986 unreserved characters, sub-delims, ':' and '@': the bytes a path
// segment may hold as they are. '%' and '/' are not among them.
bool StaysUnescaped(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  constexpr std::string_view kKept = "-._~!$&'()*+,;=:@";
  return kKept.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string PercentEncode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (StaysUnescaped(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

// The value as stored, so a client can build the URI from the documented
// pattern, unless it would keep the URI from parsing (a control character,
// a '%' that starts no escape) or from reaching the client byte for byte
// (bytes that are not UTF-8, which the JSON writer replaces): such a value
// is encoded whole, so that every '%' in it is an escape of ours and it
// decodes back to exactly the stored value.
std::string UriSegment(std::string_view value) {
  if (utf8::IsValid(value) && mcp::CheckAbsoluteUri(std::string("x:").append(value)).ok()) {
    return std::string(value);
  }
  return PercentEncode(value);
}

template <typename Record>
Result<std::string> IndentedJson(const Record& record) {
  try {
    JsonWriter writer(JsonWriter::Layout::kIndented);
    WriteJson(writer, record);
    return writer.Take();
  } catch (const std::exception& e) {
    return Error("failed to marshal task data: " + std::string(e.what()));
  }
}

Result<mcp::ResourceContents> ReadAgentTask(TaskStorage& store, const std::string& taskId,
                                            const std::string& agentName) {
  Result<AgentTask> task = store.GetAgentTask(taskId);
  if (!task.ok()) return task.error().Wrap("failed to retrieve agent task");
  if (task->AgentName != agentName) {
    return Error("agent name mismatch: expected " + agentName + " but task belongs to " + task->AgentName);
  }
  Result<std::string> json = IndentedJson(*task);
  if (!json.ok()) return json.error();
  return mcp::ResourceContents{AgentTaskUri(agentName, taskId), std::string(kTaskMimeType), std::move(*json)};
}

Result<mcp::ResourceContents> ReadHumanTask(TaskStorage& store, const std::string& taskId) {
  Result<HumanTask> task = store.GetHumanTask(taskId);
  if (!task.ok()) return task.error().Wrap("failed to retrieve human task");
  Result<std::string> json = IndentedJson(*task);
  if (!json.ok()) return json.error();
  return mcp::ResourceContents{HumanTaskUri(taskId), std::string(kTaskMimeType), std::move(*json)};
}

// A template's read: what a missing record means there is that the URI names
// no resource.
Result<std::optional<mcp::ResourceContents>> NoneIfMissing(Result<mcp::ResourceContents> read) {
  if (read.ok()) return std::optional<mcp::ResourceContents>(std::move(read).value());
  if (read.error().code() == ErrorCode::kNotFound) return std::optional<mcp::ResourceContents>();
  return read.error();
}

Result<std::optional<mcp::ResourceContents>> ReadAgentTaskByUri(TaskStorage& store, const mcp::UriVariables& values) {
  const std::string& agentSegment = values.at("agentName");
  Result<AgentTask> task = store.GetAgentTask(PercentDecode(values.at("id")));
  if (!task.ok()) {
    if (task.error().code() == ErrorCode::kNotFound) return std::optional<mcp::ResourceContents>();
    return task.error().Wrap("failed to retrieve agent task");
  }
  // The agent's name as resources/list would show it, or percent-encoded
  // as a client expanding the template writes it.
  if (agentSegment != UriSegment(task->AgentName) && PercentDecode(agentSegment) != task->AgentName) {
    return std::optional<mcp::ResourceContents>();
  }
  Result<std::string> json = IndentedJson(*task);
  if (!json.ok()) return json.error();
  return std::optional<mcp::ResourceContents>(
      mcp::ResourceContents{AgentTaskUri(task->AgentName, task->ID), std::string(kTaskMimeType), std::move(*json)});
}

// A resource the server refuses must not stop start-up: it is logged and
// the others are still offered.
void AddResource(mcp::Server& server, mcp::ResourceDefinition definition, mcp::ResourceReadHandler handler) {
  std::string uri = definition.Uri;
  if (Status s = server.AddResource(std::move(definition), std::move(handler)); !s.ok()) {
    LOG_ERROR("Failed to register task resource", {{"error", s.error().message()}, {"uri", uri}});
  }
}

}  // namespace

std::string truncateText(std::string_view text, size_t maxLength) {
  if (text.size() <= maxLength) return std::string(text);
  return std::string(text.substr(0, maxLength)) + "...";
}

std::string HumanTaskUri(std::string_view taskId) { return "quorvane://task/human/" + UriSegment(taskId); }

std::string AgentTaskUri(std::string_view agentName, std::string_view taskId) {
  return "quorvane://task/agent/" + UriSegment(agentName) + "/" + UriSegment(taskId);
}

ResourceHandler::ResourceHandler(TaskStorage& taskStorage) : taskStorage_(taskStorage) {}

void ResourceHandler::RegisterResourceHandlers(mcp::Server& server) {
  const std::pair<std::string_view, mcp::ResourceTemplateDefinition> templates[] = {
      {kHumanTaskKind,
       {std::string(kHumanTaskUriTemplate), "Human Task",
        "A human task by its ID, created before or after start-up: its current record", std::string(kTaskMimeType)}},
      {kAgentTaskKind,
       {std::string(kAgentTaskUriTemplate), "Agent Task",
        "An agent task by its agent's name and its ID, created before or after start-up: its current record",
        std::string(kTaskMimeType)}},
  };
  for (const auto& [kind, definition] : templates) {
    if (Status s = server.AddResourceTemplate(definition, createTemplateReadHandler(std::string(kind))); !s.ok()) {
      LOG_ERROR("Failed to register task resource template",
                {{"error", s.error().message()}, {"uriTemplate", definition.Template}});
    }
  }

  Result<std::optional<std::vector<HumanTask>>> humans = taskStorage_.ListAllHumanTasks();
  if (!humans.ok()) {
    LOG_ERROR("Failed to list tasks for resources",
              {{"error", humans.error().message()}, {"kind", std::string(kHumanTaskKind)}});
  } else if (humans->has_value()) {
    for (const HumanTask& task : **humans) {
      mcp::ResourceDefinition definition{
          HumanTaskUri(task.ID),
          "Human Task: " + truncateText(task.Prompt, kResourceNamePromptBytes),
          "Human task created at " + FormatPlainUtcTime(task.CreatedAt) + " with status: " + task.Status,
          std::string(kTaskMimeType),
      };
      AddResource(server, std::move(definition), createResourceHandler(std::string(kHumanTaskKind), task.ID, ""));
    }
  }

  Result<std::optional<std::vector<AgentTask>>> agents = taskStorage_.ListAllAgentTasks();
  if (!agents.ok()) {
    LOG_ERROR("Failed to list tasks for resources",
              {{"error", agents.error().message()}, {"kind", std::string(kAgentTaskKind)}});
  } else if (agents->has_value()) {
    for (const AgentTask& task : **agents) {
      mcp::ResourceDefinition definition{
          AgentTaskUri(task.AgentName, task.ID),
          "Agent Task: " + task.AgentName + " - " + task.Role,
          "Agent task for " + task.AgentName + " (parent: " + task.HumanTaskID + ") with status: " + task.Status,
          std::string(kTaskMimeType),
      };
      AddResource(server, std::move(definition),
                  createResourceHandler(std::string(kAgentTaskKind), task.ID, task.AgentName));
    }
  }
}

mcp::ResourceReadHandler ResourceHandler::createResourceHandler(std::string kind, std::string taskId,
                                                                std::string agentName) const {
  // The handler keeps the store and its own copies of the three values, not
  // this object: the server may hold it longer than the handler object lives.
  TaskStorage* store = &taskStorage_;
  return [store, kind = std::move(kind), taskId = std::move(taskId), agentName = std::move(agentName)](
             const std::string& /*uri*/) -> Result<mcp::ResourceContents> {
    if (kind == kAgentTaskKind) return ReadAgentTask(*store, taskId, agentName);
    if (kind == kHumanTaskKind) return ReadHumanTask(*store, taskId);
    return Error("unknown task type: " + kind);
  };
}

mcp::ResourceTemplateReadHandler ResourceHandler::createTemplateReadHandler(std::string kind) const {
  TaskStorage* store = &taskStorage_;
  return [store, kind = std::move(kind)](const std::string& /*uri*/, const mcp::UriVariables& values)
             -> Result<std::optional<mcp::ResourceContents>> {
    if (kind == kAgentTaskKind) return ReadAgentTaskByUri(*store, values);
    if (kind == kHumanTaskKind) return NoneIfMissing(ReadHumanTask(*store, PercentDecode(values.at("id"))));
    return Error("unknown task type: " + kind);
  };
}

}  // namespace qc
