#pragma once

#include <vector>

#include "common/result.h"
#include "mcp/prompt.h"
#include "mcp/server.h"

namespace qc {

// One prompt of the coordinated workflow: what clients list (and show as a
// slash command) and how its messages are written from the arguments.
struct WorkflowPrompt {
  mcp::PromptDefinition Definition;
  mcp::PromptGetHandler Get;
};

// The three prompts a person starts the workflow with: `coordinate` (plan a
// request on the board), `work-on-my-tasks` (an agent picks up its tasks)
// and `report` (progress for the human). Fixed texts that name the real
// tools and their arguments; building them touches no store.
const std::vector<WorkflowPrompt>& WorkflowPrompts();

// Registers every prompt of WorkflowPrompts(); fails only on a definition
// the server refuses, which is a fault of this file.
Status RegisterWorkflowPrompts(mcp::Server& server);

}  // namespace qc
