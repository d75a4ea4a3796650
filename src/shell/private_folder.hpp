// Keeping a folder the web engine writes to private to the user: the folder and every folder
// below it 0700, every file 0600, as our own data folder is. The engine's network process keeps
// site data there (HSTS entries, storage), which is nobody else's business.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace vellumry::shell {

// Creates `folder` with its missing parents when needed and sets the modes above on it and on
// everything below it. Symbolic links are neither followed nor changed. The error (the folder
// cannot be created or restricted) names the folder and the reason; an entry below it that
// cannot be changed is left as it is, since the restricted folder already keeps others out.
std::expected<void, std::string> make_folder_private(const std::filesystem::path& folder);

// Creates `folder` when it is missing, and each missing folder above it, 0700: the XDG rule for
// the folders an application makes under the user's home (~/.local, ~/.local/share, ~/.cache
// among them). Folders that exist keep their modes. The error names the folder that could not
// be made and the reason.
std::expected<void, std::string> create_private_folders(const std::filesystem::path& folder);

// The umask the engine's processes must be started with, so that what they create later is
// private from the start: group and others get nothing.
inline constexpr unsigned kPrivateUmask = 077;

}  // namespace vellumry::shell
