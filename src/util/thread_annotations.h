// Which lock guards which member, said so that clang checks it (-Wthread-safety, in the sanitizer build that CI
// runs): a member marked Q7_GUARDED_BY(mutex_) may be read or written only with mutex_ held, a function marked
// Q7_REQUIRES(mutex_) only be called with it held. g++ has no such analysis: there the marks are empty.
#pragma once

#if defined(__clang__)
#define Q7_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define Q7_THREAD_ANNOTATION(x)
#endif

#define Q7_CAPABILITY(x) Q7_THREAD_ANNOTATION(capability(x))
#define Q7_SCOPED_CAPABILITY Q7_THREAD_ANNOTATION(scoped_lockable)
#define Q7_GUARDED_BY(x) Q7_THREAD_ANNOTATION(guarded_by(x))
#define Q7_PT_GUARDED_BY(x) Q7_THREAD_ANNOTATION(pt_guarded_by(x))
#define Q7_REQUIRES(...) Q7_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define Q7_ACQUIRE(...) Q7_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define Q7_ACQUIRE_SHARED(...) Q7_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define Q7_RELEASE(...) Q7_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define Q7_RELEASE_SHARED(...) Q7_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define Q7_TRY_ACQUIRE(...) Q7_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define Q7_EXCLUDES(...) Q7_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define Q7_ASSERT_CAPABILITY(x) Q7_THREAD_ANNOTATION(assert_capability(x))
#define Q7_RETURN_CAPABILITY(x) Q7_THREAD_ANNOTATION(lock_returned(x))
#define Q7_NO_THREAD_SAFETY_ANALYSIS Q7_THREAD_ANNOTATION(no_thread_safety_analysis)
