// The sidebar's quick filters under "Conversations": recently active agents and directories.
import { useTranslation } from "react-i18next";
import { directoryLabel, productDisplayName } from "../shared/agents";
import { AgentIcon } from "../shared/controls/AgentIcon";
import { Icon } from "../shared/controls/Icon";
import type { RecentAgent, RecentDirectory, SidebarRecentFilters, SidebarRecentMode } from "../shared/types";

export interface QuickFilterState {
  mode: SidebarRecentMode;
  limit: number;
  data: SidebarRecentFilters | null | undefined;
  selectedSources: readonly string[];
  selectedDirectories: readonly string[];
  timeTo: string;
  activeSection: string;
}

const showsAgents = (mode: SidebarRecentMode) => mode === "agents" || mode === "agents_and_directories";
const showsDirectories = (mode: SidebarRecentMode) =>
  mode === "directories" || mode === "agents_and_directories";

/** The entries the sidebar shows; the application shell uses the same lists to highlight. */
export function shownQuickFilters(
  mode: SidebarRecentMode,
  limit: number,
  data: SidebarRecentFilters | null | undefined,
): { agents: RecentAgent[]; directories: RecentDirectory[] } {
  if (mode === "none" || !data) return { agents: [], directories: [] };
  return {
    agents: showsAgents(mode) ? data.agents.slice(0, limit) : [],
    directories: showsDirectories(mode)
      ? data.directories.filter((entry) => directoryLabel(entry.working_directory) !== "").slice(0, limit)
      : [],
  };
}

export function isAgentFilterActive(state: QuickFilterState, productId: string): boolean {
  return (
    state.activeSection === "library" &&
    state.timeTo === "" &&
    state.selectedDirectories.length === 0 &&
    state.selectedSources.length === 1 &&
    state.selectedSources[0] === productId
  );
}

export function isDirectoryFilterActive(state: QuickFilterState, path: string): boolean {
  return (
    state.activeSection === "library" &&
    state.timeTo === "" &&
    state.selectedSources.length === 0 &&
    state.selectedDirectories.length === 1 &&
    state.selectedDirectories[0] === path
  );
}

/** Whether one shown quick filter is the library's current filter. */
export function isQuickFilterSelected(state: QuickFilterState): boolean {
  const { agents, directories } = shownQuickFilters(state.mode, state.limit, state.data);
  return (
    agents.some((agent) => isAgentFilterActive(state, agent.product_id)) ||
    directories.some((entry) => isDirectoryFilterActive(state, entry.working_directory))
  );
}

export function SidebarRecentSection({
  onSelectAgent,
  onSelectDirectory,
  ...state
}: QuickFilterState & {
  onSelectAgent: (productId: string) => void;
  onSelectDirectory: (path: string) => void;
}) {
  const { t } = useTranslation();
  const { agents, directories } = shownQuickFilters(state.mode, state.limit, state.data);
  if (agents.length === 0 && directories.length === 0) return null;
  return (
    <div className="sidebar-recent-section">
      {agents.map((agent) => {
        const label = productDisplayName(agent.product_id, agent.product_name);
        const active = isAgentFilterActive(state, agent.product_id);
        return (
          <button
            key={agent.product_id}
            type="button"
            className={active ? "nav-item sub active" : "nav-item sub"}
            title={label}
            aria-label={t("nav.recentAgentAria", { name: label })}
            onClick={() => onSelectAgent(agent.product_id)}
          >
            <AgentIcon name={agent.product_id} className="nav-sub-icon filter-option-icon" />
            <span className="nav-item-label">{label}</span>
            <span className="nav-sub-count">{agent.session_count}</span>
          </button>
        );
      })}
      {agents.length > 0 && directories.length > 0 && <div className="sidebar-recent-divider" />}
      {directories.map((entry) => {
        const path = entry.working_directory;
        const label = directoryLabel(path);
        const active = isDirectoryFilterActive(state, path);
        return (
          <button
            key={path}
            type="button"
            className={active ? "nav-item sub active" : "nav-item sub"}
            title={path}
            aria-label={t("nav.recentDirectoryAria", { name: label, path })}
            onClick={() => onSelectDirectory(path)}
          >
            <Icon name="folder" />
            <span className="nav-item-label">{label}</span>
            <span className="nav-sub-count">{entry.session_count}</span>
          </button>
        );
      })}
    </div>
  );
}
