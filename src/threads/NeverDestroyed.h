#pragma once
// sensor::NeverDestroyed<T>: a static value that is made once and never
// destroyed. On Linux, exit handlers and static destructors run while the
// library's threads still run; a static they use must outlive them, so the
// libraries keep no static with a destructor (a check of the build reads the
// libraries' code for exit-time destructors and names any it finds).
//
//   NeverDestroyed<std::string> g_requested;          // namespace scope
//   static NeverDestroyed<std::map<K, V>> listed;     // function scope
//   g_requested->clear();  *g_requested = "dongle";
//
// A function-local `static T* x = new T(...)` serves as well.
#include <new>
#include <type_traits>
#include <utility>

namespace sensor {

template <class T>
class NeverDestroyed {
public:
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) {
        ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& get() noexcept { return *std::launder(reinterpret_cast<T*>(storage_)); }
    const T& get() const noexcept { return *std::launder(reinterpret_cast<const T*>(storage_)); }
    T& operator*() noexcept { return get(); }
    const T& operator*() const noexcept { return get(); }
    T* operator->() noexcept { return &get(); }
    const T* operator->() const noexcept { return &get(); }

private:
    alignas(T) unsigned char storage_[sizeof(T)];
};

namespace never_destroyed_detail {
struct WithDestructor {
    ~WithDestructor() {}
};
static_assert(std::is_trivially_destructible_v<NeverDestroyed<WithDestructor>>);
}  // namespace never_destroyed_detail

}  // namespace sensor
