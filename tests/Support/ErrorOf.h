#pragma once

namespace sorvex::testing {

// The errno of a failed std::expected<T, int>, 0 when it holds a value.
template <class Result>
int errorOf(const Result& result) {
  return result ? 0 : result.error();
}

}  // namespace sorvex::testing
