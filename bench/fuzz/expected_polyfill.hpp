// Force-included (-include) into the fuzz build only. The fuzzer is built with
// clang 14 (-fsanitize=fuzzer), which cannot compile libstdc++ 12's
// <expected> (it needs conditionally trivial special members); this supplies
// the part of std::expected that the fuzzed sources use. The product build
// (g++) never sees this file.
#pragma once

#include <version>

#if !defined(__cpp_lib_expected)

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Supplies a result type that holds either a value or an error. A function returns a value or an
// unexpected, which converts implicitly to expected; the caller tests has_value() before reading
// either side. The general template keeps both alternatives in a variant, and the void form needs
// only an optional error. If the library announces its own expected, the guard above drops all of
// this.
template <class E>
class unexpected {
  public:
    // Excluding unexpected itself leaves copies and moves to the implicit constructors; otherwise
    // this template would be the better match for a non-const lvalue.
    template <class G = E>
    requires(!is_same_v<remove_cvref_t<G>, unexpected> &&
             is_constructible_v<E, G>) constexpr explicit unexpected(G&& error)
        : error_(std::forward<G>(error)) {}

    constexpr E& error() & noexcept { return error_; }
    constexpr const E& error() const& noexcept { return error_; }
    constexpr E&& error() && noexcept { return std::move(error_); }

  private:
    E error_;
};

// The constructor deduces G, not E, so unexpected(x) needs this guide. Its by-value parameter
// decays arrays: unexpected("bad") becomes unexpected<const char*>.
template <class E>
unexpected(E) -> unexpected<E>;

class bad_expected_access_base : public exception {
  public:
    const char* what() const noexcept override {
        return "bad access to std::expected without expected value";
    }
};

// The variant is addressed by index, 0 for the value and 1 for the error, so T and E may be the
// same type.
template <class T, class E>
class expected {
  public:
    using value_type = T;
    using error_type = E;

    constexpr expected() requires is_default_constructible_v<T> : storage_(in_place_index<0>) {}

    template <class U = T>
    requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
             is_constructible_v<T, U>) constexpr expected(U&& value)
        : storage_(in_place_index<0>, std::forward<U>(value)) {}

    template <class G>
    requires is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& error) : storage_(in_place_index<1>, error.error()) {}

    // Moving the wrapper selects the && overload of error(), so E is built from an rvalue; a plain
    // error.error() would copy.
    template <class G>
    requires is_constructible_v<E, G>
    constexpr expected(unexpected<G>&& error)
        : storage_(in_place_index<1>, std::move(error).error()) {}

    constexpr bool has_value() const noexcept { return storage_.index() == 0; }
    constexpr explicit operator bool() const noexcept { return has_value(); }

    // Requires a value: on an error std::get throws, and leaving a noexcept function that way ends
    // the process. Use value() for a catchable exception.
    constexpr T& operator*() & noexcept { return std::get<0>(storage_); }
    constexpr const T& operator*() const& noexcept { return std::get<0>(storage_); }
    constexpr T&& operator*() && noexcept { return std::get<0>(std::move(storage_)); }
    constexpr T* operator->() noexcept { return &std::get<0>(storage_); }
    constexpr const T* operator->() const noexcept { return &std::get<0>(storage_); }

    constexpr T& value() & {
        if (!has_value()) throw bad_expected_access_base();
        return **this;
    }
    constexpr const T& value() const& {
        if (!has_value()) throw bad_expected_access_base();
        return **this;
    }

    constexpr E& error() & noexcept { return std::get<1>(storage_); }
    constexpr const E& error() const& noexcept { return std::get<1>(storage_); }
    constexpr E&& error() && noexcept { return std::get<1>(std::move(storage_)); }

    // Returns a copy of the value even when called on a temporary, as the only overload is const&.
    template <class U>
    constexpr T value_or(U&& fallback) const& {
        return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
    }

  private:
    variant<T, E> storage_;
};

// An expected without a value: success, or an error.
template <class E>
class expected<void, E> {
  public:
    using value_type = void;
    using error_type = E;

    constexpr expected() noexcept = default;

    template <class G>
    requires is_constructible_v<E, const G&>
    constexpr expected(const unexpected<G>& error) : error_(in_place, error.error()) {}

    template <class G>
    requires is_constructible_v<E, G>
    constexpr expected(unexpected<G>&& error) : error_(in_place, std::move(error).error()) {}

    // The test is inverted here: an engaged optional means failure, so a default-constructed
    // object is a success.
    constexpr bool has_value() const noexcept { return !error_.has_value(); }
    constexpr explicit operator bool() const noexcept { return has_value(); }
    constexpr void value() const {
        if (!has_value()) throw bad_expected_access_base();
    }
    constexpr void operator*() const noexcept {}

    // Requires an error: dereferencing the empty optional of a success is undefined behaviour.
    constexpr E& error() & noexcept { return *error_; }
    constexpr const E& error() const& noexcept { return *error_; }
    constexpr E&& error() && noexcept { return std::move(*error_); }

  private:
    optional<E> error_;
};

}  // namespace std

#endif
