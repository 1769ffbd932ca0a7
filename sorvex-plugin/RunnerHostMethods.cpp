// The host side of `sorvex-plugin run`: the runner stands in for the app, printing what the user
// would see and answering dialogs, settings, panel state and file writes by itself.
#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include "SorvexCore/FileSystem/FileKind.h"
#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/FileMetadata.h"
#include "sorvex-plugin/Output.h"
#include "sorvex-plugin/Runner.h"

namespace sorvex::plugintool {

namespace fs = std::filesystem;
using Node = Runner::Node;
using Dictionary = Runner::Dictionary;

namespace {

// Applied after sorting, so a larger folder shows its first 500 names in byte order.
constexpr std::size_t kMaxPanelEntries = 500;
// The code of each error the runner itself answers with: an unsupported method, a bad path or a
// failed write.
constexpr std::int64_t kRefused = -32001;

// The pointer leads into params and lasts only as long as they do. Null means the key is absent; a
// key holding JSON null gives a pointer to a null node.
const Node* member(const Dictionary& params, std::string_view key) {
  auto found = params.find(std::string(key));
  return found == params.end() ? nullptr : &found->second;
}

// A member of another type counts as absent: {"text": 5} gives the fallback.
std::string text(const Dictionary& params, std::string_view key, std::string fallback = "") {
  const Node* value = member(params, key);
  return value && value->is_string() ? value->get<std::string>() : fallback;
}

// Names not in the table come back unchanged, so plugins may use the dotted names directly and the
// callers compare against those alone.
std::string effectiveMethod(const std::string& method) {
  const auto& aliases = PluginHostAliases::map();
  auto found = aliases.find(method);
  return found == aliases.end() ? method : found->second;
}

std::string extensionOf(const std::string& name) {
  auto dot = name.rfind('.');
  // A leading dot is part of the name: ".bashrc" has no extension, while "a.tar.gz" gives "gz" and
  // "name." gives an empty one.
  if (dot == std::string::npos || dot == 0) return "";
  return name.substr(dot + 1);
}

fs::path currentFolder() {
  std::error_code error;
  auto folder = fs::current_path(error);
  // An unreadable current folder becomes "/", so callers have an absolute path to build on.
  return error ? fs::path("/") : folder;
}

}  // namespace

const std::map<std::string, std::string, std::less<>>& PluginHostAliases::map() {
  // Several names may share one method, as notify and toast do. An entry needs a matching branch
  // in request() or notification() to have an effect of its own: "sorvex/panels" maps to
  // panel.snapshot, which has none and is refused.
  static const std::map<std::string, std::string, std::less<>> aliases{
      {"sorvex/state", "panel.state"},     {"sorvex/panels", "panel.snapshot"}, {"sorvex/files/write", "files.write"},
      {"sorvex/ask", "ui.ask"},            {"sorvex/notify", "ui.notify"},      {"sorvex/toast", "ui.notify"},
      {"sorvex/form", "ui.form"},          {"sorvex/confirm", "ui.confirm"},    {"sorvex/message", "ui.message"},
      {"sorvex/progress", "job.update"},   {"sorvex/settings/get", "settings.get"}, {"sorvex/log", "log"},
  };
  return aliases;
}

void Runner::request(const std::string& method, const Dictionary& params, const PluginConnection::Reply& reply) {
  std::string effective = effectiveMethod(method);
  // Only the printed copy loses "_meta"; the branches below read the original params.
  Dictionary shown = params;
  shown.erase("_meta");
  out("[host] " + method + " " + json(shown));

  if (effective == "ping") {
    reply(Node::object());
  } else if (effective == "ui.notify") {
    out("[notify] " + text(params, "text"));
    reply(Node{{"ok", true}});
  } else if (effective == "ui.message") {
    out("[message] " + text(params, "text"));
    reply(Node{{"ok", true}});
  } else if (effective == "ui.confirm") {
    out("[confirm] " + text(params, "message") + " → yes");
    reply(Node{{"ok", true}});
  } else if (effective == "ui.ask") {
    // The question has no field name, so its answer is the one given as "--answer value=...".
    // Without it the plugin's own default is sent, or an empty string.
    auto answer = answers_.find("value");
    reply(Node{{"value", answer != answers_.end() ? answer->second : text(params, "default")}});
  } else if (effective == "ui.form") {
    // Kept in a variable because the values are printed first and then moved into the reply.
    Node values = formValues(params);
    out("[form] " + text(params, "title") + " → " + json(values));
    reply(Node{{"values", std::move(values)}, {"cancelled", false}});
  } else if (effective == "settings.get") {
    reply(Node{{"settings", settingsObject()}});
  } else if (effective == "panel.state") {
    reply(panelState());
  } else if (effective == "files.write") {
    // writeFile() yields either a value or an error, and both go to the plugin as they are.
    reply(writeFile(params));
  } else {
    // The message names the method as the plugin wrote it, not the dotted form it was mapped to.
    reply(std::unexpected(PluginRPCError(kRefused, method + " is not available in sorvex-plugin run (it needs the app)")));
  }
}

void Runner::notification(const std::string& method, const Dictionary& params) {
  std::string effective = effectiveMethod(method);
  if (effective == "job.update") {
    std::string percentage;
    if (const Node* fraction = member(params, "fraction"); fraction && fraction->is_number()) {
      // Cuts toward zero, so 0.999 shows as 99% and 100% appears only once the fraction reaches 1.
      // Values outside 0 to 1 are not clamped: 1.5 shows as 150%.
      double percent = std::trunc(fraction->get<double>() * 100);
      // Converting a double that does not fit into std::int64_t is undefined behaviour, and 1e300
      // is a valid JSON number. Such a fraction leaves the percentage out, and the detail is still
      // printed.
      if (std::isfinite(percent) && std::abs(percent) < 9e18) {
        percentage = std::to_string(static_cast<std::int64_t>(percent)) + "% ";
      }
    }
    out("[progress] " + percentage + text(params, "detail"));
  } else if (effective == "log") {
    out("[log " + text(params, "level", "info") + "] " + text(params, "message"));
  } else if (effective == "ui.notify") {
    out("[notify] " + text(params, "text"));
  } else {
    out("[notification] " + method + " " + json(params));
  }
}

Node Runner::settingsObject() const {
  // Starts as an object so that a manifest without settings gives {} and not null.
  Node settings = Node::object();
  if (manifest_.settings) {
    for (const auto& [key, value] : manifest_.settings->defaults()) settings[key] = value.any();
  }
  return settings;
}

// The "--answer" values first, then what the plugin filled in, then each field's default.
Node Runner::formValues(const Dictionary& params) const {
  const Node* given = member(params, "values");
  Node values = given && given->is_object() ? *given : Node::object();
  const Node* fields = member(params, "fields");
  if (!fields || !fields->is_array() || !std::all_of(fields->begin(), fields->end(), [](const Node& field) {
        return field.is_object();
      })) {
    // Without a well-formed field list the answers cannot be matched to fields, so the plugin's
    // own values go back unchanged.
    return values;
  }
  // With "--answer a=1", values {"b": 2} and fields a, b and c, where c has the default 3, the
  // result is {"a": "1", "b": 2, "c": 3}. Values whose key has no field are kept.
  for (const Node& field : *fields) {
    auto key = field.find("key");
    if (key == field.end() || !key->is_string()) continue;
    const std::string& name = key->get_ref<const std::string&>();
    if (auto answer = answers_.find(name); answer != answers_.end()) {
      auto kind = field.find("kind");
      if (kind != field.end() && kind->is_string() && *kind == "checkbox") {
        // Answers arrive as text, but a checkbox value must be a boolean. The match is exact, so
        // "True" or "on" means false.
        values[name] = answer->second == "true" || answer->second == "1" || answer->second == "yes";
      } else {
        values[name] = answer->second;
      }
    } else if (!values.contains(name)) {
      // Reached only when the key is absent; a null the plugin filled in counts as a value and
      // stays. A field with no default is left out of the result.
      if (auto fallback = field.find("default"); fallback != field.end()) values[name] = *fallback;
    }
  }
  return values;
}

Node Runner::panelState() const {
  fs::path cwd = currentFolder();
  std::vector<std::string> names;
  std::error_code error;
  // The error-code overloads keep an unreadable folder from throwing: the iterator then equals the
  // end and the loop does not run.
  for (fs::directory_iterator it(cwd, error), end; !error && it != end; it.increment(error)) {
    names.push_back(it->path().filename().native());
  }
  // A listing that broke off midway is dropped whole, so the plugin sees an empty panel and not a
  // partial one.
  if (error) names.clear();
  // Directory order is unspecified; sorting before the cut makes the same names survive each time.
  // Cutting before the records are built also limits the status lookups to 500.
  std::sort(names.begin(), names.end());
  if (names.size() > kMaxPanelEntries) names.resize(kMaxPanelEntries);

  Node entries = Node::array();
  for (const std::string& name : names) {
    Node record = entry((cwd / name).native());
    // entry() marks its records because runCommand() uses them as the selection; here nothing is
    // selected.
    record["is_marked"] = false;
    entries.push_back(std::move(record));
  }
  return Node{{"side", "left"}, {"cwd", cwd.native()}, {"entries", std::move(entries)}, {"cursor", nullptr}};
}

PluginConnection::Result Runner::writeFile(const Dictionary& params) const {
  const Node* path = member(params, "path");
  const Node* contents = member(params, "text");
  bool wellFormed = path && path->is_string() && contents && contents->is_string();
  // Both conditions must hold to reach the disk. Everything else, a malformed request included,
  // falls through to the dry run at the end.
  if (allowWrites_ && wellFormed) {
    const std::string& target = path->get_ref<const std::string&>();
    // A NUL would cut the path short at the system call and write another file.
    if (target.empty() || target.find('\0') != std::string::npos) {
      return std::unexpected(PluginRPCError(kRefused, "not a file path: \"" + target + "\""));
    }
    // Relative paths count from the runner's current folder, although the plugin itself runs in
    // its own folder.
    fs::path file = fs::path(target).is_relative() ? currentFolder() / target : fs::path(target);
    if (auto written = writeFileAtomically(file, contents->get_ref<const std::string&>()); !written) {
      return std::unexpected(PluginRPCError(kRefused, "could not write " + target + ": " + written.error().message));
    }
    // Echoes the path as the plugin gave it, not the resolved one.
    return Node{{"path", target}};
  }
  std::string shown = path && path->is_string() ? path->get<std::string>() : "?";
  // Counts UTF-8 bytes, not characters: "é" is 2.
  std::size_t bytes = contents && contents->is_string() ? contents->get_ref<const std::string&>().size() : 0;
  out("[would write] " + shown + " (" + std::to_string(bytes) + " bytes); pass --allow-writes to write");
  return Node{{"path", path && path->is_string() ? path->get<std::string>() : ""}, {"dry_run", true}};
}

Node Runner::entry(std::string_view text) {
  fs::path path = absolutePath(text);
  // A root path has no filename, so "/" is shown under its whole path.
  std::string name = path.has_filename() ? path.filename().native() : path.native();
  auto status = fileStatus(path);
  // A path whose status cannot be read still gets a record: it counts as a file, with size and
  // modified set to null.
  bool isFolder = status && status->isDirectory();
  Node record{{"path", path.native()}, {"name", name}, {"is_dir", isFolder}, {"is_marked", true}};
  if (isFolder) {
    record["kind"] = "directory";
    record["ext"] = "";
    record["size"] = nullptr;
  } else {
    std::string ext = extensionOf(name);
    // The four flags are fixed, so the kind follows from the extension alone.
    record["kind"] = std::string(rawValue(FileKindClassifier::classify(ext, false, false, false, false)));
    record["ext"] = ext;
    record["size"] = status ? Node(status->size) : Node(nullptr);
  }
  record["modified"] = status && status->modified ? Node(secondsSince1970(*status->modified)) : Node(nullptr);
  return record;
}

std::string Runner::json(const Node& value) {
  JSONWriteOptions options{.prettyPrinted = false, .sortedKeys = true, .withoutEscapingSlashes = true};
  if (auto written = JSONWriter::write(value, options)) return *written;
  // Replaces invalid UTF-8 where a plain dump() would throw. The format stays the same, as
  // nlohmann::json keeps object keys sorted and does not escape "/".
  return value.dump(-1, ' ', false, Node::error_handler_t::replace);
}

}  // namespace sorvex::plugintool
