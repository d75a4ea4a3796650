import { act, renderHook, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { SessionSummary } from "../shared/types";
import { deferred, FakeShell, useFakeShell } from "../test/fakeShell";
import { useFavorites, type FavoriteInputs } from "./useFavorites";
import { useLibrary, type LibraryInputs } from "./useLibrary";

const row = (id: string): SessionSummary => ({
  session_id: id,
  source_product_id: "codex",
  source_product_name: "Codex",
  title: id,
  working_directory: "/w",
  created_at: 1,
  updated_at: 1,
  is_favorite: false,
});

const page = (...ids: string[]) => ({ items: ids.map(row), offset: 0, limit: 30, total: ids.length });

let shell: FakeShell;
let restore: () => void;

beforeEach(() => {
  shell = new FakeShell({
    list_sessions: () => page("a"),
    list_recent_runs: () => [],
    count_sessions_by_product: () => ({ codex: 1 }),
    list_working_directories: () => [],
    count_favorite_sessions: () => 1,
    list_sidebar_recent_filters: () => ({ agents: [], directories: [] }),
  });
  restore = useFakeShell(shell);
});

afterEach(() => restore());

function libraryInputs(extra: Partial<LibraryInputs> = {}): LibraryInputs {
  return {
    desktop: true,
    favoritesView: false,
    sidebarRecentMode: "agents_and_directories",
    sidebarRecentLimit: 3,
    setSidebarRecents: () => undefined,
    onFavoritesEmpty: () => undefined,
    onError: () => undefined,
    ...extra,
  };
}

describe("useLibrary reloads", () => {
  it("a failed reload that a newer reload has replaced reports nothing; the newer one applies", async () => {
    const onError = vi.fn();
    const { result } = renderHook(() => useLibrary(libraryInputs({ onError })));
    await waitFor(() => expect(result.current.sessions.total).toBe(1));

    const older = deferred<number>();
    let counts = 0;
    shell.on("count_favorite_sessions", () => (++counts === 1 ? older.promise : 1));
    shell.on("list_sessions", () => page("a", "b"));
    let first!: Promise<void>;
    let second!: Promise<void>;
    act(() => {
      first = result.current.reloadLibrary(0);
      second = result.current.reloadLibrary(0);
    });
    await act(async () => {
      await second;
      older.reject({ code: "storage.query_failed", message: "gone" });
      await expect(first).resolves.toBeUndefined();
    });
    expect(onError).not.toHaveBeenCalled();
    expect(result.current.sessions.total).toBe(2);
  });

  it("the failure of the current reload still reaches its caller", async () => {
    const { result } = renderHook(() => useLibrary(libraryInputs()));
    await waitFor(() => expect(result.current.sessions.total).toBe(1));
    shell.on("list_recent_runs", () => {
      throw { code: "storage.query_failed", message: "gone" };
    });
    await act(async () => {
      await expect(result.current.reloadLibrary(0)).rejects.toMatchObject({ code: "storage.query_failed" });
    });
    expect(result.current.sessions.total).toBe(1);
  });
});

describe("useFavorites", () => {
  function favoriteInputs(extra: Partial<FavoriteInputs> = {}): FavoriteInputs {
    return {
      favoritesView: false,
      showFavoriteChange: vi.fn(),
      reloadLibrary: vi.fn(async () => undefined),
      openSessionId: "a",
      openIsFavorite: false,
      setOpenIsFavorite: vi.fn(),
      clearOpenSession: vi.fn(),
      onError: vi.fn(),
      ...extra,
    };
  }

  it("a stored change whose follow-up reload fails keeps the star and answers true", async () => {
    shell.on("set_session_favorite", () => null);
    const reloadFailure = { code: "storage.query_failed", message: "gone" };
    const inputs = favoriteInputs({ reloadLibrary: vi.fn(async () => Promise.reject(reloadFailure)) });
    const { result } = renderHook(() => useFavorites(inputs));
    let answer: boolean | undefined;
    await act(async () => {
      answer = await result.current.toggleFavorite("a", true);
    });
    expect(answer).toBe(true);
    expect(inputs.setOpenIsFavorite).toHaveBeenCalledTimes(1);
    expect(inputs.setOpenIsFavorite).toHaveBeenLastCalledWith(true);
    expect(inputs.onError).toHaveBeenCalledWith(reloadFailure);
    expect(result.current.favoriteUpdates.size).toBe(0);
  });

  it("a refused change puts the star back, reports the refusal, reloads and answers false", async () => {
    const refusal = { code: "storage.session_favorite_failed", message: "no" };
    shell.on("set_session_favorite", () => {
      throw refusal;
    });
    const inputs = favoriteInputs();
    const { result } = renderHook(() => useFavorites(inputs));
    let answer: boolean | undefined;
    await act(async () => {
      answer = await result.current.toggleFavorite("a", true);
    });
    expect(answer).toBe(false);
    expect(inputs.setOpenIsFavorite).toHaveBeenLastCalledWith(false);
    expect(inputs.onError).toHaveBeenCalledWith(refusal);
    expect(inputs.reloadLibrary).toHaveBeenCalledWith(0);
  });
});
