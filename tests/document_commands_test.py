#!/usr/bin/env python3
"""Each check of tests/support/document_commands.py fails on a copy of the
README, the man page or the program that breaks it, and the documents as
they stand pass them all.

    document_commands_test.py PROGRAM README.md PAGE.1

Every case changes one thing in a copy of the README or the page, or puts
a stand-in of the program that answers --help otherwise in its place, and
expects the check to exit 1 with a line that names that fault; the limits'
own values are accepted. Exits 1 with a line for each case that went
otherwise.
"""

import os
import re
import subprocess
import sys
import tempfile

SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "support")
CHECK = os.path.join(SUPPORT, "document_commands.py")
sys.path.insert(0, SUPPORT)
import document_commands  # noqa: E402  (the limits the check holds the documents to)
checker = document_commands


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


def page_section_moved(title, before):
    """The page's section `title` moved to just before the section `before`."""

    def change(text, page):
        parts = re.split(r"^(?=\.SH )", text, flags=re.M)
        moved = next(part for part in parts if part.startswith(f".SH {title}\n"))
        parts.remove(moved)
        at = next(i for i, part in enumerate(parts) if part.startswith(f".SH {before}\n"))
        return "".join(parts[:at] + [moved] + parts[at:])

    return change


def rendered_lines(page):
    return len(subprocess.run(
        ["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=80n", "-rLT=80n", page],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=True,
    ).stdout.decode(errors="replace").rstrip("\n").split("\n"))


def page_grown_to(lines):
    """The page made `lines` long at 80 columns by lines of its BUGS."""

    def change(text, page):
        missing = lines - rendered_lines(page)
        assert missing > 0, f"the page is already {lines - missing} lines long"
        return once(".SH EXAMPLES\n", ".br\nAnother line.\n" * missing + ".SH EXAMPLES\n")(text)

    return change


LENGTH_FAULT = f"lines at 80 columns, more than {document_commands.PAGE_LINES}"

# (name, change of the page's text given the page's path, the fault line's
# words or None when the copy must raise no fault of the page)
PAGE_CASES = [
    (
        "EXIT STATUS after DIAGNOSTICS",
        page_section_moved("EXIT STATUS", "NOTES"),
        "not in the order",
    ),
    (
        "a section of the page's own among the standard ones",
        page_section_moved("DIAGNOSTICS", "OPTIONS"),
        "not in the order",
    ),
    (
        "a subsection of NOTES made a section of its own",
        lambda text, page: once(".SS Ports\n", ".SH PORTS\n")(text),
        "not in the order",
    ),
    (
        "the page one line longer than its limit",
        page_grown_to(document_commands.PAGE_LINES + 1),
        LENGTH_FAULT,
    ),
    (
        "the page exactly at its limit",
        page_grown_to(document_commands.PAGE_LINES),
        None,
    ),
]


def help_grown_to(lines):
    def change(text):
        have = text.rstrip("\n").split("\n")
        return "\n".join(have + ["  another line"] * (lines - len(have))) + "\n"

    return change


def help_line_widened_to(columns):
    def change(text):
        first, rest = text.split("\n", 1)
        return first + " " * (columns - len(first) - 1) + "x\n" + rest

    return change


HELP_CASES = [
    (
        "--help one line longer than a screen",
        help_grown_to(document_commands.HELP_LINES + 1),
        f"lines, more than {document_commands.HELP_LINES}",
    ),
    (
        "--help with a line one column too wide",
        help_line_widened_to(document_commands.HELP_COLUMNS + 1),
        f"line 1: {document_commands.HELP_COLUMNS + 1} columns",
    ),
    (
        "--help exactly a screen",
        lambda text: help_line_widened_to(document_commands.HELP_COLUMNS)(
            help_grown_to(document_commands.HELP_LINES)(text)),
        None,
    ),
]


def stand_in(program, scratch, help_text):
    """A program that answers --help with `help_text` and runs PROGRAM for
    everything else."""
    with open(os.path.join(scratch, "help.txt"), "w", encoding="utf-8") as answer:
        answer.write(help_text)
    path = os.path.join(scratch, "orvo-node-installer")
    with open(path, "w", encoding="utf-8") as script:
        script.write(
            "#!/bin/sh\n"
            f"if [ \"$1\" = --help ]; then exec /bin/cat '{scratch}/help.txt'; fi\n"
            f"exec '{program}' \"$@\"\n"
        )
    os.chmod(path, 0o755)
    return path


def page_and_help_faults(program, readme, page):
    """The cases of the man page's and --help's checks that went otherwise."""
    faults = []
    help_text = subprocess.run([program, "--help"], stdout=subprocess.PIPE, check=True).stdout
    with open(page, encoding="utf-8") as original:
        text = original.read()
    with tempfile.TemporaryDirectory() as scratch:
        for name, change, expected in PAGE_CASES:
            copy = os.path.join(scratch, "orvo-node-installer.1")
            with open(copy, "w", encoding="utf-8") as broken:
                broken.write(change(text, page))
            faults += judged(name, run_check(program, readme, copy), copy, expected)
        for name, change, expected in HELP_CASES:
            with tempfile.TemporaryDirectory() as bin_dir:
                wrapper = stand_in(program, bin_dir, change(help_text.decode()))
                faults += judged(name, run_check(wrapper, readme, page),
                                 f"{document_commands.NAME} --help", expected)
    return faults


def judged(name, outcome, where, expected):
    """A fault when the check did not refuse the copy for `expected`, or
    refused for the page or --help a copy `expected` None accepts."""
    status, output = outcome
    if expected is None:
        mine = [line for line in output.split("\n") if line.startswith(where)
                and ("more than" in line or "not in the order" in line)]
        return [f"{name}: refused:\n{output}"] if mine else []
    if status != 1 or expected not in output:
        return [f"{name}: exit status {status}, not 1 with {expected!r}:\n{output}"]
    return []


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
    faults += page_and_help_faults(program, readme, page)
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{len(CASES)} broken copies of the README refused, the README itself accepted; "
          f"{len(PAGE_CASES) + len(HELP_CASES)} copies of the page and --help judged")
    return 0


if __name__ == "__main__":
    sys.exit(main())
