// Throughput of the response checker next to the runtime parse it precedes.
// The check should cost no more than the parse (one pass, no allocation).
// And a history reload after a long answer, decoded as usual (the answer is
// copied out of the slices) beside a decode that compares it with the copy
// the caller holds: same slices, each into a new message as a call does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

#include "proto/proto.h"
#include "proto/wire_check.h"

namespace tolvo {
namespace {

// A page of stored messages, mostly text, as a session load sees it.
std::string session_messages(int count, int text_bytes) {
  proto::SessionMessages m;
  m.set_session_id("session-1");
  for (int i = 0; i < count; ++i) {
    proto::Message* msg = m.add_messages();
    msg->set_id("message-" + std::to_string(i));
    msg->set_role(i % 2 ? "assistant" : "user");
    msg->set_content(std::string(text_bytes, 'x') + "\xc3\xa9");
    msg->set_created_at("2026-01-01T00:00:00Z");
    msg->set_context_window(200000);
    msg->add_media("media/key");
  }
  return m.SerializeAsString();
}

void BM_Check(benchmark::State& state) {
  const std::string bytes = session_messages(state.range(0), state.range(1));
  for (auto _ : state) {
    benchmark::DoNotOptimize(wire::check_message(*proto::SessionMessages::descriptor(), bytes));
  }
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_Parse(benchmark::State& state) {
  const std::string bytes = session_messages(state.range(0), state.range(1));
  proto::SessionMessages m;
  for (auto _ : state) benchmark::DoNotOptimize(m.ParseFromString(bytes));
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

void BM_Decode(benchmark::State& state) {
  const std::string bytes = session_messages(state.range(0), state.range(1));
  proto::SessionMessages m;
  for (auto _ : state) benchmark::DoNotOptimize(wire::decode_message(bytes, m));
  state.SetBytesProcessed(state.iterations() * bytes.size());
}

// The user's message and an answer of `answer_bytes`, in 64 KiB slices as
// gRPC hands a long response over.
struct Reload {
  std::string answer;
  grpc::ByteBuffer buffer;
};

Reload reload(size_t answer_bytes) {
  Reload r;
  const std::string unit = "All work and no play makes \u00e9 a long answer. ";
  while (r.answer.size() + unit.size() <= answer_bytes) r.answer += unit;
  proto::SessionMessages m;
  m.set_session_id("session-1");
  proto::Message* user = m.add_messages();
  user->set_id("u-1");
  user->set_role("user");
  user->set_content("write a long answer");
  proto::Message* assistant = m.add_messages();
  assistant->set_id("a-1");
  assistant->set_role("assistant");
  assistant->set_content(r.answer);
  const std::string bytes = m.SerializeAsString();
  std::vector<grpc::Slice> slices;
  for (size_t at = 0; at < bytes.size(); at += 65536) {
    slices.emplace_back(bytes.data() + at, std::min<size_t>(65536, bytes.size() - at));
  }
  r.buffer = grpc::ByteBuffer(slices.data(), slices.size());
  return r;
}

const wire::KnownValue kContent{proto::SessionMessages::descriptor()->FindFieldByName("messages"),
                                proto::Message::descriptor()->FindFieldByName("content"), {}};

void BM_ReloadCopied(benchmark::State& state) {
  const Reload r = reload(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    proto::SessionMessages m;
    benchmark::DoNotOptimize(wire::decode_message(r.buffer, m));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.buffer.Length()));
}

void BM_ReloadBesideTheAnswer(benchmark::State& state) {
  const Reload r = reload(static_cast<size_t>(state.range(0)) << 20);
  wire::KnownValue known = kContent;
  known.value = r.answer;
  // Both decodes agree: the same message once the answer is put back.
  proto::SessionMessages copied;
  proto::SessionMessages beside;
  std::vector<int> matched;
  if (!wire::decode_message(r.buffer, copied).ok() || !wire::decode_message(r.buffer, beside, known, &matched).ok() ||
      matched != std::vector<int>{1}) {
    state.SkipWithError("the reload did not decode");
    return;
  }
  beside.mutable_messages(1)->set_content(r.answer);
  if (beside.SerializeAsString() != copied.SerializeAsString()) {
    state.SkipWithError("the two decodes disagree");
    return;
  }
  for (auto _ : state) {
    proto::SessionMessages m;
    benchmark::DoNotOptimize(wire::decode_message(r.buffer, m, known, &matched));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(r.buffer.Length()));
}

BENCHMARK(BM_Check)->Args({100, 16})->Args({1000, 1024});
BENCHMARK(BM_Parse)->Args({100, 16})->Args({1000, 1024});
BENCHMARK(BM_Decode)->Args({100, 16})->Args({1000, 1024});
BENCHMARK(BM_ReloadCopied)->Arg(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReloadBesideTheAnswer)->Arg(24)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tolvo

BENCHMARK_MAIN();
