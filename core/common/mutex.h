// A non-recursive mutex that clang's thread-safety analysis understands, and
// the annotations that tie data and functions to it.
//
// std::mutex of libstdc++ carries no capability attributes, so a lock taken
// through std::lock_guard is invisible to -Wthread-safety. core::Mutex is a
// std::mutex with those attributes, and core::MutexLock is its scoped guard:
// a field marked DBCORE_GUARDED_BY(mu) may then only be touched, and a
// function marked DBCORE_REQUIRES(mu) only called, where the analysis can
// see mu held. Compilers without the analysis (GCC) see plain std::mutex
// code: the annotations expand to nothing and cost nothing.
//
// Thread safety: Mutex is as safe as std::mutex; a MutexLock belongs to the
// thread that made it. Invariant: a MutexLock holds its mutex from its
// construction to its destruction.
#pragma once

#include <mutex>

#if defined(__clang__)
#define DBCORE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define DBCORE_THREAD_ANNOTATION(x)
#endif

#define DBCORE_CAPABILITY(name) DBCORE_THREAD_ANNOTATION(capability(name))
#define DBCORE_SCOPED_CAPABILITY DBCORE_THREAD_ANNOTATION(scoped_lockable)
#define DBCORE_GUARDED_BY(mu) DBCORE_THREAD_ANNOTATION(guarded_by(mu))
#define DBCORE_REQUIRES(...) DBCORE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define DBCORE_ACQUIRE(...) DBCORE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define DBCORE_RELEASE(...) DBCORE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define DBCORE_RETURN_CAPABILITY(x) DBCORE_THREAD_ANNOTATION(lock_returned(x))
// For code that the analysis cannot follow and that is right without it (a
// single-threaded test editing internals); say why beside it.
#define DBCORE_NO_THREAD_SAFETY_ANALYSIS DBCORE_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace core {

class DBCORE_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() DBCORE_ACQUIRE() { mutex_.lock(); }
  void unlock() DBCORE_RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope, like std::lock_guard.
class DBCORE_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) DBCORE_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() DBCORE_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace core
