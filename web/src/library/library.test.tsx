import { fireEvent, render, screen, within } from "@testing-library/react";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { i18n, i18nReady } from "../shared/i18n";
import type { SessionSummary, SidebarRecentFilters } from "../shared/types";
import { ConversationLibrary, type ConversationLibraryProps } from "./ConversationLibrary";
import { SidebarRecentSection } from "./SidebarRecentSection";
import { UntilDateField } from "./UntilDateField";

beforeAll(async () => {
  await i18nReady;
  await i18n.changeLanguage("en");
});

const summary = (index: number, extra: Partial<SessionSummary> = {}): SessionSummary => ({
  session_id: `s${index}`,
  source_product_id: "codex",
  source_product_name: "Codex",
  title: `Session ${index}`,
  working_directory: "/home/me/app",
  created_at: Date.now() - 3 * 86_400_000,
  updated_at: Date.now(),
  is_favorite: false,
  ...extra,
});

/** The page of a 95-session library that starts at `offset`. */
function libraryPage(offset: number) {
  return { items: Array.from({ length: 30 }, (_, i) => summary(offset + i)), offset, limit: 30, total: 95 };
}

function libraryProps(overrides: Partial<ConversationLibraryProps> = {}): ConversationLibraryProps {
  return {
    favoriteOnly: false,
    sessions: { items: [], offset: 0, limit: 30, total: 0 },
    productCounts: {},
    directories: [],
    selectedSources: [],
    selectedDirectories: [],
    timeTo: "",
    selected: null,
    selectedSessionId: null,
    selectedMessageId: null,
    selectedIsFavorite: false,
    favoriteUpdates: new Set(),
    viewerLoading: false,
    openError: null,
    desktop: true,
    preparing: false,
    displayFields: ["user", "assistant"],
    onDisplayFieldsChange: vi.fn(),
    onSourcesChange: vi.fn(),
    onDirectoriesChange: vi.fn(),
    onTimeToChange: vi.fn(),
    onOpenSession: vi.fn(),
    onToggleFavorite: vi.fn(),
    onScan: vi.fn(),
    onPageChange: vi.fn(),
    ...overrides,
  };
}

const libraryElement = (props: ConversationLibraryProps) => (
  <I18nextProvider i18n={i18n}>
    <ConversationLibrary {...props} />
  </I18nextProvider>
);

function renderLibrary(overrides: Partial<ConversationLibraryProps> = {}) {
  const props = libraryProps(overrides);
  render(libraryElement(props));
  return props;
}

