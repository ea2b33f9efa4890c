#!/usr/bin/env python3
"""Each check of tests/support/document_commands.py fails on a copy of the
README that breaks it, and the README as it stands passes them all.

    document_commands_test.py PROGRAM README.md PAGE.1

Every case changes one thing in a copy of the README and expects the check
to exit 1 with a line that names that fault. Exits 1 with a line for each
case that went otherwise.
"""

import importlib.util
import os
import re
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support", "document_commands.py")
# The check's own limits, so that a broken copy exceeds them by one.
_spec = importlib.util.spec_from_file_location("document_commands", CHECK)
checker = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(checker)


def section(text, title, level=2):
    """The span (start, end) of a heading's section, up to the next heading
    of its level or above."""
    marks = "#" * level
    start = re.search(rf"^{marks} {re.escape(title)}\n", text, re.M).start()
    following = re.compile(rf"^#{{1,{level}}} ", re.M).search(text, start + 1)
    return start, following.start() if following else len(text)


def move_below(text, title, after):
    """The section `title` moved to just after the section `after`."""
    start, end = section(text, title)
    moved, text = text[start:end], text[:start] + text[end:]
    _, at = section(text, after)
    return text[:at] + moved + text[at:]


def grow(text, title, lines):
    """The section `title` made longer by so many lines of prose."""
    _, end = section(text, title)
    return text[:end] + "Another line of words.\n" * lines + "\n" + text[end:]


def first_hour_past_its_lines(text):
    """The last section of the first hour grown until the section after it
    starts one line past FIRST_HOUR_LINES."""
    after = text.split("\n").index(f"## {checker.FIRST_HOUR[-1]}")
    following = next(
        number
        for number, line in enumerate(text.split("\n")[after + 1 :], start=after + 2)
        if line.startswith("## ")
    )
    return grow(text, checker.FIRST_HOUR[-1], checker.FIRST_HOUR_LINES + 1 - following)


def words_past_the_limit(text):
    """Words added at the end, outside the first hour, until the README has
    one more than README_WORD_LIMIT."""
    missing = checker.README_WORD_LIMIT + 1 - len(text.encode().split())
    return text + "\n" + " ".join(["word"] * missing) + "\n"


def once(old, new):
    def change(text):
        assert old in text, f"the README no longer holds {old!r}"
        return text.replace(old, new, 1)

    return change


def first_code_line(fence, pattern, suffix):
    """A suffix added to the first line matching `pattern` inside a block
    fenced with ```fence."""

    def change(text):
        blocks = list(re.finditer(rf"^```{fence}\n(.*?)^```", text, re.M | re.S))
        for block in blocks:
            line = re.search(pattern, block.group(1), re.M)
            if line:
                at = block.start(1) + line.end()
                return text[:at] + suffix + text[at:]
        raise AssertionError(f"no ```{fence} line matches {pattern!r}")

    return change


def rename_heading(title, new_title):
    return once(f"### {title}\n", f"### {new_title}\n")


CASES = [
    (
        "a first-hour section moved below the engines",
        lambda text: move_below(text, "First run", "Engines"),
        "not the first hour's",
    ),
    (
        "the first hour grown past its lines",
        first_hour_past_its_lines,
        f"the first hour ends here, after line {checker.FIRST_HOUR_LINES}",
    ),
    (
        "the README grown past its words",
        words_past_the_limit,
        f"{checker.README_WORD_LIMIT + 1} words, more than the {checker.README_WORD_LIMIT} allowed",
    ),
    (
        "no words on what the program is before the first section",
        lambda text: re.sub(r"\A(# [^\n]*\n)(.*?)(?=^## )", r"\1\n", text, flags=re.S | re.M),
        "no title and words on what the program is",
    ),
    (
        "checking on the node led by the status report instead of --watch",
        once(
            "## Check on the node\n\n",
            "## Check on the node\n\nAsk `orvo-node-installer --status` at any time.\n\n",
        ),
        'the first command line of "Check on the node"',
    ),
    (
        "a command line mistyped",
        once("orvo-node-installer --update\n", "orvo-node-installer --updaet\n"),
        "orvo-node-installer --updaet: the usage error",
    ),
    (
        "a comment in a shell block",
        first_code_line("sh", r"^docker stop orvo-node$", "  # the node must not write meanwhile"),
        "a comment, which zsh would pass on as words",
    ),
    (
        "a comment typed at a prompt in a transcript",
        first_code_line("text", r"^\$ mkdir [^\n]*$", "  # where data will live"),
        "a comment, which zsh would pass on as words",
    ),
    (
        "a heading renamed that a link still names",
        rename_heading("Going back to the copy", "Restoring the copy"),
        "a link to #going-back-to-the-copy, a heading that is not there",
    ),
]


def run_check(program, readme, page):
    done = subprocess.run(
        [sys.executable, CHECK, program, readme, page],
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        timeout=600,
    )
    return done.returncode, done.stdout.decode(errors="replace")


def main():
    program, readme, page = sys.argv[1:4]
    faults = []
    status, output = run_check(program, readme, page)
    if status != 0:
        faults.append(f"the README as it stands: exit status {status}\n{output}")
    with open(readme, encoding="utf-8") as original:
        text = original.read()
    with tempfile.TemporaryDirectory() as scratch:
        for name, change, expected in CASES:
            copy = os.path.join(scratch, "README.md")
            with open(copy, "w", encoding="utf-8") as broken:
                broken.write(change(text))
            status, output = run_check(program, copy, page)
            if status != 1 or expected not in output:
                faults.append(f"{name}: exit status {status}, not 1 with {expected!r}:\n{output}")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{len(CASES)} broken copies of the README refused, the README itself accepted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
