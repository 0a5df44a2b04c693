#!/usr/bin/env python3
"""Keeps README.md and docs/*.md true to the project they describe.

  check_docs.py links ROOT             every relative link, image and #anchor
                                       of ROOT/README.md and ROOT/docs/*.md
                                       resolves
  check_docs.py examples ROOT --bin D  README.md's ```sh blocks run and pass,
                                       with D (holding the built wavgrid and
                                       gridtool) first on PATH
  check_docs.py doctest ROOT           README.md's ```python blocks with
                                       `>>> ` prompts give what they show

A ```sh block that is not meant to run (it builds the project, needs root or
the user's own files) has the line `<!-- not run: REASON -->` directly above
its opening fence. Each check prints what is wrong as FILE:LINE: ... and
exits 1 if anything is; 0 otherwise. Standard library only, so that it runs
under Debian's Python and in the package's virtual environment alike.
"""

import argparse
import difflib
import doctest
import os
import re
import subprocess
import sys
import tempfile
import time
import unicodedata
from pathlib import Path
from urllib.parse import unquote

FENCE = re.compile(r"^( {0,3})(`{3,}|~{3,})(.*)$")
ATX_HEADING = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT_UNDERLINE = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
# An inline code span, which may wrap lines but not cross a blank line.
INLINE_CODE = re.compile(r"(`+)((?:(?!\n[ \t]*\n).)+?)(?<!`)\1(?!`)", re.DOTALL)
# [text](target "title") and ![alt](target); the text may hold one level of
# brackets, so that an image inside a link is found as well as the link.
LINK = re.compile(r"(!?)\[((?:[^\[\]]|\[[^\[\]]*\])*)\]\(\s*<?([^)\s>]*)>?(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
LINK_DEFINITION = re.compile(r"^ {0,3}\[[^\]]+\]:[ \t]*<?([^\s>]+)>?", re.MULTILINE)
NOT_CHECKED = ("http://", "https://", "mailto:")
NOT_RUN = re.compile(r"^\s*<!--\s*not run:(.*?)-->\s*$")
MARKER_LIKE = re.compile(r"^\s*<!--\s*not[ -]run\b", re.IGNORECASE)
BLOCK_SECONDS = 60


# ---------------------------------------------------------------- markdown

def documents(root):
    """README.md and docs/*.md under ROOT, those that exist."""
    found = [root / "README.md"] if (root / "README.md").is_file() else []
    return found + sorted((root / "docs").glob("*.md"))


def fenced_blocks(lines):
    """The fenced code blocks of a document's LINES: (info string, index of
    the opening fence, index of the closing fence or len(lines), body). An
    unclosed fence runs to the end, as Markdown renders it."""
    blocks, i = [], 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening or (opening.group(2)[0] == "`" and "`" in opening.group(3)):
            i += 1
            continue
        indent, fence, info = len(opening.group(1)), opening.group(2), opening.group(3).strip()
        end = i + 1
        while end < len(lines) and not re.match(rf"^ {{0,3}}{fence[0]}{{{len(fence)},}}[ \t]*$", lines[end]):
            end += 1
        body = [re.sub(rf"^ {{0,{indent}}}", "", line) for line in lines[i + 1:end]]
        blocks.append((info, i, end, body))
        i = end + 1
    return blocks


def code_line_indices(lines):
    """Indices of the lines that are code: fenced blocks with their fences,
    and indented blocks (four spaces or a tab, after a blank line)."""
    code = set()
    for _, start, end, _ in fenced_blocks(lines):
        code.update(range(start, min(end, len(lines) - 1) + 1))
    previous_blank = True
    for i, line in enumerate(lines):
        if i not in code and re.match(r"^( {4}|\t)", line) and line.strip() and (previous_blank or i - 1 in code):
            code.add(i)
        previous_blank = not line.strip() and i not in code
    return code


def prose(lines):
    """The document's text with its code blocks and inline code blanked out,
    line for line, so that what is left is where links and headings are."""
    code = code_line_indices(lines)
    text = "\n".join("" if i in code else line for i, line in enumerate(lines))
    return INLINE_CODE.sub(lambda m: re.sub(r"[^\n]", " ", m.group(0)), text)


def headings(lines):
    """The text of each heading outside code, in order (ATX and setext)."""
    kept = prose(lines).split("\n")
    found = []
    for i, line in enumerate(kept):
        if ATX_HEADING.match(line):
            found.append(ATX_HEADING.match(lines[i]).group(2) or "")
        elif i > 0 and SETEXT_UNDERLINE.match(line) and kept[i - 1].strip() and not ATX_HEADING.match(kept[i - 1]):
            found.append(lines[i - 1].strip())
    return found


def slug(heading):
    """GitHub's anchor of a heading: its rendered text lowercased, every
    character other than a letter (with its accents), digit, space, hyphen
    or underscore dropped, spaces made hyphens."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # a link shows its text
    text = re.sub(r"<[^>]+>", "", text)  # and HTML its content
    kept = "".join(c for c in text.lower() if c in " -_" or unicodedata.category(c)[0] in "LMN")
    return kept.replace(" ", "-")


def anchors(lines):
    """Every anchor a document's headings make: a repeated slug gets -1, -2,
    ... in order."""
    seen, result = {}, set()
    for heading in headings(lines):
        base = slug(heading)
        anchor = base if base not in seen else f"{base}-{seen[base]}"
        seen[base] = seen.get(base, 0) + 1
        result.add(anchor)
    return result


def links(lines):
    """(line number, target, is an image) of every link, image and link
    definition outside code."""
    text = prose(lines)

    def line_of(offset):
        return text.count("\n", 0, offset) + 1

    def inline(part, offset):
        for m in LINK.finditer(part):
            yield line_of(offset + m.start()), m.group(3), m.group(1) == "!"
            yield from inline(m.group(2), offset + m.start(2))

    found = list(inline(text, 0))
    found += [(line_of(m.start()), m.group(1), False) for m in LINK_DEFINITION.finditer(text)]
    return sorted(found)


# ------------------------------------------------------------------- links

def link_problem(root, document, target, is_image, anchors_of):
    """What is wrong with TARGET, a link in DOCUMENT (both under ROOT, an
    absolute path), or None."""
    if target.startswith(NOT_CHECKED):
        return None
    path_part, _, anchor = (unquote(part) for part in target.partition("#"))
    if is_image and not path_part:
        return "an image needs a file"
    base = root if path_part.startswith("/") else document.parent
    destination = Path(os.path.normpath(base / path_part.lstrip("/"))) if path_part else document
    if not destination.is_relative_to(root):
        return f"{path_part} is outside the repository"
    if not destination.exists():
        return f"no file {destination.relative_to(root)}"
    if not anchor or destination.suffix.lower() != ".md" or not destination.is_file():
        return None
    known = anchors_of(destination)
    if anchor in known:
        return None
    close = difflib.get_close_matches(anchor, sorted(known), n=1)
    hint = f" (did you mean #{close[0]}?)" if close else ""
    return f"no heading of {destination.relative_to(root)} has the anchor #{anchor}{hint}"


def check_links(root):
    """FILE:LINE: messages for every link of the documents that does not
    resolve."""
    root, cache = root.resolve(), {}

    def anchors_of(path):
        if path not in cache:
            cache[path] = anchors(path.read_text(encoding="utf-8").splitlines())
        return cache[path]

    problems = []
    for document in documents(root):
        for line, target, is_image in links(document.read_text(encoding="utf-8").splitlines()):
            problem = link_problem(root, document, target, is_image, anchors_of)
            if problem:
                problems.append(f"{document.relative_to(root)}:{line}: link {target}: {problem}")
    return problems


# ---------------------------------------------------------------- examples

def sh_blocks(lines):
    """README's ```sh blocks as (line of the opening fence, body, reason it is
    not run or None), and the problems of its not-run markers: an empty
    reason, or a marker that is not directly above a ```sh fence."""
    blocks, problems, marked = [], [], set()
    for info, start, _, body in fenced_blocks(lines):
        if info != "sh":
            continue
        marker = NOT_RUN.match(lines[start - 1]) if start > 0 else None
        reason = marker.group(1).strip() if marker else None
        if marker:
            marked.add(start - 1)
            if not reason:
                problems.append(f"{start + 1}: the block's <!-- not run: REASON --> marker gives no reason")
        blocks.append((start + 1, "\n".join(body) + "\n", reason))
    for i, line in enumerate(lines):
        if MARKER_LIKE.match(line) and i not in marked:
            problems.append(f"{i + 1}: a not-run marker must be <!-- not run: REASON --> on the line "
                            "directly above a ```sh fence")
    return blocks, problems


