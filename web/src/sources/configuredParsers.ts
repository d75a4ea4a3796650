// The parsers the Sources page lists. The paths are display texts: the backend resolves the real
// roots (CLAUDE_CONFIG_DIR included) itself.
export interface ConfiguredParser {
  id: string;
  name: string;
  path: string;
}

export const configuredParsers: readonly ConfiguredParser[] = [
  { id: "antigravity", name: "Antigravity", path: "~/.gemini/antigravity-cli" },
  { id: "claude_code", name: "Claude Code", path: "~/.claude/projects" },
  { id: "codex", name: "Codex", path: "~/.codex/sessions" },
];
