// A procedure value as the records of the comm stack keep it: a plain
// function pointer and the owner it is called for. Both are plain data, so a
// record holding one can live in the arena and be swapped out and back byte
// for byte.
#pragma once

#include <utility>

namespace comm {

template <class Sig>
struct Proc;

template <class R, class... A>
struct Proc<R(A...)> {
    R (*fn)(void* owner, A...) = nullptr;
    void* owner = nullptr;

    R operator()(A... a) const { return fn(owner, std::forward<A>(a)...); }
    explicit operator bool() const { return fn != nullptr; }
    bool operator==(const Proc&) const = default;
};

namespace detail {

template <auto MF, class T, class R, class... A>
Proc<R(A...)> bind_member(T* self, R (T::*)(A...)) {
    return {[](void* owner, A... a) -> R {
                return (static_cast<T*>(owner)->*MF)(std::forward<A>(a)...);
            },
            self};
}

template <auto F, class C, class R, class... A>
Proc<R(A...)> bind_context(C* ctx, R (*)(C&, A...)) {
    return {
        [](void* owner, A... a) -> R { return F(*static_cast<C*>(owner), std::forward<A>(a)...); },
        ctx};
}

}  // namespace detail

// A Proc calling member function MF of *self.
template <auto MF, class T>
auto member_proc(T* self) {
    return detail::bind_member<MF>(self, MF);
}

// A Proc calling free function F with *ctx as its first argument.
template <auto F, class C>
auto context_proc(C* ctx) {
    return detail::bind_context<F>(ctx, F);
}

}  // namespace comm
