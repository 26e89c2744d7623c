// The one error value of the code base and the Result type built on it.
//
// An Error holds one text, "CODE" or "CODE: detail"; code() is what precedes
// the first ':'. Errors of system calls carry "<op> <path>: <strerror>" and
// remember their errno so that callers can ask "does not exist?".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace velmor::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int sysErrno = 0) : text_(std::move(text)), errno_(sysErrno) {}

  // "<op> <path>: <strerror(err)>", remembering err.
  static Error fromErrno(std::string_view op, std::string_view path, int err);
  // "<op>: <strerror(err)>" for calls that name no path.
  static Error fromErrno(std::string_view op, int err);

  const std::string& text() const { return text_; }
  // The text before the first ':' (the whole text when there is none).
  std::string code() const;
  int sysErrno() const { return errno_; }
  bool isNotExist() const;

  // A new error whose text is "<prefix>: <this text>", keeping errno.
  Error wrap(std::string_view prefix) const;

 private:
  std::string text_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

}  // namespace velmor::base

#define VELMOR_CONCAT_INNER(a, b) a##b
#define VELMOR_CONCAT(a, b) VELMOR_CONCAT_INNER(a, b)

// Returns the error of a failed Result/Status from the enclosing function.
#define VELMOR_TRY(expr)                                          \
  do {                                                            \
    auto&& velmor_try_result = (expr);                            \
    if (!velmor_try_result)                                       \
      return std::unexpected(std::move(velmor_try_result).error()); \
  } while (0)

// `VELMOR_ASSIGN_OR_RETURN(auto x, f());` declares x from the value of f() or
// returns f()'s error.
#define VELMOR_ASSIGN_OR_RETURN(decl, expr) \
  VELMOR_ASSIGN_OR_RETURN_IMPL(VELMOR_CONCAT(velmor_result_, __LINE__), decl, expr)
#define VELMOR_ASSIGN_OR_RETURN_IMPL(tmp, decl, expr)             \
  auto tmp = (expr);                                              \
  if (!tmp) return std::unexpected(std::move(tmp).error());       \
  decl = std::move(*tmp)
