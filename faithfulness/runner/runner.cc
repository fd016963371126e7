#include "faithfulness/runner/runner.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <set>
#include <typeinfo>

#include "core/common/error.h"
#include "faithfulness/runner/filters.h"
#include "faithfulness/runner/formatter.h"
#include "faithfulness/runner/junit_formatter.h"
#include "faithfulness/runner/operands.h"
#include "faithfulness/runner/report_output.h"
#include "faithfulness/runner/settings.h"

namespace faithfulness {
namespace {

// Set once by the process entry before any runner starts; read-only after.
std::vector<std::string>& commandLineFilters() {
  static std::vector<std::string> filters;
  return filters;
}

struct RunnerState {
  std::vector<std::unique_ptr<OutputFormatter>> formatters;
  std::vector<std::string> checkpoints;
  std::set<std::string, std::less<>> testsFilters;
  bool abortOnError = false;
  int programResult = 0;
  int testsRun = 0;  // tests that the filters let run
  std::string currentSuite;
  TestStatus currentStatus = TestStatus::ok;
  // The JUnit XML report, when the environment asks for one: it gets every
  // event after the formatters and is written to junitPath as the run ends.
  std::unique_ptr<JunitXmlFormatter> junit;
  std::string junitPath;
};

RunnerState& state() {
  thread_local RunnerState runnerState;
  return runnerState;
}

// Creates the console formatter on first use and takes in the filters. A
// failure here (an invalid output level) is outside every test: fatal.
void ensureInitialized() {
  RunnerState& s = state();
  if (s.formatters.empty()) {
    s.formatters.push_back(defaultConsoleFormatter());
  }
  for (const std::string& filter : commandLineFilters()) {
    s.testsFilters.insert(filter);
  }
}

template <typename Event>
void deliver(const Event& event) {
  for (const auto& formatter : state().formatters) {
    event(*formatter);
  }
  if (state().junit) {
    event(*state().junit);
  }
}

std::string demangle(const char* mangled) {
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

struct ExceptionDescription {
  std::string message;
  std::string typeName;
};

// Describes the exception being handled. Errors of the system carry their own
// type name; other standard exceptions are named by their C++ type; any other
// thrown object is a "<foreign exception>", with the text it carries if it is
// a string.
ExceptionDescription describeCurrentException() {
  try {
    throw;
  } catch (const core::Error& e) {
    return {e.what(), e.typeName()};
  } catch (const std::exception& e) {
    return {e.what(), demangle(typeid(e).name())};
  } catch (const char* text) {
    return {text == nullptr ? "" : text, "<foreign exception>"};
  } catch (const std::string& text) {
    return {text, "<foreign exception>"};
  } catch (...) {
    return {"", "<foreign exception>"};
  }
}

// Writes one line to standard error. The standard streams are left out of
// the program on purpose: setting them up is a measurable part of its start.
void errorLine(const std::string& text) {
  std::fputs((text + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Says on standard error when the report did not reach standard output, so
// that a lost report never passes for a successful run; true when it did
// not.
bool tellIfReportLost() {
  const int error = reportWriteError();
  if (error == 0) {
    return false;
  }
  errorLine(reportLostMessage(error));
  return true;
}

// Writes the JUnit XML report, when one was asked for; says on standard
// error when it could not be written, and returns true then.
bool junitReportLost() {
  const RunnerState& s = state();
  if (!s.junit) {
    return false;
  }
  const std::string problem = writeReportFile(s.junitPath, s.junit->document());
  if (problem.empty()) {
    return false;
  }
  errorLine("Error: the JUnit XML report could not be written: " + problem);
  return true;
}

// Names every filter, in double quotes, in the order given.
std::string noTestSelectedMessage(const std::vector<std::string>& filters) {
  std::string message = "No test matches the filters:";
  for (const std::string& filter : filters) {
    message += " \"" + filter + "\"";
  }
  return message;
}

}  // namespace

void setCommandLine(int argc, const char* const* argv) {
  std::vector<std::string>& filters = commandLineFilters();
  filters.clear();
  for (int i = 1; i < argc; ++i) {
    filters.emplace_back(argv[i]);
  }
}

void startUp() {
  RunnerState& s = state();
  const EnvironmentLookup environment = processEnvironment();
  s.abortOnError = abortOnErrorSetting(environment);
  if (const std::optional<std::string> path = junitXmlPathSetting(environment)) {
    s.junit = std::make_unique<JunitXmlFormatter>();
    s.junitPath = *path;
  }
}

void runSuite(std::string_view name, const std::function<void()>& body) {
  RunnerState& s = state();
  s.currentSuite = std::string(name);
  try {
    ensureInitialized();
    deliver([&](OutputFormatter& f) { f.suiteStarted(name); });
    body();
  } catch (...) {
    deliver([](OutputFormatter& f) { f.suiteEnded(); });
    throw;
  }
  deliver([](OutputFormatter& f) { f.suiteEnded(); });
}

void runTest(std::string_view name, const std::function<void()>& body) {
  ensureInitialized();
  RunnerState& s = state();
  if (!shouldRun(s.testsFilters, s.currentSuite, name)) {
    return;
  }
  ++s.testsRun;
  s.checkpoints.clear();
  s.currentStatus = TestStatus::ok;
  deliver([&](OutputFormatter& f) { f.testStarted(name); });
  try {
    body();
  } catch (...) {
    const ExceptionDescription error = describeCurrentException();
    checkpoint("Unhandled exception: " + error.message + " [" + error.typeName + "]");
    fail();
  }
  if (s.currentStatus == TestStatus::failed) {
    s.programResult = 1;
  }
  const TestResult result{s.currentSuite, std::string(name), s.currentStatus};
  deliver([&](OutputFormatter& f) { f.testEnded(result); });
  s.checkpoints.clear();
}

void checkpoint(std::string line) { state().checkpoints.push_back(std::move(line)); }

void fail(const std::string& stackTrace) {
  RunnerState& s = state();
  s.currentStatus = TestStatus::failed;
  ensureInitialized();
  deliver([&](OutputFormatter& f) { f.failureOccurred(s.checkpoints, stackTrace); });
  if (s.abortOnError) {
    tellIfReportLost();
    junitReportLost();
    std::exit(1);  // NOLINT(concurrency-mt-unsafe): the run ends here by request
  }
  s.checkpoints.clear();
}

int programResult() { return state().programResult; }

int runProgram(int argc, const char* const* argv, const std::vector<void (*)()>& suites) {
  try {
    setCommandLine(argc, argv);
    startUp();
    for (void (*suite)() : suites) {
      suite();
    }
    const bool reportLost = tellIfReportLost();
    const RunnerState& s = state();
    if (!reportLost && s.testsRun == 0 && !s.testsFilters.empty()) {
      errorLine(noTestSelectedMessage(commandLineFilters()));
    }
    const bool junitLost = junitReportLost();
    return reportLost || junitLost ? 1 : programResult();
  } catch (...) {
    const ExceptionDescription error = describeCurrentException();
    tellIfReportLost();
    const std::string message =
        "Error: unhandled exception: " + error.message + " [" + error.typeName + "]";
    errorLine(message);
    if (state().junit) {
      state().junit->fatalError(message);
      junitReportLost();
    }
    return 1;
  }
}

namespace detail {

void reportFailedCheck(const SourceLocation& where, std::string_view expression,
                       std::string_view comparisonOp, const std::vector<std::string>& values) {
  checkpoint(std::string(where.file) + "(" + std::to_string(where.line) + ", " +
             std::to_string(where.column) + "): Check failed: " + std::string(expression));
  const auto report = [](std::string_view operand, const std::string& value) {
    if (!isLiteral(operand)) {
      checkpoint(std::string(operand) + " was " + value);
    }
  };
  if (!comparisonOp.empty() && values.size() == 2) {
    if (const auto sides = splitComparison(expression, comparisonOp)) {
      report(sides->first, values[0]);
      report(sides->second, values[1]);
    }
  } else if (values.size() == 1) {
    if (const auto operand = negatedOperand(expression)) {
      report(*operand, values[0]);
    }
  }
  fail();
}

}  // namespace detail
}  // namespace faithfulness
