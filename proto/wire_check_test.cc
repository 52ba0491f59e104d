/*
 * Feeds hand-built protobuf bytes to the checker and the decoders and compares the outcome with
 * exact status texts, expected field values or an ordinary decode of the same bytes. Small helpers
 * spell out the input, and sliced() and slicings() cut it into gRPC buffers, so one input is
 * decoded under many slice boundaries. The table from fault_cases() drives FaultTest, and its
 * SessionMessages rows also run beside a known value. The remaining known-value tests decode
 * normally, clear the field in the elements expected to match, and demand the same serialized
 * bytes. Two tests run checks from several threads, which share the per-type tables.
 */
#include "proto/wire_check.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "proto/proto.h"
#include "proto/testdata/wire_test.pb.h"

namespace tolvo {
namespace {

namespace pb = google::protobuf;

// Bytes from space-separated hex pairs; "'text'" inserts raw text.
std::string bytes(std::string_view text) {
  // For example, "0a 01 'k'" gives the three bytes 0x0a, 0x01 and 'k'. Spaces separate pairs only
  // outside quotes; inside them they are copied like other text.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
    } else if (text[i] == '\'') {
      const size_t close = text.find('\'', i + 1);
      // Leaving the loop matters here: with close at npos, close + 1 would wrap to 0 and the scan
      // would start over without end. The failure is recorded and the bytes gathered so far are
      // returned.
      if (close == std::string_view::npos) {
        ADD_FAILURE() << "unclosed quote in " << text;
        break;
      }
      out.append(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
      i += 2;
    }
  }
  return out;
}

// Writes seven bits at a time, lowest first, with the high bit set on each byte but the last. 300
// becomes ac 02: its low seven bits are 0x2c, marked 0xac, and 300 >> 7 leaves 2. Zero still gives
// one byte, 00.
std::string varint(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}

// `depth` nested Node.child messages, the innermost holding `inner`.
std::string nested_nodes(int depth, const std::string& inner = "") {
  // Wraps from the inside out, because each length prefix needs the finished size of what it
  // encloses. 0x0a is field 1, length-delimited (1 << 3 | 2). Depth 2 with nothing inside gives 0a
  // 00 first, then 0a 02 0a 00.
  std::string s = inner;
  for (int i = 0; i < depth; ++i) s = "\x0a" + varint(s.size()) + s;
  return s;
}

// `depth` nested groups of field 20, which no message here declares.
std::string nested_groups(int depth) {
  // The keys are two-byte varints: 20 << 3 | 3 is 163, written a3 01, and the matching end key is
  // 164, written a4 01. Groups carry no length, so the nesting is marked by these pairs alone.
  std::string s;
  for (int i = 0; i < depth; ++i) s = "\xa3\x01" + s + "\xa4\x01";
  return s;
}

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

// One malformed input with the message type it is read as. The type pointer refers to a generated
// descriptor, which lives as long as the program, so rows can be copied freely.
struct FaultCase {
  const char* name;
  const pb::Descriptor* type;
  std::string input;
  std::string text;  // after the common prefix
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in a failure;
// without it, it would fall back to dumping the bytes of the struct.
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

// Passing a temporary is fine: the descriptor belongs to the generated pool, not to the message it
// was asked from.
const pb::Descriptor* of(const pb::Message& m) { return m.GetDescriptor(); }

// Expected texts name the innermost field first. In the first row, 12 04 opens field 2 with four
// bytes, 1a 02 opens field 3 inside it, and c3 announces a two-byte character that 28 cannot
// continue. The error therefore names Message.content before SessionMessages.messages. Faults in a
// key itself, or in an undeclared field, add no field name of their own at that level.
std::vector<FaultCase> fault_cases() {
  // Two length faults differ by what is overrun. 12 05 0a 01 promises five bytes where the input
  // has two, a buffer underflow. In 12 02 0a 05 'abcde' the inner string lies within the input but
  // passes the two bytes its message was given, so the text is "delimited length exceeded".
  const auto* messages = of(proto::SessionMessages());
  const auto* session = of(proto::Session());
  // Nine varint bytes carry 63 bits, so a tenth may add just one more: 01 there still fits, and 02
  // goes beyond 64 bits. A varint that the input cuts short is reported as invalid too, not as an
  // underflow.
  const auto* model_info = of(proto::GetModelInfoResponse());
  const auto* facts = of(proto::SearchFactsResponse());
  // Node can contain itself, which lets the nesting rows go one level past kRecursionLimit. At
  // level 100 a declared string still decodes (see LimitsAreInclusive), but an undeclared field,
  // 30 01, is expected to fail, since skipping it counts as a further level.
  const auto* node = of(wire_test::Node());
  // A key is the field number shifted left by three, plus the wire type. 08 is field 1 as a
  // varint, where a string needs type 2. c2 3e is 66 + 62 * 128 = 8002, field 1000 with type 2. 80
  // 80 80 80 10 is 16 << 28 = 4294967296, the first value too large for a 32-bit key. 9b 06 opens
  // group 99 and 94 06 closes group 98, hence the mismatch.
  return {
      {"bad_utf8_in_nested_list_names_the_path", messages, bytes("12 04 1a 02 c3 28"),
       "Message.content: SessionMessages.messages: invalid string value: data is not UTF-8 "
       "encoded"},
      {"bad_utf8_in_list_of_canvases", of(proto::CanvasList()), bytes("0a 04 12 02 c3 28"),
       "CanvasSummary.name: CanvasList.canvases: invalid string value: data is not UTF-8 encoded"},
      {"surrogate_is_not_utf8", session, bytes("0a 03 ed a0 80"),
       "Session.id: invalid string value: data is not UTF-8 encoded"},
      {"overlong_is_not_utf8", session, bytes("0a 02 c0 af"),
       "Session.id: invalid string value: data is not UTF-8 encoded"},
      {"bad_utf8_in_map_value", of(proto::RevealPiiResponse()), bytes("0a 05 0a 01 'k' 12 00 0a 04 12 02 c3 28"),
       "RevealPiiResponse.values: invalid string value: data is not UTF-8 encoded"},
      {"string_on_varint", session, bytes("08 01"),
       "Session.id: invalid wire type: Varint (expected LengthDelimited)"},
      {"double_on_varint_in_list", facts, bytes("0a 02 38 00"),
       "SearchFactResult.score: SearchFactsResponse.results: invalid wire type: Varint (expected "
       "SixtyFourBit)"},
      {"double_on_32_bit", facts, bytes("0a 05 3d 00 00 00 00"),
       "SearchFactResult.score: SearchFactsResponse.results: invalid wire type: ThirtyTwoBit "
       "(expected SixtyFourBit)"},
      {"message_on_start_group", messages, bytes("13 14"),
       "SessionMessages.messages: invalid wire type: StartGroup (expected LengthDelimited)"},
      {"bool_on_end_group", session, bytes("94 01"),
       "Session.onboarding: invalid wire type: EndGroup (expected Varint)"},
      {"high_field_number_on_wrong_type", node, bytes("c2 3e 00"),
       "Node.big: invalid wire type: LengthDelimited (expected Varint)"},
      {"key_above_32_bits", session, bytes("80 80 80 80 10"), "invalid key value: 4294967296"},
      {"wire_type_6", session, bytes("0e"), "invalid wire type value: 6"},
      {"wire_type_7_in_nested", messages, bytes("12 01 0f"),
       "SessionMessages.messages: invalid wire type value: 7"},
      {"field_number_0", session, bytes("02 00"), "invalid tag value: 0"},
      {"varint_of_11_bytes", model_info, bytes("08 ff ff ff ff ff ff ff ff ff ff 01"),
       "GetModelInfoResponse.context_window: invalid varint"},
      {"varint_beyond_64_bits", model_info, bytes("08 ff ff ff ff ff ff ff ff ff 02"),
       "GetModelInfoResponse.context_window: invalid varint"},
      {"varint_cut_short", model_info, bytes("08 ff"),
       "GetModelInfoResponse.context_window: invalid varint"},
      {"key_cut_short", session, bytes("0a 00 8a"), "invalid varint"},
      {"string_runs_past_the_end", session, bytes("0a 05 'a'"), "Session.id: buffer underflow"},
      {"message_runs_past_the_end", messages, bytes("12 05 0a 01"),
       "SessionMessages.messages: buffer underflow"},
      {"double_cut_short", facts, bytes("0a 03 39 00 00"),
       "SearchFactResult.score: SearchFactsResponse.results: buffer underflow"},
      {"unknown_fixed64_cut_short", session, bytes("f9 07 00"), "buffer underflow"},
      {"unknown_length_past_the_end", session, bytes("fa 07 02 00"), "buffer underflow"},
      {"record_overruns_its_message", messages, bytes("12 02 0a 05 'abcde'"),
       "SessionMessages.messages: delimited length exceeded"},
      {"packed_overruns_its_length", node, bytes("1a 01 ff 01"),
       "Node.numbers: delimited length exceeded"},
      {"end_group_without_start", session, bytes("a4 06"), "unexpected end group tag"},
      {"end_group_of_another_field", session, bytes("9b 06 94 06"), "unexpected end group tag"},
      {"nesting_101_messages", node, nested_nodes(101),
       repeat("Node.child: ", 101) + "recursion limit reached"},
      {"unknown_field_at_level_100", node, nested_nodes(100, bytes("30 01")),
       repeat("Node.child: ", 100) + "recursion limit reached"},
      {"nesting_101_groups", session, nested_groups(101), "recursion limit reached"},
  };
}

// A response in slices: each cut piece in memory of its own, lent to the
// buffer (which joins copied short slices, or lent ones that touch, into one).
struct Sliced {
  // Each string sits behind its own pointer so that its characters stay put when the vector grows.
  // A short string keeps its characters inside the object, and moving it would leave the slice
  // pointing at the old place.
  std::vector<std::unique_ptr<std::string>> pieces;
  // Borrows the memory of `pieces`, so it must not be used after them. Being declared second, it
  // is destroyed first.
  grpc::ByteBuffer buffer;
};

// `input` cut at `cuts` (ascending; equal cuts give empty slices).
std::unique_ptr<Sliced> sliced(const std::string& input, const std::vector<size_t>& cuts) {
  // n cuts give n + 1 pieces, the last running to the end of the input: a cut at 3 in five bytes
  // gives 3 and 2. No cut may exceed the input size or be smaller than the one before it, because
  // to - from is unsigned and also sets the slice's length.
  auto out = std::make_unique<Sliced>();
  std::vector<grpc::Slice> slices;
  size_t from = 0;
  for (size_t i = 0; i <= cuts.size(); ++i) {
    const size_t to = i < cuts.size() ? cuts[i] : input.size();
    out->pieces.push_back(std::make_unique<std::string>(input.substr(from, to - from)));
    slices.emplace_back(out->pieces.back()->data(), to - from, grpc::Slice::STATIC_SLICE);
    from = to;
  }
  out->buffer = grpc::ByteBuffer(slices.data(), slices.size());
  return out;
}

// Every way to cut `input` in two, and in one-byte slices.
std::vector<std::unique_ptr<Sliced>> slicings(const std::string& input) {
  // Cuts at 0 and at the end are included, giving an empty first or last slice. Six bytes yield
  // seven two-way cuts and one buffer of six slices, eight in total. An empty input still yields
  // two buffers, made of empty slices.
  std::vector<std::unique_ptr<Sliced>> out;
  for (size_t cut = 0; cut <= input.size(); ++cut) out.push_back(sliced(input, {cut}));
  std::vector<size_t> each;
  for (size_t cut = 1; cut < input.size(); ++cut) each.push_back(cut);
  out.push_back(sliced(input, each));
  return out;
}

// The table knows its types only as descriptors at run time, so the message comes from the
// generated prototype. The prototype stays with the factory; the caller owns the new message.
std::unique_ptr<pb::Message> new_message(const pb::Descriptor* type) {
  return std::unique_ptr<pb::Message>(pb::MessageFactory::generated_factory()->GetPrototype(type)->New());
}

class FaultTest : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, FailsWithTheExactText) {
  const FaultCase& c = GetParam();
  const std::string want = std::string(wire::kDecodeErrorPrefix) + c.text;
  // value_or turns an unexpected success into a readable mismatch, where reading an empty optional
  // would not give a text to compare.
  EXPECT_EQ(wire::check_message(*c.type, c.input).value_or("<decoded>"), want);

