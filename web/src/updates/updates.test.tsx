import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { UPDATER_STATUS_EVENT } from "../shared/backend";
import { i18n, i18nReady } from "../shared/i18n";
import type { UpdaterSnapshot } from "../shared/types";
import { deferred, FakeShell, useFakeShell } from "../test/fakeShell";
import { UpdateBadge } from "./UpdateBadge";
import { UpdaterController } from "./UpdaterController";
import { UpdatesCard } from "./UpdatesCard";

beforeAll(async () => {
  await i18nReady;
});

const snapshot = (extra: Partial<UpdaterSnapshot> = {}): UpdaterSnapshot => ({
  current_version: "0.8.0",
  installation_method: "website",
  phase: "idle",
  checked_at_ms: null,
  up_to_date: false,
  update: null,
  download_progress: null,
  error_code: null,
  ...extra,
});

const update = (version: string, extra = {}) => ({ version, notes: "Fixes\nMore fixes", notes_zh: "", size: null, ...extra });

let shell: FakeShell;
let restore: () => void;
let controller: UpdaterController;

beforeEach(async () => {
  await i18n.changeLanguage("en");
  shell = new FakeShell({
    "plugin:event|listen": () => 1,
    "plugin:event|unlisten": () => null,
    get_updater_status: () => snapshot(),
  });
  restore = useFakeShell(shell);
  controller = new UpdaterController();
});

afterEach(async () => {
  await controller.dispose();
  restore();
});

function renderBoth() {
  return render(
    <I18nextProvider i18n={i18n}>
      <UpdateBadge controller={controller} />
      <UpdatesCard controller={controller} />
    </I18nextProvider>,
  );
}

const emit = (value: UpdaterSnapshot) => act(() => shell.emit(UPDATER_STATUS_EVENT, value));

