// TextPattern: facts about a compiled program that let the search skip text.
#include <algorithm>

#include "engine/support/text_pattern_program.h"

namespace varnel::text_pattern_internal {

// The position of `c` in the list of common bytes, lower meaning more common; a byte not listed
// scores 1000, rarer than all of them.
int Rarity(unsigned char c) {
  static constexpr char kCommon[] = " \"\nea:ts,iron{}lpdcu0123456789.-_mh[]fgybvkw\t\rT";
  const char* hit = static_cast<const char*>(std::memchr(kCommon, c, sizeof(kCommon) - 1));
  return hit ? static_cast<int>(hit - kCommon) : 1000;
}

// A single byte beats a pair as rare: one memchr instead of two.
void Literal::Finish() {
  // Picks the position whose bytes are rarest, a pair scoring by its more common byte. Example: a
  // one-byte set of an unlisted byte scores 2001 and a pair of unlisted bytes 2000, so the single
  // byte wins; on equal scores the earlier position stays.
  int best = -1;
  for (size_t k = 0; k < sets.size(); ++k) {
    const int count = sets[k].Count();
    if (count != 1 && count != 2) continue;
    ByteSet rest = sets[k];
    const int b = rest.First();
    int other = -1;
    int rarity = Rarity(static_cast<unsigned char>(b));
    if (count == 2) {
      ByteSet one;
      one.Add(static_cast<unsigned char>(b));
      rest.Intersect(one.Inverted());
      other = rest.First();
      rarity = std::min(rarity, Rarity(static_cast<unsigned char>(other)));
    }
    const int score = 2 * rarity + (count == 1 ? 1 : 0);
    if (score > best) {
      best = score;
      anchor_byte = b;
      anchor_other = other;
      anchor_index = k;
    }
  }
}

// Instructions reachable from `from` by epsilon moves that need no anchor.
std::vector<char> Program::EpsilonClosure(uint32_t from) const {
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

bool Program::MatchReachableAvoiding(const std::vector<char>& avoid) const {
  std::vector<char> seen(insts.size(), 0);
  std::vector<uint32_t> todo{0};
  while (!todo.empty()) {
    const uint32_t pc = todo.back();
    todo.pop_back();
    // Unlike EpsilonClosure this also follows byte tests, so it asks whether any path from the
    // entry reaches kMatch without touching `avoid`.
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

void Program::Analyze(const std::vector<Node>& nodes, uint32_t root) {
  const auto n = static_cast<uint32_t>(insts.size());
  // Bytes that can start a match: walk the epsilon closure of the entry point,
  // letting anchors pass (over-approximation only costs speed).
  std::vector<char> seen(n, 0);
  std::vector<uint32_t> todo{0};
  // Reaching kMatch with no byte test on the way means the program can match empty text.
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
      // Each counted loop marks its own instruction and the two after it.
      for (uint32_t i = pc; i < pc + 3; ++i) insts[i].flags |= kScoped;
    }
  }
  for (uint32_t pc = 0; pc < n; ++pc) {
    // A counted loop ends, so it does not qualify.
    if (insts[pc].op != Op::kSet || (insts[pc].flags & kScoped) || sets[insts[pc].x].Count() != 256) continue;
    // A match-all set lies in a loop when the closure after it leads back to it.
    std::vector<char> loop = EpsilonClosure(pc + 1);
    if (!loop[pc]) continue;
    // Counted loops dedupe by count, not by position, so they block nothing.
    for (uint32_t i = 0; i < n; ++i)
      if (insts[i].flags & kScoped) loop[i] = 0;
    // Flagged only when no path from the entry to kMatch avoids the loop's closure, the set itself
    // included.
    if (!MatchReachableAvoiding(loop)) insts[pc].flags |= kAbsorbing;
  }

  // Sized n + 1 because an instruction at n - 1 may count its successor pc + 1 = n.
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
    // A chain is a straight run of byte tests whose followers have no other way in; its length
    // stops at 32, and a longer run starts counting again from 1.
    chain[pc] = static_cast<uint8_t>(extends && chain[pc + 1] < 32 ? chain[pc + 1] + 1 : 1);
  }
  chain_index.assign(n, UINT32_MAX);
  for (uint32_t pc = 0; pc < n; ++pc) {
    if (chain[pc] < 2) continue;
    Literal lit;
    lit.id = pc;
    // Every position with a chain of two or more gets its own literal, so the tails of a long run
    // get literals too; chain_index maps the position to it.
    for (uint32_t i = pc; i < pc + chain[pc]; ++i) lit.sets.push_back(TestSet(insts[i]));
    lit.Finish();
    chain_index[pc] = static_cast<uint32_t>(chains.size());
    chains.push_back(std::move(lit));
  }

  std::vector<uint32_t> lead;
  if (nodes[root].kind == NodeKind::kConcat) lead = nodes[root].kids;
  else lead.push_back(root);
  // A leading kBegin ends the prefix scan below at once, so an anchored program has an empty
  // prefix.
  anchored = nodes[lead[0]].kind == NodeKind::kBegin;
  for (uint32_t id : lead) {
    if (nodes[id].kind != NodeKind::kSet || prefix.sets.size() >= kMaxPrefix) break;
    const ByteSet& s = sets[nodes[id].set];
    // The prefix takes only leading sets of at most two bytes, up to kMaxPrefix of them.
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
      // The instruction must test the same set as the prefix position, by the set ordering in both
      // directions, and lie outside counted loops.
      straight = (in.op == Op::kByte || in.op == Op::kSet) && !(in.flags & kScoped) &&
                 !(TestSet(in) < prefix.sets[k]) && !(prefix.sets[k] < TestSet(in));
    }
    // after_prefix is then the first instruction past the prefix tests, which follow the Save at
    // 0.
    if (straight) after_prefix = static_cast<uint32_t>(plen + 1);
  }
  // True when some shift lets the prefix overlap itself: for "aa" shift 1 pairs {a} with {a}, so
  // it may; for "ab" it pairs {b} with {a}, so it may not.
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

}  // namespace varnel::text_pattern_internal