  std::unique_ptr<pb::Message> m = new_message(c.type);
  const grpc::Status status = wire::decode_message(c.input, *m);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), want);
}

TEST_P(FaultTest, FailsWithTheSameTextWhereverTheSlicesAreCut) {
  const FaultCase& c = GetParam();
  const std::string want = std::string(wire::kDecodeErrorPrefix) + c.text;
  for (const auto& cut : slicings(c.input)) {
    std::unique_ptr<pb::Message> m = new_message(c.type);
    const grpc::Status status = wire::decode_message(cut->buffer, *m);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    // A fatal assertion ends the case at the first cut that differs, and the message gives the
    // slice count and first length needed to rebuild that cut.
    ASSERT_EQ(status.error_message(), want) << "in " << cut->pieces.size() << " slices, the first "
                                            << cut->pieces[0]->size() << " bytes";
  }
}

// The case name becomes part of the test name, so it must be unique in the table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Responses, FaultTest, testing::ValuesIn(fault_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Uses EXPECT because fatal assertions need a function returning void. A failed decode is thus
// recorded and the message is returned anyway, which is also why callers may ignore the result
// when they only ask that the input decodes.
template <class M>
M decoded(const std::string& input) {
  M m;
  const grpc::Status status = wire::decode_message(input, m);
  EXPECT_TRUE(status.ok()) << status.error_message();
  return m;
}

