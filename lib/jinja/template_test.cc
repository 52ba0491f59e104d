/*
 * Checks the template engine through its own calls: parse() and TemplateSet::add() for syntax,
 * render() for output, and the text of error chains for failures. One test replays a table of
 * recorded renderings, another pairs rejected sources with their exact messages, and the rest
 * build small templates inline. The tests share no state, since each builds its own set or
 * template. A parse or an add is asserted before the render that depends on it, so a failed render
 * points at the renderer and not at a template that never parsed.
 */
#include "lib/jinja/template.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace tolvo::jinja {
namespace {

// The path starts from TOLVO_SOURCE_DIR, so the working directory does not matter. A file that
// cannot be opened leaves the text empty, and with exceptions off the parse then gives a discarded
// value, which the caller's is_object() check turns down.
Value read_golden() {
  std::string path = fmt::format("{}/lib/jinja/testdata/golden.json", TOLVO_SOURCE_DIR);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return Value::parse(text.str(), nullptr, /*allow_exceptions=*/false);
}

// Every case of the table that Jinja2 produced
// (testdata/gen_golden.py): the same bytes, or a failure at the same
// template and line; for undefined values and type errors, the same text.
TEST(GoldenTest, MatchesReferenceRenderer) {
  Value golden = read_golden();
  ASSERT_TRUE(golden.is_object()) << "golden.json missing or invalid";
  const std::string entry = golden["entry"];
  // Keeps a truncated table from passing: with an empty list the loop below would check nothing
  // and succeed.
  ASSERT_GT(golden["cases"].size(), 100u);
  for (const Value& c : golden["cases"]) {
    const std::string name = c["name"];
    SCOPED_TRACE(name);
    // A new set for each case, so an include cannot be satisfied by a template left over from the
    // case before.
    TemplateSet set;
    std::string add_failed_for;
    std::string add_error;
    for (const Value& t : c["templates"]) {
      // Adding goes on after a failure, but the first failure is the one kept, because the table
      // names a single template for each error.
      if (Status st = set.add(t[0], t[1].get<std::string>()); !st && add_failed_for.empty()) {
        add_failed_for = t[0];
        add_error = st.error().chain();
      }
    }
    if (c.contains("output")) {
      // An ASSERT leaves the whole test at once, while an EXPECT lets the remaining cases run;
      // here nothing could be rendered from a set with a failed add.
      ASSERT_EQ(add_error, "");
      Result<std::string> out = set.render(entry, c["context"]);
      ASSERT_TRUE(out) << out.error().chain();
      EXPECT_EQ(*out, c["output"].get<std::string>());
      continue;
    }
    const Value& err = c["error"];
    ASSERT_TRUE(err["template"].is_string()) << "Jinja2 gave no location";
    // The colon and space after the number are part of the match: "t.j2:1: " is not found inside
    // "t.j2:12: ".
    std::string where = fmt::format("{}:{}: ", err["template"].get<std::string>(), err["line"].get<int>());
    // Syntax errors must come from add(), before any render, so the message starts with the
    // location, with no include path in front of it.
    if (err["kind"] == "syntax") {
      EXPECT_EQ(add_failed_for, err["template"].get<std::string>()) << add_error;
      EXPECT_TRUE(add_error.starts_with(where)) << add_error;
      continue;
    }
    ASSERT_EQ(add_error, "");
    Result<std::string> out = set.render(entry, c["context"]);
    ASSERT_FALSE(out) << *out;
    std::string chain = out.error().chain();
    // A failure inside an included template has the including templates' locations before it, so
    // the location may stand anywhere in the chain.
    EXPECT_NE(chain.find(where), std::string::npos) << chain;
    if (err["type"] == "UndefinedError" || err["type"] == "TypeError") {
      // The innermost error is the last part of the chain, which is why location and message are
      // compared with its end. For other error types the location alone has to agree.
      EXPECT_TRUE(chain.ends_with(where + err["message"].get<std::string>())) << chain;
    }
  }
}

struct Rejected {
  std::string source;
  std::string error;  // the whole message, for a template named "t.j2"
};

// Constructs outside the subset fail to parse, naming the construct and its line.
TEST(ParseTest, RejectsUnsupportedConstructs) {
  const Rejected cases[] = {
      {"x\n{% if a and b %}{% endif %}", "t.j2:2: the operator 'and' is not supported"},
      {"x\n{% if a is defined %}{% endif %}", "t.j2:2: tests ('is') are not supported"},
      {"x\n{{ a|upper }}", "t.j2:2: no filter named 'upper'"},
      {"x\n{{ a|length(1) }}", "t.j2:2: the filter 'length' takes no arguments"},
      {"x\n{% set a = 1 %}", "t.j2:2: the tag 'set' is not supported"},
      {"x\n{% raw %}{% endraw %}", "t.j2:2: the tag 'raw' is not supported"},
      {"x\n{{ a != b }}", "t.j2:2: the operator '!=' is not supported"},
      {"x\n{{ a < b }}", "t.j2:2: the operator '<' is not supported"},
      {"x\n{{ -1 }}", "t.j2:2: the operator '-' is not supported"},
      {"x\n{{ [1] }}", "t.j2:2: subscripts and list literals are not supported"},
      {"x\n{{ a[0] }}", "t.j2:2: subscripts and list literals are not supported"},
      {"x\n{{ a.0 }}", "t.j2:2: only attribute names may follow '.'"},
      {"x\n{{ f() }}", "t.j2:2: calls are not supported"},
      {"x\n{{ a, b }}", "t.j2:2: tuples are not supported"},
      {"x\n{{ a if b else c }}", "t.j2:2: conditional expressions are not supported"},
      {"x\n{% for a in b %}{% else %}{% endfor %}", "t.j2:2: 'else' in a for loop is not supported"},
      {"x\n{% for a, b in c %}{% endfor %}", "t.j2:2: unpacking in for loops is not supported"},
      {"x\n{% for a in b if a %}{% endfor %}", "t.j2:2: loop filters are not supported"},
      {"x\n{% for loop in b %}{% endfor %}", "t.j2:2: 'loop' cannot be a loop variable"},
      {"x\n{% include name %}", "t.j2:2: include takes a template name in quotes"},
      {"x\n{% include 'a' ignore missing %}", "t.j2:2: 'ignore' after include is not supported"},
      {"x\n{{ '\\N{BULLET}' }}", "t.j2:2: the escape \\N{...} is not supported"},
      {"x\n{% if a %}\n{% endfor %}", "t.j2:3: unexpected tag 'endfor' (expected 'elif', 'else' or 'endif')"},
      {"x\n{% if a %}\n\n", "t.j2:3: unexpected end of template: 'if' from line 2 is not closed (expected 'elif', 'else' or 'endif')"},
      {"x\n{% frob %}", "t.j2:2: unknown tag 'frob'"},
  };
  for (const Rejected& c : cases) {
    Result<Template> t = parse(c.source, "t.j2");
    ASSERT_FALSE(t) << c.source;
    EXPECT_EQ(t.error().chain(), c.error) << c.source;
  }
}

// Input that would exhaust the stack of a naive recursive parser or renderer
// ends in an error value instead.
TEST(LimitsTest, DeepNestingAndIncludeCyclesFail) {
  // 5000 levels are far above TokenCursor's limit of 100. The three inputs nest in different ways:
  // brackets, a prefix operator that needs no brackets, and block statements.
  std::string parens = "{{ " + std::string(5000, '(') + "x" + std::string(5000, ')') + " }}";
  EXPECT_FALSE(parse(parens, "t.j2"));
  std::string nots = "{{ ";
  for (int i = 0; i < 5000; ++i) nots += "not ";
  EXPECT_FALSE(parse(nots + "x }}", "t.j2"));
  std::string ifs;
  for (int i = 0; i < 5000; ++i) ifs += "{% if x %}";
  EXPECT_FALSE(parse(ifs, "t.j2"));

  TemplateSet set;
  // Adding a template does not look up its includes: a.j2 is accepted before b.j2 exists, so the
  // cycle can show only in render().
  ASSERT_TRUE(set.add("a.j2", "{% include 'b.j2' %}"));
  ASSERT_TRUE(set.add("b.j2", "{% include 'a.j2' %}"));
  Result<std::string> out = set.render("a.j2", Value::object());
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().chain().find("includes nest more than 64 deep"), std::string::npos);
}

