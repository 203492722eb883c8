#!/usr/bin/env python3
"""genforms - compiles the administration's form definitions into C++ tables.

A definition file (admin/tvadm00.def, and the small forms of the form engine's
unit tests in tests/admin/testforms.def) lists the dialog events once and then
each form as a stream of items in page order: literal HTML lines, if, unless
and repeat blocks, fields of every kind, and actions.  This script turns each
file into a header and a source of constant FormItem and FormField tables
(admin/tvform.h describes them).  The output is checked in; run this again
after changing a definition (from anywhere: paths are taken from this file's
place):

    python3 tools/genforms.py          # rewrites the files
    python3 tools/genforms.py --check  # exits 1 when a file differs

The output depends on nothing but the definition files and the repository's
.clang-format (each file is passed through clang-format), so a second run
gives identical files.

Definition syntax (one statement a line; '#' starts a comment line):

    events Name-Event Other-Event ...    event names in their numbering
    define NAME ... enddef               a fragment of lines, spliced by 'use NAME'
    form NAME [default=Event-Name]       starts a form (ends at the next 'form')
    | html text                          literal HTML; consecutive lines make one item
    text NAME size= max= [upper] [attr= x= value=]
    number NAME size= max= [decs= sign= decimal= fill= blank= comma= attr= x= value=]
    date NAME size= [show= format= year= month= day= picture= attr= x= value=]
    time NAME size= [picture= attr= x= value=]
    textbox NAME rows= cols= max= [upper attr= x= value=]
    boolean NAME [true= false= attr= x= value=]
    select NAME size= options=First|Second|... [attr= x= value=]
    radio NAME [detail= column= none= attr= x= value=]
    rlabel RADIO index= label=
    file NAME size= max= [attr= x= value=]
    if FIELD / unless FIELD / repeat FIELD occurs=   ...   end
    button EVENT label= [name= show=]
    link EVENT label= [name= show=]
    image EVENT name= src= [height= width= show=]

Values with blanks are quoted ("label=\"Restart Server\"").  A plain text equal
to an earlier plain item's is written as a compressed item that repeats it.
"""

import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# (definition file, output stem, title of the output, name stem of its event enum)
SOURCES = [
    ("admin/tvadm00.def", "admin/tvadm00", "the compiled pages of the administration", "admin"),
    ("tests/admin/testforms.def", "tests/admin/testforms", "small forms for the form engine's tests",
     "test"),
]

FIELD_KINDS = {
    "text": "textual",
    "number": "numeric",
    "date": "date",
    "time": "time",
    "textbox": "textbox",
    "boolean": "boolean",
    "select": "select",
    "radio": "radio",
    "file": "file",
}
ACTION_KINDS = {"button": 0, "link": 1, "image": 2}


class DefinitionError(Exception):
    pass


def c_string(text):
    out = ['"']
    for ch in text:
        code = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "?":
            out.append("\\?")  # no trigraphs
        elif 32 <= code < 127:
            out.append(ch)
        else:
            raise DefinitionError("character %r outside ASCII" % ch)
    out.append('"')
    return "".join(out)


def identifier(name):
    return re.sub(r"[^A-Za-z0-9]", "_", name).lower()


class Form:
    def __init__(self, name, default_event):
        self.name = name
        self.default_event = default_event
        self.items = []  # dicts
        self.fields = []  # (name, item index, max, x)
        self.actions = 0
        self.open_blocks = []  # item indexes of if/unless/repeat waiting for 'end'
        self.pending_html = None


def parse_options(tokens, line_number):
    options = {}
    flags = set()
    for token in tokens:
        if "=" in token:
            key, value = token.split("=", 1)
            options[key] = value
        else:
            flags.add(token)
    return options, flags


def number_option(options, key, default=0):
    value = options.get(key)
    if value is None:
        return default
    if not re.fullmatch(r"\d+", value):
        raise DefinitionError("%s=%r is not a number" % (key, value))
    return int(value)


