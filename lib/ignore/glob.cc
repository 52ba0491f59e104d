/*
 * Compiles a glob, in git's ignore syntax or in a filter syntax with braces and UTF-8, and tests
 * whole texts against it. Compiling parses the pattern into items, links them from last to first
 * into an automaton, and flattens that so only states that consume a unit remain. Matching carries
 * the set of live states as bits across the text, one unit at a time, so it does not backtrack.
 * Git patterns that are plain literals, or "*" and a literal, skip the automaton and compare
 * strings. A malformed filter glob is an error, while a malformed git pattern compiles and matches
 * nothing.
 */
#include "lib/ignore/glob.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "lib/base/utf8.h"

namespace tolvo::ignore {

namespace {

// These texts reach the caller for filter globs only; for a git pattern compile drops the message
// and returns a glob that matches nothing.
constexpr char kUnclosedClass[] = "unclosed character class; missing ']'";
constexpr char kUnknownClass[] = "unknown character class name";
constexpr char kDanglingEscape[] = "dangling '\\' at the end of the glob";
constexpr char kUnclosedAlternates[] = "unclosed alternate group; missing '}'";
constexpr char kUnopenedAlternates[] = "unopened alternate group; missing '{'";
constexpr char kNestedTooDeep[] = "alternate groups nested too deeply";
constexpr char kTooLong[] = "glob longer than 4096 bytes";

// Alternatives can make every state's closure hold every later state, so a
// typed glob is kept short enough for the closures to stay small.
constexpr size_t kMaxFilterLength = 4096;

// Bounds the recursion of parsing and building.
constexpr int kMaxNesting = 32;

// Bits of Glob::Class::named, one per [:name:] class.
enum : uint32_t {
  kAlnum = 1u << 0, kAlpha = 1u << 1, kBlank = 1u << 2, kCntrl = 1u << 3,
  kDigit = 1u << 4, kGraph = 1u << 5, kLower = 1u << 6, kPrint = 1u << 7,
  kPunct = 1u << 8, kSpace = 1u << 9, kUpper = 1u << 10, kXdigit = 1u << 11,
};

// Returns 0 for an unknown name, which no real class uses, so the parser can treat it as an error.
// Names are compared exactly, so "Digit" is unknown.
uint32_t named_class(std::string_view name) {
  static constexpr std::pair<std::string_view, uint32_t> kNames[] = {
      {"alnum", kAlnum}, {"alpha", kAlpha}, {"blank", kBlank}, {"cntrl", kCntrl},
      {"digit", kDigit}, {"graph", kGraph}, {"lower", kLower}, {"print", kPrint},
      {"punct", kPunct}, {"space", kSpace}, {"upper", kUpper}, {"xdigit", kXdigit},
  };
  for (const auto& [n, bit] : kNames) {
    if (n == name) return bit;
  }
  return 0;
}

// The named classes a unit belongs to: ASCII only, with git's notion of
// space (no vertical tab or form feed).
uint32_t named_bits(uint32_t c) {
  if (c >= 0x80) return 0;
  // A unit usually lands in several classes: 'F' gets upper, alpha, alnum, xdigit, graph and
  // print. A class then needs a single AND with its own mask to know whether one of its names
  // applies.
  uint32_t bits = 0;
  bool upper = c >= 'A' && c <= 'Z';
  bool lower = c >= 'a' && c <= 'z';
  bool digit = c >= '0' && c <= '9';
  bool graph = c >= 0x21 && c <= 0x7e;
  if (upper) bits |= kUpper | kAlpha | kAlnum;
  if (lower) bits |= kLower | kAlpha | kAlnum;
  if (digit) bits |= kDigit | kAlnum;
  if (digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) bits |= kXdigit;
  if (c == ' ' || c == '\t') bits |= kBlank;
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') bits |= kSpace;
  if (c < 0x20 || c == 0x7f) bits |= kCntrl;
  if (graph) bits |= kGraph;
  if (graph || c == ' ') bits |= kPrint;
  if (graph && !upper && !lower && !digit) bits |= kPunct;
  return bits;
}

struct Item {
  enum Kind { kUnit, kAnyButSlash, kStar, kStarStar, kStarStarSlash, kClass, kAlt } kind;
  uint32_t value = 0;                   // the unit, or the class index
  std::vector<std::vector<Item>> alts;  // kAlt
};

// Recursive-descent parse of a pattern into items; false for a malformed
// pattern, with `error` saying why.
struct Parser {
  std::string_view p;
  GlobSyntax syntax;
  // Offset just after a literal head that is matched on its own, or 0 for none. A "**" starting
  // there counts as following a slash.
  size_t boundary;
  // Read position shared by the nested parse_seq calls. parse_class works on a local copy and
  // moves this one once the class is complete.
  size_t i = 0;
  std::string error;