// After 'p' come a varint, a length-delimited field, eight and four fixed bytes, and group 11 (5b
// to 5c) with group 12 nested in it. connection_id, key 22, is placed last: it reads correctly
// only if skipping stopped at exactly the right byte.
TEST(DecodeTest, UnknownFieldsOfEveryWireTypeAreSkipped) {
  // Tags 2 and 3 of Connection are not declared; 8 to 11 neither.
  const auto c = decoded<proto::Connection>(
      bytes("0a 01 'p' 10 96 01 1a 02 'xx' 41 00 00 00 00 00 00 00 00 4d 00 00 00 00 "
            "5b 08 01 63 12 00 64 5c 22 01 'c'"));
  EXPECT_EQ(c.provider(), "p");
  EXPECT_EQ(c.connection_id(), "c");
}

// A bool is true for a nonzero varint such as 2, and a negative int32 travels sign-extended in ten
// bytes. The pair c3 28, refused in string fields, is kept unchanged in a bytes field.
TEST(DecodeTest, ScalarsReadAsTheProtocolSays) {
  EXPECT_TRUE(decoded<proto::UpdateMessageStatusResponse>(bytes("08 02")).ok());
  EXPECT_EQ(decoded<proto::CanvasSummary>(bytes("20 ff ff ff ff ff ff ff ff ff 01")).version(), -1);
  // An int32 keeps the low 32 bits of its varint.
  EXPECT_EQ(decoded<proto::CanvasSummary>("\x20" + varint((1ull << 32) + 5)).version(), 5);
  // Bytes fields take any octets.
  EXPECT_EQ(decoded<proto::Trigger>(bytes("32 02 c3 28")).input_schema(), bytes("c3 28"));
}

