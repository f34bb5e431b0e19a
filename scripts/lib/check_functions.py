#!/usr/bin/env python3
"""Finds the functions under src/ that are longer than the house rule allows.

Usage: check_functions.py SRC_DIR [MAX_LINES]

Reads clang-formatted C++. A function is a brace block opened at namespace,
class or struct scope whose header holds a '(' and is not an initializer;
blocks inside it (lambdas, local classes) count toward it. Its length runs
from the first line of its header (a template line included) to its closing
brace, both counted. A function longer than MAX_LINES (60) passes when the
'//' comment block right above its header has a line starting with
"Long because". Prints each other one as FILE:LINE and exits 1.
"""

import os
import re
import sys

SOURCES = (".h", ".hpp", ".cpp", ".cc")
RAW_PREFIXES = ("R", "u8R", "uR", "UR", "LR")
SCOPE_HEADER = re.compile(r"(?:class|struct|union|namespace)\b|extern\s*$")
CONTROL_HEADER = re.compile(r"(?:if|else|for|while|do|switch|try|catch)\b")
NAME_BEFORE_PAREN = re.compile(
    r"((?:[A-Za-z_]\w*(?:<[^<>()]*>)?\s*::\s*)*"
    r"(?:operator\s*(?:\(\)|[^\s(]+)|~?[A-Za-z_]\w*))\s*\(")
NOT_A_NAME = {
    "alignas", "decltype", "noexcept", "requires", "sizeof", "static_assert",
    "__attribute__", "void", "bool", "char", "int", "long", "short", "unsigned",
    "signed", "float", "double", "auto", "const", "return",
}


def blank_literals(text):
    """TEXT with comments, string and character literals and preprocessor
    lines turned into spaces, line breaks kept, so braces count as code."""
    out = list(text)
    i, n = 0, len(text)

    def blank(start, end):
        for k in range(start, min(end, n)):
            if out[k] != "\n":
                out[k] = " "

    while i < n:
        c = text[i]
        if text.startswith("//", i):
            end = text.find("\n", i)
            end = n if end < 0 else end
            blank(i, end)
            i = end
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            blank(i, end)
            i = end
        elif c == '"':
            word = re.search(r"\w*$", text[max(0, i - 3):i]).group(0)
            if word in RAW_PREFIXES:
                open_paren = text.find("(", i)
                closing = ")" + text[i + 1:open_paren] + '"'
                end = text.find(closing, open_paren)
                end = n if end < 0 else end + len(closing)
            else:
                end = literal_end(text, i, '"')
            blank(i, end)
            i = end
        elif c == "'":
            token = re.search(r"[\w']*$", text[max(0, i - 64):i]).group(0)
            if token[:1].isdigit():
                i += 1  # a digit separator: 1'000
                continue
            end = literal_end(text, i, "'")
            blank(i, end)
            i = end
        elif c == "#" and text[text.rfind("\n", 0, i) + 1:i].strip() == "":
            end = i
            while True:
                end = text.find("\n", end)
                if end < 0 or text[end - 1] != "\\":
                    break
                end += 1
            end = n if end < 0 else end
            blank(i, end)
            i = end
        else:
            i += 1
    return "".join(out)


def literal_end(text, start, quote):
    i = start + 1
    while i < len(text) and text[i] not in (quote, "\n"):
        i += 2 if text[i] == "\\" else 1
    return i + 1


def strip_template(header):
    """HEADER without leading template parameter lists and attributes."""
    while True:
        header = header.lstrip()
        if header.startswith("[["):
            header = header[header.find("]]") + 2:]
        elif re.match(r"template\s*<", header):
            depth, i = 0, header.find("<")
            for i in range(i, len(header)):
                depth += {"<": 1, ">": -1}.get(header[i], 0)
                if depth == 0:
                    break
            header = header[i + 1:]
        else:
            return header


def has_initializer(header):
    """Whether HEADER has an '=' outside brackets that is not a comparison or
    part of an operator's name, as `const Table kTable = {` has."""
    depth = 0
    for i, c in enumerate(header):
        if c in "([":
            depth += 1
        elif c in ")]":
            depth -= 1
        elif c == "=" and depth == 0:
            before = header[i - 1] if i else ""
            after = header[i + 1] if i + 1 < len(header) else ""
            if before in "=!<>+-*/%&|^" or after == "=":
                continue
            if header[:i].rstrip().endswith("operator"):
                continue
            return True
    return False


def is_member_init_brace(header):
    """Whether a '{' after HEADER opens a member's value in a constructor's
    initializer list (`Pool::Pool(int n) : size_{n}`), not the body."""
    close = header.find(")")
    if close < 0 or not re.search(r"(?<!:):(?!:)", header[close:]):
        return False
    return re.search(r"[:,]\s*[A-Za-z_][\w:]*(?:<[^<>]*>)?\s*$", header) is not None


def function_name(header):
    for match in NAME_BEFORE_PAREN.finditer(header):
        name = re.sub(r"\s*::\s*", "::", match.group(1))
        if name.split("::")[-1] not in NOT_A_NAME:
            return name
    return "?"


def functions(text):
    """(first line, last line, name) of each function in TEXT."""
    code = blank_literals(text)
    found = []
    stack = []  # per open brace: "scope", "function", "block" or "init"
    header, header_line = "", None
    function_start = None
    line = 1
    for c in code:
        if c == "\n":
            line += 1
        at_scope = all(kind == "scope" for kind in stack)
        if not at_scope:
            if c == "{":
                stack.append("block")
            elif c == "}":
                kind = stack.pop()
                if kind == "function":
                    found.append((function_start[0], line, function_start[1]))
                elif kind == "init":
                    header += "{}"
            continue
        if c == ";":
            header, header_line = "", None
        elif c == "}":
            if stack:
                stack.pop()
            header, header_line = "", None
        elif c == "{":
            head = " ".join(strip_template(header).split())
            if SCOPE_HEADER.match(head):
                stack.append("scope")
            elif "(" in head and is_member_init_brace(head):
                stack.append("init")
                continue
            elif "(" in head and not CONTROL_HEADER.match(head) and not has_initializer(head):
                stack.append("function")
                function_start = (header_line or line, function_name(head))
            else:
                stack.append("block")
            header, header_line = "", None
        elif not c.isspace() or header:
            if header_line is None:
                header_line = line
            header += c
    return found


def waived(lines, first_line):
    """Whether the '//' comment block right above line FIRST_LINE (1-based)
    has a line starting with "Long because"."""
    i = first_line - 2
    while i >= 0 and lines[i].lstrip().startswith("//"):
        if lines[i].lstrip()[2:].lstrip().startswith("Long because"):
            return True
        i -= 1
    return False


def main(argv):
    if len(argv) not in (2, 3):
        print("usage: check_functions.py SRC_DIR [MAX_LINES]", file=sys.stderr)
        return 2
    src = argv[1]
    limit = int(argv[2]) if len(argv) == 3 else 60
    problems = []
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCES):
                continue
            path = os.path.join(root, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            lines = text.split("\n")
            for first, last, function in functions(text):
                length = last - first + 1
                if length > limit and not waived(lines, first):
                    problems.append(f"{path}:{first}: {function} is {length} lines")
    for problem in problems:
        print(problem)
    if problems:
        print(f'functions over {limit} lines: {len(problems)} (if one must stay long, say why '
              f'in a comment right above it that starts with "Long because")')
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