def run_block(script, cwd, env):
    """Runs a block as bash -e -o pipefail in CWD: (None if it passed, else
    how it failed; what it printed)."""
    try:
        result = subprocess.run(["bash", "-e", "-o", "pipefail", "-c", script], cwd=cwd, env=env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True, timeout=BLOCK_SECONDS)
    except subprocess.TimeoutExpired as stopped:
        printed = stopped.stdout or b""
        return f"did not finish within {BLOCK_SECONDS} s", printed.decode(errors="replace")
    return (f"exit status {result.returncode}" if result.returncode else None), result.stdout


def check_examples(root, bin_dir):
    """Runs README's ```sh blocks in order in one fresh directory; the
    FILE:LINE: messages of the blocks that fail or are marked wrongly."""
    missing = [name for name in ("wavgrid", "gridtool") if not os.access(bin_dir / name, os.X_OK)]
    if missing:
        return [f"--bin {bin_dir}: no {' or '.join(missing)} command there; give the build directory"]
    root, readme = root.resolve(), root / "README.md"
    blocks, problems = sh_blocks(readme.read_text(encoding="utf-8").splitlines())
    problems = [f"README.md:{p}" for p in problems]
    env = {**os.environ, "PATH": f"{bin_dir.resolve()}{os.pathsep}{os.environ.get('PATH', '')}",
           "WAVGRID_SOURCE": str(root)}
    ran = skipped = 0
    with tempfile.TemporaryDirectory(prefix="readme-sh-") as work:
        for line, script, reason in blocks:
            if reason is not None:
                skipped += 1
                continue
            started = time.monotonic()
            failure, printed = run_block(script, work, env)
            ran += 1
            print(f"README.md:{line}: sh block {'FAILED' if failure else 'passed'} "
                  f"({time.monotonic() - started:.1f} s)")
            if failure:
                shown = "".join(f"\n    {text}" for text in printed.splitlines())
                problems.append(f"README.md:{line}: sh block failed ({failure}); it printed:{shown}")
    print(f"README.md: {ran} sh blocks run, {skipped} marked not run")
    return problems


