#!/usr/bin/env python3
"""Runs every command line of the program that the documents show.

    document_commands.py PROGRAM README.md PAGE.1

Finds each `orvo-node-installer ...` in the README's code (fenced blocks
line by line, inline spans across line breaks) and in the man page's code
(the bold macros and the .EX examples, the SYNOPSIS aside), and runs PROGRAM
with its arguments: with a PATH that holds no docker, in an empty directory
of its own, input from /dev/null, a HOME of its own and fakes of launchctl
and osascript first on that PATH. None may end in the usage error (exit
status 2), by a signal, or by the time limit: a document that shows an
option the program does not take fails here. The README's launchd agent
must also be a well-formed property list that sets PATH, since launchd's
own holds neither of the directories where the program and docker live.
And the README's shell lines carry no comments (its `sh` blocks, and the
lines typed at a `$ ` prompt in its other blocks): macOS's shell, zsh,
takes a `#` typed at its prompt for a word.

The README holds at most README_WORD_LIMIT words, counted as `wc -w`
counts them. It also leads a new user through their first hour in its first
FIRST_HOUR_LINES lines: after its title and what the program is, its first
sections are FIRST_HOUR's, in that order, and the section after them starts
within those lines; the first command line of "Check on the node" is
FIRST_CHECK's. Every link to a heading of the README (`(#anchor)`) names
one that is there, so that what moved is still found from where it stood.

PROGRAM --help fits a screen: at most HELP_LINES lines of at most
HELP_COLUMNS characters. The man page has man-pages(7)'s sections in its
order, with the page's own between FILES and NOTES (PAGE_SECTIONS), and
rendered at 80 columns, as the packaging test renders it, it is at most
PAGE_LINES lines long.
Exits 1 with a line for each fault.
"""

import os
import plistlib
import re
import shlex
import subprocess
import sys
import tempfile

NAME = "orvo-node-installer"
OPERATORS = ";&|()<>"
# Where the name stands for the program and not the command: `man NAME`,
# `brew install NAME`, `command -v NAME`.
NOT_COMMANDS = {"man", "install", "uninstall", "reinstall", "-v", "which"}
# A word the documents write for a value of the reader's own.
PLACEHOLDER = re.compile(r"^(<[^>]*>|[A-Z][A-Z_]+)$")
SAMPLE_ADDRESS = "0xAbC123"
# launchd's PATH holds neither: the program and docker are in one of them.
LAUNCHD_PATH_DIRECTORIES = ("/usr/local/bin", "/opt/homebrew/bin")
# A new user's first hour, in the order they live it.
FIRST_HOUR = (
    "Requirements",
    "Install",
    "First run",
    "Check on the node",
    "Update the node",
    "The disk",
    "Uninstall",
)
FIRST_HOUR_LINES = 500
FIRST_CHECK = ["--watch"]
# The README's length in words as `wc -w` counts them, code and tables
# included: what it outgrows goes to the man page or HACKING.md.
README_WORD_LIMIT = 5000
# --help: one screen of a terminal.
HELP_LINES = 40
HELP_COLUMNS = 80
# The man page's sections: man-pages(7)'s, in its order, with the page's own
# (JSON OUTPUT, UPDATE AND ROLLBACK, DIAGNOSTICS) after FILES, before NOTES.
PAGE_SECTIONS = (
    "NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "ENVIRONMENT", "FILES",
    "JSON OUTPUT", "UPDATE AND ROLLBACK", "DIAGNOSTICS",
    "NOTES", "BUGS", "EXAMPLES", "SEE ALSO",
)
# The page's length at 80 columns: no longer than before the README's
# reference moved into it.
PAGE_LINES = 735


def arguments_after(text, where):
    """The arguments of the shell command that `text` begins with: up to the
    first control operator, without redirections and comments."""
    # A descriptor number before a redirection is part of the redirection.
    text = re.sub(r"(?<!\S)\d+(?=[<>])", "", text)
    lexer = shlex.shlex(text, posix=True, punctuation_chars=OPERATORS)
    lexer.whitespace_split = True
    lexer.commenters = "#"
    words = []
    skip_target = False
    try:
        for token in lexer:
            if token and all(c in OPERATORS for c in token):
                if "<" in token or ">" in token:
                    skip_target = True
                    continue
                break
            if skip_target:
                skip_target = False
                continue
            words.append(SAMPLE_ADDRESS if PLACEHOLDER.match(token) else token)
    except ValueError as error:
        raise SystemExit(f"{where}: cannot read the command line {text!r}: {error}")
    return words


