/*
 * Declares the C messaging interface between native code and the engine: sending bytes on a named
 * channel with or without a reply callback, installing a callback per channel for incoming
 * messages, and answering each incoming message. An incoming FlutterDesktopMessage carries a
 * response handle, which the receiver passes back through FlutterDesktopMessengerSendResponse to
 * answer it. A messenger reference is counted with AddRef and Release and can outlive the engine
 * that owns it, which IsAvailable reports.
 */
#ifndef FLUTTER_MESSENGER_H_
#define FLUTTER_MESSENGER_H_
// Binary messages between the engine and native code.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

// Opaque handle to an engine's messenger; it is only ever passed back into these functions.
typedef struct FlutterDesktopMessenger* FlutterDesktopMessengerRef;

// Answers one incoming message; valid until the response is sent.
typedef struct _FlutterPlatformMessageResponseHandle FlutterDesktopMessageResponseHandle;

// Receives the answer to FlutterDesktopMessengerSendWithReply as raw bytes, together with the
// user_data given at the send.
typedef void (*FlutterDesktopBinaryReply)(const uint8_t* data, size_t data_size, void* user_data);

// struct_size holds the size of the struct as filled in; message and message_size give the
// incoming bytes for channel.
typedef struct {
  size_t struct_size;
  const char* channel;
  const uint8_t* message;
  size_t message_size;
  // Pass to FlutterDesktopMessengerSendResponse exactly once.
  const FlutterDesktopMessageResponseHandle* response_handle;
} FlutterDesktopMessage;

// Runs for each message on the channel it was set for; user_data is the pointer given to
// FlutterDesktopMessengerSetCallback.
typedef void (*FlutterDesktopMessageCallback)(FlutterDesktopMessengerRef messenger,
                                              const FlutterDesktopMessage* message, void* user_data);

// Sends bytes on a channel without waiting for an answer; the bool reports whether the send went
// out.
FLUTTER_EXPORT bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel,
                                                const uint8_t* message, const size_t message_size);

// Like FlutterDesktopMessengerSend, but the answer is delivered later to reply with user_data.
FLUTTER_EXPORT bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger,
                                                         const char* channel, const uint8_t* message,
                                                         const size_t message_size,
                                                         const FlutterDesktopBinaryReply reply, void* user_data);

// Answers the incoming message that handle belongs to, with data_length bytes from data.
FLUTTER_EXPORT void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef messenger,
                                                        const FlutterDesktopMessageResponseHandle* handle,
                                                        const uint8_t* data, size_t data_length);

// A null callback removes the channel's callback.
FLUTTER_EXPORT void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                                       FlutterDesktopMessageCallback callback, void* user_data);

// Takes one more reference on the messenger and returns it; each AddRef is matched by one Release.
FLUTTER_EXPORT FlutterDesktopMessengerRef FlutterDesktopMessengerAddRef(FlutterDesktopMessengerRef messenger);

// Drops one reference taken with FlutterDesktopMessengerAddRef.
FLUTTER_EXPORT void FlutterDesktopMessengerRelease(FlutterDesktopMessengerRef messenger);

// False once the engine that owns the messenger has gone.
FLUTTER_EXPORT bool FlutterDesktopMessengerIsAvailable(FlutterDesktopMessengerRef messenger);

// Returns the messenger it was given; each Lock is matched by one FlutterDesktopMessengerUnlock.
FLUTTER_EXPORT FlutterDesktopMessengerRef FlutterDesktopMessengerLock(FlutterDesktopMessengerRef messenger);

// Ends the hold taken by FlutterDesktopMessengerLock.
FLUTTER_EXPORT void FlutterDesktopMessengerUnlock(FlutterDesktopMessengerRef messenger);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // FLUTTER_MESSENGER_H_
