#include "proto/wire_check.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/zero_copy_stream_impl.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <deque>
#include <iterator>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/utf8.h"

namespace tolvo::wire {
namespace {

namespace pb = google::protobuf;

// Parse failure of the runtime on bytes the checker accepted; not expected.
constexpr std::string_view kRuntimeRejected = "message rejected by the protobuf runtime";

enum WireType : uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5,
};

constexpr std::string_view kWireTypeNames[] = {"Varint",   "SixtyFourBit", "LengthDelimited",
                                               "StartGroup", "EndGroup",   "ThirtyTwoBit"};

enum class Kind : uint8_t { kNone, kVarint, kFixed64, kFixed32, kString, kBytes, kMessage, kGroup };

struct Table;

struct Field {
  Kind kind = Kind::kNone;
  uint8_t wire_type = 0;
  bool packable = false;  // repeated number: also accepted packed
  const Table* child = nullptr;
  std::string_view name;
};

// What the checker needs of one message type. Field numbers up to
// kDenseLimit are looked up by index, larger ones by binary search.
struct Table {
  static constexpr uint32_t kDenseLimit = 256;

  std::string_view name;
  bool map_entry = false;  // map entries add no level to the error path
  std::vector<Field> dense;
  std::vector<std::pair<uint32_t, Field>> sparse;  // sorted by number

  const Field* find(uint32_t number) const {
    if (number < dense.size()) {
      const Field& f = dense[number];
      return f.kind == Kind::kNone ? nullptr : &f;
    }
    auto it = std::lower_bound(sparse.begin(), sparse.end(), number,
                               [](const auto& e, uint32_t n) { return e.first < n; });
    return it != sparse.end() && it->first == number ? &it->second : nullptr;
  }
};

Field field_of(const pb::FieldDescriptor& fd) {
  Field f;
  f.name = fd.name();
  switch (fd.type()) {
    case pb::FieldDescriptor::TYPE_INT32:
    case pb::FieldDescriptor::TYPE_INT64:
    case pb::FieldDescriptor::TYPE_UINT32:
    case pb::FieldDescriptor::TYPE_UINT64:
    case pb::FieldDescriptor::TYPE_SINT32:
    case pb::FieldDescriptor::TYPE_SINT64:
    case pb::FieldDescriptor::TYPE_BOOL:
    case pb::FieldDescriptor::TYPE_ENUM:
      f.kind = Kind::kVarint;
      f.wire_type = kVarint;
      break;
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64:
    case pb::FieldDescriptor::TYPE_DOUBLE:
      f.kind = Kind::kFixed64;
      f.wire_type = kSixtyFourBit;
      break;
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32:
    case pb::FieldDescriptor::TYPE_FLOAT:
      f.kind = Kind::kFixed32;
      f.wire_type = kThirtyTwoBit;
      break;
    case pb::FieldDescriptor::TYPE_STRING:
      f.kind = Kind::kString;
      f.wire_type = kLengthDelimited;
      break;
    case pb::FieldDescriptor::TYPE_BYTES:
      f.kind = Kind::kBytes;
      f.wire_type = kLengthDelimited;
      break;
    case pb::FieldDescriptor::TYPE_MESSAGE:
      f.kind = Kind::kMessage;
      f.wire_type = kLengthDelimited;
      break;
    case pb::FieldDescriptor::TYPE_GROUP:
      f.kind = Kind::kGroup;
      f.wire_type = kStartGroup;
      break;
  }
  f.packable = fd.is_repeated() &&
               (f.kind == Kind::kVarint || f.kind == Kind::kFixed64 || f.kind == Kind::kFixed32);
  return f;
}

// Tables of every message type seen so far, built on first use and never
// freed while the process runs.
class Registry {
 public:
  const Table& get(const pb::Descriptor& d) {
    {
      std::shared_lock lock(mu_);
      if (auto it = tables_.find(&d); it != tables_.end()) return *it->second;
    }
    std::unique_lock lock(mu_);
    return build(d);
  }

