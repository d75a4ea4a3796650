// Opening a session: the index keeps only its catalogue data and its user and assistant texts, so
// the full message record (tool calls and results, attachments, evidence, every role) is rebuilt
// by parsing the session's source file again with its product's adapter. Nothing parsed here is
// stored, and no path outside the product's root can be reached through a stored source key.
#pragma once

#include <optional>
#include <string_view>

#include "application/repository/session_repository.hpp"
#include "application/session_library/session_list.hpp"
#include "application/scanning/source_scanning.hpp"
#include "domain/contracts/error.hpp"
#include "domain/contracts/identity.hpp"

namespace vellumry::application {

// Whether a stored source key names a place below a product's root: one or more plain names
// joined by "/" (repeated separators, a trailing separator and "." after the first name are
// tolerated). An empty key, a root, a leading ".", any ".." and a NUL byte are refused.
bool is_safe_source_key(std::string_view key);

// The session parsed afresh from its source file; nothing when the index does not know the id.
domain::contracts::Result<std::optional<session_library::SessionView>> parse_session_view_on_demand(
    repository::SessionRepository& sessions, const LocalSourceRoots& roots,
    const domain::contracts::SessionId& session_id);

}  // namespace vellumry::application
