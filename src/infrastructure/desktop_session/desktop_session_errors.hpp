// The sign-in's fixed errors, one named constructor each, so that every place that raises one
// gives the same code, category, retryable flag and message. Store failures all begin with
// kSecretStoreCodePrefix; the sign-in flow recognises them by it.
#pragma once

#include <string_view>

#include "domain/contracts/error.hpp"

namespace vellumry::infrastructure::desktop_session::errors {

using domain::contracts::StructuredError;

inline constexpr std::string_view kSecretStoreCodePrefix =
    "application.desktop_session_secret_store_";
inline constexpr std::string_view kRefreshRejectedCode =
    "application.desktop_session_refresh_rejected";
inline constexpr std::string_view kTokenExchangeFailedCode =
    "application.desktop_session_token_exchange_failed";
inline constexpr std::string_view kRefreshFailedCode = "application.desktop_session_refresh_failed";
inline constexpr std::string_view kSecretStoreNotAnsweringCode =
    "application.desktop_session_secret_store_not_answering";

// Configuration and authorization request.
StructuredError rng_failed();
StructuredError issuer_invalid();

// Browser.
StructuredError browser_open_failed();

// Loopback listener.
StructuredError loopback_bind_failed();
StructuredError cancelled();
StructuredError login_timeout();
StructuredError callback_unreadable();

// Token endpoint.
StructuredError http_client_failed();
StructuredError unreachable();
StructuredError revoke_failed();
StructuredError scope_invalid();

// Token store.
StructuredError secret_store_unavailable();
StructuredError secret_store_failed();
StructuredError secret_store_save_text_failed();
StructuredError secret_store_corrupt();
StructuredError secret_store_unsupported_format();
// The keyring has been asked at start-up and has not answered yet.
StructuredError secret_store_not_answering();

}  // namespace vellumry::infrastructure::desktop_session::errors
