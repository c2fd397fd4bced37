/*
 * Public overloads turn references into pointers for three protected hooks, so a subclass sees
 * null wherever no value or no error details were given. Success() and the two-argument Error both
 * pass nullptr. Each subclass decides what each outcome does.
 */
#pragma once
#include <string>

namespace flutter {

// The reply to one method call: exactly one of the three is meant to be called.
template <typename T>
class MethodResult {
 public:
  MethodResult() = default;
  virtual ~MethodResult() = default;
  MethodResult(const MethodResult&) = delete;
  MethodResult& operator=(const MethodResult&) = delete;

  // The pointer refers to the caller's argument, which may be a temporary, so a hook that keeps
  // the value must copy it before returning.
  void Success(const T& result) { SuccessInternal(&result); }
  void Success() { SuccessInternal(nullptr); }
  void Error(const std::string& error_code, const std::string& error_message, const T& error_details) {
    ErrorInternal(error_code, error_message, &error_details);
  }
  void Error(const std::string& error_code, const std::string& error_message = "") {
    ErrorInternal(error_code, error_message, nullptr);
  }
  void NotImplemented() { NotImplementedInternal(); }

 protected:
  virtual void SuccessInternal(const T* result) = 0;
  virtual void ErrorInternal(const std::string& error_code, const std::string& error_message,
                             const T* error_details) = 0;
  virtual void NotImplementedInternal() = 0;
};

}  // namespace flutter
