// The owner of one operating-system resource: it closes what it holds when it goes out of
// scope, can be moved but not copied, and gives the resource up with release(). `Traits`
// names the handle type, its "no handle" value and how it is closed.
#pragma once

#include <utility>

namespace platform {

template <typename Traits>
class ScopedHandle {
  public:
    using Handle = typename Traits::Handle;

    ScopedHandle() = default;
    explicit ScopedHandle(Handle handle) : handle_(handle) {}
    ~ScopedHandle() { reset(); }

    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;
    ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.release()) {}
    ScopedHandle& operator=(ScopedHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }

    Handle get() const { return handle_; }
    bool valid() const { return handle_ != Traits::None(); }
    explicit operator bool() const { return valid(); }

    // Gives the handle up without closing it.
    Handle release() { return std::exchange(handle_, Traits::None()); }
    // Closes what is held (if anything) and holds `handle` instead.
    void reset(Handle handle = Traits::None()) {
        if (valid()) {
            Traits::Close(handle_);
        }
        handle_ = handle;
    }

  private:
    Handle handle_ = Traits::None();
};

}  // namespace platform
