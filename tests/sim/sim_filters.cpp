#include "tests/sim/sim_filters.h"

#include <algorithm>

#include "engine/tunnel/ipv4_text.h"

namespace varnel::sim {

namespace {

constexpr std::uint32_t kNotFound = 0x80320008u;  // the platform's "object not found" family
constexpr std::uint32_t kNoTransaction = 0x8032000Du;

std::string Describe(const os::FilterSpec& f) {
  std::string line = "wfp filter \"" + f.name + "\" " + (f.layer == os::FilterLayer::kConnectV4 ? "v4" : "v6") +
                     " sublayer=" + os::GuidText(f.sublayer) + " weight=" + std::to_string(f.weight) +
                     (f.permit ? " permit" : " block");
  for (const os::FilterCondition& c : f.conditions) {
    const char* op = c.not_equal ? "!=" : "=";
    switch (c.field) {
      case os::FilterField::kIpProtocol: line += std::string(" proto") + op + std::to_string(c.value); break;
      case os::FilterField::kRemotePort: line += std::string(" port") + op + std::to_string(c.value); break;
      case os::FilterField::kRemoteAddressV4:
        line += std::string(" remote") + op + FormatIpv4(static_cast<os::Ipv4>(c.value));
        break;
      case os::FilterField::kLocalInterface: line += std::string(" luid") + op + std::to_string(c.value); break;
    }
  }
  return line;
}

}  // namespace

struct SimFilterEngine::State {
  struct Object {
    std::string line;
    int session = 0;  // the dynamic session that owns it; 0 when it outlives sessions
  };
  std::mutex mutex;
  std::uint32_t open_error = 0;
  int add_filter_countdown = 0;
  std::uint32_t add_filter_error = 0;
  int next_session = 1;
  std::uint64_t next_filter = 1000;
  std::map<std::string, Object> providers;  // by key text
  std::map<std::string, Object> sublayers;
  struct Filter {
    os::FilterSpec spec;
    int session = 0;
  };
  std::map<std::uint64_t, Filter> filters;
};

namespace {

class SimFilterSession : public os::FilterSession {
 public:
  using State = SimFilterEngine::State;
  SimFilterSession(std::shared_ptr<State> state, int id, bool dynamic)
      : state_(std::move(state)), id_(id), dynamic_(dynamic) {}
  ~SimFilterSession() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    DropPending();
    if (!dynamic_) return;
    for (auto it = state_->filters.begin(); it != state_->filters.end();) {
      it = it->second.session == id_ ? state_->filters.erase(it) : std::next(it);
    }
    for (auto* objects : {&state_->providers, &state_->sublayers}) {
      for (auto it = objects->begin(); it != objects->end();) {
        it = it->second.session == id_ ? objects->erase(it) : std::next(it);
      }
    }
  }
  std::uint32_t BeginTransaction() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    in_transaction_ = true;
    return 0;
  }
  std::uint32_t CommitTransaction() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!in_transaction_) return kNoTransaction;
    in_transaction_ = false;
    added_filters_.clear();
    added_keys_.clear();
    return 0;
  }
  std::uint32_t AbortTransaction() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!in_transaction_) return kNoTransaction;
    DropPending();
    in_transaction_ = false;
    return 0;
  }
  std::uint32_t AddProvider(const os::Guid& key, const std::string& name) override {
    return AddKeyed(state_->providers, key, "wfp provider " + os::GuidText(key) + " \"" + name + "\"");
  }
  std::uint32_t AddSublayer(const os::Guid& key, const std::string& name, std::uint16_t weight) override {
    return AddKeyed(state_->sublayers, key,
                    "wfp sublayer " + os::GuidText(key) + " \"" + name + "\" weight=" + std::to_string(weight));
  }
  std::uint32_t AddFilter(const os::FilterSpec& filter, std::uint64_t* id) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->add_filter_countdown > 0 && --state_->add_filter_countdown == 0) return state_->add_filter_error;
    if (state_->sublayers.count(os::GuidText(filter.sublayer)) == 0) return kNotFound;
    *id = state_->next_filter++;
    state_->filters[*id] = State::Filter{filter, dynamic_ ? id_ : 0};
    if (in_transaction_) added_filters_.push_back(*id);
    return 0;
  }
  std::uint32_t DeleteFilter(std::uint64_t id) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->filters.erase(id) > 0 ? 0 : kNotFound;
  }
  std::uint32_t DeleteSublayer(const os::Guid& key) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const std::string text = os::GuidText(key);
    for (const auto& [id, filter] : state_->filters) {
      if (os::GuidText(filter.spec.sublayer) == text) return 0x80320011u;  // in use
    }
    return state_->sublayers.erase(text) > 0 ? 0 : kNotFound;
  }
  std::uint32_t DeleteProvider(const os::Guid& key) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->providers.erase(os::GuidText(key)) > 0 ? 0 : kNotFound;
  }
  std::vector<std::uint64_t> ListFilters(const os::Guid& sublayer) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::uint64_t> ids;
    for (const auto& [id, filter] : state_->filters) {
      if (filter.spec.sublayer == sublayer) ids.push_back(id);
    }
    return ids;
  }

 private:
  std::uint32_t AddKeyed(std::map<std::string, State::Object>& objects, const os::Guid& key, const std::string& line) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const std::string text = os::GuidText(key);
    if (objects.count(text) != 0) return os::kFilterAlreadyExists;
    objects[text] = State::Object{line, dynamic_ ? id_ : 0};
    if (in_transaction_) added_keys_.push_back({&objects, text});
    return 0;
  }
  // Undoes what the open transaction added (the caller holds the lock).
  void DropPending() {
    for (std::uint64_t id : added_filters_) state_->filters.erase(id);
    for (const auto& [objects, text] : added_keys_) objects->erase(text);
    added_filters_.clear();
    added_keys_.clear();
  }

  std::shared_ptr<State> state_;
  int id_;
  bool dynamic_;
  bool in_transaction_ = false;
  std::vector<std::uint64_t> added_filters_;
  std::vector<std::pair<std::map<std::string, State::Object>*, std::string>> added_keys_;
};

}  // namespace

SimFilterEngine::SimFilterEngine() : state_(std::make_shared<State>()) {}

std::unique_ptr<os::FilterSession> SimFilterEngine::Open(bool dynamic, std::uint32_t* error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->open_error != 0) {
    *error = state_->open_error;
    return nullptr;
  }
  return std::make_unique<SimFilterSession>(state_, state_->next_session++, dynamic);
}

void SimFilterEngine::SetOpenFails(std::uint32_t error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->open_error = error;
}

void SimFilterEngine::SetAddFilterFails(int nth, std::uint32_t error) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->add_filter_countdown = nth;
  state_->add_filter_error = error;
}

void SimFilterEngine::AddLeftover(const os::FilterSpec& filter) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const std::string text = os::GuidText(filter.sublayer);
  if (state_->sublayers.count(text) == 0) state_->sublayers[text] = State::Object{"wfp sublayer " + text, 0};
  state_->filters[state_->next_filter++] = State::Filter{filter, 0};
}

std::vector<std::string> SimFilterEngine::StateLines() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<std::string> lines;
  for (const auto& [text, object] : state_->providers) lines.push_back(object.line);
  for (const auto& [text, object] : state_->sublayers) lines.push_back(object.line);
  for (const auto& [id, filter] : state_->filters) lines.push_back(Describe(filter.spec));
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace varnel::sim
