#pragma once
// Clang's thread-safety analysis (-Wthread-safety): a member says which mutex guards it, a
// function which mutexes it needs or takes, and the compiler checks every access. Other
// compilers see nothing. Use them with korvel::Mutex (Platform/Mutex.h): std::mutex of
// libstdc++ carries no annotation, so the analysis cannot follow it.
#if defined(__clang__)
#define KORVEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVEL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex").
#define CAPABILITY(x) KORVEL_THREAD_ANNOTATION(capability(x))
// An object whose lifetime holds a lock (lock guards).
#define SCOPED_CAPABILITY KORVEL_THREAD_ANNOTATION(scoped_lockable)
// The member is read and written only with the mutex held.
#define GUARDED_BY(x) KORVEL_THREAD_ANNOTATION(guarded_by(x))
// What the pointer member points to is read and written only with the mutex held.
#define PT_GUARDED_BY(x) KORVEL_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this mutex is taken after (before) the ones named.
#define ACQUIRED_AFTER(...) KORVEL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) KORVEL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller holds the mutex (exclusively / shared).
#define REQUIRES(...) KORVEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) KORVEL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes (releases) the mutex and returns with it held (released).
#define ACQUIRE(...) KORVEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KORVEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KORVEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the mutex (the function takes it itself).
#define EXCLUDES(...) KORVEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function checks at run time that the mutex is held.
#define ASSERT_CAPABILITY(x) KORVEL_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the mutex named.
#define RETURN_CAPABILITY(x) KORVEL_THREAD_ANNOTATION(lock_returned(x))
// The analysis is off for this function; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS KORVEL_THREAD_ANNOTATION(no_thread_safety_analysis)
