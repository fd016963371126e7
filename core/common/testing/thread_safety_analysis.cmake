# Compiles small uses of core::Mutex with -Wthread-safety and checks that the
# analysis refuses each misuse with its own diagnostic and accepts the
# correct use, so a change that silently turns the annotations off (a macro
# that expands to nothing under clang, a guard the analysis cannot see)
# fails here.
#   cmake -DCOMPILER=<clang++> -DSOURCE_DIR=<project root> -DWORK_DIR=<dir> -P <this file>

set(prelude [=[
#include "core/common/mutex.h"
struct Account {
  core::Mutex lock;
  int balance DBCORE_GUARDED_BY(lock) = 0;
};
void deposit(Account& account, int amount) DBCORE_REQUIRES(account.lock);
]=])

file(MAKE_DIRECTORY "${WORK_DIR}")
set(failures 0)

# check(<name> <diagnostic> <code>): compiles the prelude and code; the
# diagnostic must appear among the errors, or, when "", the code must
# compile cleanly.
function(check name expected code)
  string(MAKE_C_IDENTIFIER "${name}" stem)
  set(source "${WORK_DIR}/${stem}.cc")
  file(WRITE "${source}" "${prelude}${code}\n")
  execute_process(
    COMMAND "${COMPILER}" -std=c++20 -fsyntax-only -Wthread-safety -Werror
            "-I${SOURCE_DIR}" "${source}"
    RESULT_VARIABLE status ERROR_VARIABLE diagnostics OUTPUT_QUIET)
  set(problem "")
  if(expected STREQUAL "")
    if(NOT status EQUAL 0)
      set(problem "refused, but is a correct use:\n${diagnostics}")
    endif()
  elseif(status EQUAL 0)
    set(problem "accepted; expected \"${expected}\"")
  else()
    string(FIND "${diagnostics}" "${expected}" at)
    if(at EQUAL -1)
      set(problem "refused for another reason; expected \"${expected}\":\n${diagnostics}")
    endif()
  endif()
  if(NOT problem STREQUAL "")
    message(SEND_ERROR "${name}: ${problem}")
    math(EXPR failures "${failures} + 1")
    set(failures ${failures} PARENT_SCOPE)
  endif()
endfunction()

check("locked" "" [=[
void run(Account& a) { const core::MutexLock guard(a.lock); a.balance = 1; deposit(a, 1); }
]=])
check("unguarded write" "writing variable 'balance' requires holding mutex 'a.lock'" [=[
void run(Account& a) { a.balance = 1; }
]=])
check("unguarded read" "reading variable 'balance' requires holding mutex 'a.lock'" [=[
int run(Account& a) { return a.balance; }
]=])
check("call without the lock" "calling function 'deposit' requires holding mutex 'a.lock'" [=[
void run(Account& a) { deposit(a, 1); }
]=])
check("lock taken twice" "acquiring mutex 'a.lock' that is already held" [=[
void run(Account& a) { const core::MutexLock first(a.lock); const core::MutexLock second(a.lock); }
]=])
check("another account's lock" "requires holding mutex 'a.lock'" [=[
void run(Account& a, Account& b) { const core::MutexLock guard(b.lock); a.balance = 1; }
]=])
check("held past the guard" "writing variable 'balance' requires holding mutex 'a.lock'" [=[
void run(Account& a) { { const core::MutexLock guard(a.lock); } a.balance = 1; }
]=])

if(failures EQUAL 0)
  message(STATUS "thread-safety analysis: every case as expected")
endif()