// Presence depends on the record being there, not on its value: 90 01 00 sets field 18 to false
// and still counts as present. Likewise 0a 00 is an empty submessage, yet has_me() is true.
TEST(DecodeTest, PresenceOfOptionalFields) {
  EXPECT_FALSE(decoded<proto::Session>("").has_onboarding());
  const auto s = decoded<proto::Session>(bytes("90 01 00"));
  EXPECT_TRUE(s.has_onboarding());
  EXPECT_FALSE(s.onboarding());
  EXPECT_FALSE(decoded<proto::Message>(bytes("0a 01 'm'")).has_supports_vision());
  const auto info = decoded<proto::WorkspaceInfo>(bytes("0a 00"));
  EXPECT_TRUE(info.has_me());
}

// The singular `me` arrives in two records, one with the id and one with the name, and both
// survive the merge. For the map, the second entry for "k" replaces the first, and the entry "e",
// sent without a value, gets the empty string.
TEST(DecodeTest, RepeatedAppendMessagesMergeMapsReplace) {
  const auto m = decoded<proto::SessionMessages>(
      bytes("12 03 0a 01 'a' 12 03 0a 01 'b' 0a 01 's'"));
  ASSERT_EQ(m.messages_size(), 2);
  EXPECT_EQ(m.messages(0).id(), "a");
  EXPECT_EQ(m.messages(1).id(), "b");
  EXPECT_EQ(m.session_id(), "s");

  const auto info = decoded<proto::WorkspaceInfo>(bytes("0a 03 0a 01 'u' 0a 03 12 01 'n'"));
  EXPECT_EQ(info.me().user_id(), "u");
  EXPECT_EQ(info.me().name(), "n");

  const auto pii = decoded<proto::RevealPiiResponse>(
      bytes("0a 06 0a 01 'k' 12 01 '1' 0a 06 0a 01 'k' 12 01 '2' 0a 03 0a 01 'e'"));
  EXPECT_EQ(pii.values().at("k"), "2");
  EXPECT_EQ(pii.values().at("e"), "");
}