  bool filter() const { return syntax == GlobSyntax::kFilter; }

  bool fail(const char* message) {
    error = message;
    return false;
  }

  uint32_t read_unit(size_t* pos) const {
    if (filter()) return utf8::decode(p, pos);
    return static_cast<unsigned char>(p[(*pos)++]);
  }

  // A comma or closing brace is special inside a group only. At the top level a comma is an
  // ordinary unit and a "}" is reported as unopened.
  bool at_alt_edge(size_t pos, int depth) const {
    return filter() && depth > 0 && pos < p.size() && (p[pos] == ',' || p[pos] == '}');
  }

  // Stops in front of a "," or "}" that ends an alternative and leaves it for the caller that
  // opened the group. It also returns true at the end of the pattern, so that caller has to check
  // for a missing brace itself.
  bool parse_seq(std::vector<Item>* out, int depth, std::vector<Glob::Class>* classes) {
    while (i < p.size()) {
      char c = p[i];
      if (at_alt_edge(i, depth)) return true;
      if (c == '\\') {
        if (i + 1 == p.size()) return fail(kDanglingEscape);
        ++i;
        out->push_back({Item::kUnit, read_unit(&i), {}});
      } else if (c == '?') {
        ++i;
        out->push_back({Item::kAnyButSlash, 0, {}});
      } else if (c == '*') {
        size_t start = i;
        while (i < p.size() && p[i] == '*') ++i;
        if (i - start == 1) {
          out->push_back({Item::kStar, 0, {}});
          continue;
        }
        bool after_edge = start == 0 || p[start - 1] == '/' ||
                          (boundary > 0 && start == boundary) ||
                          (filter() && depth > 0 && (p[start - 1] == '{' || p[start - 1] == ','));
        bool before_slash = i < p.size() && p[i] == '/';
        bool before_end = i == p.size() || at_alt_edge(i, depth) ||
                          (i + 1 < p.size() && p[i] == '\\' && p[i + 1] == '/');
        if (after_edge && before_slash) {
          ++i;
          // "**/**/" is the same as "**/": keep one, so long runs stay linear.
          if (out->empty() || out->back().kind != Item::kStarStarSlash) {
            out->push_back({Item::kStarStarSlash, 0, {}});
          }
        } else if (after_edge && before_end) {
          out->push_back({Item::kStarStar, 0, {}});
        } else {
          // A "**" glued to other characters acts like a single star: "a**b" matches axxb but not
          // a/b.
          out->push_back({Item::kStar, 0, {}});
        }
      } else if (c == '[') {
        if (!parse_class(out, classes)) return false;
      } else if (filter() && c == '{') {
        if (depth >= kMaxNesting) return fail(kNestedTooDeep);
        ++i;
        Item alt{Item::kAlt, 0, {}};
        for (;;) {
          alt.alts.emplace_back();
          if (!parse_seq(&alt.alts.back(), depth + 1, classes)) return false;
          if (i >= p.size()) return fail(kUnclosedAlternates);
          // Consumes the separator: "," starts another alternative and "}" ends the group. "{a,}"
          // therefore has an empty second alternative, which lets the group match nothing.
          if (p[i++] == '}') break;
        }
        out->push_back(std::move(alt));
      } else if (filter() && c == '}') {
        return fail(kUnopenedAlternates);
      } else {
        out->push_back({Item::kUnit, read_unit(&i), {}});
      }
    }
    return true;
  }

