// TextPattern: pattern text to syntax tree.
#include <map>
#include <string>
#include <utility>

#include "engine/support/text_pattern_syntax.h"

namespace varnel::text_pattern_internal {

namespace {

// the standard library regex with icase accepts c when c, tolower(c) or toupper(c) is in the set.
ByteSet FoldCase(const ByteSet& s) {
  // Adds each byte whose lowercase or uppercase form is already in the set. Only ASCII letters
  // change under ToLower and ToUpper, so {'k'} becomes {'K','k'}.
  ByteSet out = s;
  for (unsigned c = 0; c < 256; ++c) {
    auto b = static_cast<unsigned char>(c);
    if (s.Has(ToLower(b)) || s.Has(ToUpper(b))) out.Add(b);
  }
  return out;
}

// Classes as the "C" locale's ctype classifies bytes, which is what the standard library regex uses.
ByteSet ClassSet(char letter) {
  // Handles d, s, and, through the default case, w. An uppercase letter gives the complement; for
  // example, \S is all 256 bytes except the six whitespace bytes.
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

// Recursive descent over the pattern; depth is bounded by kMaxNesting.
class Parser {
 public:
  // p_ is a view, so the pattern's storage must outlive every call on this parser.
  Parser(std::string_view pattern, bool icase) : p_(pattern), icase_(icase) {}

  // ParseAlternation stops only at the end or at ')'. Since every '|' is consumed, any byte left
  // over here is a ')' with no open group.
  uint32_t Parse() {
    uint32_t root = ParseAlternation(0);
    if (root != kInvalid && i_ < p_.size()) return Fail("unmatched ')'");
    return root;
  }

  // These are mutable so that ParsePattern can move the results out.
  std::vector<Node>& nodes() { return nodes_; }
  std::vector<ByteSet>& sets() { return sets_; }
  const std::string& error() const { return error_; }
  int groups() const { return groups_; }

 private:
  // One bracket-class member: a byte or a class escape such as \d.
  struct ClassAtom {
    // Selects between set and byte.
    bool is_set = false;
    unsigned char byte = 0;
    ByteSet set;
  };

  // Keeps only the first error, with the offset i_ at the time it was raised. It returns kInvalid
  // so callers can write return Fail(...). Error is the bool-returning form for the escape
  // helpers.
  uint32_t Fail(std::string why) {
    if (error_.empty()) error_ = std::move(why) + " at offset " + std::to_string(i_);
    return kInvalid;
  }
  bool Error(std::string why) {
    Fail(std::move(why));
    return false;
  }

  // Node ids are indices into nodes_. Children are always added before their parent.
  uint32_t Add(Node n) {
    nodes_.push_back(std::move(n));
    return static_cast<uint32_t>(nodes_.size() - 1);
  }

  // Equal sets share one index in sets_ through interned_, which is ordered by ByteSet::operator<.
  // Each call still adds a fresh kSet node.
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

  // Under icase a letter becomes a two-byte set, so 'a' gives {A,a}.
  uint32_t AddLiteral(unsigned char c) {
    ByteSet s;
    s.Add(c);
    return AddSet(icase_ ? FoldCase(s) : s);
  }

  // Tells whether the subtree can match the empty text. kEmpty and the anchors, handled by the
  // default case, consume nothing and so count as nullable. For example, (a|) and a{0,3} are
  // nullable, but (ab)+ is not.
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

  // Always collects at least one alternative, and an empty one becomes kEmpty, so "a|" gives
  // Alternate(a, Empty). A single alternative is returned unwrapped.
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

  // Reads atoms up to '|', ')' or the end. At most one quantifier is taken per atom here; a second
  // one is refused in ParseQuantifier.
  uint32_t ParseSequence(int depth) {
    std::vector<uint32_t> items;
    while (i_ < p_.size() && p_[i_] != '|' && p_[i_] != ')') {
      uint32_t atom = ParseAtom(depth);
      if (atom == kInvalid) return kInvalid;
      const NodeKind kind = nodes_[atom].kind;
      if (i_ < p_.size() && IsQuantifierStart(p_[i_])) {
        // Refuses patterns such as ^* or $+.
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

  // Stops and fails as soon as the value exceeds kMaxRepeat, so "{100001}" fails without
  // overflowing. It also fails when there is no digit, so "{,3}" is refused.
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

  // Entered with i_ on the quantifier character. It handles *, +, ?, {m}, {m,} and {m,n}; for
  // example, "{2,}" gives min 2 and max kUnbounded.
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
        // A '}' right after the comma leaves max unbounded.
        if (i_ < p_.size() && p_[i_] != '}' && !ParseNumber(&max))
          return Fail("bad or too large count in {}");
      }
      if (i_ >= p_.size() || p_[i_] != '}') return Fail("missing '}'");
      ++i_;
      // Because kUnbounded is UINT32_MAX, {m,} always passes this check.
      if (max < min) return Fail("{m,n} with n < m");
    }
    bool greedy = true;
    // A trailing '?' makes the repeat lazy, so a+? is allowed and is not treated as nested.
    if (i_ < p_.size() && p_[i_] == '?') {
      greedy = false;
      ++i_;
    }
    // Refuses a** and a+{2}.
    if (i_ < p_.size() && IsQuantifierStart(p_[i_])) return Fail("nested quantifier");
    // ECMAScript refuses empty optional iterations and the standard library regex disagrees with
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
    // ParseSequence has already checked that i_ is within the pattern.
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
      // Matches 254 bytes: everything except \n and \r. It goes through AddSet, so icase leaves it
      // unchanged.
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
        // Class escapes skip case folding, but a byte escape such as \x41 is folded under icase.
        return a.is_set ? AddSet(a.set) : AddLiteral(a.byte);
      }
      // Catches a quantifier with nothing before it, as in "*a" or "a|*".
      case '*': case '+': case '?': case '{':
        return Fail("nothing to repeat (escape the character to match it)");
      default:
        ++i_;
        return AddLiteral(c);
    }
  }

