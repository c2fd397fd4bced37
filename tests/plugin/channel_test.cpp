// Method and event channels of our client-wrapper subset over an in-memory messenger:
// what the Dart side receives for each call, reply and event.
#include <flutter/event_channel.h>
#include <flutter/event_stream_handler_functions.h>
#include <flutter/method_channel.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using flutter::EncodableValue;
using Bytes = std::vector<uint8_t>;

// Stands in for the engine with no threads: a delivered message runs its handler at once, and
// whatever the plugin side sends out is only recorded.
class MemoryMessenger : public flutter::BinaryMessenger {
 public:
  struct Sent {
    std::string channel;
    Bytes bytes;
  };
  void Send(const std::string& channel, const uint8_t* message, size_t size,
            flutter::BinaryReply reply = nullptr) const override {
    // Events from an EventSink arrive here; the reply callback is dropped, so nothing ever answers
    // what the plugin side sends.
    sent.push_back({channel, Bytes(message, message + size)});
    (void)reply;
  }
  // A null handler removes the channel's entry, which lets a test check unregistration through
  // `handlers`.
  void SetMessageHandler(const std::string& channel, flutter::BinaryMessageHandler handler) override {
    if (handler) {
      handlers[channel] = std::move(handler);
    } else {
      handlers.erase(channel);
    }
  }
  // Delivers `message` as the Dart side would; the replies that came before it returned.
  // A reply may also come later: `replies` keeps every one.
  std::vector<Bytes> Deliver(const std::string& channel, const Bytes& message) {
    // Remembers how many replies existed so only the ones produced during this delivery are
    // returned; e.g. with 3 stored and one new answer, the slice starts at index 3 and holds one
    // entry.
    const size_t before = replies->size();
    // The reply lambda holds its own shared copy of the vector, so a reply given after Deliver
    // returns still lands in it.
    std::shared_ptr<std::vector<Bytes>> all = replies;
    handlers.at(channel)(message.data(), message.size(),
                         [all](const uint8_t* reply, size_t size) { all->emplace_back(reply, reply + size); });
    return std::vector<Bytes>(replies->begin() + static_cast<std::ptrdiff_t>(before), replies->end());
  }
  std::shared_ptr<std::vector<Bytes>> replies = std::make_shared<std::vector<Bytes>>();
  mutable std::vector<Sent> sent;
  std::map<std::string, flutter::BinaryMessageHandler> handlers;
};

// Both sides use the shared standard codec instance, so expected envelopes can be built with the
// same encoder the channels use.
const flutter::StandardMethodCodec& Codec() { return flutter::StandardMethodCodec::GetInstance(); }

Bytes CallBytes(const std::string& method, EncodableValue arguments = EncodableValue()) {
  return *Codec().EncodeMethodCall(
      flutter::MethodCall<EncodableValue>(method, std::make_unique<EncodableValue>(std::move(arguments))));
}

// With no argument this is the success envelope carrying null, which is what a bare `Success()`
// produces.
Bytes Success(const EncodableValue& value = EncodableValue()) { return *Codec().EncodeSuccessEnvelope(&value); }

TEST(MethodChannel, EachCallGetsExactlyOneReply) {
  MemoryMessenger messenger;
  flutter::MethodChannel<EncodableValue> channel(&messenger, "strellan", &Codec());
  std::unique_ptr<flutter::MethodResult<EncodableValue>> kept;
  channel.SetMethodCallHandler([&](const flutter::MethodCall<EncodableValue>& call,
                                   std::unique_ptr<flutter::MethodResult<EncodableValue>> result) {
    if (call.method_name() == "getCoreVersion") {
      result->Success(EncodableValue("26.1.13"));
      result->Success(EncodableValue("again"));  // a second answer is dropped
    } else if (call.method_name() == "startVpn") {
      result->Error("INVALID_ARGUMENT", "Missing or invalid config");
    } else if (call.method_name() == "later") {
      kept = std::move(result);
    } else if (call.method_name() == "dropped") {
      // no answer at all
    } else {
      result->NotImplemented();
    }
  });
  EXPECT_EQ(messenger.Deliver("strellan", CallBytes("getCoreVersion")), std::vector<Bytes>{Success(EncodableValue("26.1.13"))});
  EXPECT_EQ(messenger.Deliver("strellan", CallBytes("startVpn")),
            std::vector<Bytes>{*Codec().EncodeErrorEnvelope("INVALID_ARGUMENT", "Missing or invalid config")});
  // An unknown method answered with NotImplemented reaches Dart as a reply with no bytes.
  EXPECT_EQ(messenger.Deliver("strellan", CallBytes("unknownMethod")), std::vector<Bytes>{Bytes{}});
  // A handler that lets its result go without answering still produces exactly one reply, the same
  // empty one.
  EXPECT_EQ(messenger.Deliver("strellan", CallBytes("dropped")), std::vector<Bytes>{Bytes{}});
  EXPECT_EQ(messenger.Deliver("strellan", Bytes{0x03, 0x01}), std::vector<Bytes>{Bytes{}});  // not a call
  // The result is parked in `kept`, so no reply exists yet when delivery returns.
  EXPECT_TRUE(messenger.Deliver("strellan", CallBytes("later")).empty());
  ASSERT_NE(kept, nullptr);
  kept->Success();
  // The late answer appears at the end of the shared reply list, outside any Deliver slice.
  EXPECT_EQ(messenger.replies->back(), Success());
  channel.SetMethodCallHandler(nullptr);
  EXPECT_EQ(messenger.handlers.count("strellan"), 0u);
}

