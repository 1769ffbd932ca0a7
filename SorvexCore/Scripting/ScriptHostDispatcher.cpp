/*
 * Finds the method name in the `methods` table and lets its position choose the host call. The
 * parameters that several methods share are read first, through small readers that turn absent or
 * mistyped JSON into empty values. Small adapters then wrap the caller's reply, so that the host's
 * typed result comes back as a JSON object while its errors pass through unchanged. No state is
 * kept between calls.
 */
#include "SorvexCore/Scripting/ScriptHostDispatcher.h"

#include <algorithm>
#include <optional>

namespace sorvex {

namespace {

using nlohmann::json;

std::optional<std::string> text(const json& params, std::string_view key) {
  auto found = params.find(key);
  if (found == params.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// An absent list and an empty one look the same to the caller. For example, ["/a", 3] gives no
// paths at all, so an operation never runs on just the valid part.
std::vector<std::string> textList(const json& params) {
  auto found = params.find("paths");
  if (found == params.end() || !found->is_array()) return {};
  std::vector<std::string> paths;
  for (const auto& element : *found) {
    if (!element.is_string()) return {};  // one stray element makes the whole list absent
    paths.push_back(element.get<std::string>());
  }
  return paths;
}

// The view carries its own length, so the search also sees bytes after an embedded NUL, where a C
// string function would stop.
bool holdsNUL(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A path argument with a NUL byte would name a shorter path in every system call made with it.
ScriptHostError nulRefusal(std::string_view key) {
  return ScriptHostError("`" + std::string(key) + "` must not contain a NUL character.");
}

ScriptHost::Done ok(ScriptHostDispatcher::Reply completion) {
  return [completion = std::move(completion)](std::expected<void, ScriptHostError> result) {
    if (!result) return completion(std::unexpected(std::move(result.error())));
    completion(json{{"ok", true}});
  };
}

ScriptHost::Completion<std::string> pathReply(ScriptHostDispatcher::Reply completion) {
  return [completion = std::move(completion)](std::expected<std::string, ScriptHostError> result) {
    if (!result) return completion(std::unexpected(std::move(result.error())));
    completion(json{{"path", std::move(*result)}});
  };
}

}  // namespace

bool ScriptHostDispatcher::dispatch(std::string_view method, const json& params, ScriptHost& host, Reply completion) {
  auto known = std::find(methods.begin(), methods.end(), method);
  if (known == methods.end()) return false;
  const json noParams = json::object();
  // Parameters sent as an array or null act like an empty object. Both branches are const lvalues,
  // so `p` refers to one of them without a copy, and `noParams` has to live as long as `p`.
  const json& p = params.is_object() ? params : noParams;

  ScriptPanelSide side = ScriptPanelSide::active;
  // An unknown side word falls back to the active panel, just like a missing one.
  if (auto word = text(p, "side")) side = fromRaw<ScriptPanelSide>(*word).value_or(ScriptPanelSide::active);
  std::vector<std::string> paths = textList(p);
  std::string path = text(p, "path").value_or("");

  // Runs the completion at once, on this thread, so it must be called before a case moves
  // `completion` away. It returns true because the method was known and has been answered.
  auto refuse = [&](std::string_view key) {
    completion(std::unexpected(nulRefusal(key)));
    return true;
  };
  // Called only by the cases that use `paths`, so a stray list sent with another method does not
  // get that call refused.
  auto pathsHoldNUL = [&] { return std::any_of(paths.begin(), paths.end(), holdsNUL); };

  // The case numbers are positions in `methods`: "files.move" is at index 5 and so reaches case 5.
  // Reordering the table means renumbering the cases, and a name added without a case of its own
  // would land in the default branch and notify.
  switch (known - methods.begin()) {
    case 0:
      host.panelState(side, [completion = std::move(completion)](std::expected<ScriptPanelState, ScriptHostError> result) {
        if (!result) return completion(std::unexpected(std::move(result.error())));
        completion(result->json());
      });
      break;
    case 1:
      if (holdsNUL(path)) return refuse("path");
      host.changeDirectory(side, std::move(path), JudgedPlaces(), ok(std::move(completion)));
      break;
    case 2: {
      if (pathsHoldNUL()) return refuse("paths");
      auto flag = p.find("flag");
      // Anything but a JSON boolean counts as true, so {"flag": "false"} marks the items.
      host.mark(side, std::move(paths), flag != p.end() && flag->is_boolean() ? flag->get<bool>() : true,
                ok(std::move(completion)));
      break;
    }
    case 3:
      host.refreshPanel(side, ok(std::move(completion)));
      break;
    case 4:
    case 5: {
      if (pathsHoldNUL()) return refuse("paths");
      // A missing destination stays none rather than becoming an empty string, since none is what
      // tells the host to use the other panel's folder.
      auto to = text(p, "to");
      if (to && holdsNUL(*to)) return refuse("to");
      if (method == "files.copy") {
        host.copyFiles(std::move(paths), std::move(to), JudgedPlaces(), ok(std::move(completion)));
      } else {
        host.moveFiles(std::move(paths), std::move(to), JudgedPlaces(), ok(std::move(completion)));
      }
      break;
    }
    case 6:
      if (pathsHoldNUL()) return refuse("paths");
      host.trashFiles(std::move(paths), JudgedPlaces(), ok(std::move(completion)));
      break;
    case 7: {
      if (holdsNUL(path)) return refuse("path");
      std::string newName = text(p, "new_name").value_or("");
      if (holdsNUL(newName)) return refuse("new_name");
      host.renameFile(std::move(path), std::move(newName), JudgedPlaces(), pathReply(std::move(completion)));
      break;
    }
    case 8:
      if (holdsNUL(path)) return refuse("path");
      host.openFile(std::move(path), JudgedPlaces(), ok(std::move(completion)));
      break;
    case 9:
      if (holdsNUL(path)) return refuse("path");
      host.viewFile(std::move(path), JudgedPlaces(), ok(std::move(completion)));
      break;
    case 10: {
      if (pathsHoldNUL()) return refuse("paths");
      std::string archive = text(p, "archive").value_or("");
      if (holdsNUL(archive)) return refuse("archive");
      host.packArchive(std::move(paths), std::move(archive), text(p, "format").value_or("zip"), JudgedPlaces(),
                       pathReply(std::move(completion)));
      break;
    }
    case 11:
      if (pathsHoldNUL()) return refuse("paths");
      host.share(std::move(paths), JudgedPlaces(), ok(std::move(completion)));
      break;
    case 12:
      host.ask(text(p, "prompt").value_or(""), text(p, "default").value_or(""),
               [completion = std::move(completion)](std::expected<std::optional<std::string>, ScriptHostError> result) {
                 if (!result) return completion(std::unexpected(std::move(result.error())));
                 // A cancelled prompt replies {"value": null}, while an empty answer replies
                 // {"value": ""}, so a script can tell them apart.
                 completion(json{{"value", *result ? json(**result) : json(nullptr)}});
               });
      break;
    // With fourteen names in the table, only index 13, "ui.notify", gets here.
    default:
      host.notify(text(p, "text").value_or(""), ok(std::move(completion)));
      break;
  }
  return true;
}

}  // namespace sorvex