 private:
  // Inserts before filling, so that recursive message types terminate.
  Table& build(const pb::Descriptor& d) {
    auto [it, inserted] = tables_.try_emplace(&d, nullptr);
    if (!inserted) return *it->second;
    it->second = std::make_unique<Table>();
    Table& t = *it->second;
    t.name = d.name();
    t.map_entry = d.options().map_entry();
    uint32_t max_dense = 0;
    for (int i = 0; i < d.field_count(); ++i) {
      const auto n = static_cast<uint32_t>(d.field(i)->number());
      if (n < Table::kDenseLimit && n > max_dense) max_dense = n;
    }
    t.dense.resize(max_dense + 1);
    for (int i = 0; i < d.field_count(); ++i) {
      const pb::FieldDescriptor& fd = *d.field(i);
      Field f = field_of(fd);
      if (fd.message_type() != nullptr) f.child = &build(*fd.message_type());
      const auto n = static_cast<uint32_t>(fd.number());
      if (n < Table::kDenseLimit) {
        t.dense[n] = f;
      } else {
        t.sparse.emplace_back(n, f);
      }
    }
    std::sort(t.sparse.begin(), t.sparse.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return t;
  }

  std::shared_mutex mu_;
  std::unordered_map<const pb::Descriptor*, std::unique_ptr<Table>> tables_;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every caller, even at exit
  return *r;
}

// Whether the bytes of a string, handed over in pieces that may split a
// character, are well-formed UTF-8: each piece is validated up to its last
// whole character, and a character split across pieces is validated once
// its bytes are together.
class Utf8Pieces {
 public:
  bool add(std::string_view piece) {
    if (carry_size_ > 0) {
      while (carry_size_ < carry_need_ && !piece.empty()) {
        carry_[carry_size_++] = piece.front();
        piece.remove_prefix(1);
      }
      if (carry_size_ < carry_need_) return true;
      if (!utf8::is_valid(std::string_view(carry_, carry_size_))) return false;
      carry_size_ = 0;
    }
    const size_t split = split_point(piece);
    if (!utf8::is_valid(piece.substr(0, split))) return false;
    for (size_t i = split; i < piece.size(); ++i) carry_[carry_size_++] = piece[i];
    if (carry_size_ > 0) carry_need_ = sequence_length(static_cast<uint8_t>(carry_[0]));
    return true;
  }

  // True when the pieces so far end on a character boundary.
  bool finish() const { return carry_size_ == 0; }

 private:
  // The bytes a sequence whose first byte is `lead` takes (1 for a byte that
  // cannot start one: validation refuses it where it stands).
  static size_t sequence_length(uint8_t lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 1;
  }

  // Where the character that `piece` does not hold whole begins (its size when
  // it ends on a boundary): a lead byte among the last three whose sequence
  // runs past the end.
  static size_t split_point(std::string_view piece) {
    for (size_t back = 1; back <= 3 && back <= piece.size(); ++back) {
      const auto b = static_cast<uint8_t>(piece[piece.size() - back]);
      if ((b & 0xC0) == 0x80) continue;
      return sequence_length(b) > back ? piece.size() - back : piece.size();
    }
    return piece.size();
  }

  char carry_[4] = {};
  size_t carry_size_ = 0;
  size_t carry_need_ = 0;
};

// A read position in bytes that come in several pieces (the slices of a
// response). Every read is bounded by the end of the whole input; positions
// are offsets into the whole input.
class Cursor {
 public:
  explicit Cursor(std::span<const std::string_view> pieces) : pieces_(pieces) {
    for (std::string_view piece : pieces) size_ += piece.size();
    after_ = size_;
    enter(0);
  }

  uint64_t size() const { return size_; }
  uint64_t remaining() const { return after_ + static_cast<uint64_t>(end_ - p_); }
  uint64_t pos() const { return size_ - remaining(); }

