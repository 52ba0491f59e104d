#include "src/manager/encode.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/proto.h"

namespace tolvo::manager {
namespace {

std::string flat(const grpc::ByteBuffer& bytes) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(bytes.Dump(&slices).ok());
  std::string out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// A text of `n` bytes, not all of them ASCII.
std::string text_of(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 7 % 251));
  return s;
}

proto::CreateAgentRunRequest run_record(bool around) {
  proto::CreateAgentRunRequest r;
  if (!around) return r;
  r.set_message_id("am1");
  proto::AgentRunStepInput* step = r.add_steps();
  step->set_type("message");
  step->set_content("step text");
  r.add_steps()->set_type("tool_call");
  r.set_session_id("s1");
  r.set_context_usage(R"({"input_tokens":1})");
  r.set_trace_json("{}");
  return r;
}

proto::FinalizeMessageRequest final_message() {
  proto::FinalizeMessageRequest r;
  r.set_session_id("s1");
  r.set_message_id("am1");
  r.set_status("done");
  r.set_completed(true);
  r.set_model("m");
  r.set_input_tokens(300);
  r.set_reasoning_tokens(uint64_t{1} << 40);
  return r;
}

// `text` in three pieces, the middle one empty.
std::vector<std::string> in_pieces(const std::string& text) {
  std::vector<std::string> pieces;
  pieces.push_back(text.substr(0, text.size() / 3));
  pieces.emplace_back();
  pieces.push_back(text.substr(text.size() / 3));
  return pieces;
}

// Each request encoded with its long field lent, owned (whole or in pieces)
// or shared, is byte for byte what protobuf writes for the whole request; a
// shared text is read where it is and released with the buffer.
TEST(EncodeLending, WritesProtobufsBytes) {
  using Fill = std::function<std::string(const std::string& text, std::string* lent, std::string* pieces,
                                         std::string* shared)>;
  auto with = [](auto request, auto set, int number) -> Fill {
    return [request, set, number](const std::string& text, std::string* lent, std::string* pieces,
                                  std::string* shared) {
      auto whole = request;
      set(whole, text);
      *lent = flat(encode_lending(request, number, text));
      *pieces = flat(encode_lending(request, number, in_pieces(text)));
      auto held = std::make_shared<const std::string>(text);
      {
        grpc::ByteBuffer bytes = encode_lending(request, number, held);
        *shared = flat(bytes);
        std::vector<grpc::Slice> slices;
        EXPECT_TRUE(bytes.Dump(&slices).ok());
        bool in_place = text.empty();
        for (const grpc::Slice& sl : slices) in_place = in_place || sl.begin() == reinterpret_cast<const uint8_t*>(held->data());
        EXPECT_TRUE(in_place) << text.size() << " bytes";
      }
      EXPECT_EQ(held.use_count(), 1) << text.size() << " bytes";
      return whole.SerializeAsString();
    };
  };
  const struct {
    const char* name;
    Fill fill;
  } requests[] = {
      {"event", with(proto::PublishAgentEventRequest{},
                     [](auto& r, const std::string& t) { r.set_event_json(t); },
                     proto::PublishAgentEventRequest::kEventJsonFieldNumber)},
      {"run record alone", with(run_record(false), [](auto& r, const std::string& t) { r.set_content(t); },
                                proto::CreateAgentRunRequest::kContentFieldNumber)},
      {"run record with fields around", with(run_record(true), [](auto& r, const std::string& t) { r.set_content(t); },
                                             proto::CreateAgentRunRequest::kContentFieldNumber)},
      {"final message", with(final_message(), [](auto& r, const std::string& t) { r.set_content(t); },
                             proto::FinalizeMessageRequest::kContentFieldNumber)},
  };
  // Lengths around the varint's byte boundaries, and none.
  for (const size_t n : {size_t{0}, size_t{1}, size_t{127}, size_t{128}, size_t{16383}, size_t{16384}, size_t{300000}}) {
    for (const auto& r : requests) {
      std::string lent, pieces, shared;
      const std::string expected = r.fill(text_of(n), &lent, &pieces, &shared);
      EXPECT_EQ(lent, expected) << r.name << ", " << n << " bytes";
      EXPECT_EQ(pieces, expected) << r.name << ", " << n << " bytes in pieces";
      EXPECT_EQ(shared, expected) << r.name << ", " << n << " bytes";
    }
  }
}


// Lent pieces given with a place to go back to return there, each empty in
// its own room, only once the buffer's last slice is gone; their bytes on
// the wire are protobuf's.
TEST(EncodeLending, GivesTheRoomsBackOnceTheBufferLetsGo) {
  auto spare = std::make_shared<SpareTexts>(2, 1, SIZE_MAX);
  const std::string text = text_of(300000);
  std::vector<std::string> pieces = in_pieces(text);
  const char* rooms[] = {pieces[0].data(), pieces[2].data()};
  proto::PublishAgentEventRequest whole;
  whole.set_event_json(text);
  {
    grpc::ByteBuffer bytes = encode_lending(
        proto::PublishAgentEventRequest{}, proto::PublishAgentEventRequest::kEventJsonFieldNumber, std::move(pieces),
        spare);
    grpc::ByteBuffer copy = bytes;  // a second reference to the same slices
    bytes.Clear();
    EXPECT_TRUE(spare->take().capacity() < 100000) << "given back while a slice was held";
    EXPECT_EQ(flat(copy), whole.SerializeAsString());
  }
  std::vector<const char*> back;
  for (int i = 0; i < 2; ++i) {
    const std::string room = spare->take();
    EXPECT_TRUE(room.empty());
    back.push_back(room.data());
  }
  EXPECT_TRUE((back == std::vector<const char*>{rooms[0], rooms[1]}) ||
              (back == std::vector<const char*>{rooms[1], rooms[0]}));
}

}  // namespace
}  // namespace tolvo::manager