describe("ConversationLibrary", () => {
  it("pages 31 sessions as 1 / 2 and asks for offset 30", () => {
    const items = Array.from({ length: 30 }, (_, i) => summary(i));
    const props = renderLibrary({ sessions: { items, offset: 0, limit: 30, total: 31 } });
    expect(screen.getByText("31 local conversations")).toBeInTheDocument();
    expect(screen.getByText("1 / 2")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Previous" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "Next" }));
    expect(props.onPageChange).toHaveBeenCalledWith(30);
  });

  it("on the last page Next is disabled and Previous asks for offset 0; 30 sessions show no pagination", () => {
    const props = renderLibrary({ sessions: { items: [summary(30)], offset: 30, limit: 30, total: 31 } });
    expect(screen.getByRole("button", { name: "Next" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "Previous" }));
    expect(props.onPageChange).toHaveBeenCalledWith(0);
    screen.getByText("2 / 2");
  });

  it("another page starts at the top of the list column; a reload of the same page keeps the scroll", () => {
    const { rerender } = render(libraryElement(libraryProps({ sessions: libraryPage(0) })));
    const column = screen.getByRole("region", { name: "Conversation list" });
    column.scrollTop = 1400;
    rerender(libraryElement(libraryProps({ sessions: libraryPage(0) })));
    expect(column.scrollTop).toBe(1400);
    rerender(libraryElement(libraryProps({ sessions: libraryPage(30) })));
    expect(column.scrollTop).toBe(0);
  });

  it("another page is at the top when it is first drawn, not a frame later", async () => {
    // A page arrives with a bridge answer, outside any user event: React commits it in one task
    // and runs its passive effects in a later one, and the window paints in between. What the
    // column shows is read as the commit's own changes are seen, before that later task.
    const scope = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const actEnvironment = scope.IS_REACT_ACT_ENVIRONMENT;
    scope.IS_REACT_ACT_ENVIRONMENT = false;
    const container = document.body.appendChild(document.createElement("div"));
    const root = createRoot(container);
    try {
      root.render(libraryElement(libraryProps({ sessions: libraryPage(0) })));
      const column = await screen.findByRole("region", { name: "Conversation list" });
      column.scrollTop = 1400;
      const atCommit = new Promise<number>((resolve) => {
        const observer = new MutationObserver(() => {
          observer.disconnect();
          resolve(column.scrollTop);
        });
        observer.observe(container, { subtree: true, childList: true, characterData: true });
      });
      root.render(libraryElement(libraryProps({ sessions: libraryPage(30) })));
      expect(await atCommit).toBe(0);
    } finally {
      root.unmount();
      container.remove();
      scope.IS_REACT_ACT_ENVIRONMENT = actEnvironment;
    }
  });

  it("with exactly 30 sessions there is no pagination", () => {
    const items = Array.from({ length: 30 }, (_, i) => summary(i));
    renderLibrary({ sessions: { items, offset: 0, limit: 30, total: 30 } });
    expect(screen.queryByRole("button", { name: "Next" })).toBeNull();
  });

  it("rows fall back to the creation day, Unknown time and Untitled conversation", () => {
    renderLibrary({
      sessions: {
        items: [
          summary(1, { updated_at: null }),
          summary(2, { updated_at: null, created_at: null, title: "" }),
          summary(3, { attachment_count: 2 }),
        ],
        offset: 0,
        limit: 30,
        total: 3,
      },
    });
    expect(screen.getByText("3 days ago")).toBeInTheDocument();
    expect(screen.getByText("Unknown time")).toBeInTheDocument();
    expect(screen.getByText("Untitled conversation")).toBeInTheDocument();
    expect(screen.getByText(/· 2 attachments/)).toBeInTheDocument();
  });

  it.each<[Partial<ConversationLibraryProps>, string, boolean]>([
    [{ preparing: true }, "Preparing local conversations", false],
    [{ preparing: false }, "No local catalog yet", true],
    [{ preparing: false, desktop: false }, "No local catalog yet", true],
  ])("an empty library without filters with %j shows %s", (overrides, heading, hasButton) => {
    const props = renderLibrary(overrides);
    expect(screen.getByRole("heading", { name: heading })).toBeInTheDocument();
    const button = screen.queryByRole("button", { name: "Scan this computer" });
    expect(button !== null).toBe(hasButton);
    if (button && !button.hasAttribute("disabled")) {
      fireEvent.click(button);
      expect(props.onScan).toHaveBeenCalledWith("all");
    }
    if (overrides.desktop === false) expect(button).toBeDisabled();
  });

  it("an empty page under a filter says so instead of offering a scan", () => {
    renderLibrary({ favoriteOnly: true });
    expect(screen.getByText("No conversations match the filters")).toBeInTheDocument();
    expect(screen.getByRole("heading", { name: "Favorites" })).toBeInTheDocument();
  });

  it("the directory filter lists a stale selection with count 0 and unticks it", () => {
    const props = renderLibrary({
      directories: [{ working_directory: "/a", session_count: 4 }],
      selectedDirectories: ["/gone"],
    });
    fireEvent.click(screen.getByRole("button", { name: "Filter by directory" }));
    const popover = screen.getByRole("group", { name: "Filter by directory" });
    const stale = within(popover).getByTitle("/gone");
    expect(within(stale).getByText("0")).toBeInTheDocument();
    fireEvent.click(within(stale).getByRole("checkbox"));
    expect(props.onDirectoriesChange).toHaveBeenCalledWith([]);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("group", { name: "Filter by directory" })).toBeNull();
  });

  it("a selected directory whose busier twin path hides it is still listed and can be unticked", () => {
    const props = renderLibrary({
      directories: [
        { working_directory: "/a/b/", session_count: 9 },
        { working_directory: "/a/b", session_count: 2 },
      ],
      selectedDirectories: ["/a/b"],
    });
    fireEvent.click(screen.getByRole("button", { name: "Filter by directory" }));
    const popover = screen.getByRole("group", { name: "Filter by directory" });
    const selected = within(popover).getByTitle("/a/b");
    expect(within(selected).getByRole("checkbox")).toBeChecked();
    fireEvent.click(within(selected).getByRole("checkbox"));
    expect(props.onDirectoriesChange).toHaveBeenCalledWith([]);
  });

  it("the source filter appends a ticked product and names products", () => {
    const props = renderLibrary({ productCounts: { codex: 3, claude_code: 5 }, selectedSources: ["codex"] });
    expect(screen.getByRole("button", { name: "Filter by source" })).toHaveTextContent("Codex");
    fireEvent.click(screen.getByRole("button", { name: "Filter by source" }));
    const labels = screen.getAllByRole("checkbox").map((box) => box.closest("label")!.title);
    expect(labels).toEqual(["Claude Code", "Codex"]);
    fireEvent.click(screen.getAllByRole("checkbox")[0]);
    expect(props.onSourcesChange).toHaveBeenCalledWith(["codex", "claude_code"]);
  });
});