  // Mirrors wildmatch: the first character after "[" or "[!" is a member even
  // when it is "]"; "-" between two members makes a range; "[:" without a
  // closing ":]" is a literal "[".
  bool parse_class(std::vector<Item>* out, std::vector<Glob::Class>* classes) {
    Glob::Class cls;
    size_t j = i + 1;
    if (j < p.size() && (p[j] == '!' || p[j] == '^')) {
      cls.negated = true;
      ++j;
    }
    // True when the last member was a single unit, which a following "-" can turn into a range. It
    // is cleared after a range or a named class, so "[a-c-e]" holds a to c, "-" and "e".
    bool have_prev = false;
    uint32_t prev = 0;
    for (;;) {
      if (j >= p.size()) return fail(kUnclosedClass);
      char c = p[j];
      if (c == '\\') {
        ++j;
        if (j >= p.size()) return fail(kUnclosedClass);
        prev = read_unit(&j);
        cls.ranges.push_back({prev, prev});
        have_prev = true;
      } else if (c == '-' && have_prev && j + 1 < p.size() && p[j + 1] != ']') {
        ++j;
        if (p[j] == '\\') {
          ++j;
          if (j >= p.size()) return fail(kUnclosedClass);
        }
        uint32_t last = read_unit(&j);
        // The start is already in the list as a single member. A reversed range such as "[c-a]"
        // adds an interval that contains nothing, so the class still matches "c".
        cls.ranges.push_back({prev, last});
        have_prev = false;
      } else if (c == '[' && j + 1 < p.size() && p[j + 1] == ':') {
        size_t s = j + 2;
        size_t k = s;
        while (k < p.size() && p[k] != ']') ++k;
        if (k >= p.size()) return fail(kUnclosedClass);
        // For "[[:digit:]]" s is 3 and k is 9, with ":" at 8, so the name is the 5 bytes from 3.
        // If no ":" stands before the "]", the "[" is taken as a member and reading goes on with
        // the ":" after it.
        if (k == s || p[k - 1] != ':') {
          prev = '[';
          cls.ranges.push_back({prev, prev});
          have_prev = true;
          ++j;
        } else {
          uint32_t bit = named_class(p.substr(s, k - 1 - s));
          if (bit == 0) return fail(kUnknownClass);
          cls.named |= bit;
          have_prev = false;
          j = k + 1;
        }
      } else {
        prev = read_unit(&j);
        cls.ranges.push_back({prev, prev});
        have_prev = true;
      }
      if (j >= p.size()) return fail(kUnclosedClass);
      // Testing for "]" after a member has been read is what makes a leading "]" a member. It also
      // means "[]" is unclosed.
      if (p[j] == ']') break;
    }
    i = j + 1;
    // The index is taken before the push_back below, so it names the class about to be added.
    // Classes inside alternatives go into the same list, which keeps the indices valid for the
    // whole glob.
    out->push_back({Item::kClass, static_cast<uint32_t>(classes->size()), {}});
    classes->push_back(std::move(cls));
    return true;
  }
};

// Thompson construction from items, then epsilon closures flattened so that
// matching only walks consuming states.
struct GlobBuilder {
  // Nodes refer to each other by index because the vector may reallocate while it grows.
  struct Node {
    bool consume = false;
    Glob::Kind kind = Glob::Kind::kUnit;
    uint32_t value = 0;
    int out = -1;          // consuming nodes
    std::vector<int> eps;  // other nodes; none and not consuming means accept
  };
  std::vector<Node> nodes;

  int add_consume(Glob::Kind kind, uint32_t value, int out) {
    Node n;
    n.consume = true;
    n.kind = kind;
    n.value = value;
    n.out = out;
    nodes.push_back(std::move(n));
    return static_cast<int>(nodes.size()) - 1;
  }
  int add_eps(std::vector<int> eps) {
    Node n;
    n.eps = std::move(eps);
    nodes.push_back(std::move(n));
    return static_cast<int>(nodes.size()) - 1;
  }

