"""The Debian package cpack makes: its control fields (the version, a
description, dependencies computed from the binaries), its files (the
commands, gzipped manual pages, the copyright file, the changelog, the QGIS
plugin), and the commands run from the unpacked package as they run from the
build."""

import gzip
import re
import subprocess

import pytest
from conftest import INSTALLED, ROOT, outputs_of_both_commands, run

@pytest.fixture(scope="module")
def deb(build_dir, tmp_path_factory):
    out = tmp_path_factory.mktemp("package")
    run(["cpack", "-G", "DEB", "-B", out, "--config", build_dir / "CPackConfig.cmake"], build_dir)
    packages = list(out.glob("*.deb"))
    assert len(packages) == 1, packages
    return packages[0]


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name], deb.parent).stdout.rstrip("\n")


def test_control_fields(deb, version):
    assert field(deb, "Package") == "wavgrid"
    assert field(deb, "Version") == f"{version}-1"
    assert deb.name == f"wavgrid_{version}-1_{field(deb, 'Architecture')}.deb"
    summary, *body = field(deb, "Description").split("\n")
    assert summary and len(body) > 3, "a summary line and a paragraph"
    # dpkg-shlibdeps names the packages of the libraries the binaries link;
    # nothing written by hand names these.
    depends = [d.split(" ")[0] for d in field(deb, "Depends").split(", ")]
    for library in ("libc6", "libstdc++6"):
        assert library in depends
    assert any(d.startswith("libgdal") for d in depends), depends


def test_holds_the_commands_gzipped_pages_copyright_and_plugin(deb, tmp_path):
    listing = run(["dpkg-deb", "-c", deb], tmp_path).stdout.splitlines()
    files = {line.split()[-1] for line in listing if line.startswith("-")}
    assert files == {f"./usr/{p}" for p in INSTALLED}
    run(["dpkg-deb", "-x", deb, tmp_path], tmp_path)
    for page in ("wavgrid", "gridtool"):
        text = gzip.decompress((tmp_path / f"usr/share/man/man1/{page}.1.gz").read_bytes()).decode()
        assert re.search(rf'^\.TH {page.upper()} "?1"? ', text, re.MULTILINE), page
    assert (tmp_path / "usr/share/doc/wavgrid/copyright").read_text().startswith("Format: ")


def test_the_unpacked_commands_work(deb, from_the_build, tmp_path):
    run(["dpkg-deb", "-x", deb, tmp_path / "root"], tmp_path)
    assert outputs_of_both_commands(tmp_path / "root/usr/bin", tmp_path / "run") == from_the_build


def test_the_binaries_are_stripped(deb, tmp_path):
    run(["dpkg-deb", "-x", deb, tmp_path], tmp_path)
    for command in ("wavgrid", "gridtool"):
        sections = subprocess.run(["readelf", "-S", tmp_path / "usr/bin" / command], capture_output=True,
                                  text=True).stdout
        assert ".symtab" not in sections, command


def test_holds_the_changelog_as_written_gzipped_without_name_or_time(deb, tmp_path):
    run(["dpkg-deb", "-x", deb, tmp_path], tmp_path)
    packed = (tmp_path / "usr/share/doc/wavgrid/changelog.gz").read_bytes()
    assert gzip.decompress(packed).decode() == (ROOT / "CHANGELOG.md").read_text()
    # gzip -n: the header holds no file name (flag bit 3) and a zero time
    # stamp, so the same text always packs to the same bytes.
    assert packed[3] & 0x08 == 0 and packed[4:8] == bytes(4)


def test_the_changelog_names_the_version_being_packaged(version):
    # A version bump without its section in CHANGELOG.md fails here.
    releases = re.findall(r"^## \[([0-9][^\]]*)\] - [0-9]{4}-[0-9]{2}-[0-9]{2}$", (ROOT / "CHANGELOG.md").read_text(),
                          re.MULTILINE)
    assert releases and releases[0] == version, f"newest release in CHANGELOG.md: {releases[:1]}, project: {version}"