TEST(DecodeTest, LimitsAreInclusive) {
  // 100 levels of nesting decode, in the checker and in the runtime alike.
  const auto n = decoded<wire_test::Node>(nested_nodes(100, bytes("12 01 'x'")));
  const wire_test::Node* p = &n;
  // child() of an unset field returns the default instance, so a chain that is too short ends in
  // an empty text and fails the comparison instead of crashing.
  for (int i = 0; i < 100; ++i) p = &p->child();
  EXPECT_EQ(p->text(), "x");
  decoded<proto::Session>(nested_groups(100));
  // A ten-byte varint that fits in 64 bits.
  EXPECT_EQ(decoded<proto::GetModelInfoResponse>(bytes("08 ff ff ff ff ff ff ff ff ff 01"))
                .context_window(),
            -1);
}

// The bytes c3 28 pass here because no string field claims them. In the second input, field 3
// comes once packed with three numbers (1a 03) and once as a single varint (18 04); both forms
// append to the same list, giving four.
TEST(DecodeTest, EmptyMessageAcceptsAnyWellFormedInput) {
  decoded<proto::SetProjectInstructionsResponse>(bytes("0a 02 c3 28 08 05 13 08 01 14"));
  const auto packed = decoded<wire_test::Node>(bytes("1a 03 01 02 03 18 04"));
  EXPECT_EQ(packed.numbers_size(), 4);
}

TEST(DecodeTest, ByteBufferOfSeveralSlices) {
  // The literal is split because a hex escape takes in all hex digits that follow: written in one,
  // \x03ab would be a single escape.
  const std::string a = "\x0a\x03" "ab";
  const std::string b = "c\x90\x01\x01";
  grpc::Slice slices[] = {grpc::Slice(a), grpc::Slice(b)};
  grpc::ByteBuffer buffer(slices, 2);
  proto::Session s;
  ASSERT_TRUE(wire::decode_message(buffer, s).ok());
  EXPECT_EQ(s.id(), "abc");
  EXPECT_TRUE(s.onboarding());

  // `s` still holds "abc" at this point, so the empty id shows that decoding replaces the
  // message's contents instead of merging into them.
  grpc::ByteBuffer empty;
  EXPECT_TRUE(wire::decode_message(empty, s).ok());
  EXPECT_EQ(s.id(), "");
}

