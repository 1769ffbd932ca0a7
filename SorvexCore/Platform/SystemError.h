#pragma once

#include <string>

namespace sorvex {

// The readable text of an errno value, as the system words it ("No such file or directory").
std::string systemErrorText(int code);

// An error from a system call: the errno value and its readable text.
struct SystemError {
  int code = 0;
  std::string message;

  static SystemError fromErrno(int code) { return {code, systemErrorText(code)}; }
  friend bool operator==(const SystemError&, const SystemError&) = default;
};

}  // namespace sorvex
