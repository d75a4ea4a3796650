// The small role and parse-status marks of the reading pane.
import { parseStatusLabel, roleLabel } from "../shared/format";

const roleLetters: Record<string, string> = { assistant: "AI", system: "S", tool: "T" };

export function RoleBadge({ role }: { role: string }) {
  const text = role === "user" ? roleLabel("user") : (roleLetters[role] ?? "?");
  return <span className={`role-badge ${role}`}>{text}</span>;
}

export function ParseStatusBadge({ status }: { status: string }) {
  return (
    // The dot is drawn by the style sheet.
    <span className={`status-detail ${status}`}>{parseStatusLabel(status)}</span>
  );
}
