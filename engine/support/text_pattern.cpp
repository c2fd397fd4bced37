#include "engine/support/text_pattern.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>

namespace varnel {

namespace {

constexpr uint32_t kUnbounded = UINT32_MAX;
constexpr uint32_t kInvalid = UINT32_MAX;
// Bounds keep compiled programs (and the per-search mark array) small.
constexpr uint64_t kMaxInstructions = 100000;
constexpr uint32_t kMaxRepeat = 100000;
constexpr int kMaxNesting = 200;
constexpr size_t kMaxPrefix = 64;
// Bounded repeats of one byte test with at least this many optional iterations
// run as a counted loop instead of unrolled copies.
constexpr uint32_t kMinCounted = 8;

class ByteSet {
 public:
  bool Has(unsigned char c) const { return (w_[c >> 6] >> (c & 63)) & 1u; }
  void Add(unsigned char c) { w_[c >> 6] |= uint64_t{1} << (c & 63); }
  void AddRange(unsigned char lo, unsigned char hi) {
    for (unsigned c = lo; c <= hi; ++c) Add(static_cast<unsigned char>(c));
  }
  void AddSet(const ByteSet& o) {
    for (size_t i = 0; i < 4; ++i) w_[i] |= o.w_[i];
  }
  void Invert() {
    for (auto& w : w_) w = ~w;
  }
  int Count() const {
    int n = 0;
    for (uint64_t w : w_) {
      for (; w; w &= w - 1) ++n;
    }
    return n;
  }
  int First() const {
    for (unsigned c = 0; c < 256; ++c)
      if (Has(static_cast<unsigned char>(c))) return static_cast<int>(c);
    return -1;
  }
  void Intersect(const ByteSet& o) {
    for (size_t i = 0; i < 4; ++i) w_[i] &= o.w_[i];
  }
  bool Empty() const { return (w_[0] | w_[1] | w_[2] | w_[3]) == 0; }
  ByteSet Inverted() const {
    ByteSet out = *this;
    out.Invert();
    return out;
  }
  bool operator<(const ByteSet& o) const { return w_ < o.w_; }

 private:
  std::array<uint64_t, 4> w_{};
};

bool IsUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(unsigned char c) { return IsUpper(c) || IsLower(c) || IsDigit(c); }
unsigned char ToLower(unsigned char c) { return IsUpper(c) ? static_cast<unsigned char>(c + 32) : c; }
unsigned char ToUpper(unsigned char c) { return IsLower(c) ? static_cast<unsigned char>(c - 32) : c; }

// std::regex with icase accepts c when c, tolower(c) or toupper(c) is in the set.
ByteSet FoldCase(const ByteSet& s) {
  ByteSet out = s;
  for (unsigned c = 0; c < 256; ++c) {
    auto b = static_cast<unsigned char>(c);
    if (s.Has(ToLower(b)) || s.Has(ToUpper(b))) out.Add(b);
  }
  return out;
}

// Classes as the "C" locale's ctype classifies bytes, which is what std::regex uses.
ByteSet ClassSet(char letter) {
  ByteSet s;
  switch (letter) {
    case 'd': case 'D': s.AddRange('0', '9'); break;
    case 's': case 'S':
      for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) s.Add(static_cast<unsigned char>(c));
      break;
    default:
      s.AddRange('0', '9'); s.AddRange('A', 'Z'); s.AddRange('a', 'z'); s.Add('_');
      break;
  }
  if (IsUpper(static_cast<unsigned char>(letter))) s.Invert();
  return s;
}

enum class NodeKind : uint8_t { kEmpty, kSet, kConcat, kAlternate, kGroup, kRepeat, kBegin, kEnd };

struct Node {
  NodeKind kind = NodeKind::kEmpty;
  uint32_t set = 0;     // kSet
  int group = -1;       // kGroup; -1 = non-capturing
  uint32_t min = 0;     // kRepeat
  uint32_t max = 0;     // kRepeat; kUnbounded for no limit
  bool greedy = true;   // kRepeat
  std::vector<uint32_t> kids;
};

// Recursive descent over the pattern; depth is bounded by kMaxNesting.
class Parser {
 public:
  Parser(std::string_view pattern, bool icase) : p_(pattern), icase_(icase) {}

  uint32_t Parse() {
    uint32_t root = ParseAlternation(0);
    if (root != kInvalid && i_ < p_.size()) return Fail("unmatched ')'");
    return root;
  }

  std::vector<Node>& nodes() { return nodes_; }
  std::vector<ByteSet>& sets() { return sets_; }
  const std::string& error() const { return error_; }
  int groups() const { return groups_; }

 private:
  // One bracket-class member: a byte or a class escape such as \d.
  struct ClassAtom {
    bool is_set = false;
    unsigned char byte = 0;
    ByteSet set;
  };

