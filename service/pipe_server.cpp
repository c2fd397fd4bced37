#include "service/pipe_server.h"

#include <string>

#include "engine/support/tunnel_log.h"
#include "ipc/command.h"
#include "ipc/framing.h"
#include "service/command_handler.h"

namespace varnel::service {
namespace {

constexpr std::uint32_t kCreateRetryMs = 500;
constexpr std::uint32_t kConnectRetryMs = 100;
constexpr int kWakeAttempts = 20;
constexpr std::uint32_t kWakeRetryMs = 50;
constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorPipeBusy = 231;

void ServeRequest(PipeInstance& pipe, ConnectionManager& manager, SessionOwner& owner) {
  std::uint32_t command = 0;
  if (!ipc::ReadU32(pipe, &command)) return;
  TunnelLog("IPC server command " + std::to_string(command) + " received");
  std::string payload;
  if (ipc::ReadFramedMessage(pipe, &payload)) {
    std::string reply;
    // Only a start or a stop asks who the caller is: the token is read for them alone.
    const bool needs_caller = command == static_cast<std::uint32_t>(ipc::Command::Start) ||
                              command == static_cast<std::uint32_t>(ipc::Command::Stop);
    HandleCommand(manager, command, payload, needs_caller ? pipe.Caller() : CallerIdentity{}, owner, &reply);
    if (ipc::WriteU32(pipe, static_cast<std::uint32_t>(reply.size())) && !reply.empty()) {
      ipc::WriteAll(pipe, reply.data(), reply.size());
    }
  }
  pipe.Flush();
}

}  // namespace

void ServeConnected(PipeInstance& pipe, const std::function<ConnectionManager&()>& manager, SessionOwner& owner) {
  if (pipe.VerifyCaller()) ServeRequest(pipe, manager(), owner);
}

void ServeClient(PipeInstance& pipe, const std::function<ConnectionManager&()>& manager, SessionOwner& owner) {
  ServeConnected(pipe, manager, owner);
  pipe.DisconnectAndClose();
}

void ServeClient(PipeInstance& pipe, ConnectionManager& manager, SessionOwner& owner) {
  ServeClient(pipe, [&manager]() -> ConnectionManager& { return manager; }, owner);
}

void RunServerLoop(const std::atomic<bool>* stop, PipeListener& listener,
                   const std::function<void(PipeInstance&)>& serve) {
  bool name_taken = false;
  // The instance that holds the name while no client is on it. The next one is made
  // before a client is let go, so the name is never free while the service runs: in a
  // gap between two instances any local program could take it for good.
  std::unique_ptr<PipeInstance> waiting;
  auto replace_waiting = [&](bool first) {
    std::uint32_t error = 0;
    waiting = listener.Create(first, &error);
    if (waiting) {
      name_taken = false;
      return;
    }
    TunnelLog("CreateNamedPipe failed: " + std::to_string(error));
    // As the name's first instance, these two mean another process holds the name.
    const bool taken = first && (error == kErrorAccessDenied || error == kErrorPipeBusy);
    if (taken && !name_taken) TunnelLog("IPC pipe name held by another process; not serving until it is free");
    name_taken = taken;
  };
  while (stop == nullptr || !stop->load()) {
    if (!waiting) {
      replace_waiting(true);
      if (!waiting) {
        listener.Sleep(kCreateRetryMs);
        continue;
      }
    }
    const bool connected = listener.WaitForClient(*waiting);
    std::unique_ptr<PipeInstance> current = std::move(waiting);
    // Served first (the next instance is not made on the client's time), let go last.
    if (connected) serve(*current);
    replace_waiting(false);
    current->DisconnectAndClose();
    current.reset();
    if (!connected) listener.Sleep(kConnectRetryMs);
  }
}

void WakeServer(const std::function<std::uint32_t()>& try_open,
                const std::function<void(std::uint32_t)>& sleep) {
  for (int attempt = 1; attempt <= kWakeAttempts; ++attempt) {
    const std::uint32_t error = try_open();
    if (error == 0 || error == kErrorPipeBusy) return;
    if (attempt < kWakeAttempts) sleep(kWakeRetryMs);
  }
}

}  // namespace varnel::service