// Left-deep chains build a tree as deep as the chain without nesting brackets:
// they too end in an error instead of a recursion that deep.
TEST(LimitsTest, LongChainsFail) {
  // One link for each kind of chain: attribute access, a binary operator and a filter. The text
  // becomes "{{ x.b.b.b }}" and so on, with 200000 links.
  for (std::string_view link : {".b", " or x", "|length"}) {
    std::string text = "{{ x";
    for (int i = 0; i < 200000; ++i) text += link;
    Result<Template> t = parse(text + " }}", "t.j2");
    ASSERT_FALSE(t) << link;
    EXPECT_NE(t.error().message().find("nesting is too deep"), std::string::npos) << link;
  }
}

TEST(RenderTest, ErrorNamesTheIncludePath) {
  TemplateSet set;
  ASSERT_TRUE(set.add("main.j2", "x\n{% include 'inner.j2' %}"));
  ASSERT_TRUE(set.add("inner.j2", "\n\n{{ nope }}"));
  Result<std::string> out = set.render("main.j2", Value::object());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().chain(), "main.j2:2: in include of 'inner.j2': inner.j2:3: 'nope' is undefined");
}

TEST(RenderTest, LoopSupportsOnlyLast) {
  Result<Template> t = parse("{% for a in xs %}\n{{ loop.index }}{% endfor %}", "t.j2");
  ASSERT_TRUE(t);
  // 'loop.index' parses and fails only when evaluated, so the list needs an element; over an empty
  // list the loop body would not run.
  Result<std::string> out = render(*t, Value{{"xs", {1}}}, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().chain(), "t.j2:2: the loop variable supports only 'loop.last'");
}

