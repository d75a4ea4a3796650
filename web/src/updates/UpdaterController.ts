// The interface's one holder of the update status, shared by the top bar and Settings. It
// subscribes to "updater://status" once App has rendered and then asks for the current status.
// (A first form: the check, download, install and postpone operations come with the updates view.)
import { BackendClient, subscribeUpdaterStatus, unavailableUpdaterSnapshot } from "../shared/backend";
import type { Unlisten } from "../shared/shell";
import type { UpdaterSnapshot } from "../shared/types";

type Listener = (snapshot: UpdaterSnapshot) => void;

export class UpdaterController {
  private snapshot: UpdaterSnapshot = unavailableUpdaterSnapshot;
  private listeners = new Set<Listener>();
  private unlisten: Unlisten | null = null;
  // Each start and each dispose moves the generation on, so a subscription that stands only after
  // a dispose (React's strict mode mounts twice) is ended at once.
  private generation = 0;
  private running = false;

  getSnapshot(): UpdaterSnapshot {
    return this.snapshot;
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  protected publish(snapshot: UpdaterSnapshot): void {
    this.snapshot = snapshot;
    for (const listener of this.listeners) listener(snapshot);
  }

  async start(): Promise<void> {
    if (this.running) return;
    this.running = true;
    const generation = ++this.generation;
    const unlisten = await subscribeUpdaterStatus((snapshot) => this.publish(snapshot));
    if (generation !== this.generation) {
      await unlisten();
      return;
    }
    this.unlisten = unlisten;
    this.publish(await BackendClient.getUpdaterStatus());
  }

  async dispose(): Promise<void> {
    this.generation += 1;
    this.running = false;
    const unlisten = this.unlisten;
    this.unlisten = null;
    if (unlisten) await unlisten();
  }
}