class Compiler:
    def __init__(self, text):
        self.events = []
        self.fragments = {}
        self.forms = []
        self.lines = self.expand(text.splitlines())

    def expand(self, raw_lines):
        """Collects fragments and splices 'use' lines; returns (number, text)."""
        lines = []
        fragment = None
        for number, line in enumerate(raw_lines, 1):
            stripped = line.strip()
            if fragment is not None:
                if stripped == "enddef":
                    fragment = None
                else:
                    self.fragments[fragment].append((number, line))
                continue
            if stripped.startswith("define "):
                fragment = stripped.split()[1]
                if fragment in self.fragments:
                    raise DefinitionError("line %d: fragment %s defined twice" % (number, fragment))
                self.fragments[fragment] = []
                continue
            lines.append((number, line))
        if fragment is not None:
            raise DefinitionError("fragment %s has no enddef" % fragment)
        return self.splice(lines, 0)

    def splice(self, lines, depth):
        if depth > 8:
            raise DefinitionError("fragments nested too deeply")
        out = []
        for number, line in lines:
            stripped = line.strip()
            if stripped.startswith("use "):
                name = stripped.split()[1]
                if name not in self.fragments:
                    raise DefinitionError("line %d: unknown fragment %s" % (number, name))
                out.extend(self.splice(self.fragments[name], depth + 1))
            else:
                out.append((number, line))
        return out

    def event_number(self, name, number):
        if name not in self.events:
            raise DefinitionError("line %d: unknown event %s" % (number, name))
        return self.events.index(name)

    def field_number(self, form, name, number):
        for index, field in enumerate(form.fields):
            if field[0] == name:
                return index
        raise DefinitionError("line %d: field %s not defined before use" % (number, name))

    def flush_html(self, form):
        if form is None or form.pending_html is None:
            return
        text = "\n".join(form.pending_html) + "\n"
        form.pending_html = None
        for index, item in enumerate(form.items):
            if item["type"] == "plain" and item["text"] == text:
                form.items.append({"type": "compressed", "ref": index, "mode": 0, "length": 0})
                return
        form.items.append({"type": "plain", "text": text})

    def compile(self):
        form = None
        for number, line in self.lines:
            stripped = line.strip()
            if stripped.startswith("|"):
                if form is None:
                    raise DefinitionError("line %d: HTML outside a form" % number)
                text = stripped[1:]
                if text.startswith(" "):
                    text = text[1:]
                if form.pending_html is None:
                    form.pending_html = []
                form.pending_html.append(text)
                continue
            if not stripped or stripped.startswith("#"):
                continue
            self.flush_html(form)
            try:
                tokens = shlex.split(stripped)
            except ValueError as error:
                raise DefinitionError("line %d: %s" % (number, error))
            word = tokens[0]
            if word == "events":
                self.events.extend(tokens[1:])
            elif word == "form":
                self.finish(form)
                options, _ = parse_options(tokens[2:], number)
                default = options.get("default", "Reshow-Form-Event")
                form = Form(tokens[1], self.event_number(default, number))
                self.forms.append(form)
            elif form is None:
                raise DefinitionError("line %d: %s outside a form" % (number, word))
            else:
                self.statement(form, word, tokens[1:], number)
        self.flush_html(form)
        self.finish(form)
        return self

    def finish(self, form):
        if form is None:
            return
        self.flush_html(form)
        if form.open_blocks:
            raise DefinitionError("form %s: block without end" % form.name)
        names = [f[0] for f in form.fields]
        if len(set(names)) != len(names):
            raise DefinitionError("form %s: a field name is used twice" % form.name)

    def statement(self, form, word, args, number):
        if word in FIELD_KINDS:
            self.field(form, FIELD_KINDS[word], args, number)
        elif word in ("if", "unless", "repeat"):
            options, _ = parse_options(args[1:], number)
            field = self.field_number(form, args[0], number)
            item = {"type": "if_" if word == "if" else word, "field": field, "scope": 0,
                    "occurs": number_option(options, "occurs", 0)}
            if word == "repeat" and item["occurs"] == 0:
                raise DefinitionError("line %d: repeat needs occurs=" % number)
            form.items.append(item)
            form.open_blocks.append(len(form.items) - 1)
        elif word == "end":
            if not form.open_blocks:
                raise DefinitionError("line %d: end without a block" % number)
            start = form.open_blocks.pop()
            form.items[start]["scope"] = len(form.items) - start - 1
        elif word == "rlabel":
            options, _ = parse_options(args[1:], number)
            radio = self.field_number(form, args[0], number)
            radio_item = form.fields[radio][1]
            if form.items[radio_item]["type"] != "radio":
                raise DefinitionError("line %d: %s is not a radio field" % (number, args[0]))
            form.items.append({"type": "rlabel", "ref": radio_item,
                               "index": number_option(options, "index"),
                               "label": options.get("label", "")})
        elif word in ACTION_KINDS:
            options, _ = parse_options(args[1:], number)
            event = self.event_number(args[0], number)
            kind = ACTION_KINDS[word]
            label = options.get("src" if kind == 2 else "label", "")
            name = options.get("name", "")
            if kind == 2 and not name:
                raise DefinitionError("line %d: an image needs name=" % number)
            form.items.append({"type": "action", "action_type": kind, "event": event,
                               "action": form.actions, "action_show": number_option(options, "show"),
                               "height": number_option(options, "height"),
                               "width": number_option(options, "width"),
                               "name": name, "label": label})
            form.actions += 1
        else:
            raise DefinitionError("line %d: unknown statement %s" % (number, word))

    def field(self, form, kind, args, number):
        if not args:
            raise DefinitionError("line %d: field without a name" % number)
        name = args[0]
        if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            raise DefinitionError("line %d: field name %r" % (number, name))
        options, flags = parse_options(args[1:], number)
        item = {"type": kind, "number": len(form.fields), "name": name,
                "value": options.get("value", ""), "attr": number_option(options, "attr"),
                "x": number_option(options, "x", 1), "upper": 1 if "upper" in flags else 0}
        size = number_option(options, "size")
        if kind == "textual" or kind == "file":
            item.update(size=size, max=number_option(options, "max", size))
        elif kind == "numeric":
            item.update(size=size, max=number_option(options, "max", size),
                        decs=number_option(options, "decs"), sign=number_option(options, "sign"),
                        decimal_style=number_option(options, "decimal"),
                        fill=number_option(options, "fill"), blank=number_option(options, "blank"),
                        comma=number_option(options, "comma"))
        elif kind == "date":
            item.update(size=size, max=max(size, 10), show=number_option(options, "show"),
                        format=number_option(options, "format"), year=number_option(options, "year"),
                        month=number_option(options, "month"), day=number_option(options, "day"),
                        picture=options.get("picture", ""))
        elif kind == "time":
            item.update(size=size, max=max(size, 8), picture=options.get("picture", ""))
        elif kind == "textbox":
            item.update(rows=number_option(options, "rows"), cols=number_option(options, "cols"),
                        max=number_option(options, "max"))
        elif kind == "boolean":
            item.update(max=1, text2=options.get("true", "Yes"), text3=options.get("false", "No"))
        elif kind == "select":
            texts = options.get("options", "").split("|")
            item.update(size=size or 1, max=3, opts=len(texts) - 1, text2=texts[0], options=texts[1:])
        elif kind == "radio":
            item.update(max=3, detail=number_option(options, "detail"),
                        column=number_option(options, "column"), text2=options.get("none", ""))
        if item.get("max", 0) == 0:
            raise DefinitionError("line %d: field %s needs max=" % (number, name))
        form.items.append(item)
        form.fields.append((name, len(form.items) - 1, item["max"], item["x"]))


