#!/usr/bin/env python3
"""Fails on GCC-only constructs in what the msvc preset builds: the library, its stand-ins
(Imports/), nvprobe and the probe client. Allowed where no MSVC build can reach: the
Linux twins (*Linux.cpp), and a branch of #if/#ifdef that MSVC never compiles (where
_WIN32 or _MSC_VER is undefined, or __GNUC__ / __clang__ is defined).

    check_msvc_clean.py SOURCE-DIR
    check_msvc_clean.py --self-test    (the check against a tree of known cases)
"""
import pathlib
import re
import sys
import tempfile

ROOTS = ["Imports", "Proc", "tools/nvprobe"]
SUFFIXES = {".c", ".cpp", ".h"}

# (what, pattern, C++ only)
CONSTRUCTS = [
    ("__attribute__", re.compile(r"\b__attribute__\b"), False),
    ("GCC builtin", re.compile(r"\b__builtin_\w+"), False),
    ("strcasecmp", re.compile(r"\bstrn?casecmp\b"), False),
    ("typeof", re.compile(r"\b(__typeof__|typeof)\s*\("), False),
    ("statement expression", re.compile(r"\(\s*\{[^{}]*;[^{}]*\}\s*\)"), False),
    ("case range", re.compile(r"\bcase\b[^:]*\.\.\."), False),
    ("conditional with omitted operand", re.compile(r"\?\s*:"), False),
    ("__PRETTY_FUNCTION__", re.compile(r"\b__PRETTY_FUNCTION__\b"), False),
    ("__int128", re.compile(r"\b__int128\b"), False),
    # C++17 has none; C has them, and MSVC's C compiler too.
    ("designated initialiser", re.compile(r"[{,]\s*\.[A-Za-z_]\w*\s*="), True),
]

# A condition under which MSVC never compiles the branch it guards ...
MSVC_NEVER = re.compile(r"^\s*#\s*(if\s+!\s*defined\s*\(?\s*(_WIN32|_MSC_VER)\b|ifndef\s+(_WIN32|_MSC_VER)\b"
                        r"|if(def)?\s+(defined\s*\(?\s*)?(__GNUC__|__clang__)\b)")
# ... and one whose #else branch MSVC never compiles.
MSVC_ONLY = re.compile(r"^\s*#\s*(if(def)?\s+(defined\s*\(?\s*)?(_WIN32|_MSC_VER)\b\s*\)?\s*$|"
                       r"if\s+defined\s*\(\s*_MSC_VER\s*\))")


def strip_comments_and_strings(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return re.sub(r'"(\\.|[^"\\\n])*"', '""', text)


def findings(path):
    cpp = path.suffix != ".c"
    # One entry per open #if: True while the current branch is out of MSVC's reach.
    stack = []
    kinds = []
    for number, line in enumerate(strip_comments_and_strings(path.read_text()).split("\n"), 1):
        directive = re.match(r"^\s*#\s*(\w+)", line)
        if directive:
            word = directive.group(1)
            if word in ("if", "ifdef", "ifndef"):
                kind = "never" if MSVC_NEVER.match(line) else "only" if MSVC_ONLY.match(line) else ""
                kinds.append(kind)
                stack.append(kind == "never")
            elif word in ("elif", "else") and stack:
                stack[-1] = kinds[-1] == "only" and word == "else"
                if word == "elif":
                    kinds[-1] = ""
            elif word == "endif" and stack:
                stack.pop()
                kinds.pop()
            continue
        if any(stack):
            continue
        for what, pattern, cpp_only in CONSTRUCTS:
            if cpp_only and not cpp:
                continue
            if pattern.search(line):
                yield number, what, line.strip()


def scan(top):
    failed = 0
    for root in ROOTS:
        for path in sorted((top / root).rglob("*")):
            if path.suffix not in SUFFIXES or path.stem.endswith("Linux"):
                continue
            for number, what, line in findings(path):
                print(f"{path.relative_to(top)}:{number}: {what}: {line}")
                failed += 1
    return failed


# (file, content, whether the check must find something in it)
SELF_TEST_CASES = [
    ("Proc/a.cpp", "__attribute__((noinline)) void f();\n", True),
    ("Proc/b.cpp", "int r = strcasecmp(a, b);\n", True),
    ("Proc/c.cpp", "S s = {.width = 1};\n", True),
    ("Proc/d.cpp", "int x = ({ int y = 1; y; });\n", True),
    ("tools/nvprobe/e.h", "auto v = a ?: b;\n", True),
    ("Imports/f.cpp", "#if defined(_WIN32)\nint a;\n#elif 1\n__attribute__((x)) int b;\n#endif\n", True),
    ("Imports/g.c", "S s = {.width = 1};\n", False),
    ("Imports/h.h", "#if defined(_WIN32)\n#define A __declspec(dllexport)\n#else\n"
     "#define A __attribute__((visibility(\"default\")))\n#endif\n", False),
    ("Imports/i.cpp", "#if defined(_MSC_VER)\n#define N __declspec(noinline)\n#else\n"
     "#define N __attribute__((noinline))\n#endif\n", False),
    ("Proc/jLinux.cpp", "__attribute__((tls_model(\"initial-exec\"))) int t;\n", False),
    ("Proc/k.cpp", "// __attribute__ in a comment\nconst char* s = \"strcasecmp\";\n"
     "v.push_back({a, b});\n", False),
]


def self_test():
    failed = 0
    for name, content, expected in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as top:
            path = pathlib.Path(top) / name
            path.parent.mkdir(parents=True)
            path.write_text(content)
            found = scan(pathlib.Path(top)) > 0
        if found != expected:
            print(f"self-test: {name}: {'found' if found else 'missed'} {content!r}")
            failed += 1
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    failed = scan(pathlib.Path(sys.argv[1]))
    if failed:
        print("GCC-only constructs where an MSVC build compiles them: move them into a Linux "
              "twin or behind a compiler guard")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
