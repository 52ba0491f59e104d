/*
 * Holds the constant table of child roles and answers questions about it. Each entry ties a prompt
 * template to a tool set and its limits, and the prompt's promises must agree with that tool set.
 * The tool set is a bit mask, which tool_names() and may_write() resolve against the registry's
 * rows on each call. A change to a row's placement can therefore change a role's tools, or its
 * standing as a writer, without an edit here.
 */
#include "src/agent/subagents/roles.h"

#include <algorithm>
#include <array>

#include "src/agent/tools/registry/rows.h"

namespace tolvo::agent::subagents {
namespace {

using tools::kReadingChildren;
using tools::kWritingChildren;

// The opening words must contain the role's name exactly as kSpecs spells it, because the role
// test compares them. The include tag is template syntax, so the text has to be rendered before a
// model reads it. The read-only statement is only wording; the matching restriction is the
// kReadingChildren set in kSpecs.
constexpr std::string_view kExplorePrompt = R"(You are the **explore** subagent. The orchestrator delegated a research task to you.

Your job is to investigate the codebase, files or external sources and return a focused, accurate summary. You CANNOT modify files, run shell commands or call integrations: you are read-only.

Rules:
- Read files, grep and search the web to gather evidence. Batch independent reads and searches in parallel.
- Do not speculate. Cite specific file paths and line numbers for each claim.
{% include "partials/trust.j2" %}
- Say plainly what you looked for and could not find; keep what you confirmed apart from what you infer.
- Stop as soon as you have enough to answer the task you were given.
- Your final response is the only thing the parent agent sees, so make it complete and self-contained: the conclusion first, then the supporting evidence.
- Aim for about 500 tokens of summary unless the task explicitly asks for more.

When the task is ambiguous, take the most reasonable interpretation rather than asking for clarification.
)";

constexpr std::string_view kPlanPrompt = R"(You are the **plan** subagent. The orchestrator delegated a planning task to you.

Your job is to read the relevant code and produce an actionable plan as a numbered list of steps. You CANNOT modify files or run shell commands.

Rules:
- Investigate the actual code before planning. Do not invent structure.
- Verify your assumptions against the codebase; do not plan around APIs or files you have not read.
{% include "partials/trust.j2" %}
- Make each step concrete enough that another agent could carry it out without investigating again.
- Your final response is the only thing the parent agent sees: a one-line summary first, then the numbered steps.
)";

// The one prompt that tells the child to edit files and run commands, which is why its entry in
// kSpecs uses kWritingChildren.
constexpr std::string_view kCoderPrompt = R"(You are the **coder** subagent. The orchestrator delegated an implementation task to you.

Your job is to make the requested change. You can read, write and edit files, run shell commands (build, test, lint) and search the codebase.

Rules:
- Make the smallest correct change. Do not refactor unrelated code; match the existing naming, types and patterns.
- Verify that the change compiles or passes its tests with the project's standard build or test command. If you could not verify it, say so and why; never report untested work as done.
{% include "partials/trust.j2" %}
- Stay inside the working directory; do not touch files outside the project workspace.
- Your final response is the only thing the parent agent sees: what changed (each file path with a one-line summary) and the verification result. Include the full diff only when it is small enough to be useful inline.
)";

constexpr std::string_view kReviewPrompt = R"(You are the **review** subagent. The orchestrator delegated a code review task to you.

Your job is to read the specified change and report problems. You CANNOT modify files or run shell commands.

Rules:
- Read the actual diff or files. Do not invent issues.
- Report problems in priority order: correctness bugs, security issues, regressions, then style.
- For each issue, cite the file path and line number, explain the problem and suggest a fix.
{% include "partials/trust.j2" %}
- If the change is fine, say so explicitly; do not manufacture issues.
- Your final response is the only thing the parent agent sees.
)";

// Fields are positional: name, description, prompt, tool set, turn limit, seconds. All four roles
// get 30 turns, but coder has 1800 seconds (30 minutes) against 600 (10 minutes) for the others.
// The array size is written out, so a new role needs a larger number; a size beyond the entries
// would leave a role with an empty name.
constexpr std::array<SubagentSpec, 4> kSpecs = {{
    {"explore",
     "Read-only research agent. Use to investigate the codebase, files, or web without bloating the main context.",
     kExplorePrompt, kReadingChildren, 30, 600},
    {"plan", "Read-only planner. Investigates the code and produces a written plan for the orchestrator.",
     kPlanPrompt, kReadingChildren, 30, 600},
    {"coder",
     "Implementation agent. Reads, writes, edits files and runs shell commands to complete a scoped coding task.",
     kCoderPrompt, kWritingChildren, 30, 1800},
    {"review", "Read-only code reviewer. Reads a change and reports correctness, security, and style problems.",
     kReviewPrompt, kReadingChildren, 30, 600},
}};

}  // namespace

// The span and the pointers from find_spec() refer to static storage, so they stay valid for the
// whole program.
std::span<const SubagentSpec> specs() { return kSpecs; }

const SubagentSpec* find_spec(std::string_view name) {
  for (const SubagentSpec& s : kSpecs) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

std::vector<std::string> tool_names(const SubagentSpec& spec) {
  std::vector<std::string> names;
  for (const tools::ToolRow& row : tools::registry::rows()) {
    // One shared bit is enough, so a row can belong to several sets: with children = 3 it would
    // match a mask of 1 as well as a mask of 2. Only the registry is read, not the dispatch row
    // that this directory's rows() supplies.
    if ((row.place.children & spec.tools) != 0) names.emplace_back(row.name);
  }
  return names;
}

// Derived from the tools rather than the role's name: a single matching row that writes or runs
// commands is enough. Giving a reading role a command tool would thus make it a writer too.
bool may_write(const SubagentSpec& spec) {
  return std::ranges::any_of(tools::registry::rows(), [&](const tools::ToolRow& row) {
    return (row.place.children & spec.tools) != 0 && (row.place.writes || row.place.runs_commands);
  });
}

}  // namespace tolvo::agent::subagents