  uint32_t Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why) + " at offset " + std::to_string(i_);
    return kInvalid;
  }
  bool Error(std::string why) {
    Fail(std::move(why));
    return false;
  }

  uint32_t Add(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  uint32_t AddSet(const ByteSet& s) {
    auto it = interned_.find(s);
    uint32_t index;
    if (it != interned_.end()) {
      index = it->second;
    } else {
      index = static_cast<uint32_t>(sets_.size());
      sets_.push_back(s);
      interned_.emplace(s, index);
    }
    Node n;
    n.kind = NodeKind::kSet;
    n.set = index;
    return Add(std::move(n));
  }

  uint32_t AddLiteral(unsigned char c) {
    ByteSet s;
    s.Add(c);
    return AddSet(icase_ ? FoldCase(s) : s);
  }

  bool Nullable(uint32_t id) const {
    const Node& n = nodes_[id];
    switch (n.kind) {
      case NodeKind::kSet: return false;
      case NodeKind::kConcat:
        for (uint32_t k : n.kids)
          if (!Nullable(k)) return false;
        return true;
      case NodeKind::kAlternate:
        for (uint32_t k : n.kids)
          if (Nullable(k)) return true;
        return false;
      case NodeKind::kGroup: return Nullable(n.kids[0]);
      case NodeKind::kRepeat: return n.min == 0 || Nullable(n.kids[0]);
      default: return true;
    }
  }

  uint32_t ParseAlternation(int depth) {
    std::vector<uint32_t> alternatives;
    for (;;) {
      uint32_t seq = ParseSequence(depth);
      if (seq == kInvalid) return kInvalid;
      alternatives.push_back(seq);
      if (i_ < p_.size() && p_[i_] == '|') {
        ++i_;
        continue;
      }
      break;
    }
    if (alternatives.size() == 1) return alternatives[0];
    Node n;
    n.kind = NodeKind::kAlternate;
    n.kids = std::move(alternatives);
    return Add(std::move(n));
  }

  uint32_t ParseSequence(int depth) {
    std::vector<uint32_t> items;
    while (i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
      uint32_t atom = ParseAtom(depth);
      if (atom == kInvalid) return kInvalid;
      const NodeKind kind = nodes_[atom].kind;
      if (i_ < p_.size() && IsQuantifierStart(p_[i_])) {
        if (kind == NodeKind::kBegin || kind == NodeKind::kEnd)
          return Fail("an anchor cannot be repeated");
        atom = ParseQuantifier(atom);
        if (atom == kInvalid) return kInvalid;
      }
      items.push_back(atom);
    }
    if (items.size() == 1) return items[0];
    Node n;
    n.kind = items.empty() ? NodeKind::kEmpty : NodeKind::kConcat;
    n.kids = std::move(items);
    return Add(std::move(n));
  }

  static bool IsQuantifierStart(char c) { return c == '*' || c == '+' || c == '?' || c == '{'; }

  bool ParseNumber(uint32_t* out) {
    size_t start = i_;
    uint64_t v = 0;
    while (i_ < p_.size() && IsDigit(static_cast<unsigned char>(p_[i_]))) {
      v = v * 10 + static_cast<unsigned>(p_[i_] - '0');
      if (v > kMaxRepeat) return false;
      ++i_;
    }
    *out = static_cast<uint32_t>(v);
    return i_ > start;
  }

  uint32_t ParseQuantifier(uint32_t atom) {
    uint32_t min = 0, max = kUnbounded;
    const char q = p_[i_++];
    if (q == '+') {
      min = 1;
    } else if (q == '?') {
      max = 1;
    } else if (q == '{') {
      if (!ParseNumber(&min)) return Fail("bad or too large count in {}");
      max = min;
      if (i_ < p_.size() && p_[i_] == ',') {
        ++i_;
        max = kUnbounded;
        if (i_ < p_.size() && p_[i_] != '}' && !ParseNumber(&max))
          return Fail("bad or too large count in {}");
      }
      if (i_ >= p_.size() || p_[i_] != '}') return Fail("missing '}'");
      ++i_;
      if (max < min) return Fail("{m,n} with n < m");
    }
    bool greedy = true;
    if (i_ < p_.size() && p_[i_] == '?') {
      greedy = false;
      ++i_;
    }
    if (i_ < p_.size() && IsQuantifierStart(p_[i_])) return Fail("nested quantifier");
    // ECMAScript refuses empty optional iterations and std::regex disagrees with
    // that in places; such patterns are rare enough to reject.
    if (max > min && Nullable(atom)) return Fail("repeated subexpression can match the empty text");
    Node n;
    n.kind = NodeKind::kRepeat;
    n.min = min;
    n.max = max;
    n.greedy = greedy;
    n.kids.push_back(atom);
    return Add(std::move(n));
  }

  uint32_t ParseAtom(int depth) {
    const auto c = static_cast<unsigned char>(p_[i_]);
    switch (c) {
      case '^': {
        ++i_;
        Node n;
        n.kind = NodeKind::kBegin;
        return Add(std::move(n));
      }
      case '$': {
        ++i_;
        Node n;
        n.kind = NodeKind::kEnd;
        return Add(std::move(n));
      }
      case '(': return ParseGroup(depth);
      case '.': {
        ++i_;
        ByteSet s;
        s.Add('\n');
        s.Add('\r');
        s.Invert();
        return AddSet(s);
      }
      case '[': return ParseClass();
      case '\\': {
        ClassAtom a;
        if (!ParseEscape(false, &a)) return kInvalid;
        return a.is_set ? AddSet(a.set) : AddLiteral(a.byte);
      }
      case '*': case '+': case '?': case '{':
        return Fail("nothing to repeat (escape the character to match it)");
      default:
        ++i_;
        return AddLiteral(c);
    }
  }

  uint32_t ParseGroup(int depth) {
    ++i_;
    if (depth >= kMaxNesting) return Fail("groups nested too deeply");
    int group = -1;
    if (i_ < p_.size() && p_[i_] == '?') {
      if (i_ + 1 < p_.size() && p_[i_ + 1] == ':') {
        i_ += 2;
      } else {
        return Fail("lookaround, named groups and inline flags are not supported");
      }
    } else {
      group = ++groups_;
    }
    uint32_t body = ParseAlternation(depth + 1);
    if (body == kInvalid) return kInvalid;
    if (i_ >= p_.size() || p_[i_] != ')') return Fail("missing ')'");
    ++i_;
    Node n;
    n.kind = NodeKind::kGroup;
    n.group = group;
    n.kids.push_back(body);
    return Add(std::move(n));
  }

  static int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool ParseEscape(bool in_class, ClassAtom* out) {
    ++i_;
    if (i_ >= p_.size()) return Error("trailing backslash");
    const auto c = static_cast<unsigned char>(p_[i_++]);
    switch (c) {
      case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
        out->is_set = true;
        out->set = ClassSet(static_cast<char>(c));
        return true;
      case 'n': out->byte = '\n'; return true;
      case 'r': out->byte = '\r'; return true;
      case 't': out->byte = '\t'; return true;
      case 'f': out->byte = '\f'; return true;
      case 'v': out->byte = '\v'; return true;
      case 'x': {
        int hi = i_ < p_.size() ? HexValue(p_[i_]) : -1;
        int lo = i_ + 1 < p_.size() ? HexValue(p_[i_ + 1]) : -1;
        if (hi < 0 || lo < 0) return Error("\\x needs two hex digits");
        i_ += 2;
        out->byte = static_cast<unsigned char>(hi * 16 + lo);
        return true;
      }
      case 'b': case 'B':
        return Error(in_class ? "\\b inside a class is not supported"
                             : "word boundaries (\\b, \\B) are not supported");
      default:
        if (IsDigit(c)) return Error("backreferences and \\0 are not supported");
        if (IsAlnum(c)) return Error(std::string("unsupported escape \\") + static_cast<char>(c));
        out->byte = c;
        return true;
    }
  }

  bool ParseClassAtom(ClassAtom* out) {
    const char c = p_[i_];
    if (c == '\\') return ParseEscape(true, out);
    if (c == '[' && i_ + 1 < p_.size() &&
        (p_[i_ + 1] == ':' || p_[i_ + 1] == '.' || p_[i_ + 1] == '=')) {
      return Error("POSIX bracket expressions are not supported");
    }
    out->byte = static_cast<unsigned char>(c);
    ++i_;
    return true;
  }

  uint32_t ParseClass() {
    ++i_;
    bool negate = false;
    if (i_ < p_.size() && p_[i_] == '^') {
      negate = true;
      ++i_;
    }
    ByteSet set;
    for (;;) {
      if (i_ >= p_.size()) return Fail("missing ']'");
      if (p_[i_] == ']') {
        ++i_;
        break;
      }
      ClassAtom a;
      if (!ParseClassAtom(&a)) return kInvalid;
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        ClassAtom b;
        if (!ParseClassAtom(&b)) return kInvalid;
        if (a.is_set || b.is_set) return Fail("class escape used as a range end");
        if (a.byte > b.byte) return Fail("range out of order");
        set.AddRange(a.byte, b.byte);
      } else if (a.is_set) {
        set.AddSet(a.set);
      } else {
        set.Add(a.byte);
      }
    }
    if (icase_) set = FoldCase(set);
    if (negate) set.Invert();
    return AddSet(set);
  }

  std::string_view p_;
  bool icase_;
  size_t i_ = 0;
  int groups_ = 0;
  std::string error_;
  std::vector<Node> nodes_;
  std::vector<ByteSet> sets_;
  std::map<ByteSet, uint32_t> interned_;
};

