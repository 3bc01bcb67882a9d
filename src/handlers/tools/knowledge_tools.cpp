// The knowledge base tools: store a text under a collection, search one
// collection, name the largest collections.

#include <optional>
#include <string>

#include "common/time.h"
#include "handlers/tools/tool_definitions.h"
#include "handlers/tools/tool_handler.h"
#include "json/json_writer.h"

namespace qc {
namespace {

using tool_schema::Definition;
using tool_schema::Effect;
using tool_schema::ObjectSchema;
using tool_schema::Property;

// Built once on first call as a function-local static and returned by reference. The schema marks
// collection and text as required, and metadata as optional.
const mcp::ToolDefinition& UpsertKnowledgeDefinition() {
  static const mcp::ToolDefinition kDefinition = Definition(
      "coordinator_upsert_knowledge",
      "Store knowledge in the coordinator knowledge base. Use for storing task context, ADRs, data contracts, "
      "and coordination information.",
      ObjectSchema(
          {
              {"collection", Property("string", "Collection name (e.g., 'task:taskURI', 'adr', 'data-contracts')")},
              {"text", Property("string", "Content to store")},
              {"metadata", Property("object", "Optional metadata (taskId, agentName, timestamp, etc.)")},
          },
          {"collection", "text"}),
      "Store knowledge", Effect::kAdds);
  return kDefinition;
}

// The schema requires collection and query; limit is optional and defaults to 5.
const mcp::ToolDefinition& QueryKnowledgeDefinition() {
  static const mcp::ToolDefinition kDefinition = Definition(
      "coordinator_query_knowledge",
      "Query the coordinator knowledge base. Returns most relevant knowledge entries with similarity scores.",
      ObjectSchema(
          {
              {"collection", Property("string", "Collection name to query")},
              {"query", Property("string", "Text to search for")},
              {"limit", Property("number", "Maximum number of results (default: 5)")},
          },
          {"collection", "query"}),
      "Search knowledge", Effect::kReadsOnly);
  return kDefinition;
}

// The only property is limit, and it is optional.
const mcp::ToolDefinition& GetPopularCollectionsDefinition() {
  static const mcp::ToolDefinition kDefinition = Definition(
      "coordinator_get_popular_collections",
      "Get top N knowledge collections by entry count for Quick Start suggestions",
      ObjectSchema({{"limit", Property("number", "Maximum number of collections to return (default: 5)")}}, {}),
      "Popular knowledge collections", Effect::kReadsOnly);
  return kDefinition;
}

// The true flag, unlike the false one on the argument-free listing tool, makes the wrapper read
// the call's arguments before this handler runs.
constexpr ToolHandler::Tool kUpsertKnowledge{&UpsertKnowledgeDefinition, &ToolHandler::handleUpsertKnowledge, true};
constexpr ToolHandler::Tool kQueryKnowledge{&QueryKnowledgeDefinition, &ToolHandler::handleQueryKnowledge, true};
constexpr ToolHandler::Tool kGetPopularCollections{
    &GetPopularCollectionsDefinition, &ToolHandler::handleGetPopularCollections, true};

// This file's tools in registration order.
constexpr ToolHandler::Tool kKnowledgeTools[] = {kUpsertKnowledge, kQueryKnowledge, kGetPopularCollections};

}  // namespace

// The span points at the static array, so it stays valid for the whole program.
std::span<const ToolHandler::Tool> KnowledgeTools() { return kKnowledgeTools; }

mcp::ToolResult ToolHandler::handleUpsertKnowledge(const Arguments& args) const {
  // The keys are checked in order, so when both are missing only "collection" is reported.
  auto required = RequiredStrings(args, {"collection", "text"});
  if (!required.ok()) return createErrorResult(required.error());
  const auto& [collection, text] = *required;
  // Metadata is a courtesy: anything but an object is dropped, never refused.
  std::optional<nlohmann::json> metadata;
  // A metadata value of, for example, "x" or [1] is dropped: the entry is stored with no metadata,
  // and no error is raised.
  if (const nlohmann::json* m = LookupArgument(args, "metadata"); m != nullptr && m->is_object()) metadata = *m;

  // Upsert receives nullopt when no object metadata was given.
  Result<KnowledgeEntry> entry = knowledgeStorage_.Upsert(collection, text, metadata);
  if (!entry.ok()) return createErrorResult(entry.error().Wrap("failed to upsert knowledge"));
  // The reply reports the ID, collection and creation time that the store returned, not the
  // caller's input.
  return mcp::ToolResult{"✓ Knowledge stored successfully\n\nID: " + entry->ID + "\nCollection: " + entry->Collection +
                         "\nCreated: " + FormatCreationTime(entry->CreatedAt)};
}

mcp::ToolResult ToolHandler::handleQueryKnowledge(const Arguments& args) const {
  auto required = RequiredStrings(args, {"collection", "query"});
  if (!required.ok()) return createErrorResult(required.error());
  const auto& [collection, query] = *required;
  // A missing or non-number limit gives 5; a number outside the 64-bit range gives kNoLimit.
  const int64_t limit = ReadLimit(args, "limit");

  // The hits are only written out: their metadata may come as text.
  Result<std::vector<QueryResult>> hits = knowledgeStorage_.QueryForWriting(collection, query, limit);
  // The store's error is wrapped, so the message reads "failed to query knowledge: <cause>".
  if (!hits.ok()) return createErrorResult(hits.error().Wrap("failed to query knowledge"));
  // Written escaped for the answer, so its quotes are not escaped again.
  JsonWriter w = JsonWriter::StringBody(JsonWriter::Layout::kCompact, "");
  // The hits form one compact JSON array, so no hits gives "[]" rather than null.
  w.BeginArray();
  for (const QueryResult& hit : *hits) WriteSearchHit(w, hit);
  w.EndArray();
  // The result uses the same flags as the listing answers, whose text is already escaped for the
  // message.
  return mcp::ToolResult{w.Take(), false, true};
}

mcp::ToolResult ToolHandler::handleGetPopularCollections(const Arguments& args) const {
  // The limit follows the same rules as in the query tool.
  const int64_t limit = ReadLimit(args, "limit");
  // The outer Result carries a store failure; the inner optional is empty when there is no list at
  // all.
  Result<std::optional<std::vector<CollectionStats>>> stats = knowledgeStorage_.GetPopularCollections(limit);
  if (!stats.ok()) return createErrorResult(stats.error().Wrap("failed to get popular collections"));
  // An empty knowledge base has no list at all, which reads as null.
  if (!stats->has_value()) return mcp::ToolResult{"null"};
  JsonWriter w = JsonWriter::StringBody(JsonWriter::Layout::kCompact, "");
  w.BeginArray();
  // Each collection's stats go into the array through WriteJson.
  for (const CollectionStats& s : **stats) WriteJson(w, s);
  w.EndArray();
  return mcp::ToolResult{w.Take(), false, true};
}

}  // namespace qc
