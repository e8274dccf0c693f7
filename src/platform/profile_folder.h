#pragma once

// Where per-user data lives on this platform.

#include <filesystem>
#include <optional>

namespace veltrin::platform {

// The user's profile folder: $HOME when it is set and non-empty, else the home folder of the current
// user's password-database entry. nullopt when neither gives a folder. Does not check that it exists.
std::optional<std::filesystem::path> profile_folder();

}  // namespace veltrin::platform
