/*
 * Defines the two callbacks an event channel drives when the Dart side listens and cancels.
 * StreamHandler's public OnListen and OnCancel forward to protected virtual hooks, and each
 * returns either null for success or a StreamHandlerError whose code, message and details are
 * reported back.
 */
#pragma once
#include <memory>
#include <string>

#include "event_sink.h"

namespace flutter {

// The error's fields are const, so an error can't be assigned after it is built; error_details may
// be null.
template <typename T>
struct StreamHandlerError {
  const std::string error_code;
  const std::string error_message;
  const std::unique_ptr<T> error_details;

  // error_details is moved in, so the error owns the details.
  StreamHandlerError(const std::string& error_code, const std::string& error_message,
                     std::unique_ptr<T>&& error_details)
      : error_code(error_code), error_message(error_message), error_details(std::move(error_details)) {}
};

// What an event channel calls when the Dart side listens and cancels.
template <typename T>
class StreamHandler {
 public:
  StreamHandler() = default;
  virtual ~StreamHandler() = default;
  StreamHandler(const StreamHandler&) = delete;
  StreamHandler& operator=(const StreamHandler&) = delete;

  // Ownership of the event sink passes to the handler, which keeps it to send events.
  std::unique_ptr<StreamHandlerError<T>> OnListen(const T* arguments, std::unique_ptr<EventSink<T>>&& events) {
    return OnListenInternal(arguments, std::move(events));
  }
  // arguments may be null.
  std::unique_ptr<StreamHandlerError<T>> OnCancel(const T* arguments) { return OnCancelInternal(arguments); }

 protected:
  // Returns null for success or an error to report.
  virtual std::unique_ptr<StreamHandlerError<T>> OnListenInternal(const T* arguments,
                                                                 std::unique_ptr<EventSink<T>>&& events) = 0;
  virtual std::unique_ptr<StreamHandlerError<T>> OnCancelInternal(const T* arguments) = 0;
};

}  // namespace flutter