enum class Op : uint8_t { kByte, kSet, kMatch, kSplit, kJmp, kSave, kBol, kEol, kCountInit, kCountLoop, kCountInc };

// A counted loop is kCountInit, kCountLoop, one byte test, kCountInc; the loop
// exits to kCountLoop's y.
struct Inst {
  Op op;
  unsigned char byte;  // kByte; kCountLoop: 1 when greedy
  uint8_t flags = 0;   // kScoped, kAbsorbing (set by Program::Analyze)
  uint32_t x;          // kSet: set; kSplit: preferred target; kJmp: target; kSave, kCount*: slot
  uint32_t y;          // kSplit: other target; kCountLoop: exit; kCountInc: the kCountLoop
  uint32_t n = 0;      // kCountLoop: most iterations
};

// Inside a counted loop, where kCountLoop dedupes by count instead of the
// per-position mark.
constexpr uint8_t kScoped = 1;
// An any-byte loop whose epsilon moves back to itself cover an instruction on
// every path to a match. A thread there stays and reaches that instruction each
// step ahead of any later attempt, which therefore can never match.
constexpr uint8_t kAbsorbing = 2;

// Capture arrays are a handful of slots: a plain loop beats a memmove call.
void CopySlots(const size_t* from, size_t n, size_t* to) {
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

bool UsesCounter(const std::vector<Node>& nodes, const Node& n) {
  return n.kind == NodeKind::kRepeat && n.max != kUnbounded && n.max - n.min >= kMinCounted &&
         nodes[n.kids[0]].kind == NodeKind::kSet;
}

uint64_t SizeOf(const std::vector<Node>& nodes, uint32_t id) {
  constexpr uint64_t kHuge = uint64_t{1} << 40;
  const Node& n = nodes[id];
  uint64_t total = 0;
  switch (n.kind) {
    case NodeKind::kEmpty: return 0;
    case NodeKind::kSet: case NodeKind::kBegin: case NodeKind::kEnd: return 1;
    case NodeKind::kGroup: return SizeOf(nodes, n.kids[0]) + (n.group >= 0 ? 2 : 0);
    case NodeKind::kConcat: case NodeKind::kAlternate:
      for (uint32_t k : n.kids) total += SizeOf(nodes, k);
      if (n.kind == NodeKind::kAlternate) total += 2 * (n.kids.size() - 1);
      return total < kHuge ? total : kHuge;
    case NodeKind::kRepeat: {
      const uint64_t body = SizeOf(nodes, n.kids[0]);
      if (UsesCounter(nodes, n)) total = n.min + 4;
      else if (n.max == kUnbounded) total = n.min == 0 ? body + 2 : n.min * body + 1;
      else total = n.min * body + uint64_t{n.max - n.min} * (body + 1);
      return total < kHuge ? total : kHuge;
    }
  }
  return kHuge;
}

// Emits Pike-VM code; kSplit's x is the branch a backtracker would try first.
class Compiler {
 public:
  Compiler(const std::vector<Node>& nodes, const std::vector<ByteSet>& sets, uint32_t first_counter,
           std::vector<Inst>* out)
      : nodes_(nodes), sets_(sets), out_(*out), next_slot_(first_counter) {}

  // Capture slots plus one counter slot per counted loop.
  uint32_t slots() const { return next_slot_; }
  // Most iterations of each counter slot's loop.
  const std::vector<std::pair<uint32_t, uint32_t>>& counters() const { return counters_; }

  void Emit(uint32_t id) {
    const Node& n = nodes_[id];
    switch (n.kind) {
      case NodeKind::kEmpty: break;
      case NodeKind::kSet: {
        const ByteSet& s = sets_[n.set];
        if (s.Count() == 1) Put(Op::kByte, 0, 0, static_cast<unsigned char>(s.First()));
        else Put(Op::kSet, n.set);
        break;
      }
      case NodeKind::kBegin: Put(Op::kBol); break;
      case NodeKind::kEnd: Put(Op::kEol); break;
      case NodeKind::kConcat:
        for (uint32_t k : n.kids) Emit(k);
        break;
      case NodeKind::kGroup:
        if (n.group >= 0) Put(Op::kSave, static_cast<uint32_t>(2 * n.group));
        Emit(n.kids[0]);
        if (n.group >= 0) Put(Op::kSave, static_cast<uint32_t>(2 * n.group + 1));
        break;
      case NodeKind::kAlternate: {
        std::vector<uint32_t> exits;
        for (size_t k = 0; k + 1 < n.kids.size(); ++k) {
          const uint32_t split = Put(Op::kSplit, Here() + 1);
          Emit(n.kids[k]);
          exits.push_back(Put(Op::kJmp));
          out_[split].y = Here();
        }
        Emit(n.kids.back());
        for (uint32_t e : exits) out_[e].x = Here();
        break;
      }
      case NodeKind::kRepeat: EmitRepeat(n); break;
    }
  }

 private:
  uint32_t Here() const { return static_cast<uint32_t>(out_.size()); }

  uint32_t Put(Op op, uint32_t x = 0, uint32_t y = 0, unsigned char byte = 0) {
    out_.push_back(Inst{op, byte, 0, x, y});
    return Here() - 1;
  }

  void SetSplit(uint32_t split, uint32_t body, uint32_t skip, bool greedy) {
    out_[split].x = greedy ? body : skip;
    out_[split].y = greedy ? skip : body;
  }

  void EmitRepeat(const Node& n) {
    const uint32_t body = n.kids[0];
    if (UsesCounter(nodes_, n)) {
      for (uint32_t k = 0; k < n.min; ++k) Emit(body);
      const uint32_t slot = next_slot_++;
      counters_.emplace_back(slot, n.max - n.min);
      Put(Op::kCountInit, slot);
      const uint32_t loop = Put(Op::kCountLoop, slot, 0, n.greedy ? 1 : 0);
      out_[loop].n = n.max - n.min;
      Emit(body);
      Put(Op::kCountInc, slot, loop);
      out_[loop].y = Here();
      return;
    }
    if (n.max == kUnbounded) {
      if (n.min == 0) {
        const uint32_t split = Put(Op::kSplit);
        Emit(body);
        Put(Op::kJmp, split);
        SetSplit(split, split + 1, Here(), n.greedy);
      } else {
        for (uint32_t k = 1; k < n.min; ++k) Emit(body);
        const uint32_t top = Here();
        Emit(body);
        const uint32_t split = Put(Op::kSplit);
        SetSplit(split, top, Here(), n.greedy);
      }
      return;
    }
    for (uint32_t k = 0; k < n.min; ++k) Emit(body);
    // Optional copies nest: declining one iteration skips all later ones.
    std::vector<uint32_t> splits;
    for (uint32_t k = n.min; k < n.max; ++k) {
      splits.push_back(Put(Op::kSplit));
      Emit(body);
    }
    for (uint32_t s : splits) SetSplit(s, s + 1, Here(), n.greedy);
  }

  const std::vector<Node>& nodes_;
  const std::vector<ByteSet>& sets_;
  std::vector<Inst>& out_;
  uint32_t next_slot_;
  std::vector<std::pair<uint32_t, uint32_t>> counters_;
};

// Rough byte frequency in configuration text; later means rarer.
int Rarity(unsigned char c) {
  static constexpr char kCommon[] = " \"\nea:ts,iron{}lpdcu0123456789.-_mh[]fgybvkw\t\rT";
  const char* hit = static_cast<const char*>(std::memchr(kCommon, c, sizeof(kCommon) - 1));
  return hit ? static_cast<int>(hit - kCommon) : 1000;
}

enum class Mode { kSearch, kAnchoredNonEmpty, kFull };

}  // namespace

