// Result<T>: the one return type of every fallible operation in the core.
//
// A Result holds either a value or one human-readable error text. Error texts
// travel unchanged up to the page that made the call, so they are plain
// strings, never codes. TRY(expr) returns early with the error of a failed
// Result; TRY_ASSIGN(var, expr) binds the value of a successful one.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace fw {

struct Error {
    std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
    // A value of another type that converts to T, as `return text;` from a
    // function whose Result holds a SharedText.
    template <class U, class = std::enable_if_t<!std::is_same_v<std::decay_t<U>, T> &&
                                                !std::is_same_v<std::decay_t<U>, Error> &&
                                                !std::is_same_v<std::decay_t<U>, Result> &&
                                                std::is_convertible_v<U&&, T>>>
    Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(v_).message; }
    Error take_error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return e_->message; }
    Error take_error() && { return std::move(*e_); }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace fw

#define FW_CONCAT_INNER(a, b) a##b
#define FW_CONCAT(a, b) FW_CONCAT_INNER(a, b)

#define TRY(expr)                                              \
    do {                                                       \
        auto&& fw_try_r_ = (expr);                             \
        if (!fw_try_r_.ok()) return std::move(fw_try_r_).take_error(); \
    } while (0)

#define FW_TRY_ASSIGN_IMPL(tmp, var, expr)               \
    auto tmp = (expr);                                   \
    if (!tmp.ok()) return std::move(tmp).take_error();   \
    var = std::move(tmp).value()

#define TRY_ASSIGN(var, expr) FW_TRY_ASSIGN_IMPL(FW_CONCAT(fw_try_tmp_, __LINE__), var, expr)
