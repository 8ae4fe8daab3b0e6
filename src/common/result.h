#pragma once
// Errors travel as values carrying their display text.
#include <QString>
#include <optional>
#include <utility>
#include <variant>

namespace qm {

struct Error {
    QString text;
    // The system's error number behind it, when a system call failed (errno);
    // 0 otherwise. Lets a caller tell a full disk from a wrong path.
    int os_code = 0;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error e) : v_(std::move(e)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e)) {}
    bool ok() const { return !e_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *e_; }

private:
    std::optional<Error> e_;
};

inline Error fail(QString text) { return Error{std::move(text)}; }

}  // namespace qm
