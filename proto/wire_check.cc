#include "proto/wire_check.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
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

// One pass over the bytes. Every read is bounded by the end of the whole
// input, not by the end of the enclosing nested message: a record that runs
// past its message's end is reported as such once that message is done.
// Methods return false after recording the fault.
class Checker {
 public:
  explicit Checker(std::string_view bytes)
      : p_(reinterpret_cast<const uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

  bool message(const Table& t) { return body(t, end_, kRecursionLimit); }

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

  size_t remaining() const { return static_cast<size_t>(end_ - p_); }

  bool varint(uint64_t* value) {
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
      if (p_ == end_) return fail("invalid varint");
      const uint8_t b = *p_++;
      v |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if (b < 0x80) {
        // The tenth byte may only hold the 64th bit.
        if (i == 9 && b > 1) return fail("invalid varint");
        *value = v;
        return true;
      }
    }
    return fail("invalid varint");
  }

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

  bool advance(uint64_t n) {
    if (n > remaining()) return fail("buffer underflow");
    p_ += n;
    return true;
  }

  // A length prefix whose payload lies within the input.
  bool length(uint64_t* n) {
    if (!varint(n)) return false;
    if (*n > remaining()) return fail("buffer underflow");
    return true;
  }

  bool body(const Table& t, const uint8_t* limit, int budget) {
    while (p_ < limit) {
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
        const std::string_view s(reinterpret_cast<const char*>(p_), n);
        if (!utf8::is_valid(s)) return fail("invalid string value: data is not UTF-8 encoded");
        p_ += n;
        return true;
      }
      case Kind::kMessage: {
        if (budget == 0) return fail("recursion limit reached");
        if (!length(&n)) return false;
        const uint8_t* limit = p_ + n;
        if (!body(*f.child, limit, budget - 1)) return false;
        if (p_ != limit) return fail("delimited length exceeded");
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
    const uint8_t* limit = p_ + n;
    while (p_ < limit) {
      uint64_t v;
      const bool ok = f.kind == Kind::kVarint   ? varint(&v)
                      : f.kind == Kind::kFixed64 ? advance(8)
                                                 : advance(4);
      if (!ok) return false;
    }
    if (p_ != limit) return fail("delimited length exceeded");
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

  const uint8_t* p_;
  const uint8_t* const end_;
  std::string description_;
  std::vector<std::pair<std::string_view, std::string_view>> path_;  // innermost first
};

}  // namespace

std::optional<std::string> check_message(const pb::Descriptor& type, std::string_view bytes) {
  Checker checker(bytes);
  if (checker.message(registry().get(type))) return std::nullopt;
  return checker.text();
}

void prepare_file(const pb::FileDescriptor& file) {
  for (int i = 0; i < file.message_type_count(); ++i) registry().get(*file.message_type(i));
}

grpc::Status decode_message(std::string_view bytes, pb::Message& out) {
  if (auto fault = check_message(*out.GetDescriptor(), bytes)) {
    return grpc::Status(grpc::StatusCode::INTERNAL, std::move(*fault));
  }
  if (bytes.size() > INT_MAX || !out.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        fmt::format("{}{}", kDecodeErrorPrefix, kRuntimeRejected));
  }
  return grpc::Status::OK;
}

grpc::Status decode_message(const grpc::ByteBuffer& buffer, pb::Message& out) {
  if (!buffer.Valid()) return decode_message(std::string_view(), out);
  grpc::Slice slice;
  if (!buffer.TrySingleSlice(&slice).ok() && !buffer.DumpToSingleSlice(&slice).ok()) {
    return grpc::Status(grpc::StatusCode::INTERNAL,
                        fmt::format("{}{}", kDecodeErrorPrefix, kRuntimeRejected));
  }
  return decode_message(
      std::string_view(reinterpret_cast<const char*>(slice.begin()), slice.size()), out);
}

}  // namespace tolvo::wire
