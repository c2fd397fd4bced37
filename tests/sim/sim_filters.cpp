/*
 * Simulates the platform's packet filter engine in memory: sessions opened through SimFilterEngine
 * add and delete providers, sublayers and filters in one State shared under one mutex, and
 * Classify answers how a connection would be decided. Every session holds the same shared_ptr to
 * State. A dynamic session tags what it adds with its id, and its destructor erases those objects,
 * while objects tagged 0 stay. Transactions record what was added since BeginTransaction, so an
 * abort or the session's end can remove it; a commit only forgets the record. Tests inject
 * failures through SetOpenFails and SetAddFilterFails and read the whole store as sorted text
 * through StateLines.
 */
#include "tests/sim/sim_filters.h"

#include <algorithm>
#include <cctype>

#include "engine/tunnel/ipv4_text.h"
#include "tests/sim/ipv6_text.h"

namespace varnel::sim {

namespace {

// The platform's codes (FWP_E_*).
constexpr std::uint32_t kConditionNotFound = 0x80320002u;
// Returned when a sublayer, filter or provider key is absent.
constexpr std::uint32_t kNotFound = 0x80320008u;
// Returned by DeleteSublayer while any filter still names the sublayer.
constexpr std::uint32_t kInUse = 0x8032000Au;
// Returned by CommitTransaction and AbortTransaction when no transaction is open on the session.
constexpr std::uint32_t kNoTransaction = 0x8032000Du;

bool IsV6(os::FilterLayer layer) {
  return layer == os::FilterLayer::kConnectV6 || layer == os::FilterLayer::kAcceptV6;
}

// Gives the layer word in Describe's lines; any layer the switch does not name also prints
// "accept-v6".
const char* LayerText(os::FilterLayer layer) {
  switch (layer) {
    case os::FilterLayer::kConnectV4: return "v4";
    case os::FilterLayer::kConnectV6: return "v6";
    case os::FilterLayer::kAcceptV4: return "accept-v4";
    case os::FilterLayer::kAcceptV6: break;
  }
  return "accept-v6";
}

// The platform's app id is the program's device path, which it compares without
// regard to case; a path's two separators are the same here.
std::string AppKey(const std::string& path) {
  std::string key;
  // For example, "C:/Program Files/App.EXE" becomes "c:\program files\app.exe", so both spellings
  // compare equal.
  for (char c : path) key += c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// Builds the filter's StateLines line, with conditions in their stored order, e.g. "wfp filter "x"
// v4 sublayer={...} weight=5 permit hard proto=6 port!=53".
std::string Describe(const os::FilterSpec& f) {
  std::string line = "wfp filter \"" + f.name + "\" " + LayerText(f.layer) + " sublayer=" + os::GuidText(f.sublayer) +
                     " weight=" + std::to_string(f.weight) +
                     (f.permit ? (f.hard_permit ? " permit hard" : " permit") : " block");
  for (const os::FilterCondition& c : f.conditions) {
    const char* op = c.not_equal ? "!=" : "=";
    switch (c.field) {
      case os::FilterField::kIpProtocol: line += std::string(" proto") + op + std::to_string(c.value); break;
      case os::FilterField::kRemotePort: line += std::string(" port") + op + std::to_string(c.value); break;
      case os::FilterField::kRemoteAddressV4:
        // An IPv4 condition keeps its address in `value`.
        line += std::string(" remote") + op + FormatIpv4(static_cast<os::Ipv4>(c.value));
        break;
      case os::FilterField::kLocalInterface: line += std::string(" luid") + op + std::to_string(c.value); break;
      case os::FilterField::kRemoteAddressV6:
        // An IPv6 condition prints as address/prefix from its own address6 and prefix_length
        // fields.
        line += std::string(" remote") + op + FormatIpv6(c.address6) + "/" + std::to_string(c.prefix_length);
        break;
      case os::FilterField::kAppId: line += std::string(" app") + op + c.app; break;
    }
  }
  return line;
}

// The layer carries the field in that form: an IPv4 address is no IPv6 layer's, and
// the reverse.
bool ConditionFitsLayer(const os::FilterCondition& c, os::FilterLayer layer) {
  if (c.field == os::FilterField::kRemoteAddressV4) return !IsV6(layer);
  // A prefix longer than 128 bits does not fit, so AddFilter answers kConditionNotFound.
  if (c.field == os::FilterField::kRemoteAddressV6) return IsV6(layer) && c.prefix_length <= 128;
  // An app condition with an empty path is refused the same way.
  if (c.field == os::FilterField::kAppId) return !c.app.empty();
  return true;
}

// Compares one condition with the connection; `not_equal` inverts the result only after the
// comparison, so "port!=53" holds for every other port.
bool ConditionHolds(const os::FilterCondition& c, const SimFilterEngine::Connection& k) {
  bool equal = false;
  switch (c.field) {
    case os::FilterField::kIpProtocol: equal = c.value == k.protocol; break;
    case os::FilterField::kRemotePort: equal = c.value == k.remote_port; break;
    case os::FilterField::kRemoteAddressV4: equal = c.value == k.remote_v4; break;
    case os::FilterField::kLocalInterface: equal = c.value == k.local_luid; break;
    case os::FilterField::kRemoteAddressV6: equal = InIpv6Prefix(k.remote_v6, c.address6, c.prefix_length); break;
    // Both sides go through AppKey, so the path's case and separator style never decide a match.
    case os::FilterField::kAppId: equal = AppKey(c.app) == AppKey(k.app); break;
  }
  return c.not_equal ? !equal : equal;
}

// Conditions on one field are alternatives; every field named must match.
bool FilterMatches(const os::FilterSpec& f, const SimFilterEngine::Connection& k) {
  std::map<os::FilterField, bool> fields;
  // For example, conditions port=53, port=853 and proto=17 give two fields: port is true if either
  // port matches, and proto must match too. A filter with no conditions leaves the map empty, and
  // all_of then matches every connection.
  for (const os::FilterCondition& c : f.conditions) fields[c.field] = fields[c.field] || ConditionHolds(c, k);
  return std::all_of(fields.begin(), fields.end(), [](const auto& field) { return field.second; });
}

}  // namespace

// Everything the engine and its sessions share; `mutex` guards every other field. Providers and
// sublayers are keyed by GuidText, so they iterate in key text order.
struct SimFilterEngine::State {
  struct Object {
    std::string line;
    int session = 0;  // the dynamic session that owns it; 0 when it outlives sessions
    std::uint16_t weight = 0;  // a sublayer's
  };
  std::mutex mutex;
  // Nonzero makes every Open fail with this code.
  std::uint32_t open_error = 0;
  // Counts down on each AddFilter. With nth 2, the first call takes it to 1 and proceeds, the
  // second takes it to 0 and returns add_filter_error, and later calls proceed because it stays 0.
  // A value of 0 or below never fails.
  int add_filter_countdown = 0;
  std::uint32_t add_filter_error = 0;
  // Starts at 1 so that session tag 0 can mean "outlives sessions".
  int next_session = 1;
  // Filter ids rise from 1000 and are never handed out twice.
  std::uint64_t next_filter = 1000;
  std::map<std::string, Object> providers;  // by key text
  std::map<std::string, Object> sublayers;
  struct Filter {
    os::FilterSpec spec;
    int session = 0;
  };
  // Keyed by id, so Classify and StateLines visit filters in the order they were added.
  std::map<std::uint64_t, Filter> filters;
};

namespace {

class SimFilterSession : public os::FilterSession {
 public:
  using State = SimFilterEngine::State;
  SimFilterSession(std::shared_ptr<State> state, int id, bool dynamic)
      : state_(std::move(state)), id_(id), dynamic_(dynamic) {}
  // Drops uncommitted additions first, then, for a dynamic session only, erases every filter,
  // provider and sublayer tagged with its id, committed or not.
  ~SimFilterSession() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    DropPending();
    if (!dynamic_) return;
    for (auto it = state_->filters.begin(); it != state_->filters.end();) {
      // erase returns the next iterator, so the loop advances only when nothing was erased.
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
    // Always succeeds. A second Begin keeps the pending lists, so one abort drops the additions of
    // both.
    in_transaction_ = true;
    return 0;
  }
  std::uint32_t CommitTransaction() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!in_transaction_) return kNoTransaction;
    in_transaction_ = false;
    // Forgetting the record keeps committed objects from being removed by a later abort or by the
    // destructor's DropPending.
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
                    "wfp sublayer " + os::GuidText(key) + " \"" + name + "\" weight=" + std::to_string(weight), weight);
  }
  std::uint32_t AddFilter(const os::FilterSpec& filter, std::uint64_t* id) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // The injected failure comes before any check, so even a valid filter fails, and no id is
    // assigned or written.
    if (state_->add_filter_countdown > 0 && --state_->add_filter_countdown == 0) return state_->add_filter_error;
    // A filter's sublayer must already exist, whether it was added by a session or by AddLeftover.
    if (state_->sublayers.count(os::GuidText(filter.sublayer)) == 0) return kNotFound;
    for (const os::FilterCondition& c : filter.conditions) {
      if (!ConditionFitsLayer(c, filter.layer)) return kConditionNotFound;
    }
    *id = state_->next_filter++;
    state_->filters[*id] = State::Filter{filter, dynamic_ ? id_ : 0};
    if (in_transaction_) added_filters_.push_back(*id);
    return 0;
  }
  std::uint32_t DeleteFilter(std::uint64_t id) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Removes any filter, whatever its session or transaction. The removal is not recorded, so an
    // abort does not restore it.
    return state_->filters.erase(id) > 0 ? 0 : kNotFound;
  }
  std::uint32_t DeleteSublayer(const os::Guid& key) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const std::string text = os::GuidText(key);
    for (const auto& [id, filter] : state_->filters) {
      // A filter from any session, or a leftover, blocks the deletion.
      if (os::GuidText(filter.spec.sublayer) == text) return kInUse;
    }
    return state_->sublayers.erase(text) > 0 ? 0 : kNotFound;
  }
  std::uint32_t DeleteProvider(const os::Guid& key) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Providers are removed without checking whether sublayers or filters were added with them.
    return state_->providers.erase(os::GuidText(key)) > 0 ? 0 : kNotFound;
  }
  std::vector<std::uint64_t> ListFilters(const os::Guid& sublayer) override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    std::vector<std::uint64_t> ids;
    for (const auto& [id, filter] : state_->filters) {
      // Compares the Guid values themselves and returns ids in ascending order.
      if (filter.spec.sublayer == sublayer) ids.push_back(id);
    }
    return ids;
  }

 private:
  // Shared by AddProvider and AddSublayer. A key already present returns os::kFilterAlreadyExists
  // and leaves the stored object as it was. `weight` means something only for sublayers.
  std::uint32_t AddKeyed(std::map<std::string, State::Object>& objects, const os::Guid& key, const std::string& line,
                         std::uint16_t weight = 0) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const std::string text = os::GuidText(key);
    if (objects.count(text) != 0) return os::kFilterAlreadyExists;
    objects[text] = State::Object{line, dynamic_ ? id_ : 0, weight};
    // Records which map and key, so DropPending erases from the right one.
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

