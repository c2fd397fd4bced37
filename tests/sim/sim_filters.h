#pragma once
// The simulated packet filter engine: providers, sublayers and filters, with
// transactions, and dynamic sessions whose objects end with them (or with a crash);
// and the engine's decision on a connection, arbitrated as the platform does it.
#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/os/filter_engine.h"

namespace varnel::sim {

class SimFilterEngine : public os::FilterEngine {
 public:
  SimFilterEngine();
  std::unique_ptr<os::FilterSession> Open(bool dynamic, std::uint32_t* error) override;
  void SetOpenFails(std::uint32_t error);         // every Open fails with `error`; 0 heals
  void SetAddFilterFails(int nth, std::uint32_t error);  // the nth AddFilter call from now
  // Adds a filter as a process that is gone would have left it (not dynamic).
  void AddLeftover(const os::FilterSpec& filter);
  // One line per provider, sublayer and filter, sorted.
  std::vector<std::string> StateLines();

  // A connection as the connect (or accept) layer sees it.
  struct Connection {
    os::FilterLayer layer = os::FilterLayer::kConnectV4;
    std::uint8_t protocol = 6;
    std::uint16_t remote_port = 0;
    std::uint32_t remote_v4 = 0;
    std::array<std::uint8_t, 16> remote_v6 = {};
    std::uint64_t local_luid = 0;
    std::string app;  // the program's full path
  };
  struct Decision {
    bool permit = true;
    std::string filter;  // the deciding filter's name; empty when none matched
  };
  Decision Classify(const Connection& connection);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varnel::sim
