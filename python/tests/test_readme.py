"""README.md's Python sessions (its ```python blocks with `>>> ` prompts) run
as one doctest with the installed package and give what they show; and the
check fails when the README's shown output no longer matches."""

import shutil
import sys

import pytest
from conftest import ROOT

sys.path.insert(0, str(ROOT / "scripts"))
import check_docs  # noqa: E402


def test_the_readme_sessions_give_what_they_show():
    report = []
    failed, attempted = check_docs.run_doctest(ROOT, report.append)
    assert attempted > 0, "README.md shows no Python session (```python blocks with >>> prompts)"
    assert failed == 0, "".join(report)


def first_shown_output(lines):
    """The index of the first line of expected output in README's sessions."""
    text = check_docs.doctest_text(lines).split("\n")
    for i in range(1, len(text)):
        previous, line = text[i - 1].lstrip(), text[i].lstrip()
        if previous.startswith((">>>", "...")) and line and not line.startswith((">>>", "...")):
            return i
    return None


def test_a_changed_output_in_the_real_readme_is_caught(tmp_path):
    lines = (ROOT / "README.md").read_text().splitlines()
    shown = first_shown_output(lines)
    if shown is None:
        pytest.skip("README.md's sessions show no output")
    indent = len(lines[shown]) - len(lines[shown].lstrip())
    lines[shown] = lines[shown][:indent] + "changed " + lines[shown][indent:]
    (tmp_path / "README.md").write_text("\n".join(lines) + "\n")
    report = []
    failed, _ = check_docs.run_doctest(tmp_path, report.append)
    assert failed >= 1
    assert "changed " in "".join(report)
    print("".join(report))