TEST(DecodeTest, StringsCutAcrossSlicesAreCheckedWhole) {
  // A string field's text, cut at every pair of points (three slices): it
  // decodes, or fails as one piece does, wherever its characters are split.
  const std::string valid_texts[] = {"a\u00e9\u20ac\U0001F600z", "\u00e9\u00e9", "\U0001F600\U0001F600"};
  // In order: a wrong continuation byte, characters cut short, a surrogate, an overlong form, a
  // code point above U+10FFFF, a cut four-byte character, a stray continuation byte, and a
  // complete character followed by one.
  const std::string bad_texts[] = {bytes("'a' c3 28 'b'"), bytes("e2 82"), bytes("'x' e2 82"),
                                   bytes("ed a0 80"),      bytes("e0 80 af"), bytes("f4 90 80 80"),
                                   bytes("f0 9f 98"),      bytes("80 'a'"),   bytes("f0 9f 98 80 80")};
  const auto check = [](const std::string& text, bool ok) {
    const std::string input = "\x0a" + varint(text.size()) + text;
    ASSERT_EQ(wire::check_message(*proto::Session::descriptor(), input).has_value(), !ok) << text;
    // Both points run from 0 to the end and may coincide, so the key and length get split as well
    // and empty slices occur. For text e2 82 the input has four bytes, which makes 5 * 6 / 2 = 15
    // pairs.
    for (size_t i = 0; i <= input.size(); ++i) {
      for (size_t j = i; j <= input.size(); ++j) {
        proto::Session s;
        // The sliced buffer and its pieces are gone when this statement ends, while s.id() is read
        // later, so the decoded message must hold its own copy of the text.
        const grpc::Status status = wire::decode_message(sliced(input, {i, j})->buffer, s);
        ASSERT_EQ(status.ok(), ok) << text << " cut at " << i << ", " << j;
        if (ok) {
          EXPECT_EQ(s.id(), text);
        } else {
          EXPECT_EQ(status.error_message(), std::string(wire::kDecodeErrorPrefix) +
                                                "Session.id: invalid string value: data is not UTF-8 encoded");
        }
      }
    }
  };
  for (const std::string& text : valid_texts) check(text, true);
  for (const std::string& text : bad_texts) check(text, false);
}

TEST(DecodeTest, SlicedResponseDecodesAsTheWholeDoes) {
  // Nested messages, a map, packed numbers and a long text, in slices of
  // every size from one byte up.
  proto::SessionMessages want;
  want.set_session_id("s");
  for (int i = 0; i < 3; ++i) {
    proto::Message* m = want.add_messages();
    m->set_id("m" + std::to_string(i));
    m->set_content(std::string(1000 + i, static_cast<char>('a' + i)) + "\u00e9");
  }
  const std::string input = want.SerializeAsString();
  // The input is 3042 bytes: three for the session id and 1012, 1013 and 1014 for the messages.
  // Step 1 makes as many slices, while 4096 makes no cut and covers the single-slice path.
  for (size_t step : {size_t{1}, size_t{7}, size_t{100}, size_t{4096}}) {
    std::vector<size_t> cuts;
    for (size_t cut = step; cut < input.size(); cut += step) cuts.push_back(cut);
    proto::SessionMessages got;
    const grpc::Status status = wire::decode_message(sliced(input, cuts)->buffer, got);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(got.SerializeAsString(), input) << "slices of " << step;
  }
}

TEST(DecodeTest, TablesAreBuiltOnceAcrossThreads) {
  const std::string bad = bytes("12 04 1a 02 c3 28");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        EXPECT_TRUE(wire::check_message(*proto::SessionMessages::descriptor(), bad).has_value());
        EXPECT_FALSE(wire::check_message(*proto::AskUserRequest::descriptor(), "").has_value());
      }
    });
  }
  // The threads capture `bad` by reference, so they must be joined before it goes out of scope.
  for (auto& t : threads) t.join();
}

TEST(DecodeTest, TablesPreparedBesideChecksOfTheirTypes) {
  // Ring is checked nowhere else, so its tables are built here: by the
  // preparing thread or by whichever check comes first.
  const std::string bad = bytes("0a 04 12 02 c3 28");
  const std::string text = std::string(wire::kDecodeErrorPrefix) +
                           "Ring.name: Ring.next: invalid string value: data is not UTF-8 encoded";
  const pb::FileDescriptor& file = *wire_test::Ring::descriptor()->file();
  std::vector<std::thread> threads;
  threads.emplace_back([&] { wire::prepare_file(file); });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) EXPECT_EQ(wire::check_message(*wire_test::Ring::descriptor(), bad), text);
    });
  }
  for (auto& t : threads) t.join();
  // Running it after the tables exist covers the repeated call, and the same fault text must still
  // come out.
  wire::prepare_file(file);  // again: nothing changes
  EXPECT_EQ(wire::check_message(*wire_test::Ring::descriptor(), bad), text);
  wire_test::Ring ring;
  EXPECT_TRUE(wire::decode_message(bytes("0a 03 12 01 'x'"), ring).ok());
  EXPECT_EQ(ring.next().name(), "x");
}