struct TextPattern::Program {
  // A run of byte tests, found by its rarest single byte.
  struct Literal {
    uint32_t id = 0;  // chain pc, or kPrefixId
    std::vector<ByteSet> sets;
    size_t anchor_index = 0;
    int anchor_byte = -1;  // -1: every position is a letter pair

    void Finish() {
      for (size_t k = 0; k < sets.size(); ++k) {
        if (sets[k].Count() != 1) continue;
        const int b = sets[k].First();
        if (anchor_byte < 0 || Rarity(static_cast<unsigned char>(b)) > Rarity(static_cast<unsigned char>(anchor_byte))) {
          anchor_byte = b;
          anchor_index = k;
        }
      }
    }
    bool At(const unsigned char* text, size_t len, size_t pos) const {
      if (pos > len || len - pos < sets.size()) return false;
      for (size_t k = 0; k < sets.size(); ++k)
        if (!sets[k].Has(text[pos + k])) return false;
      return true;
    }
    // First position in [from, len) where the run matches, else npos.
    size_t Find(const unsigned char* text, size_t len, size_t from) const {
      if (anchor_byte < 0) {
        for (size_t p = from; p < len; ++p)
          if (At(text, len, p)) return p;
        return TextMatch::npos;
      }
      size_t p = from + anchor_index;
      while (p < len) {
        const void* hit = std::memchr(text + p, anchor_byte, len - p);
        if (!hit) break;
        const size_t h = static_cast<size_t>(static_cast<const unsigned char*>(hit) - text);
        if (At(text, len, h - anchor_index)) return h - anchor_index;
        p = h + 1;
      }
      return TextMatch::npos;
    }
  };

  std::vector<Inst> insts;
  std::vector<ByteSet> sets;
  size_t group_slots = 2;     // 2 per group, whole match included
  size_t slots = 2;           // group slots, then loop counters
  std::vector<size_t> counter_max;  // per slot; 0 for group slots
  bool anchored = false;      // every match starts at 0
  bool can_be_empty = true;   // a match may consume nothing: no skipping ahead
  ByteSet first;              // bytes that can begin a match
  int first_only = -1;        // the single byte of `first`, if it has one
  Literal prefix;             // every match begins with it (may be empty)
  // When non-zero: the prefix is compiled as the tests right after the entry's
  // kSave, and this is the instruction that follows them.
  uint32_t after_prefix = 0;
  bool prefix_may_overlap = false;  // the prefix can begin inside itself
  // chain[pc]: length of the run of byte tests starting at pc that can only be
  // entered at pc (capped). A thread there is doomed unless the whole run matches.
  std::vector<uint8_t> chain;
  std::vector<Literal> chains;            // the run of each chain start of length 2 or more
  std::vector<uint32_t> chain_index;      // pc -> index in `chains`

  // How a thread's slots came about in the step that created it: from which
  // thread of the previous list, and which slots were written on the way
  // (bit j for slot j; only tracked when there are at most 64 slots).
  struct Origin {
    uint32_t source;   // index in the previous list, or kFresh
    uint64_t saved;    // set to the position by kSave
    uint64_t counted;  // incremented by kCountInc from the source's value
    uint64_t fixed;    // set by kCountInit (then maybe incremented): the same every step
  };
  static constexpr uint32_t kFresh = UINT32_MAX;

  // Threads in priority order: a pc, its capture slots and its origin each.
  class Threads {
   public:
    explicit Threads(size_t slot_count) : slots_(slot_count) {}
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    void clear() {
      n_ = 0;
      absorbing = has_match = false;
    }
    uint32_t pc(size_t k) const { return pcs_[k]; }
    const Origin& origin(size_t k) const { return origins_[k]; }
    const uint32_t* pcs() const { return pcs_.data(); }
    const size_t* caps(size_t k) const { return caps_.data() + k * slots_; }
    size_t* mutable_caps(size_t k) { return caps_.data() + k * slots_; }
    void Push(uint32_t pc, const size_t* caps, const Origin& origin) {
      if (n_ == pcs_.size()) {
        pcs_.resize(n_ < 8 ? 16 : 2 * n_);
        origins_.resize(pcs_.size());
        caps_.resize(pcs_.size() * slots_);
      }
      pcs_[n_] = pc;
      origins_[n_] = origin;
      CopySlots(caps, slots_, caps_.data() + n_ * slots_);
      ++n_;
    }
    bool SameAs(const Threads& o) const {
      return n_ == o.n_ && std::equal(pcs_.data(), pcs_.data() + n_, o.pcs_.data()) &&
             std::equal(caps_.data(), caps_.data() + n_ * slots_, o.caps_.data());
    }
    void CopyFrom(const Threads& o) {
      clear();
      for (size_t k = 0; k < o.n_; ++k) Push(o.pcs_[k], o.caps(k), o.origins_[k]);
      absorbing = o.absorbing;
      has_match = o.has_match;
    }
    bool absorbing = false;  // some thread sits on an absorbing pc
    bool has_match = false;  // some thread is at kMatch

   private:
    size_t slots_;
    size_t n_ = 0;
    std::vector<uint32_t> pcs_;
    std::vector<Origin> origins_;
    std::vector<size_t> caps_;
  };

  struct Job {
    uint32_t pc;    // kNoSlot jobs: where to go; else the slot's previous origin bits
    uint32_t slot;  // kNoSlot: explore pc; else restore work[slot] = value
    size_t value;
  };
  static constexpr uint32_t kNoSlot = UINT32_MAX;
  static constexpr uint32_t kPrefixId = UINT32_MAX;

  // A slot of a thread that grows by one per byte while the list drifts.
  struct Increment {
    uint32_t thread;
    uint32_t slot;
  };

  // Where a literal next occurs: found (or npos) is the first hit at or after from.
  struct LiteralHit {
    uint32_t id;
    size_t from;
    size_t found;
  };

