#pragma once

#include <filesystem>
#include <functional>

namespace sorvex {

// A free copy name beside the item ("Report copy.pdf", then "Report copy 2.pdf", ...). A real
// folder that is not a package keeps its whole name as the base.
std::filesystem::path duplicateDestination(const std::filesystem::path& url);

// The URL itself when nothing exists there, else the first free numbered name beside it
// ("Report 2.pdf", ...); folders are split like files. A name held only by a broken link is free.
std::filesystem::path uniqueDestination(const std::filesystem::path& url);
// The same, asking `isTaken` about each name tried (a walk asks relative to its open folder).
std::filesystem::path uniqueDestination(const std::filesystem::path& url,
                                        const std::function<bool(const std::filesystem::path&)>& isTaken);

}  // namespace sorvex
