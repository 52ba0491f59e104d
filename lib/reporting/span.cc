/*
 * Times units of work and sends each sampled one as a single transaction. Copies of a Span share
 * one Data, and all spans of a transaction share one Transaction. A child's finish() stores its
 * JSON there; the root's finish() takes what has gathered and passes it to the client, so children
 * have to finish before the root. The two kinds of mutex are never held together: finish()
 * releases the Data's before it takes the Transaction's.
 */
#include "lib/reporting/span.h"

#include <mutex>
#include <vector>

#include "lib/base/utf8.h"
#include "lib/reporting/client.h"

namespace tolvo::reporting {

// Shared by a transaction and all of its children.
struct Span::Transaction {
  // Weak, so that an open span doesn't keep the client alive; once the client is gone, finish()
  // sends nothing.
  std::weak_ptr<Client> client;
  std::string name;
  bool sampled = false;
  std::string baggage;  // as continued; its "sentry-" members travel with the transaction
  Pairs scope_tags;     // of the hub that started it
  // Guards `finished` and `spans`; the members above are set in start_root() and only read
  // afterwards.
  std::mutex mu;
  bool finished = false;
  std::vector<Json> spans;  // children finished so far, at most kMaxSpans
};

struct Span::Data {
  std::shared_ptr<Transaction> tx;
  bool is_root = false;
  std::string trace_id;
  std::string span_id;
  std::string parent_span_id;
  std::string op;
  std::string description;
  double start = 0;
  // Guards the members below. Those above are filled in before the handle is returned and don't
  // change, so they are read without it.
  std::mutex mu;
  bool finished = false;
  std::string status;
  Pairs tags;
  Pairs data;
};

namespace {

bool is_hex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

TransactionContext TransactionContext::continue_from_headers(std::string name, std::string op,
                                                             const Pairs& headers) {
  TransactionContext c{std::move(name), std::move(op), "", "", std::nullopt, ""};
  bool continued = false;
  std::string baggage;
  for (const auto& [key, value] : headers) {
    const std::string lower = utf8::ascii_lower(key);
    // Only set aside for now, as the headers may come in any order; the first non-empty value
    // wins.
    if (lower == "baggage" && baggage.empty()) baggage = utf8::trim(value);
    // The first well-formed trace header wins; a malformed one is skipped and a later one may
    // still be taken.
    if (lower != "sentry-trace" || continued) continue;
    // trace_id "-" span_id [ "-" sampled ]
    const std::string_view v = utf8::trim(value);
    const size_t d1 = v.find('-');
    if (d1 == std::string_view::npos) continue;
    const size_t d2 = v.find('-', d1 + 1);
    const std::string_view trace = v.substr(0, d1);
    // Without a second dash the length is npos, meaning the rest of the text. With d1 = 32 and d2
    // = 49 it is 16.
    const std::string_view span = v.substr(d1 + 1, d2 == std::string_view::npos ? d2 : d2 - d1 - 1);
    if (!is_hex(trace, 32) || !is_hex(span, 16)) continue;
    c.trace_id = utf8::ascii_lower(trace);
    c.parent_span_id = utf8::ascii_lower(span);
    if (d2 != std::string_view::npos) {
      const std::string_view flag = v.substr(d2 + 1);
      // Any other flag leaves `sampled` unset, as does a header without one.
      if (flag == "1") c.sampled = true;
      if (flag == "0") c.sampled = false;
    }
    continued = true;
  }
  // Baggage describes the trace it came with: a new trace starts without it.
  if (continued) c.baggage = std::move(baggage);
  return c;
}

Span Span::start_root(std::weak_ptr<Client> client, const TransactionContext& context,
                      bool sampled, Pairs tags) {
  auto tx = std::make_shared<Transaction>();
  tx->client = std::move(client);
  tx->name = context.name;
  tx->sampled = sampled;
  tx->baggage = context.baggage;
  tx->scope_tags = std::move(tags);
  auto d = std::make_shared<Data>();
  d->tx = std::move(tx);
  d->is_root = true;
  d->trace_id = context.trace_id.empty() ? new_uuid_hex() : context.trace_id;
  d->span_id = new_span_id();
  d->parent_span_id = context.parent_span_id;
  d->op = context.op;
  d->start = now_seconds();
  return Span(std::move(d));
}

// The child holds the Transaction itself, so it can outlive the handle it was made from. It enters
// the transaction's list only when it finishes.
Span Span::start_child(std::string op, std::string description) const {
  auto d = std::make_shared<Data>();
  d->tx = data_->tx;
  d->trace_id = data_->trace_id;
  d->span_id = new_span_id();
  d->parent_span_id = data_->span_id;
  d->op = std::move(op);
  d->description = std::move(description);
  d->start = now_seconds();
  return Span(std::move(d));
}

void Span::set_tag(std::string key, std::string value) const {
  std::lock_guard lock(data_->mu);
  // Appends without looking for the key; pairs_json() keeps the last value of a repeated one.
  data_->tags.emplace_back(std::move(key), std::move(value));
}

void Span::set_data(std::string key, std::string value) const {
  std::lock_guard lock(data_->mu);
  data_->data.emplace_back(std::move(key), std::move(value));
}

void Span::set_status(std::string status) const {
  std::lock_guard lock(data_->mu);
  data_->status = std::move(status);
}

void Span::finish() const {
  Json span;
  {
    std::lock_guard lock(data_->mu);
    // The flag is shared by all copies of the handle, so a span is stored or sent at most once.
    if (data_->finished) return;
    data_->finished = true;
    span = {{"trace_id", data_->trace_id}, {"span_id", data_->span_id}};
    if (!data_->parent_span_id.empty()) span["parent_span_id"] = data_->parent_span_id;
    span["op"] = data_->op;
    if (!data_->description.empty()) span["description"] = data_->description;
    if (!data_->status.empty()) span["status"] = data_->status;
    span["start_timestamp"] = data_->start;
    span["timestamp"] = now_seconds();
    if (!data_->tags.empty()) span["tags"] = pairs_json(data_->tags);
    if (!data_->data.empty()) span["data"] = pairs_json(data_->data);
  }
  Transaction& tx = *data_->tx;
  if (!data_->is_root) {
    std::lock_guard lock(tx.mu);
    // A child is dropped when the root has already finished, the transaction isn't sampled or the
    // list is full.
    if (!tx.finished && tx.sampled && tx.spans.size() < kMaxSpans) tx.spans.push_back(std::move(span));
    return;
  }
  std::vector<Json> children;
  {
    std::lock_guard lock(tx.mu);
    // Set under the same lock as the swap, so a child finishing at that moment either gets into
    // `children` or is dropped, and none is left behind in the list.
    tx.finished = true;
    children.swap(tx.spans);
  }
  auto client = tx.client.lock();
  if (!client || !tx.sampled) return;
  Json trace = {{"trace_id", span["trace_id"]}, {"span_id", span["span_id"]}};
  if (span.contains("parent_span_id")) trace["parent_span_id"] = span["parent_span_id"];
  trace["op"] = span["op"];
  // A root without a status is reported as "ok", whereas a child without one omits the member.
  trace["status"] = span.value("status", "ok");
  Json payload = client->base_payload(tx.scope_tags);
  payload["type"] = "transaction";
  payload["transaction"] = tx.name;
  payload["start_timestamp"] = span["start_timestamp"];
  payload["timestamp"] = span["timestamp"];
  payload["contexts"] = {{"trace", trace}};
  if (span.contains("tags")) {
    // The root's own tags are written last, so they win over a tag of the same name already in the
    // payload.
    for (const auto& [k, v] : span["tags"].items()) payload["tags"][k] = v;
  }
  payload["spans"] = children;
  client->send_transaction(std::move(payload), sampling_context(tx.baggage));
}

std::string Span::trace_header() const {
  return data_->trace_id + "-" + data_->span_id + (data_->tx->sampled ? "-1" : "-0");
}

const std::string& Span::baggage() const { return data_->tx->baggage; }
bool Span::sampled() const { return data_->tx->sampled; }
const std::string& Span::trace_id() const { return data_->trace_id; }
const std::string& Span::span_id() const { return data_->span_id; }

}  // namespace tolvo::reporting
