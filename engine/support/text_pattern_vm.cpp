// TextPattern: the thread-list simulation over a text.
#include <algorithm>
#include <cstring>

#include "engine/support/text_pattern_vm.h"

namespace varnel::text_pattern_internal {

size_t Literal::Find(const unsigned char* text, size_t len, size_t from, ByteCursor* cursors) const {
  if (anchor_byte < 0) {
    for (size_t p = from; p < len; ++p)
      if (At(text, len, p)) return p;
    return TextMatch::npos;
  }
  size_t p = from + anchor_index;
  while (p < len) {
    size_t h;
    if (anchor_other < 0) {
      const void* hit = std::memchr(text + p, anchor_byte, len - p);
      if (!hit) break;
      h = static_cast<size_t>(static_cast<const unsigned char*>(hit) - text);
    } else {
      h = std::min(cursors[0].Next(text, len, anchor_byte, p), cursors[1].Next(text, len, anchor_other, p));
      if (h >= len) break;
    }
    if (At(text, len, h - anchor_index)) return h - anchor_index;
    p = h + 1;
  }
  return TextMatch::npos;
}

// Whether an attempt starting at pos can get past its first bytes.
bool Program::StartsAt(const unsigned char* text, size_t len, size_t pos) const {
  if (prefix.sets.empty()) return pos < len && first.Has(text[pos]);
  return prefix.At(text, len, pos);
}

// Follows epsilon moves from pc0 with captures s.work, appending the threads that
// wait on a byte (or at kMatch). An explicit stack: no recursion on the text.
void Program::AddThread(Scratch& s, Threads& list, uint32_t pc0, size_t pos, size_t len, uint32_t source) const {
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

size_t Program::NextCandidate(Scratch& s, const unsigned char* text, size_t len, size_t from) const {
  if (can_be_empty) return from <= len ? from : TextMatch::npos;
  if (from >= len) return TextMatch::npos;
  if (prefix.anchor_byte >= 0) return prefix.Find(text, len, from, s.prefix_cursors);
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
bool Program::Drifts(const Threads& now, const Threads& before,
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

size_t Program::NextHit(Scratch& s, const Literal& lit, const unsigned char* text, size_t len,
                        size_t pos) const {
  for (LiteralHit& h : s.hits) {
    if (h.id != lit.id) continue;
    if (h.from > pos || (h.found != TextMatch::npos && h.found < pos)) {
      h.from = pos;
      h.found = lit.Find(text, len, pos, h.cursors);
    }
    return h.found == TextMatch::npos ? len : h.found;
  }
  s.hits.push_back(LiteralHit{lit.id, pos, 0, {}});
  LiteralHit& h = s.hits.back();
  h.found = lit.Find(text, len, pos, h.cursors);
  return h.found == TextMatch::npos ? len : h.found;
}

// `list` (at pos) is known to reproduce itself when it consumes steady_byte. So
// does any byte that its threads accept or refuse alike, except that threads at
// a chain only matter where the whole chain matches, and new attempts (when
// need_first) only where the prefix matches. Threads that such a chain spawns
// die within the chain without touching anything else. Returns the last
// position before the first place that breaks this, to resume stepping from.
size_t Program::SkipSteady(Scratch& s, const Threads& list, const unsigned char* text, size_t len,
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

bool Program::Run(Scratch& s, std::string_view text, size_t start, Mode mode) const {
  const size_t len = text.size();
  if (start > len) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const bool single_start = mode != Mode::kSearch || anchored;
  size_t pos = start;
  if (mode == Mode::kSearch) {
    if (anchored) {
      if (start != 0) return false;
    } else {
      pos = NextCandidate(s, bytes, len, start);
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
      pos = NextCandidate(s, bytes, len, pos + 1);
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

}  // namespace varnel::text_pattern_internal