def command_lines(code, where):
    """Every command line of the program in a piece of code."""
    found = []
    for match in re.finditer(r"(?<![^\s>(])" + re.escape(NAME) + r"(?=\s|$)", code):
        before = code[: match.start()].split()
        if before and before[-1] in NOT_COMMANDS:
            continue
        found.append((where, arguments_after(code[match.end() :], where)))
    return found


def shell_comment(line, where):
    """A fault when a shell line holds a word that begins with `#`."""
    lexer = shlex.shlex(line, posix=True)
    lexer.whitespace_split = True
    lexer.commenters = ""
    try:
        if any(word.startswith("#") for word in lexer):
            return [f"{where}: a comment, which zsh would pass on as words: {line.strip()}"]
    except ValueError as error:
        return [f"{where}: cannot read the shell line {line.strip()!r}: {error}"]
    return []


def readme_commands(path):
    """The README's command lines, and the faults of its shell blocks."""
    found, faults = [], []
    fence = re.compile(r"^\s*```(\w*)")
    prose = []
    language = None
    with open(path, encoding="utf-8") as readme:
        lines = readme.read().split("\n")
    number = 0
    while number < len(lines):
        line = lines[number]
        number += 1
        opening = fence.match(line)
        if opening:
            language = opening.group(1) if language is None else None
            prose.append("")
            continue
        if language is None:
            prose.append(line)
            continue
        where = f"{path}:{number}"
        while line.endswith("\\") and number < len(lines):
            line = line[:-1] + " " + lines[number]
            number += 1
        found += command_lines(line, where)
        if language == "sh":
            faults += shell_comment(line, where)
        elif line.lstrip().startswith("$ "):
            faults += shell_comment(line.lstrip()[2:], where)
    for span in re.findall(r"`([^`]*)`", " ".join(prose)):
        found += command_lines(span, f"{path}, in `{span}`")
    return found, faults


def code_commands(lines, where):
    """The command lines of the program in a piece of the README, in the
    order they stand: its fenced lines and its inline spans."""
    found = []
    prose = []
    in_code = False
    for line in lines + ["```"]:
        if re.match(r"^\s*```", line):
            if not in_code:
                for span in re.findall(r"`([^`]*)`", " ".join(prose)):
                    found += command_lines(span, where)
                prose = []
            in_code = not in_code
        elif in_code:
            found += command_lines(line, where)
        else:
            prose.append(line)
    return found


def headings(lines):
    """The README's headings outside code: (line number, level, title)."""
    found = []
    in_code = False
    for number, line in enumerate(lines, start=1):
        if re.match(r"^\s*```", line):
            in_code = not in_code
            continue
        heading = re.match(r"^(#{1,6}) +(.*?) *#* *$", line)
        if heading and not in_code:
            found.append((number, len(heading.group(1)), heading.group(2)))
    return found


def anchor(title):
    """The anchor GitHub gives a heading: lower case, punctuation dropped,
    blanks made hyphens."""
    title = re.sub(r"`", "", title.lower())
    return re.sub(r"[^\w\- ]", "", title).replace(" ", "-")


