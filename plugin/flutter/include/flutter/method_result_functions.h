/*
 * Adapts three std::function callbacks into a MethodResult. Each hook checks whether its function
 * is set and silently drops the outcome when it is not. The template defaults to EncodableValue,
 * which is only forward declared here.
 */
#pragma once
#include <functional>
#include <string>
#include <utility>

#include "method_result.h"

namespace flutter {

// Only declared, because the default template argument needs the name but not the full type.
class EncodableValue;

template <typename T>
using ResultHandlerSuccess = std::function<void(const T* result)>;
template <typename T>
using ResultHandlerError =
    std::function<void(const std::string& error_code, const std::string& error_message, const T* error_details)>;
template <typename T>
using ResultHandlerNotImplemented = std::function<void()>;

// A method result made of functions; a null function ignores that outcome.
template <typename T = EncodableValue>
class MethodResultFunctions : public MethodResult<T> {
 public:
  MethodResultFunctions(ResultHandlerSuccess<T> on_success, ResultHandlerError<T> on_error,
                        ResultHandlerNotImplemented<T> on_not_implemented)
      : on_success_(std::move(on_success)),
        on_error_(std::move(on_error)),
        on_not_implemented_(std::move(on_not_implemented)) {}
  virtual ~MethodResultFunctions() = default;
  MethodResultFunctions(const MethodResultFunctions&) = delete;
  MethodResultFunctions& operator=(const MethodResultFunctions&) = delete;

 protected:
  void SuccessInternal(const T* result) override {
    // For example, if the object is built with only on_success, a later NotImplemented() or
    // Error() does nothing. result may be null when Success() was called without a value.
    if (on_success_) on_success_(result);
  }
  void ErrorInternal(const std::string& error_code, const std::string& error_message,
                     const T* error_details) override {
    if (on_error_) on_error_(error_code, error_message, error_details);
  }
  void NotImplementedInternal() override {
    if (on_not_implemented_) on_not_implemented_();
  }

 private:
  ResultHandlerSuccess<T> on_success_;
  ResultHandlerError<T> on_error_;
  ResultHandlerNotImplemented<T> on_not_implemented_;
};

}  // namespace flutter
