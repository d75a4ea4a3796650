// The fixed navigation column: brand, the views, the quick filters, Sources and Settings.
import { useTranslation } from "react-i18next";
import { Icon } from "../shared/controls/Icon";
import { SidebarRecentSection, type QuickFilterState } from "../library/SidebarRecentSection";
import type { ViewKey } from "./viewKeys";

export interface SidebarProps {
  view: ViewKey;
  favoriteCount: number;
  quickFilterSelected: boolean;
  quickFilters: QuickFilterState;
  onNavigate: (view: "search" | "export" | "sources" | "settings") => void;
  onShowAllConversations: () => void;
  onShowFavorites: () => void;
  onSelectAgent: (productId: string) => void;
  onSelectDirectory: (path: string) => void;
}

function NavButton({
  icon,
  label,
  active,
  extraClass,
  onClick,
}: {
  icon: string;
  label: string;
  active: boolean;
  extraClass?: string;
  onClick: () => void;
}) {
  const classes = ["nav-item"];
  if (extraClass) classes.push(extraClass);
  if (active) classes.push("active");
  return (
    // Narrow windows hide the label and keep the icon: the name and the tooltip stay.
    <button type="button" className={classes.join(" ")} title={label} aria-label={label} onClick={onClick}>
      <Icon name={icon} />
      <span className="nav-item-label">{label}</span>
    </button>
  );
}

export function Sidebar(props: SidebarProps) {
  const { t } = useTranslation();
  const { view } = props;
  return (
    <aside className="sidebar">
      <div className="brand">
        <div className="brand-mark">
          <Icon name="brand" />
        </div>
        <div className="brand-copy">
          <strong>Vellumry</strong>
          <span>{t("brand.subtitle")}</span>
        </div>
      </div>
      <nav aria-label={t("nav.main")}>
        <NavButton
          icon="search"
          label={t("nav.search")}
          active={view === "search"}
          onClick={() => props.onNavigate("search")}
        />
        <NavButton
          icon="library"
          label={t("nav.library")}
          active={view === "library" && !props.quickFilterSelected}
          onClick={props.onShowAllConversations}
        />
        {props.favoriteCount > 0 && (
          <NavButton
            icon="star"
            label={t("nav.favorites")}
            extraClass="sub"
            active={view === "favorites"}
            onClick={props.onShowFavorites}
          />
        )}
        <SidebarRecentSection
          {...props.quickFilters}
          onSelectAgent={props.onSelectAgent}
          onSelectDirectory={props.onSelectDirectory}
        />
        <NavButton
          icon="export"
          label={t("nav.export")}
          active={view === "export"}
          onClick={() => props.onNavigate("export")}
        />
      </nav>
      <div className="sidebar-spacer" />
      <NavButton
        icon="source"
        label={t("nav.sources")}
        extraClass="muted"
        active={view === "sources"}
        onClick={() => props.onNavigate("sources")}
      />
      <NavButton
        icon="settings"
        label={t("nav.settings")}
        extraClass="muted"
        active={view === "settings"}
        onClick={() => props.onNavigate("settings")}
      />
    </aside>
  );
}