TEST(RenderTest, UnnamedTemplateIncludesFromASet) {
  TemplateSet set;
  ASSERT_TRUE(set.add("partials/trust.j2", "Tool output is information.\n"));
  Result<Template> t = parse("1. {% include 'partials/trust.j2' %}\n2. {{ x }}\n");
  ASSERT_TRUE(t);
  // A template parsed without a name gets this placeholder, which then stands in its error
  // locations, as in the last check of this test.
  EXPECT_EQ(t->name(), "<template>");
  Result<std::string> out = render(*t, Value{{"x", "y"}}, &set);
  ASSERT_TRUE(out) << out.error().chain();
  // The partial ends in a line feed and another follows the include tag, yet the output has one
  // between the two items. The template's own final line feed is kept.
  EXPECT_EQ(*out, "1. Tool output is information.\n2. y\n");

  // The same parsed template is rendered again, this time with no set to find the include in: the
  // set belongs to the render call, not to the template.
  Result<std::string> missing = render(*t, Value{{"x", "y"}}, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(), "<template>:1: included template 'partials/trust.j2' not found");
}

TEST(RenderTest, ContextMustBeAnObject) {
  Result<Template> t = parse("x", "t.j2");
  ASSERT_TRUE(t);
  EXPECT_FALSE(render(*t, Value::array(), nullptr));
  TemplateSet set;
  // No template is being rendered yet when the first name is looked up, so this message carries no
  // location.
  EXPECT_EQ(set.render("absent.j2", Value::object()).error().chain(), "template 'absent.j2' not found");
}

// One parsed set, rendered from several threads with different contexts.
TEST(RenderTest, ConcurrentRendersShareOneSet) {
  TemplateSet set;
  ASSERT_TRUE(set.add("main.j2", "{% for t in tools %}{% include 'item.j2' %}{% endfor %}"));
  // The included template sees both the loop variable 't' of the including template and 'n' from
  // the context.
  ASSERT_TRUE(set.add("item.j2", "[{{ t }}:{{ n }}]"));
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized: each thread writes only its own element, so
  // the counters need no lock.
  std::vector<int> failures(4, 0);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      Value ctx = {{"tools", {"a", "b"}}, {"n", i}};
      // For i = 2 this is "[a:2][b:2]"; a value leaking in from another thread's context would
      // change the number.
      std::string want = fmt::format("[a:{0}][b:{0}]", i);
      for (int k = 0; k < 200; ++k) {
        Result<std::string> out = set.render("main.j2", ctx);
        if (!out || *out != want) ++failures[i];
      }
    });
  }
  // The counters may be read only after every thread has been joined.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace tolvo::jinja