TEST(EventChannel, ListenEventsAndCancelAsTheDartStreamSeesThem) {
  MemoryMessenger messenger;
  flutter::EventChannel<EncodableValue> channel(&messenger, "strellan/status", &Codec());
  std::unique_ptr<flutter::EventSink<EncodableValue>> sink;
  int listens = 0;
  int cancels = 0;
  channel.SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<EncodableValue>>(
      [&](const EncodableValue*, std::unique_ptr<flutter::EventSink<EncodableValue>>&& events)
          -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
        ++listens;
        sink = std::move(events);
        return nullptr;
      },
      [&](const EncodableValue*) -> std::unique_ptr<flutter::StreamHandlerError<EncodableValue>> {
        ++cancels;
        return nullptr;
      }));

  // Cancel before any listen is refused with an error envelope and never reaches the cancel
  // function.
  EXPECT_EQ(messenger.Deliver("strellan/status", CallBytes("cancel")),
            std::vector<Bytes>{*Codec().EncodeErrorEnvelope("error", "No active stream to cancel")});
  // A successful listen is acknowledged with a null success envelope, and the handler keeps the
  // sink to send events later.
  EXPECT_EQ(messenger.Deliver("strellan/status", CallBytes("listen")), std::vector<Bytes>{Success()});
  ASSERT_NE(sink, nullptr);
  sink->Success(EncodableValue(flutter::EncodableList{EncodableValue("CONNECTED")}));
  sink->Error("E", "bad");
  sink->EndOfStream();
  // Each sink call becomes one Send on the channel's own name: a success envelope, an error
  // envelope, and for end of stream an empty message.
  ASSERT_EQ(messenger.sent.size(), 3u);
  EXPECT_EQ(messenger.sent[0].channel, "strellan/status");
  EXPECT_EQ(messenger.sent[0].bytes, Success(EncodableValue(flutter::EncodableList{EncodableValue("CONNECTED")})));
  EXPECT_EQ(messenger.sent[1].bytes, *Codec().EncodeErrorEnvelope("E", "bad"));
  EXPECT_TRUE(messenger.sent[2].bytes.empty());

  // A second listen ends the first stream before starting again.
  EXPECT_EQ(messenger.Deliver("strellan/status", CallBytes("listen")), std::vector<Bytes>{Success()});
  EXPECT_EQ(listens, 2);
  EXPECT_EQ(cancels, 1);
  // Cancel on the active stream runs the cancel function once more and succeeds.
  EXPECT_EQ(messenger.Deliver("strellan/status", CallBytes("cancel")), std::vector<Bytes>{Success()});
  EXPECT_EQ(cancels, 2);
  // The event channel answers only listen and cancel; anything else gets the empty not-implemented
  // reply.
  EXPECT_EQ(messenger.Deliver("strellan/status", CallBytes("pause")), std::vector<Bytes>{Bytes{}});
}

TEST(EventChannel, AListenTheHandlerRefusesAnswersItsError) {
  MemoryMessenger messenger;
  flutter::EventChannel<EncodableValue> channel(&messenger, "strellan/status", &Codec());
  channel.SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<EncodableValue>>(
      [](const EncodableValue*, std::unique_ptr<flutter::EventSink<EncodableValue>>&&) {
        // A listen function that returns an error refuses the stream; its code and message become
        // the reply to listen.
        return std::make_unique<flutter::StreamHandlerError<EncodableValue>>("BUSY", "not now", nullptr);
      },
      nullptr));
  EXPECT_EQ(messenger.Deliver("strellan/status", CallBytes("listen")),
            std::vector<Bytes>{*Codec().EncodeErrorEnvelope("BUSY", "not now")});
  // No cancel function was given, so cancel is answered with the missing-handler error.
  EXPECT_EQ(messenger.Deliver("strellan/status", CallBytes("cancel")),
            std::vector<Bytes>{*Codec().EncodeErrorEnvelope("error", "No OnCancel handler set")});
}

}  // namespace
