#pragma once
// Finding an installed program the way a shell would, without asking one: the Linux stand-in
// for App Paths and the program-files folders.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace quillnest::browser_integration {

// A regular file (links followed) that we may execute.
bool is_executable_file(const std::filesystem::path& path);

// The first of names, in order, found in the entries of path_variable (a PATH value), in
// order. Empty and relative entries are skipped: a program must not be found in whatever
// folder we happen to run in.
std::optional<std::filesystem::path> find_on_path(std::span<const std::string_view> names,
                                                  std::string_view path_variable);

}  // namespace quillnest::browser_integration
