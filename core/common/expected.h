/*
 * Provides std::expected and std::unexpected for the project. Where the library defines
 * __cpp_lib_expected, its own header is included; otherwise the templates below are declared in
 * namespace std. An expected keeps exactly one of a value or an error in a std::variant: index 0
 * holds the value (monostate when T is void) and index 1 the error, so has_value is an index test.
 * unexpected<E> and the unexpect tag send construction to the error side, and only value() checks
 * which side is held. The monadic members run a function on one side and pass the other side
 * through unchanged.
 */
#pragma once

// Include this instead of <expected>.
//
// g++ 12 ships std::expected. The fuzz targets are built with clang 14, whose concepts support
// is too old for libstdc++'s <expected>, so for that compiler alone this header supplies a small
// stand-in with the subset of the interface the project uses. Release and test builds always use
// the library's own type.

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Carries an error into an expected: both converting constructors of expected take it and build
// the error alternative from error().
template <class E>
class unexpected {
public:
    // The constraint keeps this template from outbidding the copy and move constructors when given
    // another unexpected, and admits only arguments E can be built from.
    template <class Err = E>
        requires(!is_same_v<remove_cvref_t<Err>, unexpected> && is_constructible_v<E, Err>)
    constexpr explicit unexpected(Err&& e) : error_(std::forward<Err>(e)) {}

    constexpr const E& error() const& noexcept { return error_; }
    constexpr E& error() & noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

    friend constexpr bool operator==(const unexpected& a, const unexpected& b) {
        return a.error_ == b.error_;
    }

private:
    E error_;
};

// Lets std::unexpected(x) deduce E from x, taken by value so references and const are dropped.
template <class E>
unexpected(E) -> unexpected<E>;

template <class E>
class bad_expected_access : public exception {
public:
    explicit bad_expected_access(E e) : error_(std::move(e)) {}
    const char* what() const noexcept override { return "bad access to std::expected"; }
    const E& error() const& noexcept { return error_; }

private:
    E error_;
};

// The explicit default constructor keeps a bare {} from converting to this tag, so only the
// unexpect constant selects the error constructors.
struct unexpect_t {
    explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

namespace expected_detail {
// True only for expected specializations, declared at the end of the header once expected exists;
// the value constructor uses it to turn away any expected as U.
template <class T>
struct is_expected : false_type {};
}  // namespace expected_detail

template <class T, class E>
class expected {
    using Stored = conditional_t<is_void_v<T>, monostate, T>;

public:
    using value_type = T;
    using error_type = E;
    using unexpected_type = unexpected<E>;
    template <class U>
    using rebind = expected<U, error_type>;

    // Holds a value-initialized value; for void T this is the success state, so return {} from a
    // function returning expected<void, E> reports success.
    constexpr expected()
        requires(is_void_v<T> || is_default_constructible_v<Stored>)
        : v_(in_place_index<0>) {}

    // Excluding expected, the tags and other expecteds leaves those arguments to their own
    // constructors instead of being taken as a value.
    template <class U = Stored>
        requires(!is_void_v<T> && !is_same_v<remove_cvref_t<U>, expected> &&
                 !is_same_v<remove_cvref_t<U>, in_place_t> &&
                 !is_same_v<remove_cvref_t<U>, unexpect_t> &&
                 !expected_detail::is_expected<remove_cvref_t<U>>::value &&
                 is_constructible_v<Stored, U>)
    constexpr expected(U&& v) : v_(in_place_index<0>, std::forward<U>(v)) {}

    template <class G>
        requires is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}

