import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { I18nextProvider } from "react-i18next";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { i18n, i18nReady } from "../shared/i18n";
import type { DesktopSessionSnapshot } from "../shared/types";
import { deferred, FakeShell, useFakeShell } from "../test/fakeShell";
import { UpdaterController } from "../updates/UpdaterController";
import { maskEmail } from "./maskEmail";
import { SettingsPage, type SettingsPageProps } from "./SettingsPage";

beforeAll(async () => {
  await i18nReady;
});

const state = (value: DesktopSessionSnapshot["state"], email: string | null = null, code?: string): DesktopSessionSnapshot => ({
  state: value,
  email,
  error: code
    ? { code, component: "desktop_session", category: "io", severity: "error", message: "m", retryable: false, details: {}, evidence: null }
    : null,
  login_timeout_ms: 600_000,
});

let shell: FakeShell;
let restore: () => void;

beforeEach(async () => {
  await i18n.changeLanguage("en");
  shell = new FakeShell({ get_desktop_session: () => state("signed_out") });
  restore = useFakeShell(shell);
});

afterEach(() => {
  restore();
  vi.useRealTimers();
});

function renderSettings(overrides: Partial<SettingsPageProps> = {}) {
  const props: SettingsPageProps = {
    preference: "system",
    detectedLocale: "zh-CN",
    onChange: vi.fn(),
    theme: "system",
    onThemeChange: vi.fn(),
    displayFields: ["user", "assistant"],
    onDisplayFieldsChange: vi.fn(),
    sidebarRecentMode: "agents_and_directories",
    onSidebarRecentModeChange: vi.fn(),
    sidebarRecentLimit: 3,
    onSidebarRecentLimitChange: vi.fn(),
    updater: new UpdaterController(),
    ...overrides,
  };
  const view = render(
    <I18nextProvider i18n={i18n}>
      <SettingsPage {...props} />
    </I18nextProvider>,
  );
  return { props, ...view };
}

const accountCard = () => screen.getByRole("heading", { name: "Account" }).closest(".settings-card") as HTMLElement;

describe("maskEmail", () => {
  it.each([
    ["alice@example.com", "a••••@example.com"],
    ["a@example.com", "a••••@example.com"],
    ["nobody", "nobody"],
    ["@example.com", "@example.com"],
    ["a@b@c", "a••••@b@c"],
    ["😀a@x", "😀••••@x"],
    ["😀@x", "😀••••@x"],
    ["张三@example.com", "张••••@example.com"],
  ])("%s -> %s", (address, shown) => expect(maskEmail(address)).toBe(shown));
});

describe("preferences card", () => {
  it.each([
    ["en", "zh-CN", "Follow System (简体中文)"],
    ["en", "en", "Follow System (English)"],
    ["zh-CN", "zh-CN", "跟随系统（简体中文）"],
    ["zh-CN", "en", "跟随系统（English）"],
  ] as const)("in %s with the locale %s the system option reads %s", async (language, detected, text) => {
    await i18n.changeLanguage(language);
    renderSettings({ detectedLocale: detected });
    expect((document.getElementById("language-select") as HTMLSelectElement).options[0].textContent).toBe(text);
  });

  it("reports each change with its value; the limit as a number", () => {
    const { props } = renderSettings();
    fireEvent.change(screen.getByRole("combobox", { name: "Language" }), { target: { value: "en" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Appearance" }), { target: { value: "dark" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Sidebar recent content" }), { target: { value: "agents" } });
    fireEvent.change(screen.getByRole("combobox", { name: "Items per category" }), { target: { value: "5" } });
    fireEvent.click(screen.getByRole("button", { name: "Display fields" }));
    fireEvent.click(within(screen.getByRole("group", { name: "Display fields" })).getByRole("checkbox", { name: /Tool results/ }));
    expect(props.onChange).toHaveBeenCalledWith("en");
    expect(props.onThemeChange).toHaveBeenCalledWith("dark");
    expect(props.onSidebarRecentModeChange).toHaveBeenCalledWith("agents");
    expect(props.onSidebarRecentLimitChange).toHaveBeenCalledWith(5);
    expect(props.onDisplayFieldsChange).toHaveBeenCalledWith(["user", "assistant", "tool_result"]);
  });

  it("with the mode none the limit is disabled and dimmed but keeps its number", () => {
    renderSettings({ sidebarRecentMode: "none", sidebarRecentLimit: 4 });
    const limit = screen.getByRole("combobox", { name: "Items per category" }) as HTMLSelectElement;
    expect(limit).toBeDisabled();
    expect(limit.value).toBe("4");
    expect(limit.closest(".settings-row")).toHaveClass("disabled");
  });

  it.each([
    [[], "No fields selected"],
    [["user"], "User messages"],
    [["user", "system"], "2 fields selected"],
  ])("the display-field summary of %j reads %s", (fields, text) => {
    renderSettings({ displayFields: fields });
    expect(screen.getByRole("button", { name: "Display fields" })).toHaveTextContent(text);
  });
});

