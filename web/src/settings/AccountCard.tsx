// The account card: the sign-in state of the backend's sign-in service and its actions. Its state
// lives with the page and is read afresh whenever Settings opens; failures stay in the card.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { BackendClient, signedOutSession } from "../shared/backend";
import { describeError, describeErrorCode } from "../shared/errors";
import { interfaceLanguage } from "../shared/i18n";
import { isDesktopShell } from "../shared/shell";
import type { DesktopSessionSnapshot } from "../shared/types";
import { maskEmail } from "./maskEmail";

/** The backend notices a cancel within 50 ms; about 3 s of readings is ample. */
const CANCEL_POLL_ATTEMPTS = 20;
const CANCEL_POLL_INTERVAL_MS = 150;

/** While the keyring has not answered its start-up probe, the backend's state is read again this often. */
const KEYRING_POLL_INTERVAL_MS = 1000;
const KEYRING_NOT_ANSWERING = "application.desktop_session_secret_store_not_answering";

/** The backend is still waiting for the keyring's first answer: not a failure, so no error line. */
function waitingForKeyring(session: DesktopSessionSnapshot): boolean {
  return session.state === "unavailable" && session.error?.code === KEYRING_NOT_ANSWERING;
}

const wait = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** The sign-in's own time-out in whole minutes, rounded up: it ends no later than that. */
function waitMinutes(session: DesktopSessionSnapshot): number | null {
  const timeout = session.login_timeout_ms;
  return typeof timeout === "number" && timeout > 0 ? Math.ceil(timeout / 60_000) : null;
}

/** What the error line reports, kept unworded so that a language switch rewords it. */
type AccountError = { code: string } | { failure: unknown };

function describeAccountError(error: AccountError): string {
  return "code" in error ? describeErrorCode(error.code) : describeError(error.failure);
}

export function AccountCard() {
  const { t } = useTranslation();
  const [session, setSession] = useState<DesktopSessionSnapshot>(signedOutSession);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<AccountError | null>(null);
  const desktop = isDesktopShell();

  const show = (answer: DesktopSessionSnapshot) => {
    setSession(answer);
    setError(answer.error && !waitingForKeyring(answer) ? { code: answer.error.code } : null);
  };

  const load = async () => {
    if (!isDesktopShell()) return;
    try {
      show(await BackendClient.getDesktopSession());
    } catch (failure) {
      setError({ failure });
    }
  };

  useEffect(() => {
    const timer = setTimeout(() => void load(), 0);
    return () => clearTimeout(timer);
    // Read once per page; the page is created each time Settings opens.
  }, []);

  // The backend takes the keyring's answer in the background: read again until it has come.
  const keyringPending = waitingForKeyring(session);
  useEffect(() => {
    if (!keyringPending) return;
    const timer = setInterval(() => void load(), KEYRING_POLL_INTERVAL_MS);
    return () => clearInterval(timer);
  }, [keyringPending]);

  /** After a failed operation the backend's state may have moved: show what it reports now. */
  const rereadAfterFailure = async () => {
    try {
      setSession(await BackendClient.getDesktopSession());
    } catch {
      // The operation's own failure is already shown.
    }
  };

  const runOperation = async (command: () => Promise<DesktopSessionSnapshot>) => {
    setBusy(true);
    setError(null);
    try {
      show(await command());
    } catch (failure) {
      setError({ failure });
      await rereadAfterFailure();
    } finally {
      setBusy(false);
    }
  };

  const signIn = async () => {
    setBusy(true);
    setError(null);
    // Shown at once; the time-out is the service's, as the card last read it.
    setSession((current) => ({ ...current, state: "signing_in", email: null, error: null }));
    try {
      setSession(await BackendClient.startDesktopLogin(interfaceLanguage(), null));
    } catch (failure) {
      setError({ failure });
      await rereadAfterFailure();
    } finally {
      setBusy(false);
    }
  };

  const cancelSignIn = async () => {
    try {
      await BackendClient.cancelDesktopLogin();
    } catch (failure) {
      setError({ failure });
    }
    for (let attempt = 0; attempt < CANCEL_POLL_ATTEMPTS; attempt += 1) {
      let answer: DesktopSessionSnapshot | null = null;
      try {
        answer = await BackendClient.getDesktopSession();
      } catch {
        answer = null;
      }
      if (answer && answer.state !== "signing_in") {
        show(answer);
        return;
      }
      await wait(CANCEL_POLL_INTERVAL_MS);
    }
    await load();
  };

  let status: string;
  let action;
  let waitHint: string | null = null;
  switch (session.state) {
    case "signing_in": {
      status = t("settings.accountSigningIn");
      // A browser that never appeared leaves only the time-out or Cancel to end the wait: say both.
      const minutes = waitMinutes(session);
      waitHint = minutes === null ? t("settings.accountSigningInCancel") : t("settings.accountSigningInLimit", { minutes });
      action = (
        <button type="button" className="secondary-button" disabled={!desktop} onClick={() => void cancelSignIn()}>
          {t("settings.accountCancel")}
        </button>
      );
      break;
    }
    case "signed_in":
      status = session.email
        ? t("settings.accountSignedIn", { email: maskEmail(session.email) })
        : t("settings.accountSignedInGeneric");
      action = (
        <button
          type="button"
          className="secondary-button"
          disabled={!desktop || busy}
          onClick={() => void runOperation(BackendClient.signOutDesktopSession)}
        >
          {t("settings.accountSignOut")}
        </button>
      );
      break;
    case "unavailable":
      if (waitingForKeyring(session)) {
        // Retrying or signing in would only wait for the same answer.
        status = t("settings.accountKeyringNotAnswering");
        waitHint = t("settings.accountKeyringNotAnsweringHint");
        action = null;
        break;
      }
      status = t("settings.accountUnavailable");
      action = (
        <button
          type="button"
          className="secondary-button"
          disabled={!desktop || busy}
          onClick={() => void runOperation(BackendClient.reloadDesktopSession)}
        >
          {t("settings.accountRetry")}
        </button>
      );
      break;
    default:
      status = t("settings.accountSignedOut");
      action = (
        <button type="button" className="primary-button" disabled={!desktop || busy} onClick={() => void signIn()}>
          {t("settings.accountSignIn")}
        </button>
      );
  }

  return (
    <div className="settings-card">
      <div className="settings-copy">
        <h2>{t("settings.account")}</h2>
        <p>{t("settings.accountDescription")}</p>
      </div>
      <div className="settings-control">
        <p className="settings-status">{status}</p>
        {waitHint !== null && <p className="settings-hint">{waitHint}</p>}
        <p className="settings-hint">{t("settings.accountBrowserHint")}</p>
        {error !== null && (
          <p className="settings-error" role="alert">
            {describeAccountError(error)}
          </p>
        )}
        <div className="settings-actions">{action}</div>
      </div>
    </div>
  );
}
