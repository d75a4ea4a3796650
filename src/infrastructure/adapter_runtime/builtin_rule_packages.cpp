/*
 * Hands out three JSON rule package documents that are held as string constants, one for each
 * supported kind of command-line transcript. Every function returns a view of a static constexpr
 * literal, so a call parses nothing, allocates nothing, and leaves the caller a view that stays
 * valid for the whole run. The documents share one shape: a schema version, a document type, and a
 * payload with a single rule that lists capability levels and one JSON-lines fingerprint. They
 * differ in their identifiers, in some capability levels and in the record type the fingerprint
 * asks for. No state is shared, so the functions can be called in any order.
 */
#include "infrastructure/adapter_runtime/builtin_rule_packages.hpp"

namespace vellumry::infrastructure::adapter_runtime {

// The documents are kept exactly as a rule author would write them (two-space indentation, a
// final line feed) and go through the same loader as any other package text.

std::string_view antigravity_rule_package_text() {
  // The text starts directly after the opening parenthesis, so its first character is the brace
  // and no line feed comes before it. Inside the raw literal quotes need no escaping; only a
  // closing parenthesis followed by the delimiter and a quote would end it. The single fingerprint
  // has weight 100, the same number as the rule's minimum_confidence.
  static constexpr std::string_view kText = R"json({
  "schema_version": {
    "major": 1,
    "minor": 0
  },
  "document_type": "adapter_rule_package",
  "payload": {
    "package_id": "builtin.antigravity-cli",
    "package_version": "1.0.0",
    "rules": [
      {
        "adapter_id": "antigravity_cli",
        "adapter_code_version": "1.0.0",
        "rule_id": "antigravity-transcript-jsonl-v1",
        "rule_version": "1.0.0",
        "format_version": "transcript-jsonl-v1",
        "minimum_confidence": 100,
        "capabilities": {
          "message_roles": "complete",
          "accurate_timestamps": "complete",
          "edit_history": "unsupported",
          "conversation_branches": "unknown",
          "tool_calls": "complete",
          "attachments": "partial",
          "generated_files": "partial",
          "system_and_reasoning_content": "complete",
          "restorable_session_structure": "unsupported"
        },
        "fingerprints": [
          {
            "fingerprint_id": "user-input-record",
            "required": true,
            "weight": 100,
            "matcher": {
              "type": "jsonl_record",
              "relative_path": ".",
              "required_values": {
                "/type": "USER_INPUT"
              }
            }
          }
        ]
      }
    ]
  }
}
)json";
  return kText;
}

std::string_view claude_code_rule_package_text() {
  // The format_version text equals the one in the antigravity document, so it does not identify a
  // package by itself; package_id, adapter_id and rule_id do. The required value "user" is the
  // record type that the transcript mapper turns into user and tool messages.
  static constexpr std::string_view kText = R"json({
  "schema_version": {
    "major": 1,
    "minor": 0
  },
  "document_type": "adapter_rule_package",
  "payload": {
    "package_id": "builtin.claude-code",
    "package_version": "1.0.0",
    "rules": [
      {
        "adapter_id": "claude_code_jsonl",
        "adapter_code_version": "1.0.0",
        "rule_id": "claude-code-transcript-jsonl-v1",
        "rule_version": "1.0.0",
        "format_version": "transcript-jsonl-v1",
        "minimum_confidence": 100,
        "capabilities": {
          "message_roles": "complete",
          "accurate_timestamps": "complete",
          "edit_history": "unsupported",
          "conversation_branches": "unsupported",
          "tool_calls": "complete",
          "attachments": "unsupported",
          "generated_files": "unsupported",
          "system_and_reasoning_content": "partial",
          "restorable_session_structure": "unsupported"
        },
        "fingerprints": [
          {
            "fingerprint_id": "user-record",
            "required": true,
            "weight": 100,
            "matcher": {
              "type": "jsonl_record",
              "relative_path": ".",
              "required_values": {
                "/type": "user"
              }
            }
          }
        ]
      }
    ]
  }
}
)json";
  return kText;
}

std::string_view codex_rule_package_text() {
  // Unlike the other two documents, whose fingerprints ask for a user's record, this one asks for
  // a "session_meta" record.
  static constexpr std::string_view kText = R"json({
  "schema_version": {
    "major": 1,
    "minor": 0
  },
  "document_type": "adapter_rule_package",
  "payload": {
    "package_id": "builtin.codex-cli",
    "package_version": "1.0.0",
    "rules": [
      {
        "adapter_id": "codex_cli",
        "adapter_code_version": "1.0.0",
        "rule_id": "codex-rollout-jsonl-v1",
        "rule_version": "1.0.0",
        "format_version": "rollout-jsonl-v1",
        "minimum_confidence": 100,
        "capabilities": {
          "message_roles": "complete",
          "accurate_timestamps": "complete",
          "edit_history": "unsupported",
          "conversation_branches": "unknown",
          "tool_calls": "complete",
          "attachments": "partial",
          "generated_files": "partial",
          "system_and_reasoning_content": "partial",
          "restorable_session_structure": "unsupported"
        },
        "fingerprints": [
          {
            "fingerprint_id": "session-meta-record",
            "required": true,
            "weight": 100,
            "matcher": {
              "type": "jsonl_record",
              "relative_path": ".",
              "required_values": {
                "/type": "session_meta"
              }
            }
          }
        ]
      }
    ]
  }
}
)json";
  return kText;
}

}  // namespace vellumry::infrastructure::adapter_runtime
