/*
 * Rethrows the stored exception so that the catch clauses can sort it by type, each writing one
 * message and returning its status. The clauses are tried in order, so the specific types must
 * stay ahead of std::exception, which would otherwise also take std::bad_alloc.
 */
#include "tools/tla_explore/escaped_error.h"

#include <new>

#include "tools/tla_explore/cli.h"
#include "tools/tla_explore/resources.h"
#include "tools/tla_explore/trace.h"

namespace explore {

int reportEscapedError(std::string_view program, std::string_view usageHint,
                       const std::exception_ptr& error, std::ostream& err) {
  try {
    // The pointer must hold an exception; rethrowing a null one is undefined.
    std::rethrow_exception(error);
  } catch (const UsageError& usageError) {
    err << program << ": " << usageError.what() << '\n' << usageHint;
    return kExitUsage;
  } catch (const TraceError& traceError) {
    err << program << ": " << traceError.what() << '\n';
    return kExitUsage;
  } catch (const ResourceError& resourceError) {
    err << program << ": " << resourceError.what() << '\n';
    return kExitUsage;
  } catch (const std::bad_alloc&) {
    err << program
        << ": out of memory (a limit such as ulimit -v is below what the run needs; "
           "--max-memory keeps the search within a budget)\n";
    return kExitOutOfMemory;
  } catch (const std::exception& other) {
    err << program << ": internal error: " << other.what() << '\n';
    return kExitInternal;
  } catch (...) {
    // Reached by values such as a thrown int, which have no what() to print.
    err << program << ": internal error: an exception of no standard type\n";
    return kExitInternal;
  }
}

}  // namespace explore