describe("SidebarRecentSection", () => {
  const data: SidebarRecentFilters = {
    agents: [
      { product_id: "codex", product_name: "Codex", session_count: 9 },
      { product_id: "claude_code", product_name: "", session_count: 4 },
    ],
    directories: [
      { working_directory: "/w/one", session_count: 5 },
      { working_directory: "   ", session_count: 4 },
      { working_directory: "/w/two", session_count: 3 },
      { working_directory: "/w/three", session_count: 2 },
      { working_directory: "/w/four", session_count: 1 },
    ],
  };

  function renderSection(overrides: Record<string, unknown> = {}) {
    const onSelectAgent = vi.fn();
    const onSelectDirectory = vi.fn();
    render(
      <I18nextProvider i18n={i18n}>
        <SidebarRecentSection
          mode="agents_and_directories"
          limit={3}
          data={data}
          selectedSources={[]}
          selectedDirectories={[]}
          timeTo=""
          activeSection="library"
          onSelectAgent={onSelectAgent}
          onSelectDirectory={onSelectDirectory}
          {...overrides}
        />
      </I18nextProvider>,
    );
    return { onSelectAgent, onSelectDirectory };
  }

  it("shows the first three labelled directories and skips a blank one", () => {
    const { onSelectDirectory } = renderSection();
    const directories = screen.getAllByRole("button", { name: /^Directory/ });
    expect(directories.map((button) => button.title)).toEqual(["/w/one", "/w/two", "/w/three"]);
    expect(screen.getByRole("button", { name: "Directory two, /w/two" })).toBeInTheDocument();
    fireEvent.click(directories[1]);
    expect(onSelectDirectory).toHaveBeenCalledWith("/w/two");
  });

  it("names agents by product name or built-in name and highlights the exact filter only", () => {
    const { onSelectAgent } = renderSection({ selectedSources: ["claude_code"] });
    const claude = screen.getByRole("button", { name: "Agent Claude Code" });
    expect(claude).toHaveClass("active");
    expect(screen.getByRole("button", { name: "Agent Codex" })).not.toHaveClass("active");
    fireEvent.click(claude);
    expect(onSelectAgent).toHaveBeenCalledWith("claude_code");
  });

  it.each([
    [{ selectedSources: ["codex"], timeTo: "2026-03-01" }],
    [{ selectedSources: ["codex"], selectedDirectories: ["/w/one"] }],
    [{ selectedSources: ["codex"], activeSection: "favorites" }],
  ])("no entry is active with %j", (overrides) => {
    renderSection(overrides);
    expect(document.querySelectorAll(".nav-item.active")).toHaveLength(0);
  });

  it.each([["none"], [undefined]])("mode none or no data shows nothing (%s)", (mode) => {
    renderSection(mode ? { mode } : { data: null });
    expect(document.querySelector(".sidebar-recent-section")).toBeNull();
  });

  it("the agents mode shows no directories and no divider", () => {
    renderSection({ mode: "agents" });
    expect(screen.queryAllByRole("button", { name: /^Directory/ })).toHaveLength(0);
    expect(document.querySelector(".sidebar-recent-divider")).toBeNull();
  });
});

describe("until date field", () => {
  it("is marked idle only while empty and not being edited, so no placeholder date shows", () => {
    const onChange = vi.fn();
    const { rerender } = render(<UntilDateField label="Until" value="" onChange={onChange} />);
    const input = screen.getByLabelText("Until");
    expect(input.className).toBe("empty idle");
    fireEvent.focus(input);
    expect(input.className).toBe("empty");
    fireEvent.change(input, { target: { value: "2025-03-02" } });
    expect(onChange).toHaveBeenCalledWith("2025-03-02");
    rerender(<UntilDateField label="Until" value="2025-03-02" onChange={onChange} />);
    expect(input.className).toBe("");
    fireEvent.blur(input);
    rerender(<UntilDateField label="Until" value="" onChange={onChange} />);
    expect(input.className).toBe("empty idle");
  });
});
