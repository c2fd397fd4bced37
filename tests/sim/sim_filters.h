#pragma once
// The simulated packet filter engine: providers, sublayers and filters, with
// transactions, and dynamic sessions whose objects end with them (or with a crash).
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

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varnel::sim
