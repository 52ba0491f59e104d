#include "src/manager/encode.h"

#include <cstdint>
#include <string_view>
#include <vector>

#include <grpcpp/impl/codegen/proto_utils.h>

namespace tolvo::manager {
namespace {

constexpr uint32_t kLengthDelimited = 2;

void put_varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Reads a varint at `*at`; false past the end or on a varint over 10 bytes.
bool get_varint(std::string_view in, size_t* at, uint64_t* v) {
  *v = 0;
  for (int shift = 0; shift < 64 && *at < in.size(); shift += 7) {
    const auto b = static_cast<uint8_t>(in[(*at)++]);
    *v |= uint64_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return true;
  }
  return false;
}

// Where the top-level fields numbered above `number` begin in `wire`:
// protobuf writes a message's fields in the order of their numbers. The end
// when none follows, or when the bytes are not read (a wire type this walk
// does not know).
size_t fields_after(std::string_view wire, int number) {
  size_t at = 0;
  while (at < wire.size()) {
    const size_t start = at;
    uint64_t tag = 0;
    if (!get_varint(wire, &at, &tag)) return wire.size();
    if (static_cast<int64_t>(tag >> 3) > number) return start;
    uint64_t n = 0;
    switch (tag & 7) {
      case 0:
        if (!get_varint(wire, &at, &n)) return wire.size();
        break;
      case 1:
        at += 8;
        break;
      case kLengthDelimited:
        if (!get_varint(wire, &at, &n) || n > wire.size() - at) return wire.size();
        at += n;
        break;
      case 5:
        at += 4;
        break;
      default:
        return wire.size();
    }
  }
  return wire.size();
}

// A lent text that the buffer owns, and where its room goes afterwards.
struct Owned {
  std::string text;
  std::shared_ptr<SpareTexts> back;
};

void free_owned(void* p) {
  auto* owned = static_cast<Owned*>(p);
  if (owned->back) owned->back->give(std::move(owned->text));
  delete owned;
}
void free_shared(void* s) { delete static_cast<std::shared_ptr<const std::string>*>(s); }

// One lent stretch of a field's bytes, alive until `destroy(owner)`.
struct Lent {
  const char* data;
  size_t size;
  void (*destroy)(void*);
  void* owner;
};

// The encoding of `request` with field `number` set to the bytes of `lent`
// joined.
grpc::ByteBuffer encode_with(const google::protobuf::Message& request, int number, const std::vector<Lent>& lent) {
  const std::string rest = request.SerializeAsString();
  const size_t split = fields_after(rest, number);
  std::string head = rest.substr(0, split);
  size_t size = 0;
  for (const Lent& l : lent) size += l.size;
  put_varint(head, (static_cast<uint64_t>(number) << 3) | kLengthDelimited);
  put_varint(head, size);
  std::vector<grpc::Slice> slices;
  slices.emplace_back(head);
  for (const Lent& l : lent) slices.emplace_back(const_cast<char*>(l.data), l.size, l.destroy, l.owner);
  if (split < rest.size()) slices.emplace_back(std::string(rest, split));
  return grpc::ByteBuffer(slices.data(), slices.size());
}

}  // namespace

grpc::ByteBuffer encode(const google::protobuf::Message& request) {
  grpc::ByteBuffer bytes;
  bool own = false;
  if (!grpc::GenericSerialize<grpc::ProtoBufferWriter, google::protobuf::Message>(request, &bytes, &own).ok()) {
    bytes.Clear();
  }
  return bytes;
}

grpc::ByteBuffer encode_lending(const google::protobuf::Message& request, int number, std::string text,
                                std::shared_ptr<SpareTexts> back) {
  std::vector<std::string> pieces;
  pieces.push_back(std::move(text));
  return encode_lending(request, number, std::move(pieces), std::move(back));
}

grpc::ByteBuffer encode_lending(const google::protobuf::Message& request, int number, std::vector<std::string> pieces,
                                std::shared_ptr<SpareTexts> back) {
  std::vector<Lent> lent;
  for (std::string& piece : pieces) {
    if (piece.empty()) {
      if (back) back->give(std::move(piece));
      continue;
    }
    auto* owned = new Owned{std::move(piece), back};
    lent.push_back({owned->text.data(), owned->text.size(), free_owned, owned});
  }
  if (lent.empty()) return encode(request);  // an empty field is not written
  return encode_with(request, number, lent);
}

grpc::ByteBuffer encode_lending(const google::protobuf::Message& request, int number,
                                std::shared_ptr<const std::string> text) {
  if (!text || text->empty()) return encode(request);
  const Lent lent{text->data(), text->size(), free_shared, new std::shared_ptr<const std::string>(std::move(text))};
  return encode_with(request, number, {lent});
}

}  // namespace tolvo::manager
