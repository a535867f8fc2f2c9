#pragma once
// Floating-point modes for work whose results must not depend on the thread that runs it. A
// thread's modes are its own and pass to the threads it starts, and a library may change them
// on a thread it runs on (one built for fast maths flushes subnormal numbers to zero on the
// thread that loads it), so systems and pool jobs set the defaults themselves.

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace framework {

// The default modes (round to nearest, subnormal numbers kept, exceptions masked) while it
// lives; the modes it found come back when it goes.
class DefaultFloatModes {
 public:
#if defined(__SSE__) || defined(__x86_64__)
  DefaultFloatModes() : saved_(_mm_getcsr()) { _mm_setcsr(kDefault | (saved_ & kFlags)); }
  ~DefaultFloatModes() { _mm_setcsr(saved_); }

 private:
  static constexpr unsigned kDefault = 0x1f80;  // every exception masked, nothing else set
  static constexpr unsigned kFlags = 0x3f;      // the sticky exception flags, left as they were
  unsigned saved_;
#else
  DefaultFloatModes() = default;
#endif

 public:
  DefaultFloatModes(const DefaultFloatModes&) = delete;
  DefaultFloatModes& operator=(const DefaultFloatModes&) = delete;
};

}  // namespace framework