# ---- output ---------------------------------------------------------------------------------

ITEM_MEMBERS = [
    # (dictionary key, C++ member, kind of value)
    ("type", "type", "type"), ("text", "text", "str"), ("number", "number", "int"),
    ("ref", "ref", "int"), ("field", "field", "int"), ("scope", "scope", "int"),
    ("occurs", "occurs", "int"), ("mode", "mode", "int"), ("length", "length", "int"),
    ("attr", "attr", "int"), ("x", "x", "int"), ("upper", "upper", "int"), ("size", "size", "int"),
    ("max", "max", "int"), ("decs", "decs", "int"), ("sign", "sign", "int"),
    ("decimal_style", "decimal_style", "int"), ("fill", "fill", "int"), ("blank", "blank", "int"),
    ("comma", "comma", "int"), ("show", "show", "int"), ("format", "format", "int"),
    ("year", "year", "int"), ("month", "month", "int"), ("day", "day", "int"),
    ("rows", "rows", "int"), ("cols", "cols", "int"), ("opts", "opts", "int"),
    ("detail", "detail", "int"), ("column", "column", "int"), ("index", "index", "int"),
    ("name", "name", "str"), ("value", "value", "str"), ("picture", "picture", "str"),
    ("text2", "text2", "str"), ("text3", "text3", "str"), ("options", "options", "list"),
    ("action_type", "action_type", "int"), ("event", "event", "int"), ("action", "action", "int"),
    ("action_show", "action_show", "int"), ("height", "height", "int"), ("width", "width", "int"),
    ("label", "label", "str"),
]


def item_initialiser(form_id, index, item):
    parts = []
    for key, member, kind in ITEM_MEMBERS:
        if key not in item:
            continue
        value = item[key]
        if kind == "type":
            parts.append(".type = FormItemType::%s" % value)
        elif kind == "str":
            parts.append(".%s = %s" % (member, c_string(value)))
        elif kind == "list":
            parts.append(".%s = k%sOptions%d" % (member, form_id, index))
        else:
            parts.append(".%s = %d" % (member, value))
    return "{" + ", ".join(parts) + "}"


