// The interface's one holder of the update status, shared by the top bar and Settings. It
// subscribes to "updater://status" once App has rendered, then asks for the current status; an
// event that arrives before that answer is newer, so the answer is then dropped. The status is
// never polled.
import { useSyncExternalStore } from "react";
import { BackendClient, subscribeUpdaterStatus } from "../shared/backend";
import { shownErrorText, shownFailure, type ShownError } from "../shared/errors";
import type { Unlisten } from "../shared/shell";
import type { UpdaterSnapshot } from "../shared/types";

export interface UpdaterState {
  snapshot: UpdaterSnapshot | null;
  /** Kept as the failure, so its text follows the interface language. */
  error: ShownError | null;
  /** The version the user chose Later for; kept in memory only. */
  postponedVersion: string | null;
}

const busyPhases = new Set(["checking", "downloading", "installing"]);

export class UpdaterController {
  private state: UpdaterState = { snapshot: null, error: null, postponedVersion: null };
  private listeners = new Set<() => void>();
  private unlisten: Unlisten | null = null;
  // Each start and each dispose moves the generation on, so a subscription that stands only after
  // a dispose (React's strict mode mounts twice) is ended at once and its answers are ignored.
  private generation = 0;
  private running = false;

  getSnapshot = (): UpdaterState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(change: Partial<UpdaterState>): void {
    this.state = { ...this.state, ...change };
    for (const listener of this.listeners) listener();
  }

  /** Never rejects: a failure of the subscription or of the first read is kept as `error`. */
  async start(): Promise<void> {
    if (this.running) return;
    this.running = true;
    const generation = ++this.generation;
    const alive = () => generation === this.generation;
    let eventArrived = false;
    let unlisten: Unlisten;
    try {
      unlisten = await subscribeUpdaterStatus((snapshot) => {
        if (!alive()) return;
        eventArrived = true;
        this.update({ snapshot });
      });
    } catch (failure) {
      if (alive()) this.update({ error: shownFailure(failure) });
      return;
    }
    if (!alive()) {
      await unlisten().catch(() => undefined);
      return;
    }
    this.unlisten = unlisten;
    try {
      const first = await BackendClient.getUpdaterStatus();
      if (alive() && !eventArrived) this.update({ snapshot: first });
    } catch (failure) {
      if (alive()) this.update({ error: shownFailure(failure) });
    }
  }

  async dispose(): Promise<void> {
    this.generation += 1;
    this.running = false;
    const unlisten = this.unlisten;
    this.unlisten = null;
    if (unlisten) await unlisten().catch(() => undefined);
  }

  /** Runs one updater command; after a failure the status is read again, since the backend's state may have moved. */
  private async runAction(command: () => Promise<UpdaterSnapshot | void>): Promise<void> {
    this.update({ error: null });
    try {
      const answer = await command();
      if (answer) this.update({ snapshot: answer });
    } catch (failure) {
      this.update({ error: shownFailure(failure) });
      try {
        const snapshot = await BackendClient.getUpdaterStatus();
        if (snapshot) this.update({ snapshot });
      } catch {
        // The first failure is the one worth showing.
      }
    }
  }

  check = () => this.runAction(() => BackendClient.checkForUpdates());
  download = () => this.runAction(() => BackendClient.downloadUpdate());
  install = () => this.runAction(() => BackendClient.installUpdate());
  requestInstall = () => this.runAction(() => BackendClient.installUpdate());
  openDownloadPage = () => this.runAction(() => BackendClient.openDesktopDownloadPage());

  postpone = (): void => {
    this.update({ postponedVersion: this.state.snapshot?.update?.version ?? "" });
  };

  dismissError = (): void => {
    this.update({ error: null });
  };
}

export interface UpdaterView {
  snapshot: UpdaterSnapshot | null;
  ready: boolean;
  busy: boolean;
  postponed: boolean;
  error: string | null;
  check: () => Promise<void>;
  download: () => Promise<void>;
  install: () => Promise<void>;
  requestInstall: () => Promise<void>;
  openDownloadPage: () => Promise<void>;
  postpone: () => void;
  dismissError: () => void;
}

/** The controller as its two views read it. */
export function useUpdater(controller: UpdaterController): UpdaterView {
  const state = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  const { snapshot } = state;
  const ready = snapshot?.phase === "downloaded";
  return {
    snapshot,
    ready,
    busy: snapshot !== null && busyPhases.has(snapshot.phase),
    postponed:
      state.postponedVersion !== null && ready && (snapshot?.update?.version ?? "") === state.postponedVersion,
    error: state.error ? shownErrorText(state.error) : null,
    check: controller.check,
    download: controller.download,
    install: controller.install,
    requestInstall: controller.requestInstall,
    openDownloadPage: controller.openDownloadPage,
    postpone: controller.postpone,
    dismissError: controller.dismissError,
  };
}
