import { describe, expect, it } from "vitest";
import { createWebKitShell, decodeReply, SHELL_BRIDGE, SHELL_EVENT_SINK, SHELL_MARKER } from "./shell";

type Posted = { command: string; args: Record<string, unknown> };

function fakeGlobal(answer: (message: Posted) => unknown) {
  const posted: Posted[] = [];
  const global: Record<string, unknown> = {
    [SHELL_MARKER]: true,
    [SHELL_BRIDGE]: {
      postMessage: async (message: Posted) => {
        posted.push(message);
        return answer(message);
      },
    },
  };
  return { global, posted };
}

describe("the shell's answer envelope", () => {
  it.each([
    ['{"ok":{"total":3}}', { total: 3 }],
    ['{"ok":null}', null],
    ['{"ok":[1,2]}', [1, 2]],
  ])("%s resolves to its result", (reply, expected) => {
    expect(decodeReply(reply)).toEqual(expected);
  });

  it("rejects with the StructuredError object or the shell's own string", () => {
    const structured = { code: "application.session_not_found", message: "x" };
    expect(() => decodeReply(JSON.stringify({ error: structured }))).toThrow();
    try {
      decodeReply(JSON.stringify({ error: structured }));
    } catch (failure) {
      expect(failure).toEqual(structured);
    }
    try {
      decodeReply('{"error":"Command plugin:dialog|message not allowed by ACL"}');
    } catch (failure) {
      expect(failure).toBe("Command plugin:dialog|message not allowed by ACL");
    }
  });

  it.each([[undefined], ["not json"], ['{"neither":1}'], ["42"]])("a malformed answer %s is a string failure", (reply) => {
    let failure: unknown;
    try {
      decodeReply(reply);
    } catch (caught) {
      failure = caught;
    }
    expect(typeof failure).toBe("string");
  });
});

describe("the WebKit shell", () => {
  it("posts {command, args} and reads the marker on every call", async () => {
    const { global, posted } = fakeGlobal(() => '{"ok":5}');
    const shell = createWebKitShell(global as never);
    await expect(shell.invoke("count_favorite_sessions")).resolves.toBe(5);
    expect(posted).toEqual([{ command: "count_favorite_sessions", args: {} }]);
    expect(shell.isDesktop()).toBe(true);
    delete global[SHELL_MARKER];
    expect(shell.isDesktop()).toBe(false);
  });

  it("turns a rejected post into the shell's string and a missing bridge into a script error", async () => {
    const { global } = fakeGlobal(() => {
      throw new Error("Unknown service application");
    });
    await expect(createWebKitShell(global as never).invoke("list_sessions")).rejects.toBe(
      "Unknown service application",
    );
    await expect(createWebKitShell({} as never).invoke("list_sessions")).rejects.toBeInstanceOf(Error);
  });

  it("reads the answer envelope the shell sends as the rejection's message", async () => {
    const answers: Record<string, string> = {
      list_sessions: '{"ok":{"total":3}}',
      get_session_view: '{"error":{"code":"application.session_not_found"}}',
      "plugin:dialog|save": '{"error":"plugin:dialog|save is not available in this shell"}',
    };
    const { global } = fakeGlobal((message) => {
      throw new Error(answers[message.command]);
    });
    const shell = createWebKitShell(global as never);
    await expect(shell.invoke("list_sessions")).resolves.toEqual({ total: 3 });
    await expect(shell.invoke("get_session_view")).rejects.toEqual({ code: "application.session_not_found" });
    await expect(shell.invoke("plugin:dialog|save")).rejects.toBe(
      "plugin:dialog|save is not available in this shell",
    );
  });

  it("delivers events by id until unsubscribed, then unlistens with the name and id", async () => {
    const { global, posted } = fakeGlobal((message) =>
      message.command === "plugin:event|listen" ? '{"ok":7}' : '{"ok":null}',
    );
    const shell = createWebKitShell(global as never);
    const received: unknown[] = [];
    const unlisten = await shell.listen("updater://status", (payload) => received.push(payload));
    const sink = global[SHELL_EVENT_SINK] as (delivery: unknown) => void;
    sink({ event: "updater://status", id: 7, payload: { phase: "checking" } });
    sink(JSON.stringify({ event: "updater://status", id: 7, payload: { phase: "idle" } }));
    sink({ event: "updater://status", id: 8, payload: { phase: "other subscription" } });
    await unlisten();
    sink({ event: "updater://status", id: 7, payload: { phase: "after" } });
    expect(received).toEqual([{ phase: "checking" }, { phase: "idle" }]);
    expect(posted.at(-1)).toEqual({
      command: "plugin:event|unlisten",
      args: { event: "updater://status", eventId: 7 },
    });
  });
});