// Each successful Open takes the next session id, dynamic or not. `*error` is written only on
// failure.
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

// Creates a bare sublayer of weight 0, tagged 0, when none exists. AddFilter then accepts filters
// in it, and DeleteSublayer reports kInUse while the leftover stays.
void SimFilterEngine::AddLeftover(const os::FilterSpec& filter) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const std::string text = os::GuidText(filter.sublayer);
  if (state_->sublayers.count(text) == 0) state_->sublayers[text] = State::Object{"wfp sublayer " + text, 0};
  state_->filters[state_->next_filter++] = State::Filter{filter, 0};
}

// As the platform arbitrates: in each sublayer the matching filter of the highest
// weight decides; the sublayers are then taken from the highest weight down, a block
// ending it, a hard permit ending it, a soft permit standing until a block overrides it.
SimFilterEngine::Decision SimFilterEngine::Classify(const Connection& connection) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  struct Verdict {
    std::uint16_t sublayer_weight;
    const os::FilterSpec* filter;
  };
  std::map<std::string, Verdict> by_sublayer;
  for (const auto& [id, entry] : state_->filters) {
    const os::FilterSpec& f = entry.spec;
    // Only filters of the connection's own layer whose conditions all match take part.
    if (f.layer != connection.layer || !FilterMatches(f, connection)) continue;
    const std::string key = os::GuidText(f.sublayer);
    const auto sublayer = state_->sublayers.find(key);
    // A sublayer missing from the store counts as weight 0.
    const std::uint16_t weight = sublayer == state_->sublayers.end() ? 0 : sublayer->second.weight;
    auto [it, fresh] = by_sublayer.try_emplace(key, Verdict{weight, &f});
    // Only a strictly higher filter weight replaces the current one, so among equal weights the
    // filter added first (lowest id) decides.
    if (!fresh && f.weight > it->second.filter->weight) it->second.filter = &f;
  }
  std::vector<Verdict> order;
  for (const auto& [key, verdict] : by_sublayer) order.push_back(verdict);
  // Sorts from the highest sublayer weight down; equal weights keep by_sublayer's order, which is
  // the order of the sublayer key text.
  std::stable_sort(order.begin(), order.end(),
                   [](const Verdict& a, const Verdict& b) { return a.sublayer_weight > b.sublayer_weight; });
  Decision decision;
  // For example, sublayer A (weight 10) holds a soft permit "p" and sublayer B (weight 5) a block
  // "b": A sets permit and goes on, then B sets block and ends, so "b" decides. With no match the
  // Decision keeps permit=true and an empty name; with only soft permits, the last one visited
  // names the decision.
  for (const Verdict& verdict : order) {
    decision.permit = verdict.filter->permit;
    decision.filter = verdict.filter->name;
    if (!verdict.filter->permit || verdict.filter->hard_permit) break;
  }
  return decision;
}

std::vector<std::string> SimFilterEngine::StateLines() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<std::string> lines;
  for (const auto& [text, object] : state_->providers) lines.push_back(object.line);
  for (const auto& [text, object] : state_->sublayers) lines.push_back(object.line);
  for (const auto& [id, filter] : state_->filters) lines.push_back(Describe(filter.spec));
  // Sorting makes the result independent of ids and of the order things were added, so tests can
  // compare whole lists.
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace varnel::sim
