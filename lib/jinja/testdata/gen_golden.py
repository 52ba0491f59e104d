#!/usr/bin/python3
"""Writes golden.json: each case's templates and context with the output (or
the error) of the reference renderer, Debian's python3-jinja2, in the
environment the engine implements. Run it from anywhere after changing CASES:

    /usr/bin/python3 lib/jinja/testdata/gen_golden.py
"""

import json
import os
import sys
import traceback

import jinja2

MAIN = "main.j2"


def case(name, templates, context=None):
    if isinstance(templates, str):
        templates = {MAIN: templates}
    return {"name": name, "templates": templates, "context": context or {}}


SERVERS = [{"name": "github", "reason": "missing secret"}, {"name": "jira", "reason": "could not connect"}]

CASES = [
    # Text and newlines.
    case("empty", ""),
    case("text_without_newline", "hello"),
    case("trailing_newline_kept", "hello\n"),
    case("two_trailing_newlines", "hello\n\n"),
    case("crlf_normalized", "a\r\nb\rc\r\n"),
    case("crlf_with_trim", "{% if true %}\r\nx\r\n{% endif %}\r\ny"),
    # trim_blocks and lstrip_blocks.
    case("trim_after_block_tags", "{% if true %}\nyes\n{% endif %}\nafter\n"),
    case("trim_only_one_newline", "{% if true %}\n\nx\n{% endif %}\n"),
    case("lstrip_spaces", "a\n  {% if true %}\n  yes\n  {% endif %}\nb\n"),
    case("lstrip_tabs", "\t\t{% if true %}\n\tx\n\t {% endif %}\n"),
    case("lstrip_at_start", "   {% if true %}x{% endif %}\n"),
    case("no_lstrip_after_text", "a {% if true %}b{% endif %} c\n"),
    case("no_lstrip_for_print", "  {{ x }}\n", {"x": 1}),
    case("no_lstrip_after_tag_on_same_line", "{{ x }}   {% if true %}y{% endif %}\n", {"x": "v"}),
    case("no_lstrip_after_block_without_newline", "{% if true %}   {% if true %}y{% endif %}{% endif %}\n"),
    case("lstrip_after_trimmed_newline", "{% if true %}\n   {% if true %}y{% endif %}{% endif %}\n"),
    case("lstrip_unicode_space", "\u3000\u00a0{% if true %}x{% endif %}\n"),
    case("lstrip_vertical_tab", "\x0b\x0c{% if true %}x{% endif %}\n"),
    case("for_block_lines", "items:\n{% for t in xs %}\n  - {{ t }}\n{% endfor %}\nend\n", {"xs": ["a", "b"]}),
    case("lstrip_after_print_line", "{{ x }}\n  {% if true %}y{% endif %}\n", {"x": 1}),
    case("no_lstrip_text_then_tag", "  x  {% if true %}y{% endif %}\n"),
    case("spaces_after_block_tag_stay", "{% if true %}  \nx{% endif %}\n"),
    case("block_tag_at_end_without_newline", "a\n{% if true %}b{% endif %}"),
    case("empty_blocks", "{% if true %}{% endif %}{% for x in xs %}{% endfor %}", {"xs": [1]}),
    case("whitespace_inside_tags", "{%\tif\ntrue\t%}\nx\n{%endif%}\n"),
    case("braces_in_text", "a { b } {x} %} }} #} {\n"),
    case("tag_syntax_in_strings", "{{ '{{' }} {{ \"{%\" }} {{ '#}' }}\n"),
    case("brace_before_print", "{ {{ x }} }\n", {"x": 1}),
    # The - and + markers.
    case("minus_at_template_edges", "  \n{%- if true -%}\n  x\n{%- endif -%}\n\n"),
    case("minus_after_minus", "a {%- if true -%} {%- if true -%} b {%- endif -%} {%- endif -%} c\n"),
    case("comment_plus_open", "  {#+ c #}x\n"),
    case("plus_open_with_minus_close", "a\n  {%+ if true -%}\n  b{% endif %}\n"),
    case("minus_open_strips_before", "a  \n\n  {%- if true %}b{% endif %}\n"),
    case("minus_close_strips_after", "{% if true -%}  \n\n  b{% endif %}\n"),
    case("minus_strips_unicode_space", "a\u2003\n\u3000{%- if true -%}\u00a0\n b{% endif %}\n"),
    case("plus_close_keeps_newline", "{% if true +%}\nb\n{% endif +%}\nc\n"),
    case("plus_open_keeps_indent", "  {%+ if true %}x{% endif %}\n"),
    case("plus_and_minus", "  {%+ if true -%}\n  x\n  {%- endif +%}\ny\n"),
    case("print_minus_markers", "a  \n {{- x -}}  \n b\n", {"x": "X"}),
    case("print_plus_open", "a {{+ x }} b\n", {"x": "X"}),
    # Comments.
    case("comment_trimmed", "  {# note #}\nx\n"),
    case("comment_minus", "a  {#- note -#}  b\n"),
    case("comment_plus_close", "a{# note +#}\nb\n"),
    case("comment_multiline", "a\n{# one\ntwo #}\nb {{ x }}\n", {"x": 1}),
    case("comment_with_tags_inside", "{# {% if %} {{ }} #}ok\n"),
    # if / elif / else.
    case("if_branches", "{% for v in vs %}{% if v == 'a' %}A{% elif v == 'b' %}B{% else %}other{% endif %}{% endfor %}\n",
         {"vs": ["a", "b", "c"]}),
    case("if_elif_numbers", "{% for n in ns %}{% if n > 10 %}big {% elif n > 0 %}small {% elif n == 0 %}zero {% else %}neg {% endif %}{% endfor %}\n",
         {"ns": [11, 10, 0.5, 0, -3]}),
    case("if_without_else_false", "[{% if false %}x{% endif %}]\n"),
    case("nested_if", "{% if a %}\n  {% if b %}\n  both\n  {% else %}\n  a only\n  {% endif %}\n{% endif %}\n",
         {"a": True, "b": False}),
    case("file_access_select",
         "{% if file_access == \"read_only\" %}\nRO\n{% elif file_access == \"uploads_only\" %}\nUP\n{% endif %}\nend\n",
         {"file_access": "uploads_only"}),
    # for and loop.last.
    case("loop_last_separator", "Connected: {% for s in xs %}`{{ s }}`{% if not loop.last %}, {% endif %}{% endfor %}.\n",
         {"xs": ["a", "b", "c"]}),
    case("loop_last_single", "{% for s in xs %}{{ s }}{% if loop.last %}!{% endif %}{% endfor %}\n", {"xs": ["only"]}),
    case("nested_loops_own_last", "{% for a in xs %}{% for b in ys %}{{ a }}{{ b }}{{ loop.last }} {% endfor %}{{ loop.last }}\n{% endfor %}",
         {"xs": [1, 2], "ys": ["x", "y"]}),
    case("for_empty_list", "[{% for x in xs %}{{ x }}{% endfor %}]\n", {"xs": []}),
    case("for_over_dict_keys", "{% for k in d %}{{ k }}={{ loop.last }};{% endfor %}\n", {"d": {"b": 1, "a": 2}}),
    case("for_over_string", "{% for c in s %}[{{ c }}]{% endfor %}\n", {"s": "hé!"}),
    case("for_over_objects", "{% for server in servers %}`{{ server.name }}` ({{ server.reason }}){% if not loop.last %}, {% endif %}{% endfor %}\n",
         {"servers": SERVERS}),
    case("loop_variable_shadows_and_restores", "{{ x }}{% for x in xs %}{{ x }}{% endfor %}{{ x }}\n", {"x": "o", "xs": [1, 2]}),
    # include.
    case("include_keeps_its_newline", {MAIN: "1. a\n2. {% include 'partials/trust.j2' %}\n3. c\n", "partials/trust.j2": "trust\n"}),
    case("include_without_newline", {MAIN: "[{% include 'p.j2' %}]\n", "p.j2": "p"}),
    case("include_sees_context", {MAIN: "{% include 'env.j2' %}", "env.j2": "{% if cwd %}\ncwd: {{ cwd }}\n{% endif %}\n"},
         {"cwd": "/w"}),
    case("include_in_loop_sees_loop_variable", {MAIN: "{% for t in xs %}\n{% include 'item.j2' %}\n{% endfor %}\n",
                                                "item.j2": "- {{ t }}\n"}, {"xs": ["a", "b"]}),
    case("include_chain", {MAIN: "A{% include 'b.j2' %}C\n", "b.j2": "B{% include 'tools/c.j2' %}", "tools/c.j2": "[{{ x }}]"},
         {"x": 1}),
    case("include_ends_with_block_tag", {MAIN: "[{% include 'p.j2' %}]\n", "p.j2": "{% if true %}\nx\n{% endif %}\n"}),
    case("include_in_list_item", {MAIN: "  1. one\n  2. {% include 'p.j2' %}\n  3. three\n", "p.j2": "two\n"}),
    case("include_double_quotes_and_lstrip", {MAIN: "x\n  {% include \"p.j2\" %}\ny\n", "p.j2": "P\n"}),
    # Operators.
    case("in_list", "{{ 'a' in tools }} {{ 'z' in tools }} {{ 'z' not in tools }} {{ not 'a' in tools }}\n", {"tools": ["a", "b"]}),
    case("in_string", "{{ 'ell' in 'hello' }} {{ '' in 'x' }} {{ 'H' in 'hello' }}\n"),
    case("in_dict", "{{ 'k' in d }} {{ 'v' in d }} {{ 1 in d }}\n", {"d": {"k": "v"}}),
    case("in_list_numbers", "{{ 1 in xs }} {{ true in xs }} {{ 2.0 in xs }}\n", {"xs": [1, 2]}),
    case("not_forms", "{{ not true }} {{ not not 'x' }} {{ not '' }} {{ not (a or b) }}\n", {"a": "", "b": 0}),
    case("or_returns_operand", "[{{ '' or 'b' }}] [{{ 0 or none }}] [{{ 'a' or missing }}] [{{ xs or 'empty' }}]\n", {"xs": []}),
    case("or_chain_in_if", "{% if 'flows' in tools or 'schedules' in tools %}auto{% endif %}\n", {"tools": ["schedules"]}),
    case("precedence_not_in_or", "{{ not 'a' in tools or slack }}|{{ 'a' in tools == true }}\n", {"tools": ["a"], "slack": True}),
    case("equality", "{{ 1 == 1.0 }} {{ true == 1 }} {{ 'a' == 'a' }} {{ 'a' == 1 }} {{ none == none }} {{ xs == ys }} {{ d == e }}\n",
         {"xs": [1, "a"], "ys": [1, "a"], "d": {"a": 1, "b": 2}, "e": {"b": 2, "a": 1}}),
    case("greater", "{{ xs|length > 1 }} {{ 'b' > 'a' }} {{ 2 > 1.5 }} {{ true > 0 }} {{ 'é' > 'z' }} {{ xs > ys }}\n",
         {"xs": [1, 3], "ys": [1, 2, 9]}),
    case("chained_comparison", "{{ 3 > 2 > 1 }} {{ 1 > 2 > missing }} {{ 1 == 1 in xs }}\n", {"xs": [1]}),
    case("undefined_item_in_empty_list", "{{ missing in xs }}\n", {"xs": []}),
    # Attributes and length.
    case("attribute_access", "{{ a.b.c }} {{ server.name }}\n", {"a": {"b": {"c": "deep"}}, "server": SERVERS[0]}),
    case("length_filter", "{{ xs|length }} {{ s|length }} {{ d|length }} {{ e|length }} {{ 'ab'|length() }} {{ xs | length > 2 }}\n",
         {"xs": [1, 2, 3], "s": "héllo\u00a0", "d": {"a": 1}, "e": ""}),
    case("mcp_more_than_one", "{% if mcp_connected|length > 1 %}many{% else %}one{% endif %}\n", {"mcp_connected": ["a", "b"]}),
    # Truthiness.
    case("truthiness", "{% for v in vs %}{% if v %}T{% else %}F{% endif %}{% endfor %}\n",
         {"vs": ["", "0", " ", [], [0], {}, {"a": 0}, 0, 0.0, 1, -1, 0.5, None, False, True]}),
    case("override_none_or_text", "{% if override %}{{ override }}{% else %}standard{% endif %}\n", {"override": None}),
    # Printing values.
    case("print_scalars", "{{ true }} {{ False }} {{ none }} {{ 0 }} {{ 42 }} {{ n }} {{ 1.0 }} {{ 0.1 }} {{ 1.5e-7 }}\n", {"n": -7}),
    case("print_floats", "{% for f in fs %}{{ f }} {% endfor %}\n",
         {"fs": [100.0, 1e16, 1e15, 123456789.125, 0.0001, 0.00001, 2.5e-300, -0.0, 1.7976931348623157e308, 3.0e20]}),
    case("print_containers", "{{ xs }} {{ d }} {{ e }} {{ f }}\n",
         {"xs": ["a", 1, 2.5, True, None, ["b"], {"k": "v"}], "d": {"x": [1], "y": "z"}, "e": [], "f": {}}),
    case("print_string_repr", "{{ xs }}\n",
         {"xs": ["it's", "say \"hi\"", "both ' \"", "back\\slash", "tab\tnew\nline\r", "\x01\x7f", "é ü 漢", "\u00a0\u2028\x85", "\U0001F600"]}),
    case("print_value_with_template_syntax", "{{ v }}\n", {"v": "{{ not evaluated }} {% if %}"}),
    case("print_bool_from_context", "{{ slack }} {{ vision }}\n", {"slack": False, "vision": True}),
    # Literals.
    case("string_literals", "{{ 'a\\'b' }} {{ \"x\\ny\" }} {{ 'a' \"b\" }} {{ '\\u00e9\\x41\\101' }} {{ 'back\\\\' }} {{ 'keep\\d' }}\n"),
    case("end_marker_inside_string", "{% if '%}' == '%}' %}ok{% endif %} {{ '}}' }}\n"),
    case("multiline_tag", "{% if a\n   or b %}\nyes\n{% endif %}\n{{\n x\n}}\n", {"a": False, "b": True, "x": 1}),
    case("literal_numbers", "{{ 000 }} {{ 10 > 9.5 }} {{ 1e3 }} {{ 2E-2 }}\n"),
    # Errors at render time.
    case("error_undefined_print", "line one\n{{ missing }}\n"),
    case("error_undefined_in_if", "a\nb\n{% if missing %}x{% endif %}\n"),
    case("error_undefined_in_for", "{% for x in missing %}{% endfor %}\n"),
    case("error_undefined_container", "{% if 'a' in missing %}{% endif %}\n"),
    case("error_undefined_item", "{{ missing in xs }}\n", {"xs": ["a"]}),
    case("error_undefined_not", "{{ not missing }}\n"),
    case("error_undefined_or", "{{ missing or 'x' }}\n"),
    case("error_undefined_or_right", "{{ '' or missing }}\n"),
    case("error_undefined_eq", "{{ missing == 1 }}\n"),
    case("error_undefined_length", "{{ missing|length }}\n"),
    case("error_missing_attribute", "\n{{ server.nope }}\n", {"server": SERVERS[0]}),
    case("error_missing_attribute_in_if", "{% if server.nope %}{% endif %}\n", {"server": SERVERS[0]}),
    case("error_attribute_of_undefined", "{{ missing.x }}\n"),
    case("error_attribute_of_string", "{{ s.nope }}\n", {"s": "text"}),
    case("error_attribute_of_none", "{{ n.nope }}\n", {"n": None}),
    case("error_length_of_int", "{{ n|length }}\n", {"n": 3}),
    case("error_greater_types", "{{ 'a' > 1 }}\n"),
    case("error_greater_none", "{{ none > none }}\n"),
    case("error_in_int", "{{ 1 in 2 }}\n"),
    case("error_int_in_string", "{{ 1 in 'abc' }}\n"),
    case("error_list_in_dict", "{{ xs in d }}\n", {"xs": [], "d": {}}),
    case("error_for_over_int", "{% for x in 5 %}{% endfor %}\n"),
    case("error_include_not_found", {MAIN: "a\n{% include 'nope.j2' %}\n"}),
    case("error_loop_in_include", {MAIN: "{% for t in xs %}{% include 'item.j2' %}{% endfor %}", "item.j2": "{{ t }}\n{{ loop.last }}\n"},
         {"xs": ["a"]}),
    case("error_undefined_in_include", {MAIN: "x\n{% include 'inc.j2' %}\n", "inc.j2": "one\ntwo\n{{ nope }}\n"}),
    case("error_undefined_after_loop", "{% for x in xs %}{% endfor %}{{ x }}\n", {"xs": [1]}),
    # Errors at parse time.
    case("syntax_unknown_tag", "a\n{% frobnicate %}\n"),
    case("syntax_unclosed_if", "{% if true %}\nx\n"),
    case("syntax_unclosed_for", "{% for x in xs %}\n{% if x %}{% endif %}\n", {"xs": []}),
    case("syntax_stray_endfor", "a\n{% endfor %}\n"),
    case("syntax_mismatched_end", "{% if true %}\n{% endfor %}\n"),
    case("syntax_elif_after_else", "{% if a %}{% else %}{% elif b %}{% endif %}\n", {"a": 1, "b": 1}),
    case("syntax_leading_zero", "{{ 007 }}\n"),
    case("syntax_unclosed_comment", "a\n{# never closed\n"),
    case("syntax_unexpected_char", "\n{{ x $ }}\n", {"x": 1}),
    case("syntax_unclosed_string", "{{ 'abc }}\n"),
    case("syntax_empty_print", "{{ }}\n"),
    case("syntax_unknown_filter", "\n\n{{ x|nosuchfilter }}\n", {"x": 1}),
    case("syntax_unclosed_print", "a\n{{ x\n", {"x": 1}),
    case("syntax_single_brace_close", "{{ x }\n", {"x": 1}),
    case("syntax_unbalanced_paren", "{{ (x }}\n", {"x": 1}),
    case("syntax_if_without_test", "{% if %}x{% endif %}\n"),
    case("syntax_for_without_target", "{% for in xs %}{% endfor %}\n", {"xs": []}),
    case("syntax_dangling_or", "{% if a or %}x{% endif %}\n", {"a": 1}),
    case("syntax_parse_error_before_lex_error", "{% if a b %}\n\n{{ 'open }}\n", {"a": 1, "b": 1}),
    case("syntax_lex_error_before_parse_error", "{{ x }}\n{{ $ }}{% if %}\n", {"x": 1}),
    case("syntax_error_before_unknown_filter", "{{ x|nope }}\n{% if %}\n", {"x": 1}),
    case("syntax_in_included_template", {MAIN: "{% include 'bad.j2' %}", "bad.j2": "ok\n{% if %}\n"}),
]


