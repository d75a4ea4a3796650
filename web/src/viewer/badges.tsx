// The small role and parse-status marks of the reading pane.
import { parseStatusLabel, roleBadgeLabel } from "../shared/format";

export function RoleBadge({ role }: { role: string }) {
  return <span className={`role-badge ${role}`}>{roleBadgeLabel(role)}</span>;
}

export function ParseStatusBadge({ status }: { status: string }) {
  return (
    // The dot is drawn by the style sheet.
    <span className={`status-detail ${status}`}>{parseStatusLabel(status)}</span>
  );
}