def structure_faults(path, found_commands):
    """The faults of the README's first hour and of its links to headings."""
    with open(path, encoding="utf-8") as readme:
        lines = readme.read().split("\n")
    all_headings = headings(lines)
    faults = []
    sections = [(number, title) for number, level, title in all_headings if level == 2]
    titles = [title for _, title in sections]
    if titles[: len(FIRST_HOUR)] != list(FIRST_HOUR):
        faults.append(
            f"{path}: the first sections are {titles[:len(FIRST_HOUR)]}, "
            f"not the first hour's {list(FIRST_HOUR)}"
        )
    elif len(sections) > len(FIRST_HOUR) and sections[len(FIRST_HOUR)][0] > FIRST_HOUR_LINES + 1:
        number, title = sections[len(FIRST_HOUR)]
        faults.append(
            f"{path}:{number}: the first hour ends here, after line {FIRST_HOUR_LINES} "
            f"(\"{title}\" should start by line {FIRST_HOUR_LINES + 1})"
        )
    title_line = next((number for number, level, _ in all_headings if level == 1), None)
    first_section = sections[0][0] if sections else len(lines)
    if title_line is None or not "".join(lines[title_line:first_section - 1]).strip():
        faults.append(f"{path}: no title and words on what the program is before the first section")
    check = [number for number, title in sections if title == "Check on the node"]
    if check:
        end = next((number for number, _ in sections if number > check[0]), len(lines) + 1)
        in_check = code_commands(lines[check[0] : end - 1], f"{path}:{check[0]}")
        if not in_check or in_check[0][1][: len(FIRST_CHECK)] != FIRST_CHECK:
            first = shlex.join([NAME, *in_check[0][1]]) if in_check else "none"
            faults.append(
                f"{path}:{check[0]}: the first command line of \"Check on the node\" is "
                f"{first}, not {shlex.join([NAME, *FIRST_CHECK])}"
            )
    anchors = set()
    for _, _, title in all_headings:
        name = anchor(title)
        suffix = 0
        while (name if suffix == 0 else f"{name}-{suffix}") in anchors:
            suffix += 1
        anchors.add(name if suffix == 0 else f"{name}-{suffix}")
    for number, line in enumerate(lines, start=1):
        for target in re.findall(r"\]\(#([^)]*)\)", line):
            if target not in anchors:
                faults.append(f"{path}:{number}: a link to #{target}, a heading that is not there")
    return faults


def word_faults(path):
    """A fault when the README has more words than README_WORD_LIMIT. Words
    are what `wc -w` counts: runs of bytes between ASCII white space."""
    with open(path, "rb") as readme:
        words = len(readme.read().split())
    if words > README_WORD_LIMIT:
        return [f"{path}: {words} words, more than the {README_WORD_LIMIT} allowed"]
    return []


def roff_text(text, where):
    """Roff's escapes of a man page line as the reader sees them."""
    text = re.sub(r"\\f(\(..|\[[^]]*\]|.)", "", text)
    for escape, plain in (("\\-", "-"), ("\\(rs", "\\"), ("\\e", "\\"), ("\\&", ""), ("\\ ", " ")):
        text = text.replace(escape, plain)
    if "\\" in text:
        raise SystemExit(f"{where}: an escape this check cannot read: {text!r}")
    return text


def macro_arguments(text):
    """The arguments of a roff macro line, double quotes grouping."""
    return [a if not a.startswith('"') else a[1:-1] for a in re.findall(r'"[^"]*"|\S+', text)]


def page_commands(path):
    found = []
    section = ""
    in_example = False
    with open(path, encoding="utf-8") as page:
        for number, line in enumerate(page, start=1):
            line = line.rstrip("\n")
            where = f"{path}:{number}"
            if line.startswith(".SH "):
                section = line[4:].strip('"')
            if line.startswith(".EX"):
                in_example = True
            elif line.startswith(".EE"):
                in_example = False
            elif in_example:
                found += command_lines(roff_text(line, where), where)
            elif section != "SYNOPSIS":
                macro = re.match(r"^\.(B|BR|RB|BI|IB)\s+(.*)$", line)
                if macro:
                    joiner = " " if macro.group(1) == "B" else ""
                    text = joiner.join(macro_arguments(macro.group(2)))
                    found += command_lines(roff_text(text, where), where)
    return found


def launchd_agent_commands(path):
    """The command lines of the README's launchd agent; its faults as lines."""
    with open(path, encoding="utf-8") as readme:
        blocks = re.findall(r"^\s*```xml\n(.*?)^\s*```", readme.read(), re.S | re.M)
    agents = [b for b in blocks if "<plist" in b]
    if not agents:
        return [], [f"{path}: no launchd agent (a ```xml block holding a plist)"]
    found, faults = [], []
    for block in agents:
        try:
            agent = plistlib.loads(block.encode())
        except Exception as error:  # plistlib raises the XML parser's own errors
            faults.append(f"{path}: the launchd agent is not a property list: {error}")
            continue
        where = f"{path}, launchd agent {agent.get('Label')!r}"
        search_path = agent.get("EnvironmentVariables", {}).get("PATH", "")
        for directory in LAUNCHD_PATH_DIRECTORIES:
            if directory not in search_path.split(":"):
                faults.append(f"{where}: its PATH ({search_path!r}) lacks {directory}")
        if not isinstance(agent.get("StartInterval"), int) or agent["StartInterval"] <= 0:
            faults.append(f"{where}: no StartInterval of seconds")
        program = agent.get("ProgramArguments", [])
        if program[:2] == ["/bin/sh", "-c"] and len(program) == 3:
            found += command_lines(program[2], where)
        elif program and os.path.basename(program[0]) == NAME:
            found.append((where, program[1:]))
        if not found:
            faults.append(f"{where}: runs no {NAME}")
    return found, faults


