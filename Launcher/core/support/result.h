#pragma once
// How the core reports an operation that can fail: a Result holds either the value or
// the reason in words fit for the log. Status is the Result of an operation without a
// value. std::optional keeps its one meaning, "may be absent".
#include <cassert>
#include <string>
#include <utility>
#include <variant>

namespace brantock {

// The reason an operation failed; `return Error{"..."};` from a function returning a Result.
struct Error {
    std::string text;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v(std::in_place_index<1>, std::move(error.text)) {}

    bool ok() const { return v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(v);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(v);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(v));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Empty when the operation succeeded.
    const std::string& error() const {
        static const std::string none;
        return ok() ? none : std::get<1>(v);
    }

private:
    std::variant<T, std::string> v;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : failure(std::move(error.text)), failed(true) {}

    bool ok() const { return !failed; }
    explicit operator bool() const { return ok(); }
    // Empty when the operation succeeded.
    const std::string& error() const { return failure; }

private:
    std::string failure;
    bool failed = false;
};

using Status = Result<void>;

} // namespace brantock
