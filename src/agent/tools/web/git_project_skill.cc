// The built-in skill that tells the model when and how to use `git_project`.

#include "src/agent/skills/file.h"
#include "src/agent/tools/web/git_project.h"

namespace tolvo::agent::tools::web {
namespace {

// The block between the "---" lines holds the skill's name and description, and the text after it
// becomes the body. The literal opens right at "---", with no line break before it. ">-" folds the
// description's lines into one, without a final line break. With the `md` delimiter the text may
// contain quotes and parentheses; only the closing sequence with `md` ends it. The action names
// and arguments repeat those in git_project.cc with nothing tying them together, so adding or
// renaming an action there means editing the "Fast path" table by hand.
constexpr std::string_view kSkillMarkdown = R"md(---
name: __internal_git_project
description: >-
  Inspect git-backed Tolvo projects: open PRs, commits, branches, CI checks,
  reviews, and comments across one or many repos. Use when the user asks about
  pull requests, commits, CI, reviews, branches, or cross-project git health.
  Prefer the git_project tool (tokens never leave the server). Never request,
  print, or invent GitHub tokens or clone credentials.
---

# Git project intelligence (internal)

This skill inspects git-backed projects that are bound to the workspace through a GitHub App.
Installation tokens are minted on the server: you never see installation tokens or personal
access tokens. This is a platform-internal skill, not user-authored and not from the catalog.

## Security (mandatory)

1. Do not call or invent clone-credential APIs, `GH_TOKEN`, personal access tokens or
   authenticated clone URLs.
2. Put no secrets in tool arguments or in the shell environment.
3. Use the `git_project` tool for all GitHub API inspection.
4. For the local worktree use the `bash` tool with plain git (`status`, `diff`, `log` only). The
   sandbox has no host git configuration, ssh agent, keychain or GitHub command-line tool, and
   cannot push, fetch or clone.
5. Commits, pushes and pull requests are session git actions of the product (its git-session
   calls and its Commit and Push controls), not shell commands.
6. If a result seems to contain a token (a `ghp_`, `gho_`, `ghu_`, `ghs_`, `ghr_` or
   `github_pat_` prefix, or an `x-access-token` credential), stop and report a redaction failure
   without repeating it.

## When to use

- Open or closed pull requests, their files, commits or status.
- CI checks, and why a pull request is red.
- Reviews and comments.
- Branches, and `base...head` comparisons.
- What is open across the company's git projects.

## Resolve the target project

- Omit `project_id` for the session's own project.
- For another repository, or several, call `projects.list` first and pass the chosen
  `project_id`.
- Each project may use its own GitHub App installation; the server resolves authentication per
  `project_id`.

## Fast path

| Intent | Call |
| --- | --- |
| List git projects | `action=projects.list` |
| Repository metadata | `action=repo.info` |
| Branches | `action=branches.list` |
| Pull requests | `action=prs.list` (`state=open` by default, or `closed`, `all`) |
| One pull request | `action=prs.get`, `number` |
| Files and patches | `action=prs.files`, `number` |
| Commits of a pull request | `action=prs.commits`, `number` |
| CI checks | `action=prs.checks`, `number` or `ref_name` (commit SHA or branch) |
| Reviews | `action=prs.reviews`, `number` |
| Conversation comments | `action=prs.comments`, `number` |
| Compare two refs | `action=commits.compare`, `head` (and optional `base`) |

Payload notes: `number` is the GitHub pull request number (an integer). Large patches may be
truncated by the server; point the user to GitHub for the full diff.

## Local worktree (no GitHub)

In the session's working folder, with the `bash` tool:

- `git status -sb`
- `git log -20 --oneline --decorate`
- `git diff HEAD`

Authenticated remotes are not used, and push, fetch and clone fail in the sandbox: the session's
push and pull request controls are the way to publish.

## Workflows

- Summarise open pull requests: `prs.list` (optionally `projects.list` first), then `prs.get`
  and `prs.checks` for each interesting pull request; report title, author, age, check state and
  URL.
- Explain a red CI: `prs.checks` with the pull request number; report the failed check names,
  conclusions and HTML URLs; optionally relate them to `prs.files` or a local diff.
- What changed since main: `commits.compare` with `base=main` (or the default branch) and
  `head=<branch>`, or the local git log and diff when the worktree is the source of truth.

## Write actions

This skill only reads. Creating, commenting on, merging or force-pushing pull requests belongs to
the product's session git flows.
)md";

}  // namespace

// Gives the whole document, front matter included. The view stays valid for the life of the
// process, since it points at a string literal.
std::string_view git_project::skill_markdown() { return kSkillMarkdown; }

agent::skills::Skill git_project_skill() {
  // A function-local static is built on the first call, not at program start. A mistake in the
  // front matter therefore does not show when the program is built or started, only when the skill
  // is first asked for; the EmbeddedDocumentParses test makes that call, so run it after each edit
  // of the text.
  static const agent::skills::Skill parsed = agent::skills::file::parse_embedded_skill(kSkillMarkdown, "internal://git_project");
  // Returned by value: a caller gets its own copy and can change it without touching the one kept
  // for later calls.
  return parsed;
}

}  // namespace tolvo::agent::tools::web
