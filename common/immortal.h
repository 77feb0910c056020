// A process-wide object that is built once and never destroyed. When the service is stopped
// the process ends while the serving thread may still be at work, and static destructors
// must not pull the objects it uses out from under it; the holder itself has nothing to
// destroy, so none is registered for it.
#pragma once

#include <new>
#include <utility>

namespace qav {

template <typename T>
class Immortal {
  public:
    template <typename... Args>
    explicit Immortal(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    Immortal(const Immortal&) = delete;
    Immortal& operator=(const Immortal&) = delete;

    T& operator*() { return *std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() { return &**this; }

  private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace qav
