// The fuzz build uses clang 14, whose concepts support is too old for libstdc++'s <expected>
// (the header then defines nothing). This stands in for the part of std::expected that our code
// uses, for that build only; the normal build never sees it.
#pragma once

#include <version>

#if !defined(__cpp_lib_expected)
#include <exception>
#include <functional>
#include <initializer_list>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Holds an error on its way into an expected, so that a return statement can tell a failure from a
// value even when both have the same type.
template <class E>
class unexpected {
public:
    // The constraint leaves copies and moves of an unexpected to the ordinary constructors;
    // without it this template would also compete for a non-const unexpected.
    template <class Err = E>
        requires(!is_same_v<remove_cvref_t<Err>, unexpected> && is_constructible_v<E, Err>)
    constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }
    template <class E2>
    friend constexpr bool operator==(const unexpected& a, const unexpected<E2>& b) { return a.error() == b.error(); }

private:
    E error_;
};
// Takes E by value, so a string literal deduces const char* rather than an array; the converting
// constructors of expected then build the real error type from it.
template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access : public exception {
public:
    explicit bad_expected_access(E e) : error_(std::move(e)) {}
    const char* what() const noexcept override { return "bad access to std::expected without expected value"; }
    const E& error() const& noexcept { return error_; }

private:
    E error_;
};

// Tag that selects the constructors building the error in place. The explicit default constructor
// keeps a bare {} from turning into the tag.
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Keeps either the value or the error in one variant, index 0 for the value and 1 for the error.
// Access goes by index and never by type, so expected<std::string, std::string> stays unambiguous.
template <class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = unexpected<E>;

    constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
    // Implicit, so a function can simply return its value. The exclusions keep copies of the same
    // expected and the two tags away from this overload, which would otherwise try to build a T
    // from them.
    template <class U = T>
        requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
                 !is_same_v<remove_cvref_t<U>, unexpect_t> && is_constructible_v<T, U>)
    constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}
    // G may differ from E as long as E can be built from it, so an unexpected<const char*> can
    // fill a std::string error.
    template <class G>
    constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}
    template <class... A>
    constexpr explicit expected(in_place_t, A&&... a) : v_(in_place_index<0>, std::forward<A>(a)...) {}
    template <class... A>
    constexpr explicit expected(unexpect_t, A&&... a) : v_(in_place_index<1>, std::forward<A>(a)...) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    // Goes through std::get, so dereferencing an expected that holds an error throws
    // bad_variant_access; value() throws bad_expected_access carrying a copy of the error instead.
    constexpr T& operator*() & { return std::get<0>(v_); }
    constexpr const T& operator*() const& { return std::get<0>(v_); }
    constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
    constexpr T* operator->() { return &std::get<0>(v_); }
    constexpr const T* operator->() const { return &std::get<0>(v_); }
    constexpr T& value() & { check(); return std::get<0>(v_); }
    constexpr const T& value() const& { check(); return std::get<0>(v_); }
    constexpr T&& value() && { check(); return std::get<0>(std::move(v_)); }
    // Requires the error state: on a value, std::get<1> throws bad_variant_access.
    constexpr E& error() & { return std::get<1>(v_); }
    constexpr const E& error() const& { return std::get<1>(v_); }
    constexpr E&& error() && { return std::get<1>(std::move(v_)); }
    template <class U>
    constexpr T value_or(U&& u) const& { return has_value() ? **this : static_cast<T>(std::forward<U>(u)); }
    template <class U>
    constexpr T value_or(U&& u) && { return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(u)); }
    template <class... A>
    constexpr T& emplace(A&&... a) { return v_.template emplace<0>(std::forward<A>(a)...); }

    // f must itself return an expected whose error can be built from E. On an error f is not
    // called and the error is copied into f's result type.
    template <class F>
    constexpr auto and_then(F&& f) const& {
        using R = remove_cvref_t<invoke_result_t<F, const T&>>;
        return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpect, error());
    }
    template <class F>
    constexpr auto transform(F&& f) const& {
        using U = remove_cv_t<invoke_result_t<F, const T&>>;
        // A callable returning void has no result to wrap, so it needs its own branch: it runs for
        // its effect and success becomes an empty expected<void, E>.
        if constexpr (is_void_v<U>) {
            if (!has_value()) return expected<void, E>(unexpect, error());
            std::invoke(std::forward<F>(f), **this);
            return expected<void, E>();
        } else {
            return has_value() ? expected<U, E>(std::invoke(std::forward<F>(f), **this)) : expected<U, E>(unexpect, error());
        }
    }

    template <class T2, class E2>
    friend constexpr bool operator==(const expected& a, const expected<T2, E2>& b) {
        // Value against error is unequal even if T and E are the same type and hold equal
        // contents; past this test both sides are known to be in the same state.
        if (a.has_value() != b.has_value()) return false;
        return a.has_value() ? *a == *b : a.error() == b.error();
    }
    // The constraint turns away anything with an error_type, so comparing two expecteds goes to
    // the overload above and not to a comparison of T with an expected.
    template <class U>
        requires(!requires { typename U::error_type; })
    friend constexpr bool operator==(const expected& a, const U& v) { return a.has_value() && *a == v; }
    template <class E2>
    friend constexpr bool operator==(const expected& a, const unexpected<E2>& u) { return !a.has_value() && a.error() == u.error(); }

private:
    constexpr void check() const {
        if (!has_value()) throw bad_expected_access<E>(std::get<1>(v_));
    }
    variant<T, E> v_;
};

// With no value to store, a flag replaces the variant and the error member exists in both states.
template <class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    constexpr expected() noexcept : has_(true) {}
    template <class G>
    constexpr expected(const unexpected<G>& u) : has_(false), error_(u.error()) {}
    template <class G>
    constexpr expected(unexpected<G>&& u) : has_(false), error_(std::move(u).error()) {}
    template <class... A>
    constexpr explicit expected(unexpect_t, A&&... a) : has_(false), error_(std::forward<A>(a)...) {}

    constexpr bool has_value() const noexcept { return has_; }
    constexpr explicit operator bool() const noexcept { return has_; }
    constexpr void operator*() const noexcept {}
    // Returns nothing; its use is the throw, which turns an ignored failure into an exception
    // carrying a copy of the error.
    constexpr void value() const {
        if (!has_) throw bad_expected_access<E>(error_);
    }
    constexpr E& error() & { return error_; }
    constexpr const E& error() const& { return error_; }
    constexpr E&& error() && { return std::move(error_); }

    template <class E2>
    friend constexpr bool operator==(const expected& a, const expected<void, E2>& b) {
        // Two successes are equal without looking at error_; errors are compared only when both
        // sides failed.
        if (a.has_value() != b.has_value()) return false;
        return a.has_value() || a.error() == b.error();
    }

private:
    bool has_;
    // Value-initialised on success, so the default constructor needs a default-constructible E.
    // Calling error() on a success returns this blank error and does not throw.
    E error_{};
};

}  // namespace std
#endif
