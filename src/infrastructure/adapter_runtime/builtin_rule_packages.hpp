// The three built-in adapter rule package documents, compiled into the program. They are the
// only rule packages the program knows: no file, setting or command supplies another.
#pragma once

#include <string_view>

namespace vellumry::infrastructure::adapter_runtime {

std::string_view antigravity_rule_package_text();  // "builtin.antigravity-cli"
std::string_view claude_code_rule_package_text();  // "builtin.claude-code"
std::string_view codex_rule_package_text();        // "builtin.codex-cli"

}  // namespace vellumry::infrastructure::adapter_runtime
