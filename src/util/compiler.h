// Compiler-specific switches, each at the line it concerns and with its reason.
#pragma once

// g++ 12 gives a coroutine's frame the linkage of its function, then warns that the frame holds a value whose type
// lives in an anonymous namespace (-Wsubobject-linkage). A frame is never named outside its own function, so the
// warning is a false alarm there; these bracket such coroutines. Other compilers have no such warning.
#if defined(__GNUC__) && !defined(__clang__)
#define Q7_COROUTINE_FRAME_LINKAGE_BEGIN \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wsubobject-linkage\"")
#define Q7_COROUTINE_FRAME_LINKAGE_END _Pragma("GCC diagnostic pop")
#else
#define Q7_COROUTINE_FRAME_LINKAGE_BEGIN
#define Q7_COROUTINE_FRAME_LINKAGE_END
#endif
