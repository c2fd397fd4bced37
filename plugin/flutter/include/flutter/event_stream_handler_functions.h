/*
 * Adapts two std::function objects into a StreamHandler, so a stream can be handled without a
 * subclass. Each hook calls its function if one is set; a missing function turns into a
 * StreamHandlerError with the code "error" and a message naming the missing handler.
 */
#pragma once
#include <functional>
#include <memory>

#include "event_sink.h"
#include "event_stream_handler.h"

namespace flutter {

// Called with the listen call's arguments and the sink that takes the stream's events.
template <typename T>
using StreamHandlerListen =
    std::function<std::unique_ptr<StreamHandlerError<T>>(const T* arguments, std::unique_ptr<EventSink<T>>&& events)>;
// Called with the cancel call's arguments.
template <typename T>
using StreamHandlerCancel = std::function<std::unique_ptr<StreamHandlerError<T>>(const T* arguments)>;

// A stream handler made of two functions; either may be null.
template <typename T>
class StreamHandlerFunctions : public StreamHandler<T> {
 public:
  // Either function may be null; the hooks check for that.
  StreamHandlerFunctions(StreamHandlerListen<T> on_listen, StreamHandlerCancel<T> on_cancel)
      : on_listen_(std::move(on_listen)), on_cancel_(std::move(on_cancel)) {}
  ~StreamHandlerFunctions() override = default;

 protected:
  std::unique_ptr<StreamHandlerError<T>> OnListenInternal(const T* arguments,
                                                         std::unique_ptr<EventSink<T>>&& events) override {
    // Without on_listen_, the error "No OnListen handler set" is returned, which an event channel
    // sends as an error envelope.
    if (on_listen_) return on_listen_(arguments, std::move(events));
    return std::make_unique<StreamHandlerError<T>>("error", "No OnListen handler set", nullptr);
  }
  std::unique_ptr<StreamHandlerError<T>> OnCancelInternal(const T* arguments) override {
    // Without on_cancel_, the error "No OnCancel handler set" is returned.
    if (on_cancel_) return on_cancel_(arguments);
    return std::make_unique<StreamHandlerError<T>>("error", "No OnCancel handler set", nullptr);
  }

 private:
  // Called for each listen if set.
  StreamHandlerListen<T> on_listen_;
  // Called for each cancel if set.
  StreamHandlerCancel<T> on_cancel_;
};

}  // namespace flutter
