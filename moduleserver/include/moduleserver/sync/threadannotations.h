// Lock annotations that clang's -Wthread-safety checks at compile time: which
// lock guards a member, which lock a function needs or takes. Other compilers
// see nothing.
#pragma once

#if defined(__clang__)
#define OVRA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define OVRA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) OVRA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY OVRA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) OVRA_THREAD_ANNOTATION(guarded_by(x))
#define ACQUIRED_BEFORE(...) OVRA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) OVRA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) OVRA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) OVRA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) OVRA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) OVRA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
