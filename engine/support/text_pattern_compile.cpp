// TextPattern: syntax tree to Pike-VM program.
#include <utility>

#include "engine/support/text_pattern_program.h"

namespace varnel::text_pattern_internal {

namespace {

// A repeat runs as a counted loop only when it has an upper bound, at least kMinCounted optional
// iterations, and a body that is a single byte test. For example, [a-z]{2,20} has 18 optional
// iterations and qualifies; (ab){0,20} does not, because its body is a concatenation.
bool UsesCounter(const std::vector<Node>& nodes, const Node& n) {
  return n.kind == NodeKind::kRepeat && n.max != kUnbounded && n.max - n.min >= kMinCounted &&
         nodes[n.kids[0]].kind == NodeKind::kSet;
}

// Gives an upper bound on the instructions Emit will produce for the subtree. It saturates at
// 2^40, so a product with a count of at most kMaxRepeat stays within 64 bits.
uint64_t SizeOf(const std::vector<Node>& nodes, uint32_t id) {
  constexpr uint64_t kHuge = uint64_t{1} << 40;
  const Node& n = nodes[id];
  uint64_t total = 0;
  switch (n.kind) {
    case NodeKind::kEmpty: return 0;
    case NodeKind::kSet: case NodeKind::kBegin: case NodeKind::kEnd: return 1;
    // A capturing group adds its two kSave instructions.
    case NodeKind::kGroup: return SizeOf(nodes, n.kids[0]) + (n.group >= 0 ? 2 : 0);
    case NodeKind::kConcat: case NodeKind::kAlternate:
      for (uint32_t k : n.kids) total += SizeOf(nodes, k);
      // An alternation of k branches adds k-1 splits and k-1 jumps.
      if (n.kind == NodeKind::kAlternate) total += 2 * (n.kids.size() - 1);
      return total < kHuge ? total : kHuge;
    case NodeKind::kRepeat: {
      const uint64_t body = SizeOf(nodes, n.kids[0]);
      // A counted loop has min copies of the one-instruction body plus kCountInit, kCountLoop, the
      // body and kCountInc. For example, [a-z]{2,20} gives 2+4=6.
      if (UsesCounter(nodes, n)) total = n.min + 4;
      else if (n.max == kUnbounded) total = n.min == 0 ? body + 2 : n.min * body + 1;
      else total = n.min * body + uint64_t{n.max - n.min} * (body + 1);
      return total < kHuge ? total : kHuge;
    }
  }
  // Reached only for a kind value outside the enum, which is treated as too large.
  return kHuge;
}

// Emits Pike-VM code; kSplit's x is the branch a backtracker would try first.
class Compiler {
 public:
  // Instructions are appended to *out. Counter slots are numbered from first_counter, so they
  // follow the capture slots.
  Compiler(const std::vector<Node>& nodes, const std::vector<ByteSet>& sets, uint32_t first_counter,
           std::vector<Inst>* out)
      : nodes_(nodes), sets_(sets), out_(*out), next_slot_(first_counter) {}

  // Capture slots plus one counter slot per counted loop.
  uint32_t slots() const { return next_slot_; }
  // Most iterations of each counter slot's loop.
  const std::vector<std::pair<uint32_t, uint32_t>>& counters() const { return counters_; }

  // Appends the code for node id at the end of out_. On success, the code falls through to
  // whatever is emitted next.
  void Emit(uint32_t id) {
    const Node& n = nodes_[id];
    switch (n.kind) {
      case NodeKind::kEmpty: break;
      case NodeKind::kSet: {
        const ByteSet& s = sets_[n.set];
        // A one-byte set becomes kByte, with the byte in its byte field and x unused.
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
        // Group g writes its start to slot 2g and its end to slot 2g+1. Slots 0 and 1 are the
        // whole match, which Compile writes.
        if (n.group >= 0) Put(Op::kSave, static_cast<uint32_t>(2 * n.group));
        Emit(n.kids[0]);
        if (n.group >= 0) Put(Op::kSave, static_cast<uint32_t>(2 * n.group + 1));
        break;
      // A|B|C becomes split(A,·) A jmp split(B,·) B jmp C. Each split's y is patched once its
      // branch is emitted, and every jmp is patched to the end after the last branch. Earlier
      // branches are preferred.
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

  // Returns the new instruction's index so callers can patch its targets later.
  uint32_t Put(Op op, uint32_t x = 0, uint32_t y = 0, unsigned char byte = 0) {
    out_.push_back(Inst{op, byte, 0, x, y});
    return Here() - 1;
  }

  // Greedy prefers entering the body (x); lazy prefers skipping it.
  void SetSplit(uint32_t split, uint32_t body, uint32_t skip, bool greedy) {
    out_[split].x = greedy ? body : skip;
    out_[split].y = greedy ? skip : body;
  }

  void EmitRepeat(const Node& n) {
    const uint32_t body = n.kids[0];
    // Emits min mandatory copies, then the loop. kCountInc jumps back to the loop (y=loop), and
    // the loop's exit y is patched to just past kCountInc. The slot's most iterations are recorded
    // for Compile's counter_max.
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
        // x* becomes split, body, jmp back to split; the split's other target is just past the
        // jmp.
        const uint32_t split = Put(Op::kSplit);
        Emit(body);
        Put(Op::kJmp, split);
        SetSplit(split, split + 1, Here(), n.greedy);
      } else {
        // x{3,} becomes x x top:x split(top, next). The last copy is the loop body, so min*body+1
        // instructions are used.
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

}  // namespace

std::string Compile(Syntax syntax, Program* out) {
  const std::vector<Node>& nodes = syntax.nodes;
  // The 3 covers the entry kSave, the final kSave and kMatch.
  if (SizeOf(nodes, syntax.root) + 3 > kMaxInstructions) return "pattern too large once repetitions are expanded";
  Program& program = *out;
  program.sets = std::move(syntax.sets);
  program.group_slots = 2 * (static_cast<size_t>(syntax.groups) + 1);
  // Writes slot 0 (the match start) before anything else.
  program.insts.push_back(Inst{Op::kSave, 0, 0, 0, 0});
  Compiler compiler(nodes, program.sets, static_cast<uint32_t>(program.group_slots), &program.insts);
  compiler.Emit(syntax.root);
  program.slots = compiler.slots();
  if (!compiler.counters().empty()) {
    // Sized over all slots so it can be indexed by slot number; capture slots keep 0.
    program.counter_max.assign(program.slots, 0);
    for (const auto& c : compiler.counters()) program.counter_max[c.first] = c.second;
  }
  program.insts.push_back(Inst{Op::kSave, 0, 0, 1, 0});
  program.insts.push_back(Inst{Op::kMatch, 0, 0, 0, 0});
  program.Analyze(nodes, syntax.root);
  return std::string();
}

}  // namespace varnel::text_pattern_internal
