"""The manual pages: wavgrid's, written by hand, says what the table of
messages and statuses in docs/grid-format.md says, row for row; gridtool's, made by
help2man, covers every subcommand and option the built command has; both
format without a warning."""

import gzip
import re
import subprocess

import pytest
from conftest import ROOT, run


def readme_table(heading_row):
    """The rows of the table in docs/grid-format.md (wavgrid's own page of
    the docs) whose header is HEADING_ROW, as lists of cells with the
    Markdown code marks taken off."""
    lines = (ROOT / "docs" / "grid-format.md").read_text().splitlines()
    start = lines.index(heading_row) + 2  # past the header and the |---| line
    rows = []
    for line in lines[start:]:
        if not line.startswith("|"):
            break
        cells = re.split(r"(?<!\\)\|", line.strip())[1:-1]
        rows.append([" ".join(c.replace("`", "").split()) for c in cells])
    return rows


def roff_text(text):
    """Roff source as it reads: font changes dropped, escapes resolved."""
    text = re.sub(r"\\f[BIRP]", "", text)
    for escape, plain in ((r"\-", "-"), (r"\(aq", "'"), (r"\(dq", '"'), (r"\&", ""), (r"\e", "\\")):
        text = text.replace(escape, plain)
    return " ".join(text.split())


def page_section(source, name):
    """The .TP entries of a page's section: (tag, body) pairs as they read."""
    section = re.search(rf'^\.SH "?{name}"?\n(.*?)(?=^\.SH |\Z)', source, re.MULTILINE | re.DOTALL).group(1)
    entries = []
    for entry in section.split(".TP\n")[1:]:
        tag, _, body = entry.partition("\n")
        tag = re.sub(r"^\.B ", "", tag)
        body = "\n".join(line for line in body.splitlines() if line and not line.startswith(".PP"))
        entries.append((roff_text(tag), roff_text(body)))
    return entries


@pytest.fixture(scope="module")
def wavgrid_page(build_dir):
    return gzip.decompress((build_dir / "man" / "wavgrid.1.gz").read_bytes()).decode()


@pytest.fixture(scope="module")
def gridtool_page(build_dir):
    return gzip.decompress((build_dir / "man" / "gridtool.1.gz").read_bytes()).decode()


def test_wavgrid_page_lists_the_readmes_messages(wavgrid_page):
    readme = [tuple(row) for row in readme_table("| text | when |")]
    assert len(readme) > 10
    assert page_section(wavgrid_page, "DIAGNOSTICS") == readme


def test_wavgrid_page_lists_the_readmes_exit_statuses(wavgrid_page):
    # The page's table of statuses is wavgrid's (gridtool's is in gridtool.md).
    readme = [tuple(row) for row in readme_table("| status | meaning |")]
    assert [s for s, _ in readme] == ["0", "1", "2", "3", "4", "5"]
    assert page_section(wavgrid_page, "EXIT STATUS") == readme


def test_wavgrid_page_carries_the_version(wavgrid_page, version):
    assert f'"wavgrid {version}"' in wavgrid_page


def test_gridtool_page_covers_every_subcommand_and_option(gridtool_page, build_dir):
    text = roff_text(gridtool_page)
    gridtool = build_dir / "gridtool"
    top = run([gridtool, "--help"], build_dir).stdout
    subcommands = re.findall(r"^  (\w+) ", top.split("Subcommands:")[1], re.MULTILINE)
    assert "filter" in subcommands and len(subcommands) >= 7
    for subcommand in [None, *subcommands]:
        argv = [gridtool, "--help"] if subcommand is None else [gridtool, subcommand, "--help"]
        options = set(re.findall(r"^  (-[-\w,]+)", run(argv, build_dir).stdout, re.MULTILINE))
        if subcommand is not None:
            assert f"gridtool {subcommand} [OPTIONS]" in text, subcommand
        for option in options:
            assert option in text, (subcommand, option)
    assert "--progress-lines" in text
    assert re.search(r'^\.TH GRIDTOOL "?1"? ', gridtool_page, re.MULTILINE)


@pytest.mark.parametrize("page", ["wavgrid", "gridtool"])
def test_pages_format_without_warnings(build_dir, page):
    source = gzip.decompress((build_dir / "man" / f"{page}.1.gz").read_bytes())
    result = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8"], input=source, capture_output=True)
    assert result.returncode == 0 and result.stderr == b"", result.stderr.decode()
