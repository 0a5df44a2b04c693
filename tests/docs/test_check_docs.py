"""scripts/check_docs.py finds what it is for: broken links and anchors,
failing or wrongly marked README examples, doctests that no longer give what
they show; and leaves alone what is not a link or not meant to run. Small
trees in tmp_path for each rule, then copies of the project's own README and
docs broken on purpose, to show the checks CI runs would catch the change."""

import os
import re
import shutil
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "scripts"))
import check_docs  # noqa: E402


def tree(root, files):
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


def fake_bin(tmp_path):
    """A directory of stand-ins for the two commands, for the fixtures'
    blocks: each prints its name and its arguments."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    for name in ("wavgrid", "gridtool"):
        (bin_dir / name).write_text(f'#!/bin/sh\necho {name} "$@"\n')
        (bin_dir / name).chmod(0o755)
    return bin_dir


LINK_CASES = [
    ("a link to a missing file",
     {"README.md": "# T\n\nSee [the guide](docs/guide.md).\n"},
     ["README.md:3: link docs/guide.md: no file docs/guide.md"]),
    ("a missing anchor in another file",
     {"README.md": "# T\n\n[usage](docs/guide.md#usage)\n", "docs/guide.md": "# Guide\n\n## Use\n"},
     ["README.md:3: link docs/guide.md#usage: no heading of docs/guide.md has the anchor #usage (did you mean #use?)"]),
    ("a missing anchor in the same file",
     {"README.md": "# T\n\n## Install\n\nSee [installing](#instal).\n"},
     ["README.md:5: link #instal: no heading of README.md has the anchor #instal (did you mean #install?)"]),
    ("a repeated heading's -1 anchor exists, a -2 does not",
     {"README.md": "# T\n\n## Usage\n\n## Usage\n\n[a](#usage) [b](#usage-1) [c](#usage-2)\n"},
     ["README.md:7: link #usage-2: no heading of README.md has the anchor #usage-2 (did you mean #usage-1?)"]),
    ("links in fenced, indented and inline code are not links",
     {"README.md": "# T\n\n```sh\ncat [x](missing.md)\n```\n\n    [y](missing.md)\n\nType `[z](missing.md)` as is.\n"},
     []),
    ("a heading's punctuation and code give GitHub's slug",
     {"README.md": "# T\n\n## Python: `filter_store` on numpy (3.4 TB)\n\n[p](#python-filter_store-on-numpy-34-tb)\n"},
     []),
    ("a heading inside a code block makes no anchor",
     {"README.md": "# T\n\n```text\n## Usage\n```\n\n[u](#usage)\n"},
     ["README.md:7: link #usage: no heading of README.md has the anchor #usage"]),
    ("a missing image",
     {"README.md": "# T\n\n![preview](docs/preview.png)\n"},
     ["README.md:3: link docs/preview.png: no file docs/preview.png"]),
    ("an image that exists inside a link that does not",
     {"README.md": "# T\n\n[![preview](docs/preview.png)](docs/big.png)\n", "docs/preview.png": ""},
     ["README.md:3: link docs/big.png: no file docs/big.png"]),
    ("a link from docs to a README heading, wrapped over two lines; web links are not checked",
     {"README.md": "# T\n\n## Set up\n",
      "docs/guide.md": "# G\n\nSee the [set-up\nsteps](../README.md#set-up) and [the web](https://example.com/x.md).\n"},
     []),
    ("a broken link on a docs page",
     {"README.md": "# T\n", "docs/guide.md": "# G\n\nText.\n\n[x](../docs/none.md)\n"},
     ["docs/guide.md:5: link ../docs/none.md: no file docs/none.md"]),
    ("a link out of the repository",
     {"README.md": "# T\n\n[x](../outside.md)\n"},
     ["README.md:3: link ../outside.md: ../outside.md is outside the repository"]),
]


@pytest.mark.parametrize("files, expected", [c[1:] for c in LINK_CASES], ids=[c[0] for c in LINK_CASES])
def test_links(tmp_path, files, expected):
    root = tree(tmp_path / "repo", files)
    (tmp_path / "outside.md").write_text("# Outside\n")
    assert check_docs.check_links(root) == expected


EXAMPLE_CASES = [
    ("blocks run in order, in one directory, with the commands of --bin and WAVGRID_SOURCE",
     "```sh\ngridtool make grid.grd > made.txt\n```\n\n"
     "```sh\ngrep -qx 'gridtool make grid.grd' made.txt\ntest -f \"$WAVGRID_SOURCE/README.md\"\n```\n",
     []),
    ("a command that fails stops its block",
     "# T\n\n```sh\necho making\nfalse\necho never\n```\n",
     ["README.md:3: sh block failed (exit status 1); it printed:\n    making"]),
    ("a failure inside a pipe",
     "```sh\nfalse | cat\n```\n",
     ["README.md:1: sh block failed (exit status 1); it printed:"]),
    ("an unmarked block that needs the user's own file",
     "```sh\ncat dem.tif > copy.tif\n```\n",
     ["README.md:1: sh block failed (exit status 1); it printed:\n    cat: dem.tif: No such file or directory"]),
    ("the same block marked not run",
     "<!-- not run: needs a raster of your own -->\n```sh\ncat dem.tif > copy.tif\n```\n",
     []),
    ("a marker without a reason",
     "<!-- not run: -->\n```sh\nfalse\n```\n",
     ["README.md:2: the block's <!-- not run: REASON --> marker gives no reason"]),
    ("a marker that is not directly above its block",
     "<!-- not run: needs root -->\n\n```sh\nfalse\n```\n",
     ["README.md:1: a not-run marker must be <!-- not run: REASON --> on the line directly above a ```sh fence",
      "README.md:3: sh block failed (exit status 1); it printed:"]),
    ("blocks of other kinds are not run",
     "```console\n$ false\n```\n\n```bash\nfalse\n```\n\n```\nfalse\n```\n\n    false\n",
     []),
]


@pytest.mark.parametrize("readme, expected", [c[1:] for c in EXAMPLE_CASES], ids=[c[0] for c in EXAMPLE_CASES])
def test_examples(tmp_path, readme, expected):
    root = tree(tmp_path / "repo", {"README.md": readme})
    assert check_docs.check_examples(root, fake_bin(tmp_path)) == expected


def test_a_block_that_runs_too_long_fails(tmp_path, monkeypatch):
    monkeypatch.setattr(check_docs, "BLOCK_SECONDS", 0.5)
    root = tree(tmp_path / "repo", {"README.md": "```sh\necho started\nsleep 5\n```\n"})
    assert check_docs.check_examples(root, fake_bin(tmp_path)) == [
        "README.md:1: sh block failed (did not finish within 0.5 s); it printed:\n    started"]


def test_examples_refuse_a_bin_directory_without_the_commands(tmp_path):
    root = tree(tmp_path / "repo", {"README.md": "```sh\ntrue\n```\n"})
    assert check_docs.check_examples(root, tmp_path) == [
        f"--bin {tmp_path}: no wavgrid or gridtool command there; give the build directory"]


DOCTEST_CASES = [
    ("a session over two blocks, in a fresh working directory",
     "```python\n>>> import os\n>>> os.listdir()\n[]\n>>> total = 1 + 2\n```\n\nText.\n\n"
     "```python\n>>> total\n3\n>>> list(range(12))\n[0, 1, 2, 3, 4, 5,\n 6, 7, 8, 9, 10, 11]\n```\n",
     0, 5, None),
    ("a wrong expected output",
     "# T\n\n```python\n>>> 1 + 2\n4\n```\n",
     1, 1, 'line 4, in README.md\nFailed example:\n    1 + 2\nExpected:\n    4\nGot:\n    3'),
    ("an exception where a value is shown",
     "```python\n>>> total\n3\n```\n",
     1, 1, "NameError: name 'total' is not defined"),
    ("a python block without prompts is not run, nor a block of another kind",
     "```python\nraise SystemExit(1)\n```\n\n```text\n>>> 1\n2\n```\n",
     0, 0, None),
]


@pytest.mark.parametrize("readme, failed, attempted, shown", [c[1:] for c in DOCTEST_CASES],
                         ids=[c[0] for c in DOCTEST_CASES])
def test_doctest(tmp_path, readme, failed, attempted, shown):
    root = tree(tmp_path / "repo", {"README.md": readme})
    report = []
    assert check_docs.run_doctest(root, report.append) == (failed, attempted)
    if shown:
        assert shown in "".join(report)


@pytest.mark.parametrize("command, readme, status", [
    (["links"], "[x](gone.md)\n", 1),
    (["links"], "[x](README.md)\n", 0),
    (["examples", "--bin", "BIN"], "```sh\nfalse\n```\n", 1),
    (["examples", "--bin", "BIN"], "```sh\ntrue\n```\n", 0),
    (["doctest"], "```python\n>>> 1\n2\n```\n", 1),
    (["doctest"], "```python\n>>> 1\n1\n```\n", 0),
])
def test_exit_status(tmp_path, capsys, command, readme, status):
    root = tree(tmp_path / "repo", {"README.md": readme})
    bin_dir = str(fake_bin(tmp_path))
    assert check_docs.main([command[0], str(root)] + [bin_dir if a == "BIN" else a for a in command[1:]]) == status


# ---- the project's own README and docs, copied and broken on purpose


@pytest.fixture
def copy(tmp_path):
    """README.md and docs/ of the repository, as they are now."""
    shutil.copy(ROOT / "README.md", tmp_path / "README.md")
    if (ROOT / "docs").is_dir():
        shutil.copytree(ROOT / "docs", tmp_path / "docs")
    return tmp_path


def build_bin():
    """The directory of the built commands: WAVGRID_BUILD_DIR (ctest sets
    it), else build/."""
    named = os.environ.get("WAVGRID_BUILD_DIR")
    bin_dir = Path(named) if named else ROOT / "build"
    if not named and not (bin_dir / "gridtool").exists():
        pytest.skip("no build to run the README's examples with (set WAVGRID_BUILD_DIR)")
    return bin_dir


def all_links(root):
    for document in check_docs.documents(root):
        for line, target, is_image in check_docs.links(document.read_text().splitlines()):
            if not target.startswith(check_docs.NOT_CHECKED):
                yield document, line, target


def test_a_renamed_heading_breaks_the_real_links_to_it(copy):
    before = set(check_docs.check_links(copy))

    def heading_linked(document, target):
        path, _, anchor = target.partition("#")
        linked = (document.parent / path) if path else document
        if anchor and linked.suffix == ".md" and linked.is_file():
            for heading in re.findall(r"^#+ .*$", linked.read_text(), re.MULTILINE):
                if check_docs.slug(heading.lstrip("# ")) == anchor:
                    return linked, anchor, heading
        return None

    document, line, target, (linked, anchor, heading) = next(
        (d, n, t, heading_linked(d, t)) for d, n, t in all_links(copy) if heading_linked(d, t))
    text = linked.read_text()
    linked.write_text(text.replace(heading + "\n", heading + " renamed\n", 1))
    new = set(check_docs.check_links(copy)) - before
    first = f"{document.relative_to(copy)}:{line}: link {target}: no heading of {linked.relative_to(copy)} " \
            f"has the anchor #{anchor} (did you mean #{anchor}-renamed?)"
    assert first in new
    assert all(f"#{anchor}:" in problem for problem in new)
    print("\n".join(sorted(new)))


@pytest.mark.parametrize("kind", [".md", ".png"])
def test_a_removed_file_breaks_the_real_links_to_it(copy, kind):
    files = [(d, n, t) for d, n, t in all_links(copy) if t.split("#")[0].endswith(kind)]
    if not files:
        pytest.skip(f"README.md and docs/ link to no {kind} file")
    before = set(check_docs.check_links(copy))
    document, line, target = files[0]
    gone = Path(os.path.normpath(document.parent / target.split("#")[0]))
    shutil.rmtree(gone) if gone.is_dir() else gone.unlink()
    new = set(check_docs.check_links(copy)) - before
    assert f"{document.relative_to(copy)}:{line}: link {target}: no file {gone.relative_to(copy)}" in new
    print("\n".join(sorted(new)))


def test_a_changed_option_breaks_the_real_example(copy):
    lines = (copy / "README.md").read_text().splitlines()
    blocks, _ = check_docs.sh_blocks(lines)
    runnable = [(line, script) for line, script, reason in blocks if reason is None and "gridtool " in script]
    if not runnable:
        pytest.skip("README.md has no runnable sh block that runs gridtool")
    line, script = runnable[0]
    # Up to the end of the broken block: the blocks before it make what it
    # reads, and the ones after it cost time without showing more.
    end = next(i for i in range(line, len(lines)) if lines[i].strip().startswith("```"))
    broken = lines[:end + 1]
    command = next(i for i in range(line, end) if "gridtool " in broken[i])
    broken[command] = broken[command].replace("gridtool ", "gridtool --no-such-option ", 1)
    (copy / "README.md").write_text("\n".join(broken) + "\n")
    problems = check_docs.check_examples(copy, build_bin())
    failed = [p for p in problems if p.startswith(f"README.md:{line}: sh block failed (exit status ")]
    assert failed and "--no-such-option" in failed[0], problems
    print(failed[0])