def camel(name):
    return "".join(part.capitalize() for part in re.split(r"[^A-Za-z0-9]", name) if part)


def header_text(compiler, stem, title, source, events):
    guard_name = os.path.basename(stem)
    out = ["// %s - %s." % (guard_name, title), "//",
           "// Generated by tools/genforms.py from %s: do not edit." % source,
           "#pragma once", "", '#include "admin/tvform.h"', ""]
    if compiler.events:
        out.append("// The dialog events in their numbering; actions carry these numbers.")
        out.append("enum %sEvent : short {" % events.capitalize())
        for name in compiler.events:
            out.append("    %s," % identifier(name).upper())
        out.append("    %s_EVENT_COUNT" % events.upper())
        out.append("};")
        out.append("// Their dialog names, by number.")
        out.append("extern const char* const %s_event_names[%s_EVENT_COUNT];" % (events, events.upper()))
        out.append("")
    for form in compiler.forms:
        out.append("// Form %s: its field numbers." % form.name)
        out.append("namespace %s_field {" % identifier(form.name))
        for index, field in enumerate(form.fields):
            out.append("inline constexpr int %s = %d;" % (field[0], index))
        out.append("}  // namespace %s_field" % identifier(form.name))
        out.append("extern const FormDefinition %s_form;" % identifier(form.name))
        out.append("")
    return "\n".join(out) + "\n"


def source_text(compiler, stem, title, source, events):
    name = os.path.basename(stem)
    out = ["// %s - %s." % (name, title), "//",
           "// Generated by tools/genforms.py from %s: do not edit." % source,
           '#include "%s.h"' % stem, ""]
    if compiler.events:
        out.append("const char* const %s_event_names[%s_EVENT_COUNT] = {" % (events, events.upper()))
        out.extend("    %s," % c_string(event) for event in compiler.events)
        out.append("};")
        out.append("")
    out.append("namespace {")
    for form in compiler.forms:
        form_id = camel(form.name)
        for index, item in enumerate(form.items):
            if "options" in item:
                texts = ", ".join(c_string(t) for t in item["options"]) or "nullptr"
                out.append("constexpr const char* k%sOptions%d[] = {%s};" % (form_id, index, texts))
        out.append("constexpr FormItem k%sItems[] = {" % form_id)
        for index, item in enumerate(form.items):
            out.append("    %s," % item_initialiser(form_id, index, item))
        out.append("};")
        if form.fields:
            out.append("constexpr FormField k%sFields[] = {" % form_id)
            for field in form.fields:
                out.append("    {.item = %d, .max = %d, .x = %d}," % (field[1], field[2], field[3]))
            out.append("};")
    out.append("}  // namespace")
    out.append("")
    for form in compiler.forms:
        form_id = camel(form.name)
        fields = "k%sFields" % form_id if form.fields else "{}"
        out.append("const FormDefinition %s_form{%s, k%sItems, %s, %d, %d};" %
                   (identifier(form.name), c_string(form.name), form_id, fields, form.actions,
                    form.default_event))
    return "\n".join(out) + "\n"


def clang_format(relative, text):
    return subprocess.run(["clang-format", "--style=file", f"--assume-filename={relative}"],
                          input=text, capture_output=True, text=True, check=True,
                          cwd=ROOT).stdout


def outputs():
    for source, stem, title, events in SOURCES:
        with open(os.path.join(ROOT, source), encoding="ascii") as f:
            compiler = Compiler(f.read()).compile()
        yield stem + ".h", clang_format(stem + ".h", header_text(compiler, stem, title, source, events))
        yield stem + ".cpp", clang_format(stem + ".cpp", source_text(compiler, stem, title, source, events))


def main():
    check = "--check" in sys.argv[1:]
    stale = []
    try:
        produced = list(outputs())
    except DefinitionError as error:
        print("genforms: %s" % error, file=sys.stderr)
        return 2
    for relative, text in produced:
        path = os.path.join(ROOT, relative)
        try:
            with open(path, encoding="ascii") as f:
                current = f.read()
        except FileNotFoundError:
            current = None
        if current == text:
            continue
        stale.append(relative)
        if not check:
            with open(path, "w", encoding="ascii") as f:
                f.write(text)
    if check and stale:
        print("genforms: out of date (run tools/genforms.py): %s" % ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