  // A varint of at most ten bytes that fits in 64 bits; false otherwise.
  bool varint(uint64_t* value) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      uint8_t b;
      if (!next(&b)) return false;
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        // The tenth byte may only hold the 64th bit.
        if (i == 9 && b > 1) return false;
        *value = v;
        return true;
      }
    }
    return false;
  }

  // Moves past `n` bytes, which lie within the input; each run of them in
  // one piece goes to `on_run` (false from it stops the walk).
  template <class OnRun>
  bool walk(uint64_t n, OnRun on_run) {
    for (;;) {
      const auto here = std::min<uint64_t>(n, static_cast<uint64_t>(end_ - p_));
      if (!on_run(std::string_view(reinterpret_cast<const char*>(p_), here))) return false;
      p_ += here;
      n -= here;
      if (n == 0) return true;
      enter(piece_ + 1);
    }
  }

  // Moves past `n` bytes; false when fewer remain.
  bool skip(uint64_t n) {
    return n <= remaining() && walk(n, [](std::string_view) { return true; });
  }

 private:
  // Makes piece `index` (or the end) the current one, skipping empty pieces.
  void enter(size_t index) {
    while (index < pieces_.size() && pieces_[index].empty()) ++index;
    piece_ = index;
    if (index == pieces_.size()) {
      p_ = end_ = nullptr;
      return;
    }
    p_ = reinterpret_cast<const uint8_t*>(pieces_[index].data());
    end_ = p_ + pieces_[index].size();
    after_ -= pieces_[index].size();
  }

  // The next byte; false at the end of the input.
  bool next(uint8_t* b) {
    if (p_ == end_) {
      if (piece_ == pieces_.size()) return false;
      enter(piece_ + 1);
      if (p_ == end_) return false;
    }
    *b = *p_++;
    return true;
  }

  const std::span<const std::string_view> pieces_;
  uint64_t size_ = 0;   // of the whole input
  size_t piece_ = 0;    // the current piece (pieces_.size() at the end)
  const uint8_t* p_ = nullptr;    // the next byte of the current piece
  const uint8_t* end_ = nullptr;  // the current piece's end
  uint64_t after_ = 0;  // bytes of the pieces after the current one
};

// One pass over the bytes. A record that runs past its nested message's end
// is reported as such once that message is done. Methods return false after
// recording the fault.
class Checker {
 public:
  explicit Checker(std::span<const std::string_view> pieces) : in_(pieces) {}

  bool message(const Table& t) { return body(t, in_.size(), kRecursionLimit); }

  std::string text() const {
    std::string s(kDecodeErrorPrefix);
    for (const auto& [message, field] : path_) fmt::format_to(std::back_inserter(s), "{}.{}: ", message, field);
    s += description_;
    return s;
  }

 private:
  bool fail(std::string description) {
    description_ = std::move(description);
    return false;
  }

  bool varint(uint64_t* value) { return in_.varint(value) || fail("invalid varint"); }

  bool key(uint32_t* number, uint8_t* wire_type) {
    uint64_t k;
    if (!varint(&k)) return false;
    if (k > UINT32_MAX) return fail(fmt::format("invalid key value: {}", k));
    const auto wt = static_cast<uint8_t>(k & 7);
    if (wt > kThirtyTwoBit) return fail(fmt::format("invalid wire type value: {}", wt));
    *number = static_cast<uint32_t>(k) >> 3;
    if (*number == 0) return fail("invalid tag value: 0");
    *wire_type = wt;
    return true;
  }

  bool advance(uint64_t n) { return in_.skip(n) || fail("buffer underflow"); }

  // A length prefix whose payload lies within the input.
  bool length(uint64_t* n) {
    if (!varint(n)) return false;
    if (*n > in_.remaining()) return fail("buffer underflow");
    return true;
  }

  bool valid_string(uint64_t n) {
    Utf8Pieces text;
    return in_.walk(n, [&text](std::string_view run) { return text.add(run); }) && text.finish();
  }

  bool body(const Table& t, uint64_t limit, int budget) {
    while (in_.pos() < limit) {
      uint32_t number;
      uint8_t wt;
      if (!key(&number, &wt)) return false;
      const Field* f = t.find(number);
      if (f == nullptr) {
        if (!skip(wt, number, budget)) return false;
        continue;
      }
      if (!field(*f, wt, number, budget)) {
        if (!t.map_entry) path_.emplace_back(t.name, f->name);
        return false;
      }
    }
    return true;
  }