def help_faults(program):
    """The faults of PROGRAM --help against one screen."""
    done = subprocess.run([program, "--help"], stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=20)
    where = f"{NAME} --help"
    if done.returncode != 0:
        return [f"{where}: exit status {done.returncode}"]
    lines = done.stdout.decode(errors="replace").rstrip("\n").split("\n")
    faults = []
    if len(lines) > HELP_LINES:
        faults.append(f"{where}: {len(lines)} lines, more than {HELP_LINES}")
    for number, line in enumerate(lines, start=1):
        if len(line) > HELP_COLUMNS:
            faults.append(f"{where}, line {number}: {len(line)} columns, more than {HELP_COLUMNS}")
    return faults


def page_faults(path):
    """The faults of the man page's order of sections and of its length."""
    with open(path, encoding="utf-8") as page:
        titles = [" ".join(macro_arguments(line[4:]))
                  for line in page.read().split("\n") if line.startswith(".SH ")]
    faults = []
    if tuple(titles) != PAGE_SECTIONS:
        faults.append(f"{path}: the sections are {titles}, not in the order {list(PAGE_SECTIONS)}")
    try:
        rendered = subprocess.run(
            ["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=80n", "-rLT=80n", path],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            timeout=60, check=True,
        ).stdout.decode(errors="replace")
    except (OSError, subprocess.SubprocessError) as error:
        return faults + [f"{path}: cannot render it with groff: {error}"]
    length = len(rendered.rstrip("\n").split("\n"))
    if length > PAGE_LINES:
        faults.append(f"{path}: {length} lines at 80 columns, more than {PAGE_LINES}")
    return faults


# Stand-ins for the Mac's tools that --watch, --unwatch and --notify run,
# so that on a Mac no documented line loads a real agent or posts a real
# notification.
FAKE_MAC_TOOLS = ("launchctl", "osascript")


def run(program, arguments):
    """The exit status of the program run as the check wants it, or a fault."""
    with tempfile.TemporaryDirectory() as no_docker, tempfile.TemporaryDirectory() as empty, \
            tempfile.TemporaryDirectory() as home:
        for tool in FAKE_MAC_TOOLS:
            fake = os.path.join(no_docker, tool)
            with open(fake, "w", encoding="utf-8") as script:
                script.write("#!/bin/sh\nexit 0\n")
            os.chmod(fake, 0o755)
        try:
            done = subprocess.run(
                [program, *arguments],
                cwd=empty,
                env={"PATH": no_docker, "HOME": home,
                     "XDG_STATE_HOME": os.path.join(home, "state")},
                stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE,
                stderr=subprocess.STDOUT,
                timeout=20,
            )
        except subprocess.TimeoutExpired:
            return None, "did not end within 20 s"
        if done.returncode == 2:
            return 2, "the usage error: " + done.stdout.decode(errors="replace").strip()
        if done.returncode < 0:
            return done.returncode, f"ended by signal {-done.returncode}"
        return done.returncode, None


def main():
    program, readme, page = sys.argv[1:4]
    program = os.path.abspath(program)  # it runs in a directory of its own
    commands = []
    readme_found, faults = readme_commands(readme)
    faults += structure_faults(readme, readme_found)
    faults += word_faults(readme)
    for document, found in ((readme, readme_found), (page, page_commands(page))):
        if not any(arguments for _, arguments in found):
            faults.append(f"{document}: no command line of {NAME} with arguments found")
        commands += found
    faults += help_faults(program)
    faults += page_faults(page)
    agent_commands, agent_faults = launchd_agent_commands(readme)
    commands += agent_commands
    faults += agent_faults
    checked = set()
    for where, arguments in commands:
        if tuple(arguments) in checked:
            continue
        checked.add(tuple(arguments))
        _, fault = run(program, arguments)
        if fault:
            faults.append(f"{where}: {shlex.join([NAME, *arguments])}: {fault}")
    for fault in faults:
        print(fault)
    if faults:
        return 1
    print(f"{len(checked)} command lines of the documents accepted")
    return 0


if __name__ == "__main__":
    sys.exit(main())
