// The sixteen tool definitions as a client must see them, in the byte order
// of their names (the order tools/list answers in). The C++ tool tests read
// the same file, so there is one list to change when a tool changes.

import { readFileSync } from 'node:fs';

export const EXPECTED_TOOLS = JSON.parse(
  readFileSync(new URL('../tools/golden/tools_list.json', import.meta.url), 'utf8'),
);
