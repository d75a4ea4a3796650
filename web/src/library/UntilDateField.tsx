// The library's "Until" date. WebKit draws an empty date field with today's date as its
// placeholder, which reads as a bound that is set, so an empty field that is not being edited is
// marked "idle" and the style sheet leaves it blank. Focus is followed here rather than by the
// style sheet's :focus, which WebKit does not carry to the field's inner parts.
import { useState } from "react";

export function UntilDateField({ label, value, onChange }: { label: string; value: string; onChange: (value: string) => void }) {
  const [editing, setEditing] = useState(false);
  const classes = value === "" ? (editing ? "empty" : "empty idle") : undefined;
  return (
    <label className="filter-date">
      <span>{label}</span>
      <input
        type="date"
        className={classes}
        value={value}
        onFocus={() => setEditing(true)}
        onBlur={() => setEditing(false)}
        onChange={(event) => onChange(event.target.value)}
      />
    </label>
  );
}