  bool field(const Field& f, uint8_t wt, uint32_t number, int budget) {
    if (wt != f.wire_type) {
      if (f.packable && wt == kLengthDelimited) return packed(f);
      return fail(fmt::format("invalid wire type: {} (expected {})", kWireTypeNames[wt],
                              kWireTypeNames[f.wire_type]));
    }
    uint64_t n;
    switch (f.kind) {
      case Kind::kVarint:
        return varint(&n);
      case Kind::kFixed64:
        return advance(8);
      case Kind::kFixed32:
        return advance(4);
      case Kind::kBytes:
        return length(&n) && advance(n);
      case Kind::kString: {
        if (!length(&n)) return false;
        if (!valid_string(n)) return fail("invalid string value: data is not UTF-8 encoded");
        return true;
      }
      case Kind::kMessage: {
        if (budget == 0) return fail("recursion limit reached");
        if (!length(&n)) return false;
        const uint64_t limit = in_.pos() + n;
        if (!body(*f.child, limit, budget - 1)) return false;
        if (in_.pos() != limit) return fail("delimited length exceeded");
        return true;
      }
      case Kind::kGroup:
        return skip(wt, number, budget);
      case Kind::kNone:
        break;
    }
    return true;
  }

  bool packed(const Field& f) {
    uint64_t n;
    if (!length(&n)) return false;
    const uint64_t limit = in_.pos() + n;
    while (in_.pos() < limit) {
      uint64_t v;
      const bool ok = f.kind == Kind::kVarint   ? varint(&v)
                      : f.kind == Kind::kFixed64 ? advance(8)
                                                 : advance(4);
      if (!ok) return false;
    }
    if (in_.pos() != limit) return fail("delimited length exceeded");
    return true;
  }

  bool skip(uint8_t wt, uint32_t number, int budget) {
    if (budget == 0) return fail("recursion limit reached");
    uint64_t n = 0;
    switch (wt) {
      case kVarint:
        return varint(&n);
      case kSixtyFourBit:
        return advance(8);
      case kThirtyTwoBit:
        return advance(4);
      case kLengthDelimited:
        return varint(&n) && advance(n);
      case kStartGroup:
        for (;;) {
          uint32_t inner;
          uint8_t inner_wt;
          if (!key(&inner, &inner_wt)) return false;
          if (inner_wt == kEndGroup) {
            if (inner != number) return fail("unexpected end group tag");
            return true;
          }
          if (!skip(inner_wt, inner, budget - 1)) return false;
        }
      default:
        return fail("unexpected end group tag");
    }
  }

  Cursor in_;
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;  // innermost first
};

std::optional<std::string> check_pieces(const pb::Descriptor& type, std::span<const std::string_view> pieces) {
  Checker checker(pieces);
  if (checker.message(registry().get(type))) return std::nullopt;
  return checker.text();
}

// OK, or status Internal with the text of the first fault.
grpc::Status check_status(const pb::Descriptor& type, std::span<const std::string_view> pieces) {
  if (auto fault = check_pieces(type, pieces)) return grpc::Status(grpc::StatusCode::INTERNAL, std::move(*fault));
  return grpc::Status::OK;
}

// A buffer's slices, held, and views of their bytes.
struct Slices {
  bool dump(const grpc::ByteBuffer& buffer) {
    if (!buffer.Dump(&held).ok()) return false;
    pieces.reserve(held.size());
    for (const grpc::Slice& slice : held) pieces.emplace_back(reinterpret_cast<const char*>(slice.begin()), slice.size());
    return true;
  }

  std::vector<grpc::Slice> held;
  std::vector<std::string_view> pieces;
};

grpc::Status runtime_rejected() {
  return grpc::Status(grpc::StatusCode::INTERNAL, fmt::format("{}{}", kDecodeErrorPrefix, kRuntimeRejected));
}

bool read_key(Cursor& in, uint32_t* number, uint8_t* wire_type) {
  uint64_t k;
  if (!in.varint(&k) || k > UINT32_MAX) return false;
  *number = static_cast<uint32_t>(k) >> 3;
  *wire_type = static_cast<uint8_t>(k & 7);
  return true;
}

