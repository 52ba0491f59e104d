/*
 * Builds the request by moving each string out of the by-value `final` and copying its flag and
 * token counts, so passing an rvalue hands over even a long content without duplicating it, while
 * an lvalue is copied once at the call and stays intact.
 */
#include "src/manager/finalize_request.h"

namespace tolvo::manager {

proto::FinalizeMessageRequest finalize_request(MessageFinal final) {
  proto::FinalizeMessageRequest request;
  request.set_session_id(std::move(final.session_id));
  request.set_message_id(std::move(final.message_id));
  request.set_status(std::move(final.status));
  request.set_content(std::move(final.content));
  request.set_completed(final.completed);
  request.set_user_id(std::move(final.user_id));
  request.set_model(std::move(final.model));
  request.set_provider(std::move(final.provider));
  request.set_input_tokens(final.usage.input_tokens);
  request.set_output_tokens(final.usage.output_tokens);
  request.set_cache_read_tokens(final.usage.cache_read_tokens);
  request.set_cache_write_tokens(final.usage.cache_write_tokens);
  request.set_reasoning_tokens(final.usage.reasoning_tokens);
  return request;
}

}  // namespace tolvo::manager
