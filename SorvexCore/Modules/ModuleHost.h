#pragma once

#include <memory>
#include <string_view>

#include "SorvexCore/Operations/Conflict.h"
#include "SorvexCore/Operations/FileOperation.h"
#include "SorvexCore/Operations/FileOperationRequest.h"

namespace sorvex {

class ModuleRegistry;

// What the application gives one active module. Hooks, command closures and availability
// predicates receive it; the registry gets one per module from the application's host factory.
// Only the members the core uses or supplies are declared; the application adds its own.
class ModuleHost {
 public:
  virtual ~ModuleHost() = default;

  // The registry, for applications that let their modules reach it; none by default.
  virtual std::shared_ptr<ModuleRegistry> moduleRegistry() const { return nullptr; }

  // Hands the request to the application's transfer queue; the resolver, when given, answers the
  // operation's conflict questions.
  virtual std::shared_ptr<FileOperation> enqueue(FileOperationRequest request,
                                                 std::shared_ptr<ConflictResolver> conflictResolver) = 0;
  std::shared_ptr<FileOperation> enqueue(FileOperationRequest request) { return enqueue(std::move(request), nullptr); }

  // A short message shown for `duration` seconds.
  virtual void toast(std::string_view message, double duration) = 0;
  void toast(std::string_view message) { toast(message, 3.5); }
};

// The panels as a module sees them.
class ModulePanels {
 public:
  virtual ~ModulePanels() = default;

  // Whether the other panel shows a preview. Without an implementation it reads false and
  // writing it does nothing.
  virtual bool otherPanelPreview() const { return false; }
  virtual void setOtherPanelPreview(bool) {}
};

// The application's command and dialog services for modules; the core never calls them.
class ModuleCommands {
 public:
  virtual ~ModuleCommands() = default;
};

class ModuleDialogs {
 public:
  virtual ~ModuleDialogs() = default;
};

}  // namespace sorvex
