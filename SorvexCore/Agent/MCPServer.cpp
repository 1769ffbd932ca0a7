#include "SorvexCore/Agent/MCPServer.h"

#include <unicode/utf8.h>

#include <cstdint>

#include "SorvexCore/FileSystem/FileURL.h"
#include "SorvexCore/Foundation/JSONWriter.h"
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

}  // namespace

std::string MCPServer::resolve(std::string_view path, std::string_view base) {
  std::string expanded = expandTildeAndUser(trimmedWhitespace(path));
  std::string joined;
  if (expanded.starts_with('/')) {
    joined = std::move(expanded);
  } else {
    joined = std::string(base);
    if (!expanded.empty()) {
      if (!joined.ends_with('/')) joined += '/';
      joined += expanded;
    }
  }
  std::string result = standardizedPath(joined).string();
  while (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

std::string MCPServer::readOnlyRefusal(std::string_view subject) {
  return "Sorvex is in read-only agent mode: " + std::string(subject) +
         " is not allowed. The user can change this in Settings \u203a AI Agents.";
}

}  // namespace sorvex
