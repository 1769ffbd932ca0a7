#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace sorvex {

// The application's handle of one long-running job it shows. The core reports progress and the
// end from background threads, so an implementation accepts calls from any thread; the
// application calls the cancel handler from any thread when the user cancels the job.
class JobHandle {
 public:
  virtual ~JobHandle() = default;

  // A step of the job; the fraction (0 to 1) is absent for a step without a measurable share.
  virtual void progress(std::string_view message, std::optional<double> fraction) = 0;
  // The final message, sent once at the end.
  virtual void finish(std::string_view message) = 0;

  virtual std::function<void()> cancelHandler() const = 0;
  virtual void setCancelHandler(std::function<void()> handler) = 0;
};

}  // namespace sorvex
