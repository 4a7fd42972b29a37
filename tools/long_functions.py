#!/usr/bin/env python3
"""The longest functions of the door and its PC, by lines.

    tools/long_functions.py             the ten longest
    tools/long_functions.py --top N     the N longest
    tools/long_functions.py --check     fails when one passes LIMIT lines
                                        (the tests run it)

A function counts from the first line of its head (the name, its return
type and template line) to its closing brace; a lambda or a local class is
part of the function around it. Brace-initialised data (a table, `= {`) is
not a function, so tables of data are left out. The scan matches braces
outside comments, strings and character literals; it does not preprocess,
which the tree does not need (no macro opens or closes a brace).
"""
import argparse
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = ["app", "runtime", "console", "comm", "exec", "platform"]
LIMIT = 80

CONTAINER = re.compile(r"\b(namespace|class|struct|union|enum)\b|\bextern\s*\"C\"")
# The head of a definition ends with its parameter list, maybe qualifiers, a
# trailing return type, or a constructor's member initialisers.
QUALIFIERS = r"(\s*(const|noexcept(\([^()]*\))?|override|final|mutable|&&?|->\s*[\w:<>,\s*&]+))*"
FUNCTION_HEAD = re.compile(r"\)" + QUALIFIERS + r"\s*$")
INITIALISERS = re.compile(r"\)" + QUALIFIERS + r"\s*:[^:]")


def blank_out(text):
    """The text with comments, strings and character literals as spaces,
    newlines kept, so positions and line numbers stay."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and not (i and (text[i - 1].isalnum() or text[i - 1] == "_")):
            open_paren = text.find("(", i + 2)
            delim = ")" + text[i + 2:open_paren] + '"'
            j = text.find(delim, open_paren)
            j = n if j < 0 else j + len(delim)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c in "\"'":
            # A digit separator (1'000) is not a character literal.
            if c == "'" and i and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum() \
                    and not re.match(r"(u8|u|U|L)$", text[max(0, i - 2):i]):
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(" " * (j - i))
            i = j
        elif c == "#" and (i == 0 or text[i - 1] == "\n" or text[:i].rsplit("\n", 1)[-1].strip() == ""):
            # A preprocessor line, with its continuations.
            j = i
            while True:
                k = text.find("\n", j)
                if k < 0:
                    k = n
                    break
                if text[k - 1] != "\\":
                    break
                j = k + 1
            out.append(re.sub(r"[^\n]", " ", text[i:k]))
            i = k
        else:
            out.append(c)
            i += 1
    return "".join(out)


def function_name(head):
    head = re.sub(r"\btemplate\s*<[^{};]*?>\s*", "", head)
    depth = 0
    for i, c in enumerate(head):
        if c in "<":
            depth += 1
        elif c == ">" and depth:
            depth -= 1
        elif c == "(" and depth == 0:
            m = re.search(r"(~?[\w:]*(operator\s*\S+?|[\w]+))\s*$", head[:i])
            if m and m.group(1).endswith("operator"):
                continue  # operator() itself: the name takes the next list
            return m.group(1) if m else "?"
    return "?"


def functions(path):
    """(first line, last line, name) of each function defined in path."""
    text = blank_out(open(path, encoding="utf-8", errors="replace").read())
    found = []
    # Each open brace: its kind ('container', 'function', 'other') and, for
    # a function, where its head began and its name.
    stack = []
    head_start = 0
    in_function = 0
    for i, c in enumerate(text):
        if c == ";" and not in_function:
            head_start = i + 1
        elif c == "{":
            if in_function:
                stack.append(("inner", 0, ""))
                continue
            head = text[head_start:i]
            flat = " ".join(head.split())
            if CONTAINER.search(flat) and "(" not in flat.split("{")[0]:
                stack.append(("container", 0, ""))
                head_start = i + 1
            elif "=" not in re.sub(r"\boperator\s*\S*=+|[=!<>]=", "", flat) and (
                    FUNCTION_HEAD.search(flat) or INITIALISERS.search(flat)):
                start = head_start + len(head) - len(head.lstrip())
                stack.append(("function", start, function_name(flat)))
                in_function += 1
            else:
                # Data or a member initialiser in braces: the head goes on.
                stack.append(("other", 0, ""))
        elif c == "}" and stack:
            kind, start, name = stack.pop()
            if kind == "function":
                in_function -= 1
                first = text.count("\n", 0, start) + 1
                last = text.count("\n", 0, i) + 1
                found.append((first, last, name))
                head_start = i + 1
            elif kind == "container":
                head_start = i + 1
    return found


def scan(root):
    rows = []
    for folder in FOLDERS:
        for dirpath, _, names in os.walk(os.path.join(root, folder)):
            for name in sorted(names):
                if not name.endswith((".cpp", ".hpp")):
                    continue
                path = os.path.join(dirpath, name)
                for first, last, fn in functions(path):
                    rows.append((last - first + 1, os.path.relpath(path, root), first, fn))
    rows.sort(key=lambda r: (-r[0], r[1], r[2]))
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--top", type=int, default=10)
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args()
    rows = scan(ROOT)
    if args.check:
        long = [r for r in rows if r[0] > LIMIT]
        for lines, path, first, fn in long:
            print(f"{path}:{first}: {fn} has {lines} lines (at most {LIMIT})")
        if not rows:
            print("no function found: the scan is broken")
            return 1
        print(f"{len(rows)} functions, {len(long)} over {LIMIT} lines")
        return 1 if long else 0
    for lines, path, first, fn in rows[:args.top]:
        print(f"{lines:5}  {path}:{first}  {fn}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
