/*
 * Creates a starter plugin folder from text templates compiled into the program. newPlugin settles
 * the name, the id, the template and the target folder before it writes anything, then writes the
 * files one after another and prints what to do next. The templates and the manifest depend on
 * each other: the command "hello", the setting "greeting", the entry file's name and the help
 * page's name appear in more than one place and must be changed together.
 */
#include "sorvex-plugin/NewPlugin.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "SorvexCore/Foundation/JSONWriter.h"
#include "SorvexCore/Settings/SettingsStore.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/FileIO.h"
#include "SorvexCore/Platform/SupportFolder.h"
#include "SorvexCore/Platform/UserFolders.h"
#include "SorvexCore/Platform/UserNames.h"
#include "SorvexCore/Plugins/PluginManifest.h"
#include "sorvex-plugin/Output.h"

namespace sorvex::plugintool {

namespace fs = std::filesystem;

namespace {

// Decides the manifest's kind and entry, the entry file's text and mode, and whether the files for
// a .venv are written.
enum class Template { python, process };

// The command name and the "greeting" key repeat what manifestText declares, and "Hello" is the
// default in both places. The name is filled into a docstring, so it has to come from
// pythonStringText.
constexpr std::string_view kPythonEntry =
    R"("""<name>: a Sorvex plugin. See docs/plugins.md."""
import sorvex


@sorvex.command("hello")
def hello(ctx):
    names = ", ".join(p.name for p in ctx.selection) or "nothing"
    return "%s! Selected: %s" % (sorvex.settings.get("greeting", "Hello"), names)   # shown as a toast
)";

// The text starts right after the opening parenthesis because "#!" must be the first two bytes of
// the file. In the script, a message without an id is a notification and gets no reply, while a
// request with an unknown method gets the JSON-RPC error -32601. Each reply is flushed, as output
// to a pipe would otherwise wait in Python's buffer.
constexpr std::string_view kProcessEntry =
    R"(#!/usr/bin/env python3
"""<name>: a Sorvex plugin that speaks the protocol directly (newline-delimited JSON-RPC 2.0 on stdin/stdout)."""
import json
import sys


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    msg = json.loads(line)
    method, params = msg.get("method"), msg.get("params") or {}
    if "id" not in msg:
        if method in ("shutdown", "exit"):
            break
        continue                                   # notifications/cancelled, settings/changed, ...
    if method == "initialize":
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"capabilities": {"experimental": {"sorvex": {"protocol": 1, "commands": ["hello"]}}}}})
    elif method == "commands/execute" and params.get("command") == "hello":
        names = ", ".join(e["name"] for e in params.get("selection", [])) or "nothing"
        send({"jsonrpc": "2.0", "id": msg["id"], "result": {"message": "Hello! Selected: " + names}})
    else:
        send({"jsonrpc": "2.0", "id": msg["id"], "error": {"code": -32601, "message": "Method not found: %s" % method}})
)";

// The command is written here in its full form, so the id "my-plugin" gives
// "plugin.my-plugin.hello", while the manifest holds just "hello".
constexpr std::string_view kHelpPage =
    R"(---
id: <id>
title: <name>
commands: plugin.<id>.hello
keywords: <id>
---

What <name> does and how to use it. This page appears in Sorvex's User Guide under **Plugins**.
)";

// Holds nothing but a comment, which pip ignores, so make-venv.sh works before any package is
// listed.
constexpr std::string_view kRequirements =
    "# Third-party packages, installed into .venv by make-venv.sh (Sorvex then uses .venv/bin/python).\n";

// The script changes to its own folder first, so .venv lands beside it wherever it is called from,
// and "set -e" stops it at the first step that fails.
constexpr std::string_view kMakeVenv =
    "#!/bin/sh\n"
    "# Creates .venv with the packages in requirements.txt; Sorvex runs the plugin with .venv/bin/python.\n"
    "set -e\n"
    "cd \"$(dirname \"$0\")\"\n"
    "python3 -m venv .venv\n"
    ".venv/bin/pip install -r requirements.txt\n";

// The template with every "<id>" and "<name>" filled in, in one pass (a name may hold "<id>").
std::string fill(std::string_view text, std::string_view id, std::string_view name) {
  std::string result;
  result.reserve(text.size() + 4 * name.size());
  for (std::size_t i = 0; i < text.size();) {
    // Filled-in text goes straight to the result and is not scanned again. The steps of 4 and 6
    // are the lengths of the two markers.
    if (text.substr(i).starts_with("<id>")) {
      result += id;
      i += 4;
    } else if (text.substr(i).starts_with("<name>")) {
      result += name;
      i += 6;
    } else {
      result += text[i++];
    }
  }
  return result;
}

// The name as text inside a Python string literal: quotes and backslashes escaped and control
// characters written as escapes, so that no name ends the docstring early or breaks the source.
std::string pythonStringText(std::string_view name) {
  std::string text;
  for (char32_t c : unicode::toUTF32(unicode::sanitizedUTF8(name))) {
    if (c == U'\\' || c == U'"') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      // Two hex digits are enough, since the characters that get here are below 0x80: a line feed
      // becomes \x0a. Python reads exactly two digits after \x, so a digit that follows in the
      // name is not drawn in.
      static constexpr char kHex[] = "0123456789abcdef";
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 15];
    } else {
      text += unicode::toUTF8(c);
    }
  }
  return text;
}

std::string manifestText(std::string_view id, std::string_view name, Template kind) {
  using nlohmann::json;
  // The name goes in as it is, because the JSON writer does the escaping. The entry names must
  // match the files newPlugin writes, and the help folder and page must match its "help" folder
  // and "<id>.md".
  json manifest = {
      {"id", id},
      {"name", name},
      {"version", "0.1.0"},
      {"author", currentUserFullName()},
      {"description", "What " + std::string(name) + " does, in one sentence."},
      {"minSorvexVersion", "1.0"},
      {"protocolVersion", 1},
      {"kind", kind == Template::python ? "python" : "process"},
      {"entry", kind == Template::python ? "main.py" : "plugin.py"},
      {"permissions", json::array({"panels.read"})},
      {"commands", json::array({{{"id", "hello"},
                                 {"title", "Hello from " + std::string(name)},
                                 {"shortTitle", "Hello"},
                                 {"mutating", false},
                                 {"contextWhen", {{"minItems", 1}}}}})},
      {"settings", {{"fields", json::array({{{"key", "greeting"},
                                              {"label", "Greeting:"},
                                              {"kind", "text"},
                                              {"default", "Hello"}}})}}},
      {"help", {{"folder", "help"}, {"pages", json::array({id})}}},
  };
  // With sorted keys the file lists its members alphabetically, not in the order above.
  JSONWriteOptions options{.prettyPrinted = true, .sortedKeys = true, .withoutEscapingSlashes = true};
  return JSONWriter::write(manifest, options).value_or("{}") + "\n";
}

}  // namespace

std::string slug(std::string_view name) {
  std::string result;
  // Working by grapheme cluster makes a letter with a separate combining accent one character of
  // several bytes, so it turns into a dash as a whole and leaves no bare letter behind.
  for (const std::string& character : unicode::graphemeClusters(unicode::lowercased(name))) {
    bool plain = character.size() == 1 && ((character[0] >= 'a' && character[0] <= 'z') ||
                                           (character[0] >= 'A' && character[0] <= 'Z') ||
                                           (character[0] >= '0' && character[0] <= '9'));
    if (plain) {
      result += character;
    } else if (!result.ends_with('-')) {
      result += '-';
    }
  }
  auto first = result.find_first_not_of('-');
  // Reached when the name is empty or gave nothing but a dash, such as "!!!".
  if (first == std::string::npos) return "my-plugin";
  result = result.substr(first, result.find_last_not_of('-') - first + 1);
  if (result.size() < 2) return "my-plugin";
  return result.substr(0, 40);
}

void newPlugin(const Options& options) {
  auto name = options.firstPositional();
  if (!name) fail("give the plugin's name: sorvex-plugin new \"My Plugin\" --python");
  // The manifest's name must not be empty once trimmed: such a plugin would not validate.
  if (unicode::trimmedWhitespace(*name).empty()) {
    err("sorvex-plugin: the plugin's name must not be empty");
    exitProcess(2);
  }

  // An explicit --id replaces the slug, and either one must pass the same check, as the id also
  // becomes the folder's name.
  std::string id = options.value("id").value_or(slug(*name));
  if (!PluginManifest::isValidID(id)) fail("\"" + id + "\" is not a valid plugin id (lowercase letters, digits, dashes)");

  // Python is the default, so --python is not looked at here; given together with --process, the
  // latter wins.
  Template kind = options.flag("process") || options.flag("executable") ? Template::process : Template::python;
  fs::path parent = options.value("dir") ? absolutePath(*options.value("dir")) : absolutePath(".");
  fs::path folder = parent / id;

  std::error_code error;
  // symlink_status looks at the link itself, so a link whose target is gone also counts as taken.
  if (fs::symlink_status(folder, error).type() != fs::file_type::not_found) fail(folder.native() + " exists already");

  // Written in this order; the first failure stops and leaves what was written.
  auto created = [&]() -> std::expected<void, SystemError> {
    // Making "help" first also provides the plugin folder around it, which the writes below need.
    if (auto made = createDirectories(folder / "help", 0777); !made) return made;
    if (auto written = writeFileAtomically(folder / PluginManifest::fileName, manifestText(id, *name, kind)); !written) {
      return written;
    }
    // Both entry templates hold the name inside a Python docstring.
    std::string sourceName = pythonStringText(*name);
    if (kind == Template::python) {
      if (auto written = writeFileAtomically(folder / "main.py", fill(kPythonEntry, id, sourceName)); !written) {
        return written;
      }
    } else {
      // Mode 0755 lets the file be started directly through its "#!" line. The Python entry above
      // gets no such mode.
      if (auto written = writeFileAtomically(folder / "plugin.py", fill(kProcessEntry, id, sourceName), 0755);
          !written) {
        return written;
      }
    }
    if (auto written = writeFileAtomically(folder / "help" / (id + ".md"), fill(kHelpPage, id, *name)); !written) {
      return written;
    }
    if (kind == Template::python) {
      if (auto written = writeFileAtomically(folder / "requirements.txt", kRequirements); !written) return written;
      if (auto written = writeFileAtomically(folder / "make-venv.sh", kMakeVenv, 0755); !written) return written;
    }
    return {};
  }();
  // After a failure partway the folder remains, so another run with the same id stops at the check
  // for an existing folder until it is removed.
  if (!created) fail("could not create " + folder.native() + ": " + created.error().message);

  std::string path = folder.native();
  std::string plugins = abbreviateWithTilde(SettingsStore::defaultDirectory() / "Plugins");
  out("Created " + path);
  out("Try it:   sorvex-plugin run " + path + " --select <some file>");
  out("Install:  copy the folder into " + plugins + " and choose Plugins › Reload Plugins,");
  out("          or sorvex-plugin pack " + path + " and Plugins › Install Plugin…");
}

}  // namespace sorvex::plugintool
