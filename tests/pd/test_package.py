"""The deken packages of scripts/package.sh, as Pd's package manager gets them: the binary
package unzipped into a fresh folder loads with [declare -lib vorbkit] alone, and each help
patch in it opens without an error."""
import hashlib
import re
import subprocess
import zipfile
from pathlib import Path

import pytest

from helppatch import add_quit
from pdharness import REPO, build_dir, pd_environment, run
from test_help import BANNER, OBJECTS, assert_clean, checked


# Debian's deken: its first run wants hy from PyPI, which is out of reach here, so its rules are
# read from its source and applied as it applies them.
DEKEN = Path("/usr/share/deken/developer/deken.hy")


def deken_rules():
    """deken's parser of package file names (format 1), and its DESCRIPTION and VERSION
    patterns of help and meta patches."""
    if not DEKEN.exists():
        pytest.skip("needs Debian's deken package (scripts/setup.sh installs it)")
    source = DEKEN.read_text()
    name = re.search(r'\(defn parse-filename1 .*?\(re\.split r"(.*?)" filename\)', source,
                     re.S).group(1)
    patterns = {key: re.search(rf'\(setv {key}_pattern \(re\.compile "(.*?)"\)\)', source).group(1)
                for key in ("description", "version")}
    return re.compile(name), {k: re.compile(v) for k, v in patterns.items()}


def deken_text(patch, pattern):
    """What deken reads from a patch: the first text record that matches, as it joins them."""
    for record in patch.split(";\n"):
        m = pattern.match(re.sub(r"([^\\]), f [0-9]+$", r"\1", " ".join(record.splitlines())))
        if m:
            return m.group(1)
    return None


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    """The packages of the build under test (packaged as it is, not built again)."""
    out = tmp_path_factory.mktemp("dek")
    r = run([str(REPO / "scripts" / "package.sh"), "--from", str(build_dir()), "--out", str(out)])
    assert r.returncode == 0, r.stdout + r.stderr
    version = re.search(r"^project\(vorbkit VERSION (\S+)", (REPO / "CMakeLists.txt").read_text(),
                        re.M).group(1)
    return out, version


def test_packages_are_named_and_laid_out_as_deken_expects(packages):
    out, version = packages
    binary = out / f"vorbkit[v{version}](Linux-amd64-32).dek"
    sources = out / f"vorbkit[v{version}](Sources).dek"
    for dek in binary, sources:
        assert (out / f"{dek.name}.sha256").read_text() == \
            hashlib.sha256(dek.read_bytes()).hexdigest()
        names = zipfile.ZipFile(dek).namelist()
        assert {n.split("/")[0] for n in names} == {"vorbkit"}, names
    inside = sorted(n[len("vorbkit/"):] for n in zipfile.ZipFile(binary).namelist())
    assert inside == sorted(["vorbkit.pd_linux", "chimes.ogg", "vorbkit-meta.pd", "README.md",
                             "LICENSE", "docs/USAGE.md", "docs/fillbar.png"] +
                            [f"help-{o}.pd" for o in OBJECTS])
    source_names = zipfile.ZipFile(sources).namelist()
    assert {"vorbkit/CMakeLists.txt", "vorbkit/objects/filerec/filerec.cpp",
            "vorbkit/scripts/package.sh"} <= set(source_names)
    assert not [n for n in source_names if n.startswith("vorbkit/build")]
    objects = (out / f"{binary.name}.txt").read_text().splitlines()
    assert [line.split("\t")[0] for line in objects] == sorted(OBJECTS)
    assert all(len(line.split("\t")) == 2 and line.split("\t")[1] for line in objects)
    # As deken itself reads them.
    name_rule, text_rules = deken_rules()
    for dek, archs in ((binary, "(Linux-amd64-32)"), (sources, "(Sources)")):
        parts = name_rule.split(dek.name)
        assert [parts[i] for i in (2, 4, 5, 7)] == ["vorbkit", version, archs, "dek"], parts
    meta = zipfile.ZipFile(binary).read("vorbkit/vorbkit-meta.pd").decode()
    assert deken_text(meta, text_rules["version"]) == version
    for line in objects:
        name, description = line.split("\t")
        patch = zipfile.ZipFile(binary).read(f"vorbkit/help-{name}.pd").decode()
        assert deken_text(patch, text_rules["description"]) == description


def test_unzipped_package_loads_by_declare_and_opens_each_help_patch(packages, tmp_path):
    out, version = packages
    folder = tmp_path / "externals"
    with zipfile.ZipFile(out / f"vorbkit[v{version}](Linux-amd64-32).dek") as z:
        z.extractall(folder)
    help_dir = folder / "vorbkit"
    for patch in [help_dir / f"help-{name}.pd" for name in OBJECTS] + [
            help_dir / "vorbkit-meta.pd"]:
        patch.write_text(add_quit(patch.read_text(), 10))
        # The folder on Pd's search path, as the package manager leaves it; no -lib.
        cmd = ["pd", "-nogui", "-nosound", "-nomidi", "-stderr", "-noprefs", "-batch", "-path",
               str(folder), "-open", str(patch)]
        proc = subprocess.run(cmd, cwd=tmp_path, env=pd_environment(), capture_output=True,
                              text=True, errors="replace", timeout=60)
        rc, stderr, lines = checked(proc)
        assert_clean(rc, stderr, lines)
        # The meta patch declares nothing and so loads nothing.
        assert stderr.count(BANNER) == (patch.name != "vorbkit-meta.pd"), stderr
