/*
 * Builds the sign-in's error values from string literals and constants, keeping no state. All but
 * one go through a local helper that fixes the second constructor argument to "application"; the
 * exception is a network error. Two pairs of store errors share a code and differ only in their
 * message, so the code alone cannot separate them. Five of the six store codes are spelled out
 * here and have to be kept in step with the prefix in the header.
 */
#include "infrastructure/desktop_session/desktop_session_errors.hpp"

namespace vellumry::infrastructure::desktop_session::errors {

using domain::contracts::ErrorCategory;

namespace {

// The code is passed whole, so each caller must itself write the "application." start that matches
// the fixed argument.
StructuredError app_error(std::string_view code, ErrorCategory category, std::string_view message,
                          bool retryable) {
  return StructuredError(code, "application", category, message, retryable);
}

}  // namespace

StructuredError rng_failed() {
  return app_error("application.desktop_session_rng_failed", ErrorCategory::Internal,
                   "A secure login challenge could not be created", true);
}

StructuredError issuer_invalid() {
  return app_error("application.desktop_session_issuer_invalid", ErrorCategory::InvalidInput,
                   "The login server address is invalid", false);
}

// SystemBrowser::open returns this both for an address it refuses and when no opener starts, so
// the error does not tell which.
StructuredError browser_open_failed() {
  return app_error("application.desktop_session_browser_open_failed", ErrorCategory::Io,
                   "The system browser could not be opened", true);
}

StructuredError loopback_bind_failed() {
  return app_error("application.desktop_session_loopback_bind_failed", ErrorCategory::Io,
                   "A local login callback could not be started", true);
}

// Shares its category with login_timeout but is not retryable, so the category alone does not
// separate the two.
StructuredError cancelled() {
  return app_error("application.desktop_session_cancelled", ErrorCategory::Cancelled,
                   "The browser login was cancelled", false);
}

StructuredError login_timeout() {
  return app_error("application.desktop_session_login_timeout", ErrorCategory::Cancelled,
                   "The browser login timed out. Start again from the app.", true);
}

StructuredError callback_unreadable() {
  return app_error("application.desktop_session_callback_invalid", ErrorCategory::Io,
                   "The login callback could not be read", true);
}

StructuredError http_client_failed() {
  return app_error("application.desktop_session_http_client_failed", ErrorCategory::Internal,
                   "The desktop login client could not start", true);
}

// Bypasses app_error because both its code and its second argument say "network".
StructuredError unreachable() {
  return StructuredError("network.desktop_session_unreachable", "network", ErrorCategory::Network,
                         "The login server could not be reached", true);
}

// Network by category, yet with an application code, unlike unreachable.
StructuredError revoke_failed() {
  return app_error("application.desktop_session_revoke_failed", ErrorCategory::Network,
                   "The current desktop session could not be revoked", true);
}

StructuredError scope_invalid() {
  return app_error("application.desktop_session_scope_invalid", ErrorCategory::Permission,
                   "The login server granted a different set of permissions than this app "
                   "requested",
                   false);
}

// Not retryable, unlike secret_store_failed: here the store is missing, not failing a request.
StructuredError secret_store_unavailable() {
  return app_error("application.desktop_session_secret_store_unavailable", ErrorCategory::Storage,
                   "This device has no system secret store. Desktop login cannot continue.",
                   false);
}

StructuredError secret_store_failed() {
  return app_error("application.desktop_session_secret_store_failed", ErrorCategory::Storage,
                   "The system secret store could not complete the request", true);
}

StructuredError secret_store_save_text_failed() {
  return app_error("application.desktop_session_secret_store_failed", ErrorCategory::Storage,
                   "The desktop session could not be saved", true);
}

StructuredError secret_store_corrupt() {
  return app_error("application.desktop_session_secret_store_corrupt", ErrorCategory::CorruptData,
                   "The saved desktop session could not be read", false);
}

StructuredError secret_store_unsupported_format() {
  return app_error("application.desktop_session_secret_store_corrupt", ErrorCategory::CorruptData,
                   "The saved desktop session uses an unsupported format", false);
}

// Takes its code from the header constant, so code comparing against that constant stays in step
// with it; the value also begins with kSecretStoreCodePrefix.
StructuredError secret_store_not_answering() {
  return app_error(kSecretStoreNotAnsweringCode, ErrorCategory::Storage,
                   "The system secret store has not answered yet", true);
}

}  // namespace vellumry::infrastructure::desktop_session::errors