// Moves past the value of a field whose key was just read, in input that
// check_pieces() accepted.
bool skip_value(Cursor& in, uint8_t wire_type, uint32_t number) {
  uint64_t n = 0;
  switch (wire_type) {
    case kVarint:
      return in.varint(&n);
    case kSixtyFourBit:
      return in.skip(8);
    case kThirtyTwoBit:
      return in.skip(4);
    case kLengthDelimited:
      return in.varint(&n) && in.skip(n);
    case kStartGroup:
      for (;;) {
        uint32_t inner;
        uint8_t inner_wt;
        if (!read_key(in, &inner, &inner_wt)) return false;
        if (inner_wt == kEndGroup) return inner == number;
        if (!skip_value(in, inner_wt, inner)) return false;
      }
    default:
      return false;
  }
}

// Offsets [begin, end) into the whole input.
struct Range {
  uint64_t begin = 0;
  uint64_t end = 0;
};

// A message whose list elements are parsed one by one: its records but the
// list's, then each element's, without the known value where it matched.
struct Split {
  std::vector<Range> rest;
  std::vector<std::vector<Range>> elements;
  std::vector<int> matched;
};

// A length-delimited record: where its key starts, its payload's size.
struct Record {
  uint64_t at = 0;
  uint64_t size = 0;
};

enum class Next { kRecord, kLimit, kBad };

// Moves past the records before `limit` up to the payload of the next
// length-delimited record of field `number`; kBad on input the checker would
// refuse.
Next next_record(Cursor& in, uint64_t limit, uint32_t number, Record* r) {
  while (in.pos() < limit) {
    r->at = in.pos();
    uint32_t n;
    uint8_t wt;
    if (!read_key(in, &n, &wt)) return Next::kBad;
    if (n != number || wt != kLengthDelimited) {
      if (!skip_value(in, wt, n)) return Next::kBad;
      continue;
    }
    if (!in.varint(&r->size) || r->size > in.remaining()) return Next::kBad;
    return Next::kRecord;
  }
  return in.pos() == limit ? Next::kLimit : Next::kBad;
}

// Splits checked input as Split says; false on input the checker would
// refuse.
bool split_known(std::span<const std::string_view> pieces, const KnownValue& known, Split* out) {
  const auto list = static_cast<uint32_t>(known.list->number());
  const auto field = static_cast<uint32_t>(known.field->number());
  Cursor in(pieces);
  uint64_t rest_from = 0;
  Record element;
  Next next;
  while ((next = next_record(in, in.size(), list, &element)) == Next::kRecord) {
    const uint64_t begin = in.pos();
    const uint64_t end = begin + element.size;
    if (element.at > rest_from) out->rest.push_back({rest_from, element.at});
    // The element's last record of the field decides its value.
    std::optional<Range> last;
    bool last_matches = false;
    Record value;
    Next inner;
    while ((inner = next_record(in, end, field, &value)) == Next::kRecord) {
      last_matches = value.size == known.value.size();
      std::string_view expected = known.value;
      in.walk(value.size, [&](std::string_view run) {
        last_matches = last_matches && expected.starts_with(run);
        if (last_matches) expected.remove_prefix(run.size());
        return true;
      });
      last = Range{value.at, in.pos()};
    }
    if (inner == Next::kBad) return false;
    if (last && last_matches) {
      out->matched.push_back(static_cast<int>(out->elements.size()));
      out->elements.push_back({{begin, last->begin}, {last->end, end}});
    } else {
      out->elements.push_back({{begin, end}});
    }
    rest_from = end;
  }
  if (next == Next::kBad) return false;
  if (in.size() > rest_from) out->rest.push_back({rest_from, in.size()});
  return true;
}

// The bytes of `ranges` (ascending, apart) as views into `pieces`.
std::vector<std::string_view> views_of(std::span<const std::string_view> pieces, std::span<const Range> ranges) {
  std::vector<std::string_view> out;
  size_t i = 0;
  uint64_t start = 0;  // where pieces[i] begins
  for (const Range& r : ranges) {
    for (uint64_t at = r.begin; at < r.end;) {
      while (start + pieces[i].size() <= at) start += pieces[i++].size();
      const uint64_t to = std::min<uint64_t>(pieces[i].size(), r.end - start);
      out.push_back(pieces[i].substr(at - start, to - (at - start)));
      at = start + to;
    }
  }
  return out;
}

