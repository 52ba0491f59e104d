// The reasoning fields of a model request: the extra top-level members that
// turn a model's thinking on, in the shape its request parameter expects.
//
// Called once per agent build. Pure; thread-safe.
#ifndef TOLVO_SRC_AGENT_BUILD_REASONING_H_
#define TOLVO_SRC_AGENT_BUILD_REASONING_H_

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvo::agent::build::reasoning {

// The members to merge into each request, or nullopt when reasoning is off:
// `thinking` off, or a parameter or effort that reads "none" (any case).
// `parameter` "reasoning_effort" (any case) gives {"reasoning_effort": E};
// any other name, blank or absent gives {"reasoning": {"enabled": true,
// "effort": E}}. E is the trimmed `effort`, else the trimmed
// `default_effort`, else "medium"; its case is kept.
std::optional<nlohmann::ordered_json> reasoning_params(bool thinking, const std::optional<std::string>& effort,
                                                       const std::optional<std::string>& parameter,
                                                       const std::optional<std::string>& default_effort);

}  // namespace tolvo::agent::build::reasoning

#endif  // TOLVO_SRC_AGENT_BUILD_REASONING_H_
