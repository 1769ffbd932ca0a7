/*
 * Turns the path texts an agent passes to a tool into absolute paths and has the fence judge them
 * before use. Each argument is trimmed and joined to a base, then kept in two forms: the fence
 * walks the spelled one, while messages quote the shown one. A list argument goes through the same
 * steps item by item and stops at the first failure.
 */
#include "SorvexCore/Agent/AgentArgumentPaths.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/Unicode.h"
#include "SorvexCore/Platform/UserFolders.h"

namespace sorvex {

namespace {

// White space and line breaks off both ends; bytes that are not UTF-8 are kept.
std::string_view trimmedWhitespace(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t start = 0;
  while (start < length) {
    std::int32_t next = start;
    // An ill-formed sequence gives a negative `c`, which ends the trimming there, so such bytes
    // stay in the path.
    UChar32 c;
    U8_NEXT(bytes, next, length, c);
    if (c < 0 || !unicode::isWhitespace(static_cast<char32_t>(c))) break;
    start = next;
  }
  std::int32_t end = length;
  while (end > start) {
    std::int32_t previous = end;
    UChar32 c;
    U8_PREV(bytes, start, previous, c);
    if (c < 0 || !unicode::isWhitespace(static_cast<char32_t>(c))) break;
    end = previous;
  }
  return text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

// An empty or all-blank path gives the base itself. With base "/a/b", " ../c " becomes
// "/a/b/../c": ".." stays for the caller to deal with.
std::string absoluteText(std::string_view path, std::string_view base) {
  std::string expanded = expandTildeAndUser(trimmedWhitespace(path));
  if (expanded.starts_with('/')) return expanded;
  std::string joined(base);
  if (!expanded.empty()) {
    if (!joined.ends_with('/')) joined += '/';
    joined += expanded;
  }
  return joined;
}

}  // namespace

std::string AgentArgumentPaths::lexicalPath(std::string_view path, std::string_view base) {
  std::string result = standardizedPath(absoluteText(path, base)).string();
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

AgentArgumentPath AgentArgumentPaths::argument(std::string_view path, std::string_view base) {
  std::string spelled = absoluteText(path, base);
  // Braced initializers run left to right, so `spelled` is read before it is moved from.
  return {lexicalPath(spelled, "/"), std::move(spelled)};
}

std::expected<std::string, std::string> AgentArgumentPaths::judged(const AgentArgumentPath& path,
                                                                   const AgentFence& fence, AgentFence::Reach reach,
                                                                   AgentFence::Unresolvable describe) {
  // The spelled form is walked because ".." after a link leads elsewhere than the text suggests:
  // if "/a/b" links to "/x/y", "/a/b/../c" is "/x/c", though shown as "/a/c".
  auto place = fence.admit(path.spelled, reach);
  if (!place) {
    if (place.error().hidden()) return std::unexpected(AgentFence::refusal(path.shown));
    return std::unexpected(describe(path.shown, place.error().error));
  }
  if (!fence.judgesAnything()) return path.shown;
  fence.pin(*place, reach);
  return place->path();
}

// `done` is called once on failure and not at all on success, when the caller still has to answer.
std::optional<AgentArgumentPaths::JudgedPaths> AgentArgumentPaths::requirePaths(
    std::string_view key, const MCPToolArguments& arguments, const std::function<void(MCPToolOutcome)>& done,
    std::string_view base, const AgentFence& fence) {
  auto given = arguments.strings(key);
  if (!given || given->empty()) {
    done(MCPToolOutcome::failure("Missing `" + std::string(key) + "`: give at least one path."));
    return std::nullopt;
  }
  JudgedPaths paths;
  for (const auto& path : *given) {
    auto argument = AgentArgumentPaths::argument(path, base);
    auto real = judged(argument, fence, AgentFence::Reach::carried);
    if (!real) {
      done(MCPToolOutcome::failure(std::move(real.error())));
      return std::nullopt;
    }
    // Both lists grow together, so equal indexes mean the same argument.
    paths.shown.push_back(std::move(argument.shown));
    paths.real.push_back(std::move(*real));
  }
  return paths;
}

}  // namespace sorvex
