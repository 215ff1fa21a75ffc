// Errors are values. An Error is either empty (success) or a shared, immutable node holding the
// full text of the error, the error it wraps and an optional typed payload. Sentinel errors are
// compared by identity, so `is` keeps working however many layers have wrapped them.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vantle {

struct ErrorNode;

// Discarding one loses a failure, so the compiler refuses it.
class [[nodiscard]] Error {
 public:
  Error() = default;

  // A new error with this text and nothing underneath.
  static Error New(std::string text);
  // Formatted like fmt::format; no cause.
  template <typename... Args>
  static Error Format(fmt::format_string<Args...> format, Args&&... args) {
    return New(fmt::format(format, std::forward<Args>(args)...));
  }
  // The "<text>: %w" pattern: text is "<prefix>: <cause text>", cause is kept for is/as.
  static Error Wrap(std::string_view prefix, const Error& cause);
  // A wrapping error whose whole text is given by the caller (for "%w: detail" shapes).
  static Error WithCause(std::string text, const Error& cause);
  // An error that carries a typed payload; `as<T>` finds it anywhere in the chain.
  template <typename T>
  static Error WithPayload(std::string text, T payload, const Error& cause = {});

  // The truth test of a named error (`if (Error e = f())`, `if (err)`) reads "if there is an
  // error". On a call's result it would read as that call's success (`if (!save())` means the
  // save worked), so there it is refused, and `ok()` or `failed()` say which is meant.
  explicit operator bool() const& { return node_ != nullptr; }
  explicit operator bool() const&& = delete;
  bool ok() const { return node_ == nullptr; }
  bool failed() const { return node_ != nullptr; }

  const std::string& message() const;
  const Error& cause() const;

  // True when this error, or any error it wraps, is `target` (same identity).
  bool is(const Error& target) const;

  template <typename T>
  const T* as() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}
  std::shared_ptr<const ErrorNode> node_;
};

struct ErrorNode {
  std::string text;
  Error cause;
  std::any payload;
};

template <typename T>
Error Error::WithPayload(std::string text, T payload, const Error& cause) {
  auto node = std::make_shared<ErrorNode>();
  node->text = std::move(text);
  node->cause = cause;
  node->payload = std::move(payload);
  return Error(std::move(node));
}

template <typename T>
const T* Error::as() const {
  for (const ErrorNode* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (const T* p = std::any_cast<T>(&n->payload)) return p;
  }
  return nullptr;
}

inline bool is(const Error& err, const Error& target) { return err.is(target); }
template <typename T>
const T* as(const Error& err) {
  return err.as<T>();
}
inline Error wrap(std::string_view prefix, const Error& cause) { return Error::Wrap(prefix, cause); }

template <typename T>
using Outcome = std::expected<T, Error>;

// Shorthand for returning a failure from a function that returns Outcome<T>.
inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }

// An error from the operating system: "<what>: <strerror(errnum)>" keeping errnum for callers
// that test it (ENOENT, EWOULDBLOCK, EEXIST...).
struct SystemError {
  int errnum = 0;
};
Error systemError(int errnum);                        // text is strerror alone, Go's syscall.Errno
Error pathError(std::string_view op, std::string_view path, int errnum);  // "op path: strerror"
int errnoOf(const Error& err);  // the errno of the nearest SystemError in the chain, or 0

}  // namespace vantle
