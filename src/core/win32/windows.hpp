#pragma once
// The Windows headers as the core includes them (a build's own choices left alone), and
// ownership of memory that Windows allocates for its caller.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <memory>

namespace qm::win32 {

struct LocalFreer {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

// Memory that a Windows function allocated with LocalAlloc and the caller must LocalFree.
template <class T>
using LocalMemory = std::unique_ptr<T, LocalFreer>;

}  // namespace qm::win32
