// Throughput of the response checker next to the runtime parse it precedes.
// The check should cost no more than the parse (one pass, no allocation).
#include <benchmark/benchmark.h>

#include <string>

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

BENCHMARK(BM_Check)->Args({100, 16})->Args({1000, 1024});
BENCHMARK(BM_Parse)->Args({100, 16})->Args({1000, 1024});
BENCHMARK(BM_Decode)->Args({100, 16})->Args({1000, 1024});

}  // namespace
}  // namespace tolvo

BENCHMARK_MAIN();