  // Per-call state, so one Program serves concurrent searches.
  struct Scratch {
    explicit Scratch(const Program& p)
        : mark(p.insts.size(), 0),
          count_gen(p.counter_max.empty() ? 0 : p.insts.size(), 0),
          count_min(count_gen.size(), 0),
          a(p.slots),
          b(p.slots),
          stack(p.insts.size() + 16),
          work(p.slots),
          best(p.slots),
          steady(p.slots) {}
    std::vector<uint32_t> mark;  // mark[pc] == gen: pc already reached at this position
    uint32_t gen = 0;
    // Per kCountLoop at this position: the smallest count that arrived.
    std::vector<uint32_t> count_gen;
    std::vector<size_t> count_min;
    std::vector<Increment> increments;
    Origin origin{};  // of the thread AddThread is following
    Threads a, b;
    std::vector<Job> stack;  // AddThread's pending branches and slot restores
    std::vector<size_t> work;
    std::vector<size_t> best;
    // A thread list seen to reproduce itself on `steady_byte`.
    Threads steady;
    bool steady_valid = false;
    unsigned char steady_byte = 0;
    bool steady_start_harmless = false;  // a new attempt there added nothing
    std::vector<const Literal*> stop_literals;  // SkipSteady's
    std::vector<LiteralHit> hits;  // per text: keeps literal scans linear overall

    void NextGen() {
      if (++gen == 0) {
        std::fill(mark.begin(), mark.end(), 0);
        std::fill(count_gen.begin(), count_gen.end(), 0);
        gen = 1;
      }
    }
  };

  void Analyze(const std::vector<Node>& nodes, uint32_t root);
  ByteSet TestSet(const Inst& in) const {
    if (in.op == Op::kSet) return sets[in.x];
    ByteSet one;
    one.Add(in.byte);
    return one;
  }
  std::vector<char> EpsilonClosure(uint32_t from) const;
  bool MatchReachableAvoiding(const std::vector<char>& avoid) const;
  bool StartsAt(const unsigned char* text, size_t len, size_t pos) const;
  void AddThread(Scratch& s, Threads& list, uint32_t pc0, size_t pos, size_t len, uint32_t source) const;
  size_t NextCandidate(const unsigned char* text, size_t len, size_t from) const;
  bool Drifts(const Threads& now, const Threads& before, std::vector<Increment>* increments) const;
  size_t NextHit(Scratch& s, const Literal& lit, const unsigned char* text, size_t len, size_t pos) const;
  size_t SkipSteady(Scratch& s, const Threads& list, const unsigned char* text, size_t len, size_t pos,
                    unsigned char steady_byte, bool need_first) const;
  bool Run(Scratch& s, std::string_view text, size_t start, Mode mode) const;
};

// Instructions reachable from `from` by epsilon moves that need no anchor.
std::vector<char> TextPattern::Program::EpsilonClosure(uint32_t from) const {
  std::vector<char> seen(insts.size(), 0);
  std::vector<uint32_t> todo{from};
  while (!todo.empty()) {
    const uint32_t pc = todo.back();
    todo.pop_back();
    if (seen[pc]) continue;
    seen[pc] = 1;
    const Inst& in = insts[pc];
    if (in.op == Op::kSplit) {
      todo.push_back(in.x);
      todo.push_back(in.y);
    } else if (in.op == Op::kJmp || in.op == Op::kCountInc) {
      todo.push_back(in.op == Op::kJmp ? in.x : in.y);
    } else if (in.op == Op::kSave || in.op == Op::kCountInit) {
      todo.push_back(pc + 1);
    } else if (in.op == Op::kCountLoop) {
      todo.push_back(pc + 1);
      todo.push_back(in.y);
    }
  }
  return seen;
}

bool TextPattern::Program::MatchReachableAvoiding(const std::vector<char>& avoid) const {
  std::vector<char> seen(insts.size(), 0);
  std::vector<uint32_t> todo{0};
  while (!todo.empty()) {
    const uint32_t pc = todo.back();
    todo.pop_back();
    if (avoid[pc] || seen[pc]) continue;
    seen[pc] = 1;
    const Inst& in = insts[pc];
    switch (in.op) {
      case Op::kMatch: return true;
      case Op::kSplit:
        todo.push_back(in.x);
        todo.push_back(in.y);
        break;
      case Op::kJmp: todo.push_back(in.x); break;
      case Op::kCountInc: todo.push_back(in.y); break;
      case Op::kCountLoop:
        todo.push_back(pc + 1);
        todo.push_back(in.y);
        break;
      default: todo.push_back(pc + 1); break;
    }
  }
  return false;
}

void TextPattern::Program::Analyze(const std::vector<Node>& nodes, uint32_t root) {
  const auto n = static_cast<uint32_t>(insts.size());
  // Bytes that can start a match: walk the epsilon closure of the entry point,
  // letting anchors pass (over-approximation only costs speed).
  std::vector<char> seen(n, 0);
  std::vector<uint32_t> todo{0};
  can_be_empty = false;
  while (!todo.empty()) {
    uint32_t pc = todo.back();
    todo.pop_back();
    if (seen[pc]) continue;
    seen[pc] = 1;
    const Inst& in = insts[pc];
    switch (in.op) {
      case Op::kByte: first.Add(in.byte); break;
      case Op::kSet: first.AddSet(sets[in.x]); break;
      case Op::kMatch: can_be_empty = true; break;
      case Op::kSplit: todo.push_back(in.x); todo.push_back(in.y); break;
      case Op::kJmp: todo.push_back(in.x); break;
      case Op::kCountInc: todo.push_back(in.y); break;
      case Op::kCountLoop: todo.push_back(pc + 1); todo.push_back(in.y); break;
      default: todo.push_back(pc + 1); break;
    }
  }
  if (first.Count() == 1) first_only = first.First();

  for (uint32_t pc = 0; pc < n; ++pc) {
    if (insts[pc].op == Op::kCountLoop) {
      for (uint32_t i = pc; i < pc + 3; ++i) insts[i].flags |= kScoped;
    }
  }
  for (uint32_t pc = 0; pc < n; ++pc) {
    // A counted loop ends, so it does not qualify.
    if (insts[pc].op != Op::kSet || (insts[pc].flags & kScoped) || sets[insts[pc].x].Count() != 256) continue;
    std::vector<char> loop = EpsilonClosure(pc + 1);
    if (!loop[pc]) continue;
    // Counted loops dedupe by count, not by position, so they block nothing.
    for (uint32_t i = 0; i < n; ++i)
      if (insts[i].flags & kScoped) loop[i] = 0;
    if (!MatchReachableAvoiding(loop)) insts[pc].flags |= kAbsorbing;
  }

  std::vector<uint32_t> indegree(n + 1, 0);
  for (uint32_t pc = 0; pc < n; ++pc) {
    const Inst& in = insts[pc];
    if (in.op == Op::kSplit) {
      ++indegree[in.x];
      ++indegree[in.y];
    } else if (in.op == Op::kJmp) {
      ++indegree[in.x];
    } else if (in.op == Op::kCountInc) {
      ++indegree[in.y];
    } else if (in.op == Op::kCountLoop) {
      ++indegree[pc + 1];
      ++indegree[in.y];
    } else if (in.op != Op::kMatch) {
      ++indegree[pc + 1];
    }
  }
  auto is_test = [&](uint32_t pc) { return insts[pc].op == Op::kByte || insts[pc].op == Op::kSet; };
  chain.assign(n + 1, 0);
  for (uint32_t pc = n; pc-- > 0;) {
    if (!is_test(pc)) continue;
    const bool extends = pc + 1 < n && is_test(pc + 1) && indegree[pc + 1] == 1;
    chain[pc] = static_cast<uint8_t>(extends && chain[pc + 1] < 32 ? chain[pc + 1] + 1 : 1);
  }
  chain_index.assign(n, UINT32_MAX);
  for (uint32_t pc = 0; pc < n; ++pc) {
    if (chain[pc] < 2) continue;
    Literal lit;
    lit.id = pc;
    for (uint32_t i = pc; i < pc + chain[pc]; ++i) lit.sets.push_back(TestSet(insts[i]));
    lit.Finish();
    chain_index[pc] = static_cast<uint32_t>(chains.size());
    chains.push_back(std::move(lit));
  }

  std::vector<uint32_t> lead;
  if (nodes[root].kind == NodeKind::kConcat) lead = nodes[root].kids;
  else lead.push_back(root);
  anchored = nodes[lead[0]].kind == NodeKind::kBegin;
  for (uint32_t id : lead) {
    if (nodes[id].kind != NodeKind::kSet || prefix.sets.size() >= kMaxPrefix) break;
    const ByteSet& s = sets[nodes[id].set];
    if (s.Count() > 2) break;
    prefix.sets.push_back(s);
  }
  prefix.id = kPrefixId;
  prefix.Finish();
  const size_t plen = prefix.sets.size();
  if (plen > 0 && insts[0].op == Op::kSave && plen + 1 < n) {
    bool straight = true;
    for (size_t k = 0; k < plen && straight; ++k) {
      const Inst& in = insts[k + 1];
      straight = (in.op == Op::kByte || in.op == Op::kSet) && !(in.flags & kScoped) &&
                 !(TestSet(in) < prefix.sets[k]) && !(prefix.sets[k] < TestSet(in));
    }
    if (straight) after_prefix = static_cast<uint32_t>(plen + 1);
  }
  for (size_t shift = 1; shift < plen && !prefix_may_overlap; ++shift) {
    bool fits = true;
    for (size_t i = 0; i + shift < plen && fits; ++i) {
      ByteSet both = prefix.sets[i + shift];
      both.Intersect(prefix.sets[i]);
      fits = !both.Empty();
    }
    prefix_may_overlap = fits;
  }
}

