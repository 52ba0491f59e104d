/*
 * Builds and finishes the step list of an agent run. While the run goes on, text and reasoning
 * join a trailing step of their own type or open a new one, and results are set on tool_call
 * steps. At the end close_message_steps adds the remaining text and the final answer, storing only
 * a prefix of long texts and noting the removed length in the cuts. steps_for_persist then reads
 * list and cuts together, by the same index, so no step may be inserted or removed between the two
 * calls.
 */
#include "src/agent/run_steps.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/utf8.h"

namespace tolvo::agent::run_steps {
namespace {

constexpr std::string_view kLoadSkill = "load_skill";

Step make_step(std::string_view type, std::string_view name, std::string_view content) {
  Step step;
  step.set_type(std::string(type));
  step.set_name(std::string(name));
  step.set_content(std::string(content));
  return step;
}

bool last_is(const Steps& steps, std::string_view type) { return !steps.empty() && steps.back().type() == type; }

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

// A text in up to three pieces, read without joining them.
struct Pieces {
  // Three slots are enough for the longest use: old content, line feed, new segment. The pieces
  // are views, so what they point at must stay unchanged until hold has copied it.
  std::string_view parts[3];
  size_t n = 0;

  void add(std::string_view p) {
    if (!p.empty()) parts[n++] = p;
  }
  size_t size() const {
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) total += parts[i].size();
    return total;
  }
  // The first `max` bytes, joined.
  std::string head(size_t max) const {
    std::string out;
    out.reserve(std::min(max, size()));
    // Each piece gives at most what is still wanted. For pieces of 40000, 1 and 40000 bytes and a
    // `max` of 65537, the last gives 25536.
    for (size_t i = 0; i < n && out.size() < max; ++i) out.append(parts[i].substr(0, max - out.size()));
    return out;
  }
  // Bytes that lie at the same address are equal without being read: the
  // final answer is most often the very text that was joined.
  bool ends_with(std::string_view tail) const {
    // Compares from the back, one piece at a time, over the length both sides have. For "Hello",
    // "\n", "world" and the tail "lo\nworld" it matches 5, 1 and 2 bytes. A tail longer than the
    // whole text has something left at the end and does not match.
    for (size_t i = n; i-- > 0 && !tail.empty();) {
      const size_t k = std::min(parts[i].size(), tail.size());
      const std::string_view mine = parts[i].substr(parts[i].size() - k);
      const std::string_view theirs = tail.substr(tail.size() - k);
      if (mine.data() != theirs.data() && mine != theirs) return false;
      tail.remove_suffix(k);
    }
    return tail.empty();
  }
};

// `removed` is a count of bytes, though the note says chars. The note comes on top of the kept
// part, so a stored text can be longer than kPersistLimit.
std::string with_cut_note(std::string_view kept, size_t removed) {
  return fmt::format("{}\n...[truncated {} chars]", kept, removed);
}

// Sets `step`'s content to `text`, or past the limit to the part that is
// stored, with the length of the rest in `*cut`.
void hold(Step& step, const Pieces& text, size_t* cut) {
  *cut = 0;
  if (text.size() <= kPersistLimit) {
    // The pieces may view this step's own content, so they are joined into a new string before the
    // content is replaced.
    step.set_content(text.head(kPersistLimit));
    return;
  }
  // A cut reads at most the byte at the limit.
  const std::string head = text.head(kPersistLimit + 1);
  // For 65534 one-byte characters, a 4-byte one and one more byte, the limit falls inside the
  // 4-byte character. The cut goes back to 65534, and of 65539 bytes 5 are counted as removed.
  const std::string_view kept = utf8::cut(head, kPersistLimit);
  *cut = text.size() - kept.size();
  step.set_content(std::string(kept));
}

}  // namespace

bool is_load_skill(std::string_view name) { return utf8::trim(name) == kLoadSkill; }

void push_message_step(Steps& steps, std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return;
  if (last_is(steps, kMessage)) {
    std::string* content = steps.back().mutable_content();
    if (!content->empty()) content->push_back('\n');
    content->append(trimmed);
    return;
  }
  steps.push_back(make_step(kMessage, "", trimmed));
}

void flush_text_segment(Steps& steps, std::string& segment) {
  if (segment.empty()) return;
  const std::string text = std::move(segment);
  // A moved-from string has an unspecified value; the clear is what leaves the caller's segment
  // empty.
  segment.clear();
  push_message_step(steps, text);
}

void push_reasoning_step(Steps& steps, std::string_view text) {
  // Only empty text is dropped. White space counts, because reasoning arrives in pieces and the
  // spaces between words may be a piece of their own.
  if (text.empty()) return;
  if (last_is(steps, kThought)) {
    steps.back().mutable_content()->append(text);
    return;
  }
  steps.push_back(make_step(kThought, "", text));
}

void set_tool_step_content(Steps& steps, std::optional<size_t> index, std::string_view result) {
  Step* target = nullptr;
  if (index) {
    // An index that is out of range or names another type leaves the list alone; it does not fall
    // back to the last call.
    if (*index < steps.size() && steps[*index].type() == kToolCall) target = &steps[*index];
  } else {
    for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
      if (it->type() == kToolCall) {
        target = &*it;
        break;
      }
    }
  }
  if (target) target->set_content(std::string(result));
}