# ----------------------------------------------------------------- doctest

def doctest_text(lines):
    """The README with every line outside its doctest ```python blocks
    blanked: one doctest whose line numbers are the README's own."""
    kept = [""] * len(lines)
    for info, start, end, body in fenced_blocks(lines):
        if info == "python" and any(">>> " in line or line.strip() == ">>>" for line in body):
            kept[start + 1:end] = body
    return "\n".join(kept) + "\n"


def run_doctest(root, out=sys.stdout.write):
    """Runs README's doctest blocks in a fresh working directory, reporting
    failures through OUT; returns doctest's (failed, attempted)."""
    readme = root / "README.md"
    text = doctest_text(readme.read_text(encoding="utf-8").splitlines())
    test = doctest.DocTestParser().get_doctest(text, {"__name__": "README"}, "README.md", str(readme), 0)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    before = os.getcwd()
    with tempfile.TemporaryDirectory(prefix="readme-doctest-") as work:
        os.chdir(work)
        try:
            runner.run(test, out=out)
        finally:
            os.chdir(before)
    return runner.failures, runner.tries


# -------------------------------------------------------------------- main

def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("links", help="relative links, images and anchors resolve").add_argument("root", type=Path)
    examples = commands.add_parser("examples", help="README's ```sh blocks run and pass")
    examples.add_argument("root", type=Path)
    examples.add_argument("--bin", type=Path, required=True, help="the directory of the built wavgrid and gridtool")
    commands.add_parser("doctest", help="README's ```python doctest blocks pass").add_argument("root", type=Path)
    args = parser.parse_args(argv)
    if not (args.root / "README.md").is_file():
        print(f"{args.root}: no README.md there; give the repository's root", file=sys.stderr)
        return 2
    if args.command == "doctest":
        failed, attempted = run_doctest(args.root)
        print(f"README.md: {attempted} doctest examples, {failed} failed")
        return 1 if failed else 0
    problems = check_links(args.root) if args.command == "links" else check_examples(args.root, args.bin)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