// Whether an attempt starting at pos can get past its first bytes.
bool TextPattern::Program::StartsAt(const unsigned char* text, size_t len, size_t pos) const {
  if (prefix.sets.empty()) return pos < len && first.Has(text[pos]);
  return prefix.At(text, len, pos);
}

// Follows epsilon moves from pc0 with captures s.work, appending the threads that
// wait on a byte (or at kMatch). An explicit stack: no recursion on the text.
void TextPattern::Program::AddThread(Scratch& s, Threads& list, uint32_t pc0, size_t pos, size_t len,
                                     uint32_t source) const {
  // Fields are stored and loaded one by one: whole-Job copies stall on
  // store forwarding in this loop.
  Job* stack = s.stack.data();
  size_t top = 0;
  auto push = [&](uint32_t a, uint32_t slot, size_t value) {
    if (top == s.stack.size()) {
      s.stack.resize(2 * top);
      stack = s.stack.data();
    }
    stack[top].pc = a;
    stack[top].slot = slot;
    stack[top].value = value;
    ++top;
  };
  Origin& origin = s.origin;
  origin = Origin{source, 0, 0, 0};
  // Marks slot j as written by `kind`; returns its previous origin bits.
  auto write = [&](uint32_t j, uint64_t Origin::*kind) {
    if (j >= 64) return uint32_t{0};
    const uint64_t bit = uint64_t{1} << j;
    const uint32_t old = ((origin.saved & bit) ? 1u : 0u) | ((origin.counted & bit) ? 2u : 0u) |
                         ((origin.fixed & bit) ? 4u : 0u);
    if (kind == &Origin::counted && (origin.fixed & bit)) return old;  // a constant plus one stays constant
    origin.saved &= ~bit;
    origin.counted &= ~bit;
    origin.fixed &= ~bit;
    origin.*kind |= bit;
    return old;
  };
  uint32_t pc = pc0;
  for (;;) {
    bool more = true;
    while (more) {
      const Inst& in = insts[pc];
      if (!(in.flags & kScoped)) {
        if (s.mark[pc] == s.gen) break;
        s.mark[pc] = s.gen;
      }
      switch (in.op) {
        case Op::kJmp: pc = in.x; break;
        case Op::kSplit:
          push(in.y, kNoSlot, 0);
          pc = in.x;
          break;
        case Op::kSave:
          push(write(in.x, &Origin::saved), in.x, s.work[in.x]);
          s.work[in.x] = pos;
          ++pc;
          break;
        case Op::kBol:
          if (pos == 0) ++pc;
          else more = false;
          break;
        case Op::kEol:
          if (pos == len) ++pc;
          else more = false;
          break;
        case Op::kCountInit:
          push(write(in.x, &Origin::fixed), in.x, s.work[in.x]);
          s.work[in.x] = 0;
          ++pc;
          break;
        case Op::kCountInc:
          push(write(in.x, &Origin::counted), in.x, s.work[in.x]);
          ++s.work[in.x];
          pc = in.y;
          break;
        case Op::kCountLoop: {
          // An earlier (higher-priority) arrival with no more iterations used
          // can do whatever this one can.
          const size_t count = s.work[in.x];
          if (s.count_gen[pc] == s.gen && count >= s.count_min[pc]) {
            more = false;
            break;
          }
          s.count_gen[pc] = s.gen;
          s.count_min[pc] = count;
          if (count >= in.n) {
            pc = in.y;
          } else if (in.byte) {
            push(in.y, kNoSlot, 0);
            ++pc;
          } else {
            push(pc + 1, kNoSlot, 0);
            pc = in.y;
          }
          break;
        }
        default:
          list.Push(pc, s.work.data(), origin);
          if (in.flags & kAbsorbing) list.absorbing = true;
          if (in.op == Op::kMatch) list.has_match = true;
          more = false;
          break;
      }
    }
    // Resume the next pending branch, undoing captures set below it.
    for (;;) {
      if (top == 0) return;
      --top;
      const uint32_t slot = stack[top].slot;
      if (slot == kNoSlot) {
        pc = stack[top].pc;
        break;
      }
      s.work[slot] = stack[top].value;
      if (slot < 64) {
        const uint32_t bits = stack[top].pc;
        const uint64_t bit = uint64_t{1} << slot;
        origin.saved = (origin.saved & ~bit) | ((bits & 1u) ? bit : 0);
        origin.counted = (origin.counted & ~bit) | ((bits & 2u) ? bit : 0);
        origin.fixed = (origin.fixed & ~bit) | ((bits & 4u) ? bit : 0);
      }
    }
  }
}