    template <class G>
        requires is_constructible_v<E, G>
    constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u).error()) {}

    template <class... Args>
    constexpr explicit expected(in_place_t, Args&&... args)
        : v_(in_place_index<0>, std::forward<Args>(args)...) {}

    template <class... Args>
    constexpr explicit expected(unexpect_t, Args&&... args)
        : v_(in_place_index<1>, std::forward<Args>(args)...) {}

    // Converts from an expected of other types, keeping its side: the value through convert, the
    // error copied; explicit only when const G& does not convert implicitly to E.
    template <class U, class G>
        requires(!is_same_v<expected<U, G>, expected> &&
                 (is_void_v<T> ? is_void_v<U> : is_constructible_v<Stored, const U&>) &&
                 is_constructible_v<E, const G&>)
    constexpr explicit(!is_convertible_v<const G&, E>) expected(const expected<U, G>& other)
        : v_(other.has_value() ? V(in_place_index<0>, convert(other)) : V(in_place_index<1>, other.error())) {}

    constexpr bool has_value() const noexcept { return v_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // Precondition: has_value(); unlike value(), nothing is checked.
    constexpr const Stored& operator*() const& noexcept { return std::get<0>(v_); }
    constexpr Stored& operator*() & noexcept { return std::get<0>(v_); }
    constexpr Stored&& operator*() && noexcept { return std::get<0>(std::move(v_)); }
    constexpr const Stored* operator->() const noexcept { return &std::get<0>(v_); }
    constexpr Stored* operator->() noexcept { return &std::get<0>(v_); }

    constexpr decltype(auto) value() const& {
        check();
        // The parentheses make decltype(auto) yield a reference to the stored value, not a copy;
        // for void T nothing is returned after the check.
        if constexpr (!is_void_v<T>) return (std::get<0>(v_));
    }
    constexpr decltype(auto) value() & {
        check();
        if constexpr (!is_void_v<T>) return (std::get<0>(v_));
    }
    constexpr decltype(auto) value() && {
        check();
        if constexpr (!is_void_v<T>) return std::get<0>(std::move(v_));
    }

    constexpr const E& error() const& noexcept { return std::get<1>(v_); }
    constexpr E& error() & noexcept { return std::get<1>(v_); }
    constexpr E&& error() && noexcept { return std::get<1>(std::move(v_)); }

    // An expected<int, E> holding an error gives 7 for value_or(7); holding 3 it gives 3.
    template <class U>
    constexpr Stored value_or(U&& fallback) const& {
        return has_value() ? **this : static_cast<Stored>(std::forward<U>(fallback));
    }
    template <class U>
    constexpr Stored value_or(U&& fallback) && {
        return has_value() ? std::move(**this) : static_cast<Stored>(std::forward<U>(fallback));
    }

    // Replaces whatever is held, an error included, so has_value() is true afterwards.
    template <class... Args>
    constexpr Stored& emplace(Args&&... args) {
        return v_.template emplace<0>(std::forward<Args>(args)...);
    }

    // f must return an expected whose error can be built from E, since an error is passed on as
    // R(unexpect, error()).
    template <class F>
    constexpr auto and_then(F&& f) const& {
        using R = remove_cvref_t<decltype(call(f, *this))>;
        if (has_value()) return call(f, *this);
        return R(unexpect, error());
    }
    template <class F>
    constexpr auto and_then(F&& f) && {
        using R = remove_cvref_t<decltype(call(f, std::move(*this)))>;
        if (has_value()) return call(f, std::move(*this));
        return R(unexpect, std::move(*this).error());
    }
    // Wraps f's result as expected<U, E>; when f returns void the result is an empty success.
    template <class F>
    constexpr auto transform(F&& f) const& {
        using U = remove_cvref_t<decltype(call(f, *this))>;
        if (!has_value()) return expected<U, E>(unexpect, error());
        if constexpr (is_void_v<U>) {
            call(f, *this);
            return expected<U, E>();
        } else {
            return expected<U, E>(in_place, call(f, *this));
        }
    }
    template <class F>
    constexpr auto transform(F&& f) && {
        using U = remove_cvref_t<decltype(call(f, std::move(*this)))>;
        if (!has_value()) return expected<U, E>(unexpect, std::move(*this).error());
        if constexpr (is_void_v<U>) {
            call(f, std::move(*this));
            return expected<U, E>();
        } else {
            return expected<U, E>(in_place, call(f, std::move(*this)));
        }
    }
    // f receives the error and returns an expected R; a held value is carried over by building R
    // from *this.
    template <class F>
    constexpr auto or_else(F&& f) const& {
        using R = remove_cvref_t<decltype(f(error()))>;
        if (has_value()) return R(*this);
        return f(error());
    }
    // Maps only the error through f; a value, or the void success, is copied into expected<T, G>.
    template <class F>
    constexpr auto transform_error(F&& f) const& {
        using G = remove_cvref_t<decltype(f(error()))>;
        if (has_value()) {
            if constexpr (is_void_v<T>) {
                return expected<T, G>();
            } else {
                return expected<T, G>(in_place, **this);
            }
        }
        return expected<T, G>(unexpect, f(error()));
    }

    // Equal when both hold values that compare equal (always so for void T), or both hold errors
    // that compare equal.
    template <class T2, class E2>
    friend constexpr bool operator==(const expected& a, const expected<T2, E2>& b) {
        if (a.has_value() != b.has_value()) return false;
        if (!a.has_value()) return a.error() == b.error();
        if constexpr (is_void_v<T>) {
            return true;
        } else {
            return *a == *b;
        }
    }
    template <class G>
    friend constexpr bool operator==(const expected& a, const unexpected<G>& u) {
        return !a.has_value() && a.error() == u.error();
    }

private:
    using V = variant<Stored, E>;

    template <class U, class G>
    static constexpr Stored convert(const expected<U, G>& other) {
        if constexpr (is_void_v<T>) {
            return Stored{};
        } else {
            return Stored(*other);
        }
    }
    // Calls f with no arguments for void T, otherwise with the value; forwarding Self lets the
    // rvalue overloads move the value into f.
    template <class F, class Self>
    static constexpr decltype(auto) call(F& f, Self&& self) {
        if constexpr (is_void_v<T>) {
            return f();
        } else {
            return f(*std::forward<Self>(self));
        }
    }
    // Throws a copy of the error, so the expected keeps its own.
    constexpr void check() const {
        if (!has_value()) throw bad_expected_access<E>(error());
    }

    V v_;
};

namespace expected_detail {
template <class T, class E>
struct is_expected<expected<T, E>> : true_type {};
}  // namespace expected_detail

}  // namespace std

#endif
