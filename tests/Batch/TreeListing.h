#pragma once

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "Support/TempDir.h"

namespace sorvex::testing {

// Every item below the root, by relative path: its type, size, mode, the SHA-256 of a file's
// content and its modification time (left out for folders when asked).
inline std::map<std::string, std::string> treeListing(const std::filesystem::path& root, bool folderTimes = true) {
  std::map<std::string, std::string> listing;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    struct stat info {};
    lstat(it->path().c_str(), &info);
    std::string line = std::to_string(info.st_mode) + " " + std::to_string(info.st_size);
    bool folder = S_ISDIR(info.st_mode);
    if (!folder || folderTimes) {
      line += " " + std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec);
    }
    if (S_ISREG(info.st_mode)) {
      auto content = readFile(it->path());
      unsigned char digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      EVP_Digest(content.data(), content.size(), digest, &length, EVP_sha256(), nullptr);
      for (unsigned int i = 0; i < length; ++i) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        line += hex;
      }
    }
    listing[std::filesystem::relative(it->path(), root).native()] = line;
  }
  return listing;
}

}  // namespace sorvex::testing
