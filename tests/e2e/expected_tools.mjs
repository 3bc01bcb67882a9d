// The sixteen tool definitions as a client must see them, in the byte order
// of their names (the order tools/list answers in).

const str = (description) => ({ type: 'string', description });

const agentTaskId = str('Agent task UUID');
const todoId = str('TODO item UUID');
const promptNotes = str('Human guidance notes, markdown supported');

export const EXPECTED_TOOLS = [
  {
    name: 'coordinator_add_task_prompt_notes',
    description: 'Add human guidance notes to an agent task',
    inputSchema: {
      type: 'object',
      properties: { agentTaskId, promptNotes },
      required: ['agentTaskId', 'promptNotes'],
    },
  },
  {
    name: 'coordinator_add_todo_prompt_notes',
    description: 'Add human guidance notes to a specific TODO item',
    inputSchema: {
      type: 'object',
      properties: { agentTaskId, todoId, promptNotes },
      required: ['agentTaskId', 'todoId', 'promptNotes'],
    },
  },
  {
    name: 'coordinator_clear_task_board',
    description:
      'Clear all tasks from the coordinator. \u26a0\ufe0f DESTRUCTIVE OPERATION - Cannot be undone. ' +
      'Removes all human tasks and agent tasks.',
    inputSchema: {
      type: 'object',
      properties: { confirm: { type: 'boolean', description: 'Must be true to confirm deletion' } },
      required: ['confirm'],
    },
  },
  {
    name: 'coordinator_clear_task_prompt_notes',
    description: 'Clear/remove human guidance notes from an agent task',
    inputSchema: {
      type: 'object',
      properties: { agentTaskId },
      required: ['agentTaskId'],
    },
  },
  {
    name: 'coordinator_clear_todo_prompt_notes',
    description: 'Clear/remove human guidance notes from a TODO item',
    inputSchema: {
      type: 'object',
      properties: { agentTaskId, todoId },
      required: ['agentTaskId', 'todoId'],
    },
  },
  {
    name: 'coordinator_create_agent_task',
    description:
      'Create a new agent task linked to a human task. Returns a unique taskId (UUID format). ' +
      'Supports context-rich task creation to minimize agent context window usage.',
    inputSchema: {
      type: 'object',
      properties: {
        humanTaskId: str('Parent human task ID (UUID)'),
        agentName: str('Name of the agent assigned to this task'),
        role: str("Agent's role/responsibility for this task"),
        contextSummary: str(
          '200-word summary of what agent needs to know (business context, constraints, pattern ' +
          'references). Optional but highly recommended for context efficiency.'),
        filesModified: {
          type: 'array',
          description: 'List of file paths this task will create or modify. Optional.',
          items: { type: 'string' },
        },
        qdrantCollections: {
          type: 'array',
          description: 'Suggested Qdrant collections to query if technical patterns needed (1-2 max). Optional.',
          items: { type: 'string' },
        },
        priorWorkSummary: str(
          "Summary of previous agent's work and key decisions (for multi-phase tasks). Optional."),
        todos: {
          type: 'array',
          description:
            'List of TODO items. Can be strings (legacy) or objects with context hints (recommended).',
          items: {
            oneOf: [
              { type: 'string' },
              {
                type: 'object',
                properties: {
                  description: str('What to do'),
                  filePath: str('Specific file to modify (optional)'),
                  functionName: str('Specific function to create/modify (optional)'),
                  contextHint: str('50-word hint of how to implement (optional)'),
                  notes: str('Additional context for this TODO (optional)'),
                },
                required: ['description'],
              },
            ],
          },
        },
      },
      required: ['humanTaskId', 'agentName', 'role', 'todos'],
    },
  },
  {
    name: 'coordinator_create_human_task',
    description:
      'Create a new human task with the original user prompt. Returns a unique taskId (UUID format).',
    inputSchema: {
      type: 'object',
      properties: { prompt: str('Original human request/prompt') },
      required: ['prompt'],
    },
  },
  {
    name: 'coordinator_get_popular_collections',
    description: 'Get top N knowledge collections by entry count for Quick Start suggestions',
    inputSchema: {
      type: 'object',
      properties: {
        limit: { type: 'number', description: 'Maximum number of collections to return (default: 5)' },
      },
    },
  },
  {
    name: 'coordinator_list_agent_tasks',
    description: 'List all agent tasks from the coordinator database. Returns array of tasks with all fields.',
    inputSchema: {
      type: 'object',
      properties: {
        humanTaskId: str('Optional: Filter by parent human task ID'),
        agentName: str('Optional: Filter by agent name'),
      },
    },
  },
  {
    name: 'coordinator_list_human_tasks',
    description: 'List all human tasks from the coordinator database. Returns array of tasks with all fields.',
    inputSchema: { type: 'object' },
  },
  {
    name: 'coordinator_query_knowledge',
    description:
      'Query the coordinator knowledge base. Returns most relevant knowledge entries with similarity scores.',
    inputSchema: {
      type: 'object',
      properties: {
        collection: str('Collection name to query'),
        query: str('Text to search for'),
        limit: { type: 'number', description: 'Maximum number of results (default: 5)' },
      },
      required: ['collection', 'query'],
    },
  },
  {
    name: 'coordinator_update_task_prompt_notes',
    description: 'Update existing human guidance notes on an agent task',
    inputSchema: {
      type: 'object',
      properties: { agentTaskId, promptNotes },
      required: ['agentTaskId', 'promptNotes'],
    },
  },
  {
    name: 'coordinator_update_task_status',
    description:
      'Update the status of any task (human or agent). Status values: pending, in_progress, completed, blocked.',
    inputSchema: {
      type: 'object',
      properties: {
        taskId: str('Task ID to update (UUID)'),
        status: {
          type: 'string',
          description: 'New status (pending, in_progress, completed, blocked)',
          enum: ['pending', 'in_progress', 'completed', 'blocked'],
        },
        notes: str('Optional progress notes'),
      },
      required: ['taskId', 'status'],
    },
  },
  {
    name: 'coordinator_update_todo_prompt_notes',
    description: 'Update existing human guidance notes on a TODO item',
    inputSchema: {
      type: 'object',
      properties: { agentTaskId, todoId, promptNotes },
      required: ['agentTaskId', 'todoId', 'promptNotes'],
    },
  },
  {
    name: 'coordinator_update_todo_status',
    description:
      'Update the status of a specific TODO item within an agent task. Status values: pending, ' +
      'in_progress, completed. When all TODOs are completed, the agent task is automatically marked as completed.',
    inputSchema: {
      type: 'object',
      properties: {
        agentTaskId: str('Agent task ID (UUID)'),
        todoId: str('TODO item ID (UUID)'),
        status: {
          type: 'string',
          description: 'New status (pending, in_progress, completed)',
          enum: ['pending', 'in_progress', 'completed'],
        },
        notes: str('Optional progress notes for this TODO'),
      },
      required: ['agentTaskId', 'todoId', 'status'],
    },
  },
  {
    name: 'coordinator_upsert_knowledge',
    description:
      'Store knowledge in the coordinator knowledge base. Use for storing task context, ADRs, data ' +
      'contracts, and coordination information.',
    inputSchema: {
      type: 'object',
      properties: {
        collection: str("Collection name (e.g., 'task:taskURI', 'adr', 'data-contracts')"),
        text: str('Content to store'),
        metadata: { type: 'object', description: 'Optional metadata (taskId, agentName, timestamp, etc.)' },
      },
      required: ['collection', 'text'],
    },
  },
];