describe("UpdaterController", () => {
  it("an event that arrives before the first read wins over the read's answer", async () => {
    const firstRead = deferred<UpdaterSnapshot>();
    shell.on("get_updater_status", () => firstRead.promise);
    renderBoth();
    const started = controller.start();
    await waitFor(() => expect(shell.callsOf("get_updater_status")).toHaveLength(1));
    await emit(snapshot({ phase: "available", update: update("0.9.0") }));
    await act(async () => firstRead.resolve(snapshot({ up_to_date: true })));
    await started;
    expect(screen.getByText("Version 0.9.0 is available")).toBeInTheDocument();
    expect(screen.queryByText("You are on the latest version.")).toBeNull();
  });

  it("a failed subscription makes no first read and draws nothing", async () => {
    shell.on("plugin:event|listen", () => {
      throw "Command plugin:event|listen not allowed by ACL";
    });
    const { container } = renderBoth();
    await act(() => controller.start());
    expect(shell.callsOf("get_updater_status")).toHaveLength(0);
    expect(controller.getSnapshot().error).toEqual({ failure: "Command plugin:event|listen not allowed by ACL" });
    expect(container.innerHTML).toBe("");
  });

  it("a failed action shows its text and reads the status again", async () => {
    shell.on("check_for_updates", () => {
      throw { code: "application.updater_check_failed", message: "x" };
    });
    renderBoth();
    await act(() => controller.start());
    fireEvent.click(screen.getByRole("button", { name: "Check for updates" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("The update server could not be reached.");
    expect(shell.callsOf("get_updater_status")).toHaveLength(2);
  });
});

describe("UpdatesCard", () => {
  it("outside the shell shows only the download-page form and no badge", async () => {
    shell.desktop = false;
    const { container } = renderBoth();
    await act(() => controller.start());
    expect(screen.getByText(/not available on this platform yet/)).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "Open download page" }));
    expect(screen.queryByRole("button", { name: "Check for updates" })).toBeNull();
    expect(container.querySelector(".update-badge")).toBeNull();
    expect(shell.calls.filter((call) => call.command === "open_desktop_download_page")).toEqual([]);
  });

  it("website method with an update: version with size, notes, check and download page, no badge", async () => {
    renderBoth();
    await act(() => controller.start());
    await emit(
      snapshot({ phase: "available", checked_at_ms: Date.now() - 1000, update: update("0.9.0", { size: 2 * 1024 * 1024 }) }),
    );
    expect(screen.getByText("Version 0.9.0 is available · 2.0 MB")).toBeInTheDocument();
    expect(screen.getByText("Last checked Today")).toBeInTheDocument();
    expect(screen.getByRole("note", { name: "Release notes" }).textContent).toBe("Fixes\nMore fixes");
    expect(screen.getByRole("button", { name: "Check for updates" })).toBeEnabled();
    expect(screen.queryByRole("button", { name: "Download update" })).toBeNull();
    shell.on("open_desktop_download_page", () => null);
    fireEvent.click(screen.getByRole("button", { name: "Open download page" }));
    await waitFor(() => expect(shell.callsOf("open_desktop_download_page")).toHaveLength(1));
    expect(document.querySelector(".update-badge")).toBeNull();
  });

  it("in Chinese falls back to the English notes when notes_zh is empty; no notes without either", async () => {
    await i18n.changeLanguage("zh-CN");
    renderBoth();
    await act(() => controller.start());
    await emit(snapshot({ phase: "available", update: update("0.9.0") }));
    expect(document.querySelector(".update-notes")!.textContent).toBe("Fixes\nMore fixes");
    await emit(snapshot({ phase: "available", update: update("0.9.0", { notes_zh: "修复" }) }));
    expect(document.querySelector(".update-notes")!.textContent).toBe("修复");
    await emit(snapshot({ phase: "available", update: update("0.9.0", { notes: "" }) }));
    expect(document.querySelector(".update-notes")).toBeNull();
  });

  it.each([
    [{ downloaded_bytes: 512, total_bytes: null }, null, "35%", "512 B"],
    [{ downloaded_bytes: 3000, total_bytes: 2048 }, "100", "100%", "2.9 KB / 2.0 KB"],
    [{ downloaded_bytes: 1024, total_bytes: 4096 }, "25", "25%", "1.0 KB / 4.0 KB"],
  ])("a built-in download at %j", async (progress, value, width, text) => {
    renderBoth();
    await act(() => controller.start());
    await emit(
      snapshot({ installation_method: "built_in", phase: "downloading", update: update("0.9.0"), download_progress: progress }),
    );
    const bar = screen.getByRole("progressbar");
    expect(bar.getAttribute("aria-valuenow")).toBe(value);
    expect((bar.firstChild as HTMLElement).style.width).toBe(width);
    expect(screen.getByText(text)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Downloading…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Check for updates" })).toBeDisabled();
  });

  it("a downloaded update: badge and card; Later hides the badge until another version is downloaded", async () => {
    shell.on("install_update", () => null);
    renderBoth();
    await act(() => controller.start());
    await emit(snapshot({ installation_method: "built_in", phase: "downloaded", update: update("0.9.0") }));
    expect(screen.getByText("Version 0.9.0 is ready")).toBeInTheDocument();
    expect(screen.getByText("The update is downloaded. Restart to install it.")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Check for updates" })).toBeDisabled();
    const [badgeInstall, cardInstall] = screen.getAllByRole("button", { name: "Restart and install" });
    expect(badgeInstall).toHaveClass("update-badge-install");
    expect(cardInstall).toHaveClass("primary-button");

    // The badge's Later and the card's Later do the same.
    expect(screen.getAllByRole("button", { name: "Later" })).toHaveLength(2);
    fireEvent.click(document.querySelector(".update-badge-dismiss")!);
    expect(document.querySelector(".update-badge")).toBeNull();
    expect(screen.getByText(/remains ready while the app is open/)).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Restart and install" })).toHaveClass("secondary-button");
    expect(screen.queryByRole("button", { name: "Later" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Restart and install" }));
    await waitFor(() => expect(shell.callsOf("install_update")).toHaveLength(1));

    await emit(snapshot({ installation_method: "built_in", phase: "downloaded", update: update("0.9.1") }));
    expect(screen.getByText("Version 0.9.1 is ready")).toBeInTheDocument();
  });

  it("shows a stored error code only while the controller has no text of its own", async () => {
    renderBoth();
    await act(() => controller.start());
    await emit(snapshot({ error_code: "application.updater_download_failed", up_to_date: true }));
    expect(screen.getByRole("alert")).toHaveTextContent("The update download did not finish.");
    expect(screen.getByText("You are on the latest version.")).toBeInTheDocument();
  });
});