void push_final_message_step(Steps& steps, std::string_view text) {
  const std::string_view trimmed = utf8::trim(text);
  if (trimmed.empty()) return;
  // A suffix is enough: after "Done. All good." the answer "All good." adds nothing. An answer
  // that differs gets its own step and is not joined to the trailing one.
  if (last_is(steps, kMessage) && utf8::trim(steps.back().content()).ends_with(trimmed)) return;
  steps.push_back(make_step(kMessage, "", trimmed));
}

void close_message_steps(Steps& steps, HeldCuts& cuts, std::string_view segment,
                         std::optional<std::string_view> final_text) {
  const std::string_view added = utf8::trim(segment);
  // The trailing message step's text after the join, as pieces; `known` is
  // false when its content is held cut, so that only the join's own tail is.
  Pieces text;
  bool known = true;
  std::optional<size_t> at;
  if (last_is(steps, kMessage)) {
    at = steps.size() - 1;
    cuts.resize(steps.size(), 0);
    const std::string_view content = steps.back().content();
    // A step held cut no longer has its real end, so its content cannot take part in the
    // comparison with the final text.
    known = cuts[*at] == 0;
    if (known) text.add(content);
    if (!added.empty()) {
      if (!content.empty()) text.add("\n");
      text.add(added);
    }
  } else if (!added.empty()) {
    // An empty step takes the place for now; hold fills it further down.
    steps.push_back(make_step(kMessage, "", ""));
    at = steps.size() - 1;
    text.add(added);
  }
  // One entry for each step from here on, so that cuts[*at] exists and the later push_back lands
  // on the new step's index.
  cuts.resize(steps.size(), 0);

  bool add_final = false;
  std::string_view final_trimmed;
  if (final_text) {
    final_trimmed = utf8::trim(*final_text);
    // A joined text ends in trimmed text, so it is its own trim's tail.
    const bool ends = at && (added.empty() ? known && utf8::trim(steps[*at].content()).ends_with(final_trimmed)
                                           : text.ends_with(final_trimmed));
    add_final = !final_trimmed.empty() && !ends;
  }
  if (at && !added.empty()) {
    if (known) {
      hold(steps[*at], text, &cuts[*at]);
    } else {
      // The stored prefix is already full, so the line feed and the segment only lengthen the
      // removed part: 500 bytes removed and 20 added make 521.
      cuts[*at] += 1 + added.size();
    }
  }
  if (add_final) {
    // Growing the list may move the steps and leave `text` pointing at old memory, so the join has
    // to be stored before this.
    steps.push_back(make_step(kMessage, "", ""));
    cuts.push_back(0);
    Pieces whole;
    whole.add(final_trimmed);
    hold(steps.back(), whole, &cuts.back());
  }
}

void fill_last_empty_tool_content(Steps& steps, std::string_view result) {
  if (blank(result) || !last_is(steps, kToolCall) || !blank(steps.back().content())) return;
  steps.back().set_content(std::string(result));
}

void mark_interrupted_tools(Steps& steps, std::span<const size_t> pending) {
  for (const size_t index : pending) {
    if (index >= steps.size()) continue;
    Step& step = steps[index];
    // Tests for empty, not blank: a call that returned only white space did return and keeps its
    // content.
    if (step.type() == kToolCall && step.content().empty()) step.set_content(std::string(kInterrupted));
  }
}

std::string cut_for_persist(std::string_view text) {
  if (text.size() <= kPersistLimit) return std::string(text);
  const std::string_view kept = utf8::cut(text, kPersistLimit);
  return with_cut_note(kept, text.size() - kept.size());
}

Steps steps_for_persist(const Steps& steps, bool keep_open_call, std::span<const size_t> cuts) {
  Steps out;
  out.reserve(steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    if (is_load_skill(step.name())) continue;
    // `cuts` is indexed by the position in the input list, which runs ahead of `out` once a
    // load_skill step is skipped.
    const size_t cut = i < cuts.size() ? cuts[i] : 0;
    Step copy;
    copy.set_type(step.type());
    copy.set_name(step.name());
    copy.set_arguments(cut_for_persist(step.arguments()));
    // Content held cut is already within the limit, so cut_for_persist would return it without a
    // note; the recorded length supplies it.
    copy.set_content(cut > 0 ? with_cut_note(step.content(), cut) : cut_for_persist(step.content()));
    out.push_back(std::move(copy));
  }
  // Looks at the filtered list: an open call followed only by load_skill steps is last here and is
  // dropped as well.
  if (!keep_open_call && last_is(out, kToolCall) && blank(out.back().content())) out.pop_back();
  return out;
}

Steps steps_from_agent_run(std::span<const proto::AgentRunStep> stored) {
  Steps out;
  out.reserve(stored.size());
  for (const proto::AgentRunStep& step : stored) {
    if (is_load_skill(step.name())) continue;
    Step copy;
    copy.set_type(step.type());
    copy.set_name(step.name());
    copy.set_arguments(step.arguments());
    copy.set_content(step.content());
    out.push_back(std::move(copy));
  }
  return out;
}

std::vector<size_t> tool_exchange_indices(const Steps& steps) {
  std::vector<size_t> out;
  for (size_t i = 0; i < steps.size(); ++i) {
    // The indices are those of the full list. With a load_skill call in front, the first stored
    // exchange is at 1 here but at 0 in what steps_for_persist returns.
    if (steps[i].type() == kToolCall && !is_load_skill(steps[i].name())) out.push_back(i);
  }
  return out;
}

}  // namespace tolvo::agent::run_steps
