#!/usr/bin/env python3
"""Tests of scripts/check-style: each case is a small src/ tree in a
temporary folder, checked by the script itself, which must pass it or fail
it naming the file, the line and what is wrong.

Run by `scripts/check-style --self-test`.
"""

import os
import subprocess
import tempfile
import unittest
from concurrent.futures import ThreadPoolExecutor

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def function(lines, name="Sum", extra=(), indent=""):
    """A formatted function of exactly LINES lines, EXTRA lines first in its
    body."""
    body = ["int x = 0;", *extra]
    body += ["x += 1;"] * (lines - len(body) - 3) + ["return x;"]
    return [f"{indent}int {name}() {{", *(f"{indent}  {b}" for b in body), f"{indent}}}"]


# Braces a naive count would take for code, each of which would close the
# function early; `1'0` is a digit separator, not the start of a literal.
BRACES_IN_LITERALS = [
    'x += sizeof("}");',
    "x += '}';",
    "x += 1'0 + '}';",
    'x += sizeof(R"(})");',
    "// }",
    "/* } */",
]

LAMBDA = ["auto add = [](int y) {", "  return y + 1;", "};", "x = add(x);"]

CASES = [
    # name, files, expected exit status, texts the output must hold
    ("a clean tree passes",
     {"shared/a.h": ["#pragma once", "", "int Twice(int x);"],
      "database/b.cpp": ['#include "shared/a.h"', "", *function(60)],
      "main.cpp": ['#include "admin/c.h"', '#include "database/d.h"']},
     0, []),
    ("an unformatted file fails",
     {"shared/a.cpp": ["int  Two( ){return 2;}"]},
     1, ["src/shared/a.cpp:1: not as clang-format lays it out"]),
    ("an include against the layers fails",
     {"shared/a.cpp": ['#include "shared/b.h"', '#include "database/pool.h"']},
     1, ["src/shared/a.cpp:2: shared -> database is not allowed"]),
    ("a relative include against the layers fails",
     {"front/a.cpp": ['#include "../reports/query.h"']},
     1, ["src/front/a.cpp:1: front -> reports is not allowed"]),
    ("a function of 61 lines fails",
     {"shared/a.cpp": function(61)},
     1, ["src/shared/a.cpp:1: Sum is 61 lines"]),
    ("a function of 61 lines that says why passes",
     {"shared/a.cpp": ["// Adds up.", "// Long because the sums read best in one place.",
                       *function(61)]},
     0, []),
    ("a comment that does not say why is not enough",
     {"shared/a.cpp": ["// Adds up, one by one.", *function(61)]},
     1, ["src/shared/a.cpp:2: Sum is 61 lines"]),
    ("braces in literals and comments are not code",
     {"shared/a.cpp": function(61, extra=BRACES_IN_LITERALS)},
     1, ["src/shared/a.cpp:1: Sum is 61 lines"]),
    ("braces in literals and comments do not lengthen a function",
     {"shared/a.cpp": function(60, extra=BRACES_IN_LITERALS)},
     0, []),
    ("a lambda counts toward its method, in a class in a namespace",
     {"shared/a.h": ["namespace demo {", "", "struct Box {",
                     *function(61, extra=LAMBDA, indent="  "), "};", "", "}  // namespace demo"]},
     1, ["src/shared/a.h:4: Sum is 61 lines"]),
]


def check_style(tree):
    """Exit status and output of scripts/check-style on TREE ({path: lines})."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        for path, lines in tree.items():
            full = os.path.join(src, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write("\n".join(lines) + "\n")
        run = subprocess.run([os.path.join(REPO, "scripts", "check-style"), src],
                             capture_output=True, text=True)
        return run.returncode, run.stdout.replace(tmp + "/", "") + run.stderr


class CheckStyleTest(unittest.TestCase):
    def test_cases(self):
        with ThreadPoolExecutor(4) as pool:
            results = list(pool.map(lambda case: check_style(case[1]), CASES))
        for (name, _, status, texts), (got_status, output) in zip(CASES, results):
            with self.subTest(name):
                self.assertEqual(got_status, status, output)
                for text in texts:
                    self.assertIn(text, output)


if __name__ == "__main__":
    unittest.main()