// Parses the bytes of `views`, one after the other, into `out`.
bool parse_views(std::span<const std::string_view> views, pb::Message& out) {
  std::deque<pb::io::ArrayInputStream> arrays;
  std::vector<pb::io::ZeroCopyInputStream*> streams;
  for (std::string_view v : views) {
    arrays.emplace_back(v.data(), static_cast<int>(v.size()));
    streams.push_back(&arrays.back());
  }
  pb::io::ConcatenatingInputStream in(streams.data(), static_cast<int>(streams.size()));
  return out.ParseFromZeroCopyStream(&in);
}

}  // namespace

std::optional<std::string> check_message(const pb::Descriptor& type, std::string_view bytes) {
  return check_pieces(type, std::span(&bytes, 1));
}

void prepare_file(const pb::FileDescriptor& file) {
  for (int i = 0; i < file.message_type_count(); ++i) registry().get(*file.message_type(i));
}

grpc::Status decode_message(std::string_view bytes, pb::Message& out) {
  if (grpc::Status checked = check_status(*out.GetDescriptor(), std::span(&bytes, 1)); !checked.ok()) return checked;
  if (bytes.size() > INT_MAX || !out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return runtime_rejected();
  }
  return grpc::Status::OK;
}

grpc::Status decode_message(const grpc::ByteBuffer& buffer, pb::Message& out) {
  if (!buffer.Valid()) return decode_message(std::string_view(), out);
  grpc::Slice single;
  if (buffer.TrySingleSlice(&single).ok()) {
    return decode_message(std::string_view(reinterpret_cast<const char*>(single.begin()), single.size()), out);
  }
  // Checked and parsed where the slices lie: a long response is not copied
  // into one piece first.
  Slices slices;
  if (!slices.dump(buffer)) return runtime_rejected();
  if (grpc::Status checked = check_status(*out.GetDescriptor(), slices.pieces); !checked.ok()) return checked;
  grpc::ByteBuffer held(buffer);  // the reader takes a buffer it may change
  grpc::ProtoBufferReader reader(&held);
  if (buffer.Length() > INT_MAX || !out.ParseFromZeroCopyStream(&reader)) return runtime_rejected();
  return grpc::Status::OK;
}

grpc::Status decode_message(const grpc::ByteBuffer& buffer, pb::Message& out, const KnownValue& known,
                            std::vector<int>* matched) {
  assert(known.list->containing_type() == out.GetDescriptor() && known.list->is_repeated() &&
         known.list->type() == pb::FieldDescriptor::TYPE_MESSAGE);
  assert(known.field->containing_type() == known.list->message_type() &&
         (known.field->type() == pb::FieldDescriptor::TYPE_STRING ||
          known.field->type() == pb::FieldDescriptor::TYPE_BYTES));
  matched->clear();
  Slices slices;
  if (buffer.Valid() && !slices.dump(buffer)) return runtime_rejected();
  const std::vector<std::string_view>& pieces = slices.pieces;
  if (grpc::Status checked = check_status(*out.GetDescriptor(), pieces); !checked.ok()) return checked;
  Split split;
  if (buffer.Length() > INT_MAX || !split_known(pieces, known, &split)) return runtime_rejected();
  if (split.matched.empty()) return parse_views(pieces, out) ? grpc::Status::OK : runtime_rejected();

  if (!parse_views(views_of(pieces, split.rest), out)) return runtime_rejected();
  const pb::Reflection& reflection = *out.GetReflection();
  for (const std::vector<Range>& element : split.elements) {
    if (!parse_views(views_of(pieces, element), *reflection.AddMessage(&out, known.list))) {
      return runtime_rejected();
    }
  }
  for (int i : split.matched) {
    pb::Message* element = reflection.MutableRepeatedMessage(&out, known.list, i);
    element->GetReflection()->ClearField(element, known.field);
  }
  *matched = std::move(split.matched);
  return grpc::Status::OK;
}

}  // namespace tolvo::wire
