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

template <class R, class... A>
Proc<R(A...)> proc_of(R (*fn)(void*, A...), void* owner) {
    return {fn, owner};
}

template <auto F, class C, class R, class... A>
constexpr auto context_fn_of(R (*)(C&, A...)) {
    return +[](void* owner, A... a) -> R {
        return F(*static_cast<C*>(owner), std::forward<A>(a)...);
    };
}

template <auto MF, class T, class R, class... A>
constexpr auto member_fn_of(R (T::*)(A...)) {
    return +[](void* owner, A... a) -> R {
        return (static_cast<T*>(owner)->*MF)(std::forward<A>(a)...);
    };
}

}  // namespace detail

// The function of a Proc that calls free function F with *owner as its first
// argument: plain data, for a constant table whose owner comes later.
template <auto F>
inline constexpr auto context_fn = detail::context_fn_of<F>(F);
// The same for member function MF of *owner.
template <auto MF>
inline constexpr auto member_fn = detail::member_fn_of<MF>(MF);

// A Proc calling member function MF of *self.
template <auto MF, class T>
auto member_proc(T* self) {
    return detail::proc_of(member_fn<MF>, self);
}

// A Proc calling free function F with *ctx as its first argument.
template <auto F, class C>
auto context_proc(C* ctx) {
    return detail::proc_of(context_fn<F>, ctx);
}

}  // namespace comm
