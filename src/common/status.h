#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tamri {

// Status is an error value: empty message means success. `code` is an optional hint for callers
// that map errors to HTTP statuses (0 = unspecified).
class Status {
 public:
  Status() = default;
  static Status OK() { return Status(); }
  static Status Error(std::string message, int code = 0) {
    Status s;
    s.failed_ = true;
    s.message_ = std::move(message);
    s.code_ = code;
    return s;
  }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& message() const { return message_; }
  int code() const { return code_; }

  // Wrap returns a new error whose message is "<context>: <message>".
  Status Wrap(const std::string& context) const {
    if (ok()) return *this;
    return Error(context + ": " + message_, code_);
  }

 private:
  bool failed_ = false;
  std::string message_;
  int code_ = 0;
};

inline Status Errorf(std::string message, int code = 0) {
  return Status::Error(std::move(message), code);
}

// Result<T> holds either a value or an error Status.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(runtime/explicit)
  Result(Status error) : v_(std::move(error)) {}  // NOLINT(runtime/explicit)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  Status status() const { return ok() ? Status::OK() : std::get<1>(v_); }
  const std::string& message() const {
    static const std::string kEmpty;
    return ok() ? kEmpty : std::get<1>(v_).message();
  }

 private:
  std::variant<T, Status> v_;
};

}  // namespace tamri