size_t TextPattern::Program::NextCandidate(const unsigned char* text, size_t len, size_t from) const {
  if (can_be_empty) return from <= len ? from : TextMatch::npos;
  if (from >= len) return TextMatch::npos;
  if (prefix.anchor_byte >= 0) return prefix.Find(text, len, from);
  if (first_only >= 0) {
    const void* hit = std::memchr(text + from, first_only, len - from);
    return hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - text) : TextMatch::npos;
  }
  for (size_t p = from; p < len; ++p)
    if (StartsAt(text, len, p)) return p;
  return TextMatch::npos;
}

// Whether the step from `before` to `now` repeats itself on the same bytes, up
// to slots that grow by one per byte (positions saved on the way, counters
// counting): `now` has the same instructions, and each of its slots either is
// rewritten each step or copies a source slot that holds the same value and
// moves the same way. Lists the growing slots. Threads of a new attempt are
// refused: whether one begins depends on the next bytes.
bool TextPattern::Program::Drifts(const Threads& now, const Threads& before,
                                  std::vector<Increment>* increments) const {
  increments->clear();
  if (slots > 64 || now.size() != before.size() || !std::equal(now.pcs(), now.pcs() + now.size(), before.pcs()))
    return false;
  for (size_t k = 0; k < now.size(); ++k) {
    const Origin& o = now.origin(k);
    if (o.source == kFresh) return false;
    const Origin& src = now.origin(o.source);
    const size_t* caps = now.caps(k);
    const size_t* src_caps = now.caps(o.source);
    for (uint32_t j = 0; j < slots; ++j) {
      const uint64_t bit = uint64_t{1} << j;
      if (o.saved & bit) {
        increments->push_back(Increment{static_cast<uint32_t>(k), j});
      } else if (o.fixed & bit) {
        continue;
      } else if (o.counted & bit) {
        if (!(src.counted & bit) || src_caps[j] != caps[j]) return false;
        increments->push_back(Increment{static_cast<uint32_t>(k), j});
      } else if (((src.saved | src.counted) & bit) || src_caps[j] != caps[j]) {
        return false;
      }
    }
  }
  return !increments->empty();
}

size_t TextPattern::Program::NextHit(Scratch& s, const Literal& lit, const unsigned char* text, size_t len,
                                     size_t pos) const {
  for (LiteralHit& h : s.hits) {
    if (h.id != lit.id) continue;
    if (h.from > pos || (h.found != TextMatch::npos && h.found < pos)) {
      h.from = pos;
      h.found = lit.Find(text, len, pos);
    }
    return h.found == TextMatch::npos ? len : h.found;
  }
  s.hits.push_back(LiteralHit{lit.id, pos, lit.Find(text, len, pos)});
  return s.hits.back().found == TextMatch::npos ? len : s.hits.back().found;
}

// `list` (at pos) is known to reproduce itself when it consumes steady_byte. So
// does any byte that its threads accept or refuse alike, except that threads at
// a chain only matter where the whole chain matches, and new attempts (when
// need_first) only where the prefix matches. Threads that such a chain spawns
// die within the chain without touching anything else. Returns the last
// position before the first place that breaks this, to resume stepping from.
size_t TextPattern::Program::SkipSteady(Scratch& s, const Threads& list, const unsigned char* text, size_t len,
                                        size_t pos, unsigned char steady_byte, bool need_first) const {
  ByteSet stop;
  auto& literals = s.stop_literals;
  literals.clear();
  for (size_t k = 0; k < list.size(); ++k) {
    const uint32_t pc = list.pc(k);
    if (chain_index[pc] != UINT32_MAX) {
      const Literal& lit = chains[chain_index[pc]];
      // It must have refused steady_byte: then the list holds no thread inside
      // a chain, and whatever a chain spawns is transient.
      if (lit.sets[0].Has(steady_byte)) return pos;
      literals.push_back(&lit);
      continue;
    }
    const ByteSet t = TestSet(insts[pc]);
    stop.AddSet(t.Has(steady_byte) ? t.Inverted() : t);
  }
  if (need_first) {
    if (!prefix.sets.empty()) literals.push_back(&prefix);
    else stop.AddSet(first);
  }
  // First stop at or after pos: a chain (or the prefix) that matches, or a byte
  // that changes which threads survive.
  size_t q = len;
  for (const Literal* lit : literals) q = std::min(q, NextHit(s, *lit, text, len, pos));
  const int stops = stop.Count();
  if (stops == 1) {
    const void* hit = std::memchr(text + pos, stop.First(), q - pos);
    if (hit) q = static_cast<size_t>(static_cast<const unsigned char*>(hit) - text);
  } else if (stops > 1) {
    size_t p = pos;
    while (p < q && !stop.Has(text[p])) ++p;
    q = p;
  }
  return q > pos + 1 ? q - 1 : pos;
}