describe("account card", () => {
  it("reads the state once when the page opens and masks the address", async () => {
    shell.on("get_desktop_session", () => state("signed_in", "alice@example.com"));
    const { unmount } = renderSettings();
    expect(await within(accountCard()).findByText("Signed in as a••••@example.com")).toBeInTheDocument();
    expect(shell.callsOf("get_desktop_session")).toHaveLength(1);
    expect(shell.callsOf("reload_desktop_session")).toHaveLength(0);
    unmount();
    shell.on("get_desktop_session", () => state("signed_in", ""));
    renderSettings();
    expect(await within(accountCard()).findByText("Signed in")).toBeInTheDocument();
    expect(shell.callsOf("get_desktop_session")).toHaveLength(2);
  });

  it("outside the shell calls nothing and disables the sign-in button", async () => {
    shell.desktop = false;
    renderSettings();
    await act(async () => new Promise((resolve) => setTimeout(resolve, 5)));
    expect(shell.calls.filter((call) => !call.command.startsWith("plugin:"))).toEqual([]);
    expect(within(accountCard()).getByText("Not signed in")).toBeInTheDocument();
    expect(within(accountCard()).getByRole("button", { name: "Sign in with browser" })).toBeDisabled();
  });

  it("signs in showing the wait at once; Cancel stays usable and reads until the sign-in ended", async () => {
    const login = deferred<DesktopSessionSnapshot>();
    shell.on("start_desktop_login", () => login.promise).on("cancel_desktop_login", () => null);
    renderSettings();
    const card = accountCard();
    fireEvent.click(await within(card).findByRole("button", { name: "Sign in with browser" }));
    expect(within(card).getByText("Waiting for the browser to finish signing in…")).toBeInTheDocument();
    expect(shell.callsOf("start_desktop_login")[0].args).toEqual({ locale: "en", deviceName: null });

    let readings = 0;
    shell.on("get_desktop_session", () => (++readings < 3 ? state("signing_in") : state("signed_out")));
    fireEvent.click(within(card).getByRole("button", { name: "Cancel" }));
    await within(card).findByRole("button", { name: "Sign in with browser" }, { timeout: 2000 });
    expect(readings).toBe(3);
    expect(shell.callsOf("cancel_desktop_login")).toHaveLength(1);
    // The backend still answers the pending sign-in with the cancellation.
    await act(async () => login.reject({ code: "application.desktop_session_cancelled", message: "c" }));
    expect(within(card).getByRole("alert")).toHaveTextContent("The browser login was cancelled.");
    expect(within(card).getByRole("button", { name: "Sign in with browser" })).toBeEnabled();
  });

  it("while signing in says that Cancel ends the wait and when it ends by itself, in both languages", async () => {
    const login = deferred<DesktopSessionSnapshot>();
    shell.on("start_desktop_login", () => login.promise);
    renderSettings();
    const card = accountCard();
    fireEvent.click(await within(card).findByRole("button", { name: "Sign in with browser" }));
    // The service's own time-out, as the card read it when the page opened.
    expect(
      within(card).getByText("If no browser window opened, choose Cancel to stop waiting. The wait ends by itself after 10 min."),
    ).toBeInTheDocument();
    await act(async () => i18n.changeLanguage("zh-CN"));
    expect(within(card).getByText("正在等待浏览器完成登录…")).toBeInTheDocument();
    expect(within(card).getByText("如果没有打开浏览器窗口，请点击“取消”停止等待。10 分钟后仍未完成将自动停止等待。")).toBeInTheDocument();
    await act(async () => login.reject({ code: "application.desktop_session_login_timeout", message: "t" }));
    expect(within(card).queryByText(/停止等待/)).toBeNull();
  });

  it("a sign-in found waiting when the page opens shows its time-out rounded up to whole minutes", async () => {
    shell.on("get_desktop_session", () => ({ ...state("signing_in"), login_timeout_ms: 90_000 }));
    renderSettings();
    const card = accountCard();
    expect(
      await within(card).findByText("If no browser window opened, choose Cancel to stop waiting. The wait ends by itself after 2 min."),
    ).toBeInTheDocument();
    expect(within(card).getByRole("button", { name: "Cancel" })).toBeEnabled();
  });

  it("without a known time-out still says that Cancel ends the wait", async () => {
    shell.on("get_desktop_session", () => ({ ...state("signing_in"), login_timeout_ms: 0 }));
    renderSettings();
    expect(await within(accountCard()).findByText("If no browser window opened, choose Cancel to stop waiting.")).toBeInTheDocument();
  });

  it("a failed sign-out shows its text and the state the backend reports afterwards", async () => {
    shell.on("get_desktop_session", () => state("signed_in", "bob@example.com"));
    shell.on("sign_out_desktop_session", () => {
      shell.on("get_desktop_session", () => state("signed_out"));
      throw { code: "application.desktop_session_revoke_failed", message: "r" };
    });
    renderSettings();
    const card = accountCard();
    fireEvent.click(await within(card).findByRole("button", { name: "Sign out" }));
    expect(await within(card).findByRole("alert")).toHaveTextContent("The current desktop session could not be revoked.");
    await within(card).findByText("Not signed in");
  });

  it("the error line follows a language switch, for a kept error and for a failed call", async () => {
    shell.on("get_desktop_session", () => state("unavailable", null, "application.desktop_session_secret_store_unavailable"));
    shell.on("reload_desktop_session", () => {
      throw { code: "application.desktop_session_revoke_failed", message: "r" };
    });
    renderSettings();
    const card = accountCard();
    expect(await within(card).findByRole("alert")).toHaveTextContent("This device has no system secret store.");
    await act(async () => i18n.changeLanguage("zh-CN"));
    expect(within(card).getByRole("alert")).toHaveTextContent("此设备没有系统秘密存储");

    fireEvent.click(within(card).getByRole("button", { name: "重试读取" }));
    await waitFor(() => expect(within(card).getByRole("alert")).toHaveTextContent("无法撤销当前桌面登录。"));
    await act(async () => i18n.changeLanguage("en"));
    expect(within(card).getByRole("alert")).toHaveTextContent("The current desktop session could not be revoked.");
  });

  it("while the keyring has not answered, says so without an error or a button, and reads again until it has", async () => {
    const waiting = state("unavailable", null, "application.desktop_session_secret_store_not_answering");
    shell.on("get_desktop_session", () => waiting);
    vi.useFakeTimers();
    renderSettings();
    const card = accountCard();
    await act(async () => vi.advanceTimersByTime(0));
    expect(within(card).getByText("The system keyring is not answering yet")).toBeInTheDocument();
    expect(within(card).getByText("Sign-in becomes available as soon as it answers.")).toBeInTheDocument();
    expect(within(card).queryByRole("alert")).toBeNull();
    expect(within(card).queryByRole("button")).toBeNull();
    await act(async () => i18n.changeLanguage("zh-CN"));
    expect(within(card).getByText("系统秘密存储尚未响应")).toBeInTheDocument();
    await act(async () => i18n.changeLanguage("en"));

    // Still waiting at the next reading; then the keyring answers with a stored session.
    await act(async () => vi.advanceTimersByTime(1000));
    expect(shell.callsOf("get_desktop_session")).toHaveLength(2);
    shell.on("get_desktop_session", () => state("signed_in", "bob@example.com"));
    await act(async () => vi.advanceTimersByTime(1000));
    expect(within(card).getByText("Signed in as b••••@example.com")).toBeInTheDocument();
    await act(async () => vi.advanceTimersByTime(5000));
    expect(shell.callsOf("get_desktop_session")).toHaveLength(3);
    expect(shell.callsOf("reload_desktop_session")).toHaveLength(0);
  });

  it("an unavailable state offers Retry and shows the kept error", async () => {
    shell.on("get_desktop_session", () => state("unavailable", null, "application.desktop_session_secret_store_unavailable"));
    shell.on("reload_desktop_session", () => state("signed_out"));
    renderSettings();
    const card = accountCard();
    expect(await within(card).findByRole("alert")).toHaveTextContent("This device has no system secret store.");
    fireEvent.click(within(card).getByRole("button", { name: "Retry" }));
    await within(card).findByText("Not signed in");
    await waitFor(() => expect(within(card).queryByRole("alert")).toBeNull());
  });
});
