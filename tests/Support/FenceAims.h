#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sorvex::testing {

// One call of a path-taking agent tool with a hostile path in the argument that takes one, and
// the path its refusal names.
struct FenceAim {
  std::string tool;
  nlohmann::json arguments;
  std::string refused;
};

// Every built-in tool that takes a path, each argument that takes one: `item` where a file is
// expected, `folder` where a folder is. `plain` (a visible file) and `elsewhere` (a visible folder)
// fill the other side of a copy, move or pack.
inline std::vector<FenceAim> fenceAims(const std::string& item, const std::string& folder, const std::string& plain,
                                       const std::string& elsewhere) {
  using nlohmann::json;
  return {
      {"read_text", {{"path", item}}, item},
      {"list_panel", {{"path", folder}}, folder},
      {"search_files", {{"in", folder}, {"text", "SECRET"}}, folder},
      {"change_directory", {{"path", folder}}, folder},
      {"open_file", {{"path", item}}, item},
      {"view_file", {{"path", item}}, item},
      {"quick_view", {{"path", item}}, item},
      {"share_files", {{"paths", {item}}}, item},
      {"copy_files", {{"paths", {item}}, {"destination", elsewhere}}, item},
      {"copy_files", {{"paths", {plain}}, {"destination", folder}}, folder},
      {"move_files", {{"paths", {item}}, {"destination", elsewhere}}, item},
      {"move_files", {{"paths", {plain}}, {"destination", folder}}, folder},
      {"trash_files", {{"paths", {item}}}, item},
      {"rename_file", {{"path", item}, {"new_name", "renamed.txt"}}, item},
      {"create_directory", {{"name", "made"}, {"in", folder}}, folder + "/made"},
      {"pack_files", {{"paths", {item}}, {"archive", elsewhere + "/box"}}, item},
      {"pack_files", {{"paths", {plain}}, {"archive", folder + "/box"}}, folder + "/box"},
      {"run_shell", {{"command", "ls"}, {"cwd", folder}}, folder},
  };
}

// What `tool` answers for `path`, which the kernel would not resolve (`error`; ENOENT, ENOTDIR or
// ELOOP), in the tool's own words.
inline std::string unresolvableText(const std::string& tool, const std::string& path, int error) {
  const std::string reason = std::strerror(error);
  const bool missing = error == ENOENT || (error == ELOOP && (tool == "read_text" || tool == "open_file" ||
                                                             tool == "view_file"));
  if (tool == "list_panel") return "Cannot open " + path + ": " + reason;
  if (tool == "search_files") return "Folder not found: " + path;
  if (missing) return "No such file: " + path;
  return path + ": " + reason;
}

}  // namespace sorvex::testing