  // A loop over `kind` that may also leave to `next`.
  int add_loop(Glob::Kind kind, int next) {
    // The loop node is made first with no edges because the body has to point back to it. Its
    // edges are filled in by index afterwards, as adding the body may have moved the nodes.
    int loop = add_eps({});
    int body = add_consume(kind, 0, loop);
    nodes[loop].eps = {body, next};
    return loop;
  }

  // Builds from the last item to the first, since a node needs to know its successor when it is
  // made. Returns the entry node, which for an empty sequence is `next` itself.
  int build_seq(const std::vector<Item>& seq, int next) {
    for (auto it = seq.rbegin(); it != seq.rend(); ++it) next = build_item(*it, next);
    return next;
  }

  int build_item(const Item& item, int next) {
    switch (item.kind) {
      case Item::kUnit:
        return add_consume(Glob::Kind::kUnit, item.value, next);
      case Item::kAnyButSlash:
        return add_consume(Glob::Kind::kAnyButSlash, 0, next);
      case Item::kClass:
        return add_consume(Glob::Kind::kClass, item.value, next);
      case Item::kStar:
        return add_loop(Glob::Kind::kAnyButSlash, next);
      case Item::kStarStar:
        return add_loop(Glob::Kind::kAny, next);
      case Item::kStarStarSlash: {
        // Nothing at all, or anything followed by "/".
        int slash = add_consume(Glob::Kind::kUnit, '/', next);
        int loop = add_loop(Glob::Kind::kAny, slash);
        return add_eps({loop, next});
      }
      case Item::kAlt: {
        std::vector<int> starts;
        // All alternatives lead to the same `next`, so the rest of the pattern is not copied for
        // each of them.
        for (const auto& alt : item.alts) starts.push_back(build_seq(alt, next));
        return add_eps(std::move(starts));
      }
    }
    return next;
  }
};

// The units of items[first..] as a string; none when an item is not a unit.
std::optional<std::string> literal_tail(const std::vector<Item>& items, size_t first) {
  std::string s;
  for (size_t k = first; k < items.size(); ++k) {
    if (items[k].kind != Item::kUnit) return std::nullopt;
    // The cast keeps the unit whole because compile calls this for git patterns only, whose units
    // are single bytes.
    s.push_back(static_cast<char>(items[k].value));
  }
  return s;
}

// A built automaton with its epsilon closures flattened: the consuming
// states, the closure of the start, and each state's closure after it
// consumed, as lists (state k's at data[offsets[k]..offsets[k + 1]]). The
// id after the last state is "accept".
struct Flattened {
  std::vector<Glob::State> states;
  std::vector<uint32_t> initial;
  // Starts with 0 and gains one end offset per state, so offsets[k + 1] exists for the last state
  // too.
  std::vector<uint32_t> offsets{0};
  std::vector<uint32_t> data;
};

Flattened flatten(const GlobBuilder& b, int start, int accept) {
  Flattened f;
  std::vector<int> id(b.nodes.size(), -1);
  for (size_t k = 0; k < b.nodes.size(); ++k) {
    if (!b.nodes[k].consume) continue;
    id[k] = static_cast<int>(f.states.size());
    f.states.push_back({b.nodes[k].kind, b.nodes[k].value});
  }
  const uint32_t accept_id = static_cast<uint32_t>(f.states.size());

  std::vector<char> seen(b.nodes.size(), 0);
  std::vector<int> stack;
  auto closure = [&](int from, std::vector<uint32_t>* out) {
    std::fill(seen.begin(), seen.end(), 0);
    size_t first = out->size();
    stack.assign(1, from);
    while (!stack.empty()) {
      int n = stack.back();
      stack.pop_back();
      // A node can be reached over several paths, as in "{,}x", where both empty alternatives lead
      // to the "x". Without this check it would be listed twice.
      if (seen[n]) continue;
      seen[n] = 1;
      const auto& node = b.nodes[n];
      if (node.consume) {
        out->push_back(static_cast<uint32_t>(id[n]));
      } else if (n == accept) {
        out->push_back(accept_id);
      } else {
        for (int e : node.eps) stack.push_back(e);
      }
    }
    // Sorts just the part added by this call, since `data` already holds the lists of earlier
    // states.
    std::sort(out->begin() + first, out->end());
  };

  closure(start, &f.initial);
  // Visits the nodes in the same order as the numbering loop above, which is what makes offsets[k]
  // belong to state k.
  for (size_t k = 0; k < b.nodes.size(); ++k) {
    if (!b.nodes[k].consume) continue;
    closure(b.nodes[k].out, &f.data);
    f.offsets.push_back(static_cast<uint32_t>(f.data.size()));
  }
  return f;
}

// The closure lists as bit rows of `words` words, one row a state.
std::vector<uint64_t> follow_rows(const Flattened& f, size_t words) {
  std::vector<uint64_t> rows(f.states.size() * words, 0);
  for (size_t s = 0; s < f.states.size(); ++s) {
    uint64_t* row = rows.data() + s * words;
    for (uint32_t k = f.offsets[s]; k < f.offsets[s + 1]; ++k) row[f.data[k] / 64] |= uint64_t{1} << (f.data[k] % 64);
  }
  return rows;
}

}  // namespace

Result<Glob> Glob::compile(std::string_view pattern, GlobSyntax syntax, size_t boundary) {
  Glob glob;
  glob.unicode_ = syntax == GlobSyntax::kFilter;
  // Git handles patterns as C strings, so anything from the first NUL on has no effect.
  if (syntax == GlobSyntax::kGit) pattern = pattern.substr(0, pattern.find('\0'));
  if (syntax == GlobSyntax::kFilter && pattern.size() > kMaxFilterLength) return fail(kTooLong);

  Parser parser;
  parser.p = pattern;
  parser.syntax = syntax;
  parser.boundary = syntax == GlobSyntax::kGit ? boundary : 0;
  std::vector<Item> items;
  bool ok = parser.parse_seq(&items, 0, &glob.classes_);
  if (!ok) {
    if (syntax == GlobSyntax::kFilter) return fail(parser.error);
    // The call still succeeds, so one bad line such as "[abc" simply ignores nothing.
    glob.fast_ = Fast::kNever;
    return glob;
  }

  // A git pattern that is a literal, or "*" and a literal, needs no automaton.
  if (syntax == GlobSyntax::kGit) {
    if (std::optional<std::string> literal = literal_tail(items, 0)) {
      glob.literal_ = std::move(*literal);
      glob.fast_ = Fast::kLiteral;
      return glob;
    }
    // items[0] exists here: an empty pattern has already returned above as an empty literal. A
    // lone "*" gets an empty suffix and matches any text without a slash.
    if (items[0].kind == Item::kStar) {
      if (std::optional<std::string> suffix = literal_tail(items, 1)) {
        glob.literal_ = std::move(*suffix);
        glob.fast_ = Fast::kSuffix;
        return glob;
      }
    }
  }

  GlobBuilder b;
  int accept = b.add_eps({});
  int start = b.build_seq(items, accept);
  Flattened f = flatten(b, start, accept);
  // One bit per state plus one for accept, rounded up: 63 states fit in 1 word, 64 need 2.
  glob.words_ = (f.states.size() + 1 + 63) / 64;
  // Rows when they are small, or when the closures are so large that rows
  // take no more than twice the room of the lists.
  constexpr size_t kSmallRowWords = 8;
  // A row word takes 8 bytes and a list entry 4, which gives the factor of two. Eight words cover
  // up to 511 states. run() picks the form by whether the rows are empty, so just one of the two
  // may be kept.
  if (glob.words_ <= kSmallRowWords || f.data.size() >= f.states.size() * glob.words_) {
    glob.follow_rows_ = follow_rows(f, glob.words_);
    f.offsets.clear();
    f.data.clear();
  }
  glob.states_ = std::move(f.states);
  glob.initial_ = std::move(f.initial);
  glob.follow_offsets_ = std::move(f.offsets);
  glob.follow_data_ = std::move(f.data);
  glob.fast_ = Fast::kAutomaton;
  return glob;
}

bool Glob::accepts(const State& s, uint32_t unit) const {
  switch (s.kind) {
    case Kind::kUnit:
      return unit == s.value;
    case Kind::kAnyButSlash:
      return unit != '/';
    case Kind::kAny:
      return true;
    case Kind::kClass: {
      // Comes before the negation, so "[!a]" does not match a slash either and a class cannot
      // cross into another folder.
      if (unit == '/') return false;
      const Class& c = classes_[s.value];
      bool in = (named_bits(unit) & c.named) != 0;
      for (size_t k = 0; !in && k < c.ranges.size(); ++k) {
        in = unit >= c.ranges[k].first && unit <= c.ranges[k].second;
      }
      return in != c.negated;
    }
  }
  return false;
}

// For the git pattern "a*b" the states are 0 for "b", 1 for the star, 2 for "a", and 3 is accept.
// On "axb" the set goes from {2} to {0,1} after "a", stays {0,1} after "x", and becomes {0,1,3}
// after "b", which is a match.
bool Glob::run(std::string_view text) const {
  constexpr size_t kInlineWords = 4;
  // Four words hold up to 255 states plus accept without touching the heap. The array starts
  // uninitialized: `cur` is cleared before the loop and `next` before each unit.
  uint64_t inline_sets[2 * kInlineWords];
  std::vector<uint64_t> heap_sets;
  uint64_t* cur = inline_sets;
  if (words_ > kInlineWords) {
    heap_sets.resize(2 * words_);
    cur = heap_sets.data();
  }
  uint64_t* next = cur + words_;
  std::fill(cur, cur + words_, 0);
  for (uint32_t s : initial_) cur[s / 64] |= uint64_t{1} << (s % 64);

  const size_t n = states_.size();
  size_t pos = 0;
  while (pos < text.size()) {
    uint32_t unit = unicode_ ? utf8::decode(text, &pos) : static_cast<unsigned char>(text[pos++]);
    std::fill(next, next + words_, 0);
    bool alive = false;
    for (size_t w = 0; w < words_; ++w) {
      uint64_t bits = cur[w];
      while (bits) {
        size_t s = w * 64 + static_cast<size_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        // Accept consumes nothing, so it drops out when more text follows; a match has to end
        // exactly where the text does. It also has no entry in states_.
        if (s == n || !accepts(states_[s], unit)) continue;
        alive = true;
        if (!follow_rows_.empty()) {
          const uint64_t* row = follow_rows_.data() + s * words_;
          for (size_t x = 0; x < words_; ++x) next[x] |= row[x];
          continue;
        }
        for (uint32_t k = follow_offsets_[s]; k < follow_offsets_[s + 1]; ++k) {
          uint32_t t = follow_data_[k];
          next[t / 64] |= uint64_t{1} << (t % 64);
        }
      }
    }
    // An empty set cannot gain states again, so the rest of the text need not be read.
    if (!alive) return false;
    std::swap(cur, next);
  }
  // After the last swap `cur` is the set behind the final unit. For an empty text it is still the
  // initial set, so patterns that can match nothing accept it.
  return (cur[n / 64] >> (n % 64)) & 1;
}

bool Glob::matches(std::string_view text) const {
  switch (fast_) {
    case Fast::kNever:
      return false;
    case Fast::kLiteral:
      return text == literal_;
    case Fast::kSuffix:
      // With "*.log" the literal is ".log": a.log matches, but d/a.log does not, because the part
      // covered by the star contains a slash.
      return text.size() >= literal_.size() && text.ends_with(literal_) &&
             text.substr(0, text.size() - literal_.size()).find('/') == std::string_view::npos;
    case Fast::kAutomaton:
      return run(text);
  }
  return false;
}

}  // namespace tolvo::ignore
