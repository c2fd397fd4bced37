/*
 * Defines the public side of an event sink: Success, Error and EndOfStream forward to protected
 * virtual hooks that a concrete sink implements. Each call passes a pointer to the given event or
 * details, or null when none is given.
 */
#pragma once
#include <string>

namespace flutter {

// Where a stream's events go; usable from any thread the messenger allows.
template <typename T>
class EventSink {
 public:
  EventSink() = default;
  virtual ~EventSink() = default;
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Passes the event's address, which is valid only for the call.
  void Success(const T& event) { SuccessInternal(&event); }
  void Success() { SuccessInternal(nullptr); }
  void Error(const std::string& error_code, const std::string& error_message, const T& error_details) {
    ErrorInternal(error_code, error_message, &error_details);
  }
  // Without details the hook gets a null pointer; the message defaults to empty.
  void Error(const std::string& error_code, const std::string& error_message = "") {
    ErrorInternal(error_code, error_message, nullptr);
  }
  // Signals that no more events follow.
  void EndOfStream() { EndOfStreamInternal(); }

 protected:
  // Receives null when no event was given.
  virtual void SuccessInternal(const T* event = nullptr) = 0;
  virtual void ErrorInternal(const std::string& error_code, const std::string& error_message,
                             const T* error_details) = 0;
  virtual void EndOfStreamInternal() = 0;
};

}  // namespace flutter