  // Capturing groups are numbered in the order of their '(' starting from 1, and the number is
  // taken before the body is parsed. So ((a)b) makes the outer group 1 and the inner group 2.
  // "(?:" leaves group at -1, and any other "(?" fails.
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

  // Entered with i_ on the backslash and leaves i_ just past the escape. in_class only changes the
  // message for \b.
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
        // Each digit is bounds-checked, so a "\x4" at the end of the pattern fails instead of
        // reading past it.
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
        // Digits and other letters are refused rather than read as themselves. Any other byte,
        // such as \. or \], stands for itself.
        if (IsDigit(c)) return Error("backreferences and \\0 are not supported");
        if (IsAlnum(c)) return Error(std::string("unsupported escape \\") + static_cast<char>(c));
        out->byte = c;
        return true;
    }
  }

  bool ParseClassAtom(ClassAtom* out) {
    const char c = p_[i_];
    if (c == '\\') return ParseEscape(true, out);
    // Only the opening "[:", "[." or "[=" is checked; a '[' followed by anything else is a plain
    // byte.
    if (c == '[' && i_ + 1 < p_.size() &&
        (p_[i_ + 1] == ':' || p_[i_ + 1] == '.' || p_[i_ + 1] == '=')) {
      return Error("POSIX bracket expressions are not supported");
    }
    out->byte = static_cast<unsigned char>(c);
    ++i_;
    return true;
  }

  // A '^' right after '[' negates the class. A ']' right after that closes it, so "[]" matches
  // nothing and "[^]" matches any byte.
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
      // A '-' before ']' is literal, so "[a-]" holds 'a' and '-'. A '-' that starts an atom is
      // read as a plain byte.
      if (i_ + 1 < p_.size() && p_[i_] == '-' && p_[i_ + 1] != ']') {
        ++i_;
        ClassAtom b;
        if (!ParseClassAtom(&b)) return kInvalid;
        // Refuses ranges such as [\d-z], whose ends are not single bytes.
        if (a.is_set || b.is_set) return Fail("class escape used as a range end");
        if (a.byte > b.byte) return Fail("range out of order");
        set.AddRange(a.byte, b.byte);
      } else if (a.is_set) {
        set.AddSet(a.set);
      } else {
        set.Add(a.byte);
      }
    }
    // Folds before negating. Under icase, [^a] then excludes both 'a' and 'A'; inverting first
    // would bring 'a' back through 'A'.
    if (icase_) set = FoldCase(set);
    if (negate) set.Invert();
    return AddSet(set);
  }

  std::string_view p_;
  bool icase_;
  // The read offset into p_.
  size_t i_ = 0;
  int groups_ = 0;
  std::string error_;
  std::vector<Node> nodes_;
  std::vector<ByteSet> sets_;
  // Maps each distinct set to its index in sets_.
  std::map<ByteSet, uint32_t> interned_;
};

}  // namespace

// On failure only out->error and out->root (kInvalid) are written. The other fields of out are
// left as they were.
bool ParsePattern(std::string_view pattern, bool icase, Syntax* out) {
  Parser parser(pattern, icase);
  out->root = parser.Parse();
  if (out->root == kInvalid) {
    out->error = parser.error();
    return false;
  }
  out->nodes = std::move(parser.nodes());
  out->sets = std::move(parser.sets());
  out->groups = parser.groups();
  return true;
}

}  // namespace varnel::text_pattern_internal
