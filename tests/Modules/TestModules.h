#pragma once

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SorvexCore/Modules/ModuleRegistry.h"
#include "SorvexCore/Platform/NotificationCenter.h"

namespace sorvex::testing {

// A module built in the test: its manifest and what it records when registered.
class TestModule : public SorvexModule {
 public:
  using Recorder = std::function<void(ModuleContext&)>;

  TestModule(ModuleManifest manifest, Recorder recorder) : manifest_(std::move(manifest)), recorder_(std::move(recorder)) {}

  ModuleManifest manifest() const override { return manifest_; }
  void registerContributions(const std::shared_ptr<ModuleContext>& context) override {
    ++registerCalls;
    kept = context;
    if (recorder_) recorder_(*context);
  }

  int registerCalls = 0;
  std::shared_ptr<ModuleContext> kept;  // the context of the last registration

 private:
  ModuleManifest manifest_;
  Recorder recorder_;
};

struct ModuleSpec {
  std::vector<ModuleID> requires_;
  bool defaultEnabled = true;
  bool canDisable = true;
  std::vector<std::string> keychainServices;
};

inline ModuleManifest manifest(const std::string& id, ModuleSpec spec = {}) {
  return ModuleManifest(ModuleID(id), "Module " + id, "", "1.0", ModuleCategory::files, spec.requires_,
                        spec.defaultEnabled, spec.canDisable, spec.keychainServices);
}

inline std::shared_ptr<TestModule> module(const std::string& id, ModuleSpec spec = {}, TestModule::Recorder recorder = {}) {
  return std::make_shared<TestModule>(manifest(id, std::move(spec)), std::move(recorder));
}

// Everything modules, hosts and callbacks did, as lines such as "activate a" or "toast b hi 3.5".
using EventLog = std::shared_ptr<std::vector<std::string>>;

// A host that writes what it is asked to do into the event log.
class RecordingHost : public ModuleHost {
 public:
  RecordingHost(ModuleID id, EventLog log) : id(std::move(id)), log(std::move(log)) {}

  using ModuleHost::enqueue;
  using ModuleHost::toast;

  std::shared_ptr<FileOperation> enqueue(FileOperationRequest request,
                                         std::shared_ptr<ConflictResolver> conflictResolver) override {
    log->push_back("enqueue " + id.rawValue + (conflictResolver ? " with resolver" : " without resolver"));
    lastOperation = FileOperation::make(std::move(request));
    return lastOperation;
  }
  void toast(std::string_view message, double duration) override {
    log->push_back("toast " + id.rawValue + " " + std::string(message) + " " + std::to_string(duration).substr(0, 3));
  }

  ModuleID id;
  EventLog log;
  std::shared_ptr<FileOperation> lastOperation;
};

// A host factory that records every host it makes.
struct HostFactoryRecord {
  EventLog log = std::make_shared<std::vector<std::string>>();
  std::vector<ModuleID> made;
  std::vector<std::weak_ptr<RecordingHost>> hosts;

  ModuleRegistry::HostFactory factory() {
    return [this](const ModuleID& id) {
      made.push_back(id);
      auto host = std::make_shared<RecordingHost>(id, log);
      hosts.push_back(host);
      return host;
    };
  }
};

// Hooks that log "activate <id>", "deactivate <id>" and "terminate <id>".
inline TestModule::Recorder loggingHooks(const std::string& id, EventLog log) {
  return [id, log](ModuleContext& context) {
    context.onActivate([id, log](ModuleHost&) { log->push_back("activate " + id); });
    context.onDeactivate([id, log](ModuleHost&) { log->push_back("deactivate " + id); });
    context.onTerminate([id, log](ModuleHost&) { log->push_back("terminate " + id); });
  };
}

inline std::vector<std::string> texts(const std::vector<ModuleID>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) out.push_back(id.rawValue);
  return out;
}

// Every "SorvexModuleRegistryDidChange" posted while it lives, as its "changed" list.
struct ChangePosts {
  std::vector<std::vector<std::string>> posts;
  NotificationCenter::Token token =
      NotificationCenter::shared().addObserver(ModuleRegistry::didChange, nullptr, [this](const Notification& note) {
        posts.push_back(texts(std::any_cast<std::vector<ModuleID>>(note.userInfo.at("changed"))));
      });
};

}  // namespace sorvex::testing