// A known value changes no fault's text.
TEST(DecodeKnownTest, FailsAsWithoutIt) {
  // This is exactly the content of the table's first row. A value that equals the known one must
  // still fail the UTF-8 check, and the string must outlive `known`, which only views it.
  const std::string value = bytes("c3 28");  // the check reads it
  const wire::KnownValue known{proto::SessionMessages::descriptor()->FindFieldByName("messages"),
                               proto::Message::descriptor()->FindFieldByName("content"), value};
  int cases = 0;
  for (const FaultCase& c : fault_cases()) {
    if (c.type != proto::SessionMessages::descriptor()) continue;
    ++cases;
    for (const auto& cut : slicings(c.input)) {
      proto::SessionMessages m;
      std::vector<int> matched;
      const grpc::Status status = wire::decode_message(cut->buffer, m, known, &matched);
      ASSERT_EQ(status.error_message(), std::string(wire::kDecodeErrorPrefix) + c.text)
          << c.name << " in " << cut->pieces.size() << " slices";
    }
  }
  // Guards the filter above: if the table lost its SessionMessages rows, the loop would otherwise
  // pass without testing anything.
  EXPECT_GE(cases, 4);
}

// Decoding beside a known value: the response decodes as it does without
// one, except that the elements whose content is that value come back with
// no content, named by index; wherever the slices are cut.
TEST(DecodeKnownTest, ElementsHoldingTheValueComeBackWithoutIt) {
  const std::string known = "known \u00e9 text";
  // Records are joined by hand because a serializer writes a singular field once and in its own
  // order, whereas some cases need content twice or ahead of the id.
  const auto element = [](std::string_view records) { return "\x12" + varint(records.size()) + std::string(records); };
  const auto content = [](std::string_view text) { return "\x1a" + varint(text.size()) + std::string(text); };
  const std::string id = bytes("0a 01 'm'");
  // Role, media twice, an unknown varint (field 20) and sent_at.
  const std::string others = bytes("12 04 'user' 62 01 'x' 62 01 'y' a0 01 07 6a 01 't'");
  // When content occurs twice in an element, the last record counts: "first" then the known text
  // matches, the reverse does not. In "several", element 1 has only an id, so the indexes are 0
  // and 2. The near misses differ in one letter's case, lack the last byte, or add a space.
  struct Case {
    const char* name;
    std::string input;
    std::vector<int> want_matched;
  } cases[] = {
      {"the second of two", element(id + content("other")) + element(id + content(known)), {1}},
      {"beside other and unknown fields", bytes("0a 01 's'") + element(others + content(known) + others) +
                                              bytes("f8 07 01") + element(others),
       {0}},
      {"the content alone", element(content(known)), {0}},
      {"several", element(content(known)) + element(id) + element(content(known) + id), {0, 2}},
      {"the last record decides: known last", element(content("first") + id + content(known)), {0}},
      {"the last record decides: known first", element(content(known) + id + content("last")), {}},
      {"same length, other bytes", element(content("known \u00e9 texT")), {}},
      {"a prefix", element(content("known \u00e9 tex")), {}},
      {"longer", element(content(known + " ")), {}},
      {"no list", bytes("0a 01 's'"), {}},
      {"empty", "", {}},
  };
  const wire::KnownValue value{proto::SessionMessages::descriptor()->FindFieldByName("messages"),
                               proto::Message::descriptor()->FindFieldByName("content"), known};
  for (const Case& c : cases) {
    proto::SessionMessages want;
    ASSERT_TRUE(wire::decode_message(c.input, want).ok()) << c.name;
    for (int i : c.want_matched) want.mutable_messages(i)->clear_content();
    for (const auto& cut : slicings(c.input)) {
      proto::SessionMessages got;
      // The stale id and the stale index 7 must both disappear, even when the input is empty or
      // nothing matches.
      got.set_session_id("left over");
      std::vector<int> matched = {7};
      const grpc::Status status = wire::decode_message(cut->buffer, got, value, &matched);
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.error_message();
      ASSERT_EQ(matched, c.want_matched) << c.name << " in " << cut->pieces.size() << " slices";
      ASSERT_EQ(got.SerializeAsString(), want.SerializeAsString())
          << c.name << " in " << cut->pieces.size() << " slices, the first " << cut->pieces[0]->size() << " bytes";
    }
  }
}