def error_record(exc, kind, names):
    record = {"kind": kind, "type": type(exc).__name__, "message": str(exc)}
    if kind == "syntax":
        record["template"] = exc.name
        record["line"] = exc.lineno
    else:
        frames = [f for f in traceback.extract_tb(exc.__traceback__) if f.filename in names]
        record["template"] = frames[-1].filename if frames else None
        record["line"] = frames[-1].lineno if frames else None
    return record


def run(c):
    templates = c["templates"]
    env = jinja2.Environment(
        loader=jinja2.FunctionLoader(lambda n: (templates[n], n, lambda: True) if n in templates else None),
        trim_blocks=True,
        lstrip_blocks=True,
        keep_trailing_newline=True,
        undefined=jinja2.StrictUndefined,
        autoescape=False,
    )
    out = dict(c)
    out["templates"] = [[n, t] for n, t in templates.items()]
    try:
        out["output"] = env.get_template(MAIN).render(c["context"])
    except jinja2.TemplateSyntaxError as e:
        out["error"] = error_record(e, "syntax", templates)
    except Exception as e:  # noqa: BLE001 - every render failure is recorded
        out["error"] = error_record(e, "render", templates)
    return out


def main():
    golden = {"jinja2_version": jinja2.__version__, "entry": MAIN, "cases": [run(c) for c in CASES]}
    # An argument writes elsewhere (the oracle check compares with the committed file).
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(golden, f, ensure_ascii=False, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
