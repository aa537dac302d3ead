// Owned<T>: one GPU resource (a Vulkan handle, or an optional memory allocation)
// held by a wrapper. Move-only: a move leaves the source empty, so no two wrappers
// ever release the same resource. Release is explicit (the wrappers' cleanup());
// a debug build reports, and aborts on, a resource still held at destruction.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace tarvosk::gpu {

// Debug builds: prints "GPU resource destroyed without cleanup()" and aborts.
void report_unreleased_resource();

template <typename T>
class Owned {
public:
    Owned() = default;
    Owned(T value) : value_(std::move(value)) {}
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    Owned(Owned&& other) noexcept : value_(std::exchange(other.value_, T{})) {}
    Owned& operator=(Owned&& other) noexcept {
        if (this != &other) {
            check_released();
            value_ = std::exchange(other.value_, T{});
        }
        return *this;
    }
    // Takes a freshly created resource; the wrapper must hold none.
    Owned& operator=(T value) {
        check_released();
        value_ = std::move(value);
        return *this;
    }
    ~Owned() { check_released(); }

    operator const T&() const { return value_; }
    const T& get() const { return value_; }
    explicit operator bool() const { return !is_empty(value_); }
    // The optional allocation's fields.
    auto operator->() const { return &*value_; }
    // The out-parameter of a vkCreate* call.
    T* put() { return &value_; }
    // The address of the handle, for create-info arrays of one.
    const T* ptr() const { return &value_; }
    // Hands the resource over for release; the wrapper is empty afterwards.
    T take() { return std::exchange(value_, T{}); }

private:
    static bool is_empty(const T& v) {
        if constexpr (std::is_pointer_v<T>) {
            return v == nullptr;
        } else {
            return !v.has_value();
        }
    }
    void check_released() const {
#ifndef NDEBUG
        if (!is_empty(value_)) report_unreleased_resource();
#endif
    }

    T value_{};
};

}  // namespace tarvosk::gpu