// Only a record of the list's own elements is compared: not one nested
// deeper, not one outside the list; a bytes field is compared as it is,
// whatever its bytes.
TEST(DecodeKnownTest, OnlyTheListsOwnElementsHoldTheValue) {
  // The key is written as one byte, which holds for field numbers up to 15; 16 << 3 | 2 is 130 and
  // would need a two-byte varint.
  const auto record = [](int number, std::string_view payload) {
    return std::string(1, static_cast<char>(number << 3 | 2)) + varint(payload.size()) + std::string(payload);
  };
  const std::string long_text = std::string(200000, 'a') + "\u00e9" + std::string(70000, 'b');
  const std::string binary = bytes("c3 28 ff");
  // Trees are field 1 of Forest, and within Node field 1 is a child, 2 the text and 5 the blob. A
  // child's text equal to the value must neither produce a match nor disturb the one decided by
  // the tree's own text, whichever comes first. The last blob, "c3", is two plain characters, not
  // a hex pair.
  struct Case {
    const char* name;
    const char* field;
    std::string value;
    std::string input;
    std::vector<int> want_matched;
  } cases[] = {
      {"a tree's text", "text", long_text, record(1, record(2, "x")) + record(1, record(2, long_text)), {1}},
      {"a child's text", "text", long_text, record(1, record(1, record(2, long_text))), {}},
      {"a child's text before the tree's", "text", long_text,
       record(1, record(1, record(2, long_text)) + record(2, long_text)), {0}},
      {"a child's text after the tree's", "text", long_text,
       record(1, record(2, "x") + record(1, record(2, long_text))), {}},
      {"the single tree's text", "text", long_text, record(2, record(2, long_text)) + record(1, ""), {}},
      {"a long text that differs late", "text", long_text,
       record(1, record(2, long_text.substr(0, long_text.size() - 1) + "c")), {}},
      {"bytes that are not UTF-8", "blob", binary, record(1, record(5, binary)) + record(1, record(5, "c3")), {0}},
  };
  for (const Case& c : cases) {
    const wire::KnownValue known{wire_test::Forest::descriptor()->FindFieldByName("trees"),
                                 wire_test::Node::descriptor()->FindFieldByName(c.field), c.value};
    wire_test::Forest want;
    ASSERT_TRUE(wire::decode_message(c.input, want).ok()) << c.name;
    // The field changes from case to case, so it is cleared through reflection with the same
    // descriptor the decoder was given.
    for (int i : c.want_matched) want.mutable_trees(i)->GetReflection()->ClearField(want.mutable_trees(i), known.field);
    // A few fixed cuts stand in for slicings(), which would build over 270000 buffers for the long
    // text, each with a full copy of the input.
    for (std::vector<size_t> cuts : {std::vector<size_t>{}, {3, 70000, 200001}, {c.input.size() / 2}}) {
      // Keeps the cuts within the input, as sliced() requires. The blob case is 13 bytes long, so
      // of 3, 70000 and 200001 only 3 remains.
      std::erase_if(cuts, [&](size_t cut) { return cut > c.input.size(); });
      wire_test::Forest got;
      std::vector<int> matched;
      const grpc::Status status = wire::decode_message(sliced(c.input, cuts)->buffer, got, known, &matched);
      ASSERT_TRUE(status.ok()) << c.name << ": " << status.error_message();
      EXPECT_EQ(matched, c.want_matched) << c.name;
      EXPECT_EQ(got.SerializeAsString(), want.SerializeAsString()) << c.name;
    }
  }
}

}  // namespace
}  // namespace tolvo
