// How an agent product is named and drawn, and how a working directory is labelled.

const svgAgents = [
  "amp", "augment", "claude_code", "codebuddy", "codex", "command_code", "deepseek_harness", "droid",
  "firebender", "gemini_cli", "grok", "kilo_code", "kimi", "kiro", "mistral_vibe", "openclaw", "pi",
  "qoder", "roo_code", "trae", "trae_cn", "warp", "windsurf",
];
const pngAgents = [
  "adal", "antigravity", "bob", "cline", "continue", "cortex", "crush", "cursor", "deepagents",
  "github_copilot", "goose", "hermes", "iflow", "junie", "kode", "mcpjam", "mux", "neovate",
  "opencode", "openhands", "pochi", "qwen_code", "replit", "workbuddy", "zencoder",
];

export const agentIconFiles: ReadonlyMap<string, string> = new Map<string, string>([
  ...svgAgents.map((id): [string, string] => [id, `${id}.svg`]),
  ...pngAgents.map((id): [string, string] => [id, `${id}.png`]),
  ["chatgpt", "codex.svg"],
  ["omp_agent", "oh_my_pi.svg"],
]);

/** Dark line drawings that would vanish on the dark palette. */
export const invertOnDarkAgents: ReadonlySet<string> = new Set(["chatgpt", "codex"]);

export const productNames: Readonly<Record<string, string>> = Object.freeze({
  codex: "Codex",
  antigravity: "Antigravity",
  claude_code: "Claude Code",
});

export function normalizeAgentId(id: string): string {
  return id.trim().toLowerCase().replace(/[\s-]+/g, "_");
}

export function agentIconUrl(id: string): string | undefined {
  const file = agentIconFiles.get(normalizeAgentId(id));
  return file ? `/agent-icons/${file}` : undefined;
}

export function productDisplayName(productId: string, productName?: string | null): string {
  if (productName && productName.trim() !== "") return productName;
  return productNames[productId] ?? productId;
}

/** Path segments as the directory label and the directory tree see them. */
export function directorySegments(path: string): string[] {
  return path
    .replace(/[/\\]+$/, "")
    .split(/[/\\]+/)
    .filter((piece) => piece !== "");
}

export function directoryLabel(path: string | null | undefined): string {
  const trimmed = (path ?? "").trim();
  if (trimmed === "") return "";
  if (/^\/+$/.test(trimmed)) return "/";
  const drive = /^([A-Za-z]):[/\\]*$/.exec(trimmed);
  if (drive) return `${drive[1].toUpperCase()}:\\`;
  const stripped = trimmed.replace(/[/\\]+$/, "");
  if (stripped === "") return "/";
  const pieces = directorySegments(stripped);
  return pieces.length > 0 ? pieces[pieces.length - 1] : stripped;
}
