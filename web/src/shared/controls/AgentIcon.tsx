// An agent product's logo, or its initial letter when there is no logo or it fails to load.
import { useState } from "react";
import { agentIconUrl, invertOnDarkAgents, normalizeAgentId } from "../agents";

export function AgentIcon({ name, className = "" }: { name: string; className?: string }) {
  const [failed, setFailed] = useState(false);
  const url = agentIconUrl(name);
  if (url && !failed) {
    const extra = invertOnDarkAgents.has(normalizeAgentId(name)) ? " invert-on-dark" : "";
    return (
      <span className={`${className} has-image${extra}`.trim()} title={name}>
        <img src={url} alt={name} draggable={false} onError={() => setFailed(true)} />
      </span>
    );
  }
  return (
    <span className={className} title={name}>
      {name.length > 0 ? Array.from(name)[0].toUpperCase() : "A"}
    </span>
  );
}
