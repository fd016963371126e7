// Planted crashes: the real Raft and MVCC components, wrapped so that a step
// of one kind crashes the process (a segmentation fault, an abort) or throws
// what is not a standard exception. They show that a crash of the code under
// test is reported as a violation with its path, shrunk and replayable.
#include <csignal>
#include <cstdlib>
#include <memory>
#include <utility>

#include "tools/tla_explore/planted_faults.h"
#include "tools/tla_explore/registry.h"

namespace explore {
namespace {

enum class Crash : std::uint8_t { segfault, abort, throwsNonStandard };

// Never returns: it ends the process or throws, so a caller needs no path for what comes after.
[[noreturn]] void crash(Crash kind) {
  switch (kind) {
    case Crash::segfault:
      // Raising the signal has a defined effect, which a write through a bad pointer would not
      // have. Should raise return, the abort below still ends the process.
      std::raise(SIGSEGV);
      break;
    case Crash::abort:
      break;
    case Crash::throwsNonStandard:
      throw 42;  // NOLINT(hicpp-exception-baseclass): the point of the fault
  }
  std::abort();
}

// Forwards each call to the wrapped run and adds the crash in apply alone, so the steps offered,
// the state keys and the saved texts are those of the real component.
class CrashingRun final : public Run {
 public:
  CrashingRun(std::unique_ptr<Run> inner, std::string_view trigger, Crash kind)
      : inner_(std::move(inner)), trigger_(trigger), kind_(kind) {}

  std::vector<std::string> enabledSteps() const override { return inner_->enabledSteps(); }
  std::string chooseStep(std::mt19937_64& random) override { return inner_->chooseStep(random); }
  bool apply(std::string_view step) override {
    // The real step comes first, and a step it refuses does not crash. With the throwing kind, the
    // inner run has therefore already changed when the exception leaves.
    const bool applied = inner_->apply(step);
    if (applied && step.starts_with(trigger_)) {
      crash(kind_);
    }
    return applied;
  }
  std::optional<Violation> check() const override { return inner_->check(); }
  std::string stateKey() const override { return inner_->stateKey(); }
  std::optional<std::string> save() const override { return inner_->save(); }
  bool reload(std::string_view saved) override { return inner_->reload(saved); }
  bool copyFrom(const Run& other) override {
    // The inner run must be given the other's inner run, not its wrapper. A run of another type
    // yields a null pointer here and the copy is refused.
    const auto* crashing = dynamic_cast<const CrashingRun*>(&other);
    return crashing != nullptr && inner_->copyFrom(*crashing->inner_);
  }

 private:
  std::unique_ptr<Run> inner_;
  // A view, not a copy: the text must outlive the run. The triggers below are string literals,
  // which last as long as the program.
  std::string_view trigger_;
  Crash kind_;
};

// Wraps each run that start or restore makes, so that a run rebuilt from saved text crashes on the
// same step as a fresh one.
class CrashingComponent final : public Component {
 public:
  CrashingComponent(const Component& inner, std::string_view trigger, Crash kind)
      : inner_(inner), trigger_(trigger), kind_(kind) {}

  std::string_view name() const override { return inner_.name(); }
  std::span<const SettingDeclaration> settings() const override { return inner_.settings(); }
  std::unique_ptr<Run> start(const Options& options) const override {
    return std::make_unique<CrashingRun>(inner_.start(options), trigger_, kind_);
  }
  bool searchable() const override { return inner_.searchable(); }
  std::unique_ptr<Run> restore(const Options& options, std::string_view saved) const override {
    std::unique_ptr<Run> run = inner_.restore(options, saved);
    // A null result from the inner component is passed on rather than wrapped, since the wrapper's
    // methods use the inner run unchecked.
    return run ? std::make_unique<CrashingRun>(std::move(run), trigger_, kind_) : nullptr;
  }
  bool runsInParallel() const override { return inner_.runsInParallel(); }
  bool symmetric() const override { return inner_.symmetric(); }

 private:
  // Held by reference, so the real component must outlive this one.
  const Component& inner_;
  std::string_view trigger_;
  Crash kind_;
};

PlantedFault crashFault(std::string_view component, std::string_view name,
                        std::string_view description, std::string_view trigger, Crash kind) {
  // The component is looked up when the factory runs, not when the list is built. Its name must be
  // a registered one, because the result is dereferenced at once.
  return PlantedFault{component, name, description, [component, trigger, kind] {
                        return std::unique_ptr<Component>(std::make_unique<CrashingComponent>(
                            *findComponent(component), trigger, kind));
                      }};
}

}  // namespace

// Each trigger ends in a blank so that it matches a whole first word: "append n1 c1" starts with
// "append ", while a step whose name merely begins with those letters does not.
std::vector<PlantedFault> crashPlantedFaults() {
  return {
      crashFault("raft", "segfault-on-append", "a leader's append of a command crashes (SIGSEGV)",
                 "append ", Crash::segfault),
      crashFault("raft", "abort-on-append", "a leader's append of a command aborts (SIGABRT)",
                 "append ", Crash::abort),
      crashFault("raft", "throw-on-append",
                 "a leader's append of a command throws what is no standard exception", "append ",
                 Crash::throwsNonStandard),
      crashFault("mvcc", "segfault-on-commit", "a commit crashes (SIGSEGV)", "commit ",
                 Crash::segfault),
      crashFault("mvcc", "abort-on-commit", "a commit aborts (SIGABRT)", "commit ", Crash::abort),
  };
}

}  // namespace explore