bool TextPattern::Program::Run(Scratch& s, std::string_view text, size_t start, Mode mode) const {
  const size_t len = text.size();
  if (start > len) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const bool single_start = mode != Mode::kSearch || anchored;
  size_t pos = start;
  if (mode == Mode::kSearch) {
    if (anchored) {
      if (start != 0) return false;
    } else {
      pos = NextCandidate(bytes, len, start);
      if (pos == TextMatch::npos) return false;
    }
  }
  Threads* clist = &s.a;
  Threads* nlist = &s.b;
  nlist->clear();
  s.steady_valid = false;
  s.hits.clear();
  // A lone attempt at a candidate: with the prefix matched there and unable to
  // begin again inside itself, stepping through it would change nothing else.
  auto begin_attempt = [&]() {
    clist->clear();
    s.NextGen();
    std::fill(s.work.begin(), s.work.end(), TextMatch::npos);
    const size_t plen = prefix.sets.size();
    bool jump = mode == Mode::kSearch && !anchored && after_prefix != 0 && prefix.At(bytes, len, pos);
    for (size_t k = 1; jump && prefix_may_overlap && k < plen; ++k) jump = !prefix.At(bytes, len, pos + k);
    if (jump) {
      s.work[0] = pos;
      pos += plen;
      AddThread(s, *clist, after_prefix, pos, len, kFresh);
      // The attempt that stepping would have begun right after the prefix.
      if (StartsAt(bytes, len, pos)) {
        std::fill(s.work.begin(), s.work.end(), TextMatch::npos);
        AddThread(s, *clist, 0, pos, len, kFresh);
      }
    } else {
      AddThread(s, *clist, 0, pos, len, kFresh);
    }
  };
  begin_attempt();
  bool matched = false;
  for (;;) {
    if (clist->empty()) {
      if (matched || single_start || pos >= len) break;
      pos = NextCandidate(bytes, len, pos + 1);
      if (pos == TextMatch::npos) break;
      begin_attempt();
      continue;
    }
    s.NextGen();
    nlist->clear();
    const int c = pos < len ? bytes[pos] : -1;
    bool step_matched = false;
    for (size_t k = 0; k < clist->size(); ++k) {
      const uint32_t pc = clist->pc(k);
      const Inst& in = insts[pc];
      const size_t* caps = clist->caps(k);
      if (in.op == Op::kMatch) {
        if (mode == Mode::kFull && pos != len) continue;
        if (mode == Mode::kAnchoredNonEmpty && pos == caps[0]) continue;
        s.best.assign(caps, caps + slots);
        matched = step_matched = true;
        break;  // lower-priority threads lose to this match
      }
      if (c < 0) continue;
      if (in.op == Op::kByte ? in.byte == c : sets[in.x].Has(static_cast<unsigned char>(c))) {
        CopySlots(caps, slots, s.work.data());
        AddThread(s, *nlist, pc + 1, pos + 1, len, static_cast<uint32_t>(k));
      }
    }
    if (pos >= len) break;
    ++pos;
    const bool may_start = !matched && !single_start && !clist->absorbing;
    bool started = false;
    if (may_start && (can_be_empty || StartsAt(bytes, len, pos))) {
      std::fill(s.work.begin(), s.work.end(), TextMatch::npos);
      AddThread(s, *nlist, 0, pos, len, kFresh);
      started = true;
    }
    std::swap(clist, nlist);
    // A list equal to the previous one (captures included) moved no capture and
    // began nothing, so the same bytes keep reproducing it.
    if (step_matched || clist->has_match || clist->size() >= 64 || pos + 1 >= len) continue;
    if (clist->SameAs(*nlist)) {
      if (!s.steady_valid || !s.steady.SameAs(*clist)) s.steady.CopyFrom(*clist);
      s.steady_valid = true;
      s.steady_byte = bytes[pos - 1];
      s.steady_start_harmless = started;
      pos = SkipSteady(s, *clist, bytes, len, pos, s.steady_byte, may_start && !started);
    } else if (Drifts(*clist, *nlist, &s.increments)) {
      // The same, except for slots growing by one per byte: skip while every
      // counted loop has iterations left, and add the distance to those slots.
      size_t limit = len;
      for (const Increment& inc : s.increments) {
        if (inc.slot < group_slots) continue;
        const size_t count = clist->caps(inc.thread)[inc.slot];
        limit = std::min(limit, pos + (counter_max[inc.slot] - 1 - count));
      }
      const size_t to = std::min(limit, SkipSteady(s, *clist, bytes, len, pos, bytes[pos - 1], may_start && !started));
      for (const Increment& inc : s.increments) clist->mutable_caps(inc.thread)[inc.slot] += to - pos;
      pos = to;
    } else if (s.steady_valid && clist->SameAs(s.steady)) {
      pos = SkipSteady(s, *clist, bytes, len, pos, s.steady_byte, may_start && !s.steady_start_harmless);
    }
  }
  return matched;
}

bool TextMatch::Matched(size_t i) const { return i < groups.size() && groups[i].first != npos; }

std::string TextMatch::Group(std::string_view text, size_t i) const {
  if (!Matched(i)) return std::string();
  return std::string(text.substr(groups[i].first, groups[i].second - groups[i].first));
}

namespace {

void FillMatch(const std::vector<size_t>& caps, size_t group_slots, TextMatch* m) {
  m->groups.resize(group_slots / 2);
  for (size_t i = 0; i < m->groups.size(); ++i) {
    const size_t b = caps[2 * i], e = caps[2 * i + 1];
    if (b == TextMatch::npos || e == TextMatch::npos) m->groups[i] = {TextMatch::npos, TextMatch::npos};
    else m->groups[i] = {b, e};
  }
  m->begin = m->groups[0].first;
  m->end = m->groups[0].second;
}

}  // namespace

TextPattern::TextPattern(std::string_view pattern, unsigned flags) {
  Parser parser(pattern, (flags & kIgnoreCase) != 0);
  const uint32_t root = parser.Parse();
  if (root == kInvalid) {
    error_ = parser.error();
    return;
  }
  const std::vector<Node>& nodes = parser.nodes();
  if (SizeOf(nodes, root) + 3 > kMaxInstructions) {
    error_ = "pattern too large once repetitions are expanded";
    return;
  }
  auto program = std::make_shared<Program>();
  program->sets = std::move(parser.sets());
  program->group_slots = 2 * (static_cast<size_t>(parser.groups()) + 1);
  program->insts.push_back(Inst{Op::kSave, 0, 0, 0, 0});
  Compiler compiler(nodes, program->sets, static_cast<uint32_t>(program->group_slots), &program->insts);
  compiler.Emit(root);
  program->slots = compiler.slots();
  if (!compiler.counters().empty()) {
    program->counter_max.assign(program->slots, 0);
    for (const auto& c : compiler.counters()) program->counter_max[c.first] = c.second;
  }
  program->insts.push_back(Inst{Op::kSave, 0, 0, 1, 0});
  program->insts.push_back(Inst{Op::kMatch, 0, 0, 0, 0});
  program->Analyze(nodes, root);
  group_count_ = static_cast<size_t>(parser.groups());
  program_ = std::move(program);
}

bool TextPattern::Search(std::string_view text, TextMatch* match, size_t from) const {
  if (!program_) return false;
  Program::Scratch s(*program_);
  if (!program_->Run(s, text, from, Mode::kSearch)) return false;
  if (match) FillMatch(s.best, program_->group_slots, match);
  return true;
}

bool TextPattern::FullMatch(std::string_view text, TextMatch* match) const {
  if (!program_) return false;
  Program::Scratch s(*program_);
  if (!program_->Run(s, text, 0, Mode::kFull)) return false;
  if (match) FillMatch(s.best, program_->group_slots, match);
  return true;
}

// The order std::regex_iterator uses: after an empty match, first a non-empty
// match at the same place, else a search from one byte further.
template <typename Visit>
void TextPattern::ForEachMatch(std::string_view text, Visit&& visit) const {
  if (!program_) return;
  const Program& p = *program_;
  Program::Scratch s(p);
  if (!p.Run(s, text, 0, Mode::kSearch)) return;
  for (;;) {
    visit(s.best);
    size_t next = s.best[1];
    if (s.best[0] == s.best[1]) {
      if (next == text.size()) return;
      if (p.Run(s, text, next, Mode::kAnchoredNonEmpty)) continue;
      ++next;
    }
    if (!p.Run(s, text, next, Mode::kSearch)) return;
  }
}

std::vector<TextMatch> TextPattern::FindAll(std::string_view text) const {
  std::vector<TextMatch> out;
  ForEachMatch(text, [&](const std::vector<size_t>& caps) {
    out.emplace_back();
    FillMatch(caps, program_->group_slots, &out.back());
  });
  return out;
}

std::string TextPattern::ReplaceAll(std::string_view text, std::string_view literal_replacement) const {
  std::string out;
  size_t copied = 0;
  ForEachMatch(text, [&](const std::vector<size_t>& caps) {
    out.append(text.substr(copied, caps[0] - copied));
    out.append(literal_replacement);
    copied = caps[1];
  });
  out.append(text.substr(copied));
  return out;
}

}  // namespace varnel
