// The display-field rules: which messages and content parts a session view shows, and how many of
// each kind a session holds. The viewer, search, export and Settings share them.
import type { TFunction } from "i18next";
import type { ContentPart, DisplayField, Message, SessionView } from "./types";

export interface FilterOption {
  value: string;
  label: string;
  count?: number;
  /** An agent product id whose icon is shown before the label. */
  icon?: string;
}

export const displayFieldOrder: readonly DisplayField[] = [
  "user",
  "assistant",
  "tool_call",
  "tool_result",
  "system",
  "evidence",
  "unknown",
];

const displayFieldLabelKeys: Record<DisplayField, string> = {
  user: "settings.fieldUser",
  assistant: "settings.fieldAssistant",
  tool_call: "settings.fieldToolCall",
  tool_result: "settings.fieldToolResult",
  system: "settings.fieldSystem",
  evidence: "settings.fieldEvidence",
  unknown: "settings.fieldUnknown",
};

export type DisplayFieldCounts = Record<DisplayField, number>;

const bodyPartTypes = new Set(["text", "quoted_content", "file_reference", "image_reference", "unknown"]);

/** Counts known without a walk of the messages: an opening's, made from its outline's shapes. */
const knownCounts = new WeakMap<readonly Message[], DisplayFieldCounts>();

/** Notes the counts of a message list that is never changed, so that they are not counted again. */
export function rememberDisplayFieldCounts(messages: readonly Message[], counts: DisplayFieldCounts): void {
  knownCounts.set(messages, { ...counts });
}

export function countDisplayFields(view: SessionView): DisplayFieldCounts {
  const known = knownCounts.get(view.observation.messages);
  return known ? { ...known } : countMessageFields(view.observation.messages);
}

export function countMessageFields(messages: readonly Message[]): DisplayFieldCounts {
  const counts: DisplayFieldCounts = {
    user: 0,
    assistant: 0,
    tool_call: 0,
    tool_result: 0,
    system: 0,
    evidence: 0,
    unknown: 0,
  };
  for (const message of messages) {
    const parts = message.content ?? [];
    const hasTool = parts.some((part) => part.type === "tool_call" || part.type === "tool_result");
    switch (message.role) {
      case "user":
        counts.user += 1;
        break;
      case "system":
        counts.system += 1;
        break;
      case "assistant":
        // An assistant turn made only of tool traffic is work process, not a reply.
        if (parts.length === 0 || parts.some((part) => bodyPartTypes.has(part.type))) counts.assistant += 1;
        break;
      case "tool":
        if (!hasTool) counts.tool_result += 1;
        break;
      default:
        counts.unknown += 1;
    }
    for (const part of parts) {
      if (part.type === "tool_call") counts.tool_call += 1;
      if (part.type === "tool_result") counts.tool_result += 1;
    }
    counts.evidence += message.evidence?.length ?? 0;
    if (message.role !== "unknown" && isKnownRole(message.role)) {
      counts.unknown += parts.filter((part) => part.type === "unknown").length;
    }
  }
  return counts;
}

function isKnownRole(role: string): boolean {
  return role === "user" || role === "assistant" || role === "system" || role === "tool";
}

/** The seven options in their fixed order, with this session's counts when a view is given. */
export function displayFieldOptions(t: TFunction, view?: SessionView | null): FilterOption[] {
  const counts = view ? countDisplayFields(view) : null;
  return displayFieldOrder.map((field) => ({
    value: field,
    label: t(displayFieldLabelKeys[field]),
    ...(counts ? { count: counts[field] } : {}),
  }));
}

export interface VisibilityFlags {
  showUser: boolean;
  showAssistant: boolean;
  showToolCall: boolean;
  showToolResult: boolean;
  showSystem: boolean;
  showUnknown: boolean;
}

export function visibleContentParts(message: Message, flags: VisibilityFlags): ContentPart[] {
  return (message.content ?? []).filter((part) => {
    switch (part.type) {
      case "tool_call":
        return flags.showToolCall;
      case "tool_result":
        return flags.showToolResult;
      case "unknown":
        return flags.showUnknown;
      default:
        switch (message.role) {
          case "user":
            return flags.showUser;
          case "assistant":
            return flags.showAssistant;
          case "system":
            return flags.showSystem;
          case "tool":
            return flags.showToolResult;
          default:
            return flags.showUnknown;
        }
    }
  });
}

function roleSelected(role: string, flags: VisibilityFlags): boolean {
  switch (role) {
    case "user":
      return flags.showUser;
    case "assistant":
      return flags.showAssistant;
    case "system":
      return flags.showSystem;
    case "tool":
      return flags.showToolResult;
    default:
      return flags.showUnknown;
  }
}

export function filterMessagesByFields(messages: readonly Message[], selection: readonly string[]): Message[] {
  const has = (field: DisplayField) => selection.includes(field);
  const flags: VisibilityFlags = {
    showUser: has("user"),
    showAssistant: has("assistant"),
    showToolCall: has("tool_call"),
    showToolResult: has("tool_result"),
    showSystem: has("system"),
    showUnknown: has("unknown"),
  };
  const showEvidence = has("evidence");
  const shown: Message[] = [];
  for (const message of messages) {
    const parts = message.content ?? [];
    const visible = visibleContentParts(message, flags);
    const keep =
      visible.length > 0 ||
      (showEvidence && (message.evidence?.length ?? 0) > 0) ||
      (parts.length === 0 && roleSelected(message.role, flags));
    if (keep) shown.push({ ...message, content: visible });
  }
  return shown;
}
