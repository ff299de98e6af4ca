#pragma once
// Error values: an Error is either nil (success) or a shared, immutable chain
// of messages. Wrapping keeps the cause, so Is() can find a sentinel through
// any number of "call.Name: %w" layers and As<T>() can find a typed error.

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvalin {

class Error;

// Base of every error's payload. Typed errors derive from it.
class ErrorInfo {
 public:
  virtual ~ErrorInfo() = default;
  virtual std::string Message() const = 0;
  // The wrapped cause, or nullptr.
  virtual const ErrorInfo* Cause() const { return nullptr; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}

  // True when this holds an error (Go: err != nil).
  explicit operator bool() const { return info_ != nullptr; }
  bool IsNil() const { return info_ == nullptr; }

  std::string Message() const { return info_ ? info_->Message() : std::string(); }
  const ErrorInfo* Info() const { return info_.get(); }
  const std::shared_ptr<const ErrorInfo>& Shared() const { return info_; }

  // Identity comparison, as with Go's == on sentinel errors.
  friend bool operator==(const Error& a, const Error& b) { return a.info_ == b.info_; }

 private:
  std::shared_ptr<const ErrorInfo> info_;
};

namespace detail {
class MessageError final : public ErrorInfo {
 public:
  explicit MessageError(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

class WrappedError final : public ErrorInfo {
 public:
  WrappedError(std::string msg, Error cause) : msg_(std::move(msg)), cause_(std::move(cause)) {}
  std::string Message() const override { return msg_; }
  const ErrorInfo* Cause() const override { return cause_.Info(); }

 private:
  std::string msg_;
  Error cause_;
};

template <class T>
constexpr bool kIsError = std::is_same_v<std::decay_t<T>, Error>;

template <class... Args>
const Error* FirstError(const Args&... args) {
  const Error* found = nullptr;
  auto pick = [&](const auto& a) {
    if constexpr (kIsError<decltype(a)>) {
      if (!found && a) found = &a;
    }
  };
  (pick(args), ...);
  return found;
}
}  // namespace detail

// A new error with a fixed message (Go: errors.New).
inline Error NewError(std::string msg) { return Error(std::make_shared<detail::MessageError>(std::move(msg))); }

// Formats with fmt; the first Error argument becomes the wrapped cause
// (Go: fmt.Errorf with %w). Write "{}" where Go writes "%w".
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::string msg = fmt::format(f, std::forward<Args>(args)...);
  if (const Error* cause = detail::FirstError(args...)) {
    return Error(std::make_shared<detail::WrappedError>(std::move(msg), *cause));
  }
  return NewError(std::move(msg));
}

// "prefix: cause" keeping the cause.
inline Error Wrap(const Error& cause, std::string_view prefix) {
  if (!cause) return cause;
  return Error(std::make_shared<detail::WrappedError>(fmt::format("{}: {}", prefix, cause.Message()), cause));
}

// Is reports whether target appears anywhere in err's chain (by identity).
inline bool Is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (const ErrorInfo* e = err.Info(); e; e = e->Cause()) {
    if (e == target.Info()) return true;
  }
  return false;
}

// As finds the first error of type T in err's chain.
template <class T>
const T* As(const Error& err) {
  for (const ErrorInfo* e = err.Info(); e; e = e->Cause()) {
    if (auto* t = dynamic_cast<const T*>(e)) return t;
  }
  return nullptr;
}

// Builds an Error from a typed payload.
template <class T, class... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Result<T>: a value or a non-nil Error.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  // A nil err would read as a failure without a cause: it becomes one
  // that says so, so the fault shows instead of passing as an empty error.
  Result(Error err)  // NOLINT: implicit by design
      : v_(std::in_place_index<1>, err ? std::move(err) : NewError("internal error: failure without an error")) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error, or a nil Error when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace korvalin

template <>
struct fmt::formatter<korvalin::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const korvalin::Error& e, Ctx& ctx) const {
    std::string m = e ? e.Message() : std::string("<nil>");
    return fmt::formatter<std::string_view>::format(m, ctx);
  }
};

#define KORVALIN_CONCAT_INNER(a, b) a##b
#define KORVALIN_CONCAT(a, b) KORVALIN_CONCAT_INNER(a, b)

// Returns the Error from the enclosing function when expr yields one.
#define KV_TRY(expr)                        \
  do {                                      \
    if (::korvalin::Error kv_e_ = (expr)) { \
      return kv_e_;                         \
    }                                       \
  } while (0)

// lhs = value of a Result, or return its error.
#define KV_ASSIGN_OR_RETURN(lhs, expr)                                                         \
  auto KORVALIN_CONCAT(kv_r_, __LINE__) = (expr);                                              \
  if (!KORVALIN_CONCAT(kv_r_, __LINE__).ok()) return KORVALIN_CONCAT(kv_r_, __LINE__).error(); \
  lhs = std::move(KORVALIN_CONCAT(kv_r_, __LINE__)).value()
