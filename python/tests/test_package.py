"""The package as users get it: where it finds the library, pip install, the examples."""

from __future__ import annotations

import ast
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import EPC1, PYTHON_DIR, ROOT, TAGS, TID1, dies_with_parent

EXAMPLES = ROOT / "examples" / "python"
PYTHON = sys.executable


def run(args, env=None, cwd=None, timeout=120):
    return subprocess.run(
        args, env=env, cwd=cwd, capture_output=True, text=True, timeout=timeout, check=False,
        preexec_fn=dies_with_parent,
    )


def clean_env(**extra):
    """The environment without the library's variables, plus `extra`."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("UHF_") and k != "PYTHONPATH"}
    env.update({"PYTHONDONTWRITEBYTECODE": "1"}, **extra)
    return env


def library():
    return os.environ["UHF_LIBRARY"]


def test_sources_are_python_3_9(tmp_path):
    files = sorted((PYTHON_DIR / "uhf").glob("*.py")) + sorted(EXAMPLES.glob("*.py"))
    assert files
    for path in files:
        ast.parse(path.read_text(), filename=str(path), feature_version=(3, 9))


def test_the_readme_shows_the_inventory_example():
    readme = (ROOT / "README.md").read_text()
    assert "```python\n" + (EXAMPLES / "inventory.py").read_text() + "```" in readme


def test_where_the_library_is_looked_for(tmp_path):
    probe = "import uhf; print(uhf.library_path)"
    in_tree = clean_env(PYTHONPATH=str(PYTHON_DIR))
    cwd = tmp_path / "cwd"  # not the source tree, whose uhf would come first
    cwd.mkdir()
    # 1. UHF_LIBRARY, and nothing else when it is set.
    got = run([PYTHON, "-c", probe], cwd=cwd, env=dict(in_tree, UHF_LIBRARY=library()))
    assert got.stdout.strip() == library(), got.stderr
    missing = str(tmp_path / "libuhf.so.1")
    got = run([PYTHON, "-c", probe], cwd=cwd, env=dict(in_tree, UHF_LIBRARY=missing))
    assert got.returncode != 0
    assert "ImportError" in got.stderr and missing in got.stderr
    for where in ("UHF_LIBRARY", "beside the uhf package", "system loader"):
        assert where in got.stderr

    # 2. A copy beside the package.
    shutil.copytree(
        PYTHON_DIR / "uhf", tmp_path / "uhf", ignore=shutil.ignore_patterns("__pycache__")
    )
    shutil.copy(library(), tmp_path / "uhf" / "libuhf.so.1")
    got = run([PYTHON, "-c", probe], cwd=cwd, env=clean_env(PYTHONPATH=str(tmp_path)))
    assert got.stdout.strip() == str(tmp_path / "uhf" / "libuhf.so.1"), got.stderr

    # 3. The system loader.
    got = run(
        [PYTHON, "-c", probe],
        cwd=cwd,
        env=dict(in_tree, LD_LIBRARY_PATH=str(Path(library()).parent)),
    )
    assert got.stdout.strip() == "libuhf.so.1", got.stderr


def test_examples(start_sim):
    sim = start_sim(tags=TAGS)
    env = clean_env(PYTHONPATH=str(PYTHON_DIR), UHF_LIBRARY=library())
    inventory = [PYTHON, EXAMPLES / "inventory.py", "--device", sim.device]
    got = run(inventory + ["--duration", "0.3"], env=env)
    assert got.returncode == 0, got.stderr
    lines = got.stdout.splitlines()
    assert "tag pc=3000 epc=684E9A8E3849B4090010001B" in lines
    assert lines[-1].startswith("2 tags, ")

    read_tid = [PYTHON, EXAMPLES / "read_tid.py", "--device", sim.device]
    got = run(read_tid, env=env)
    assert got.returncode == 0, got.stderr
    assert got.stdout.splitlines() == [
        "tag pc=3000 epc=684E9A8E3849B4090010001B",
        "tid " + TID1.hex(" ", 2).upper(),
        "mask designer 001, model 105",
    ]
    got = run(read_tid + ["--epc", "00" * 12], env=env)
    assert got.returncode == 1 and got.stdout.startswith("read: UHFReadDataNoCnt failed")

    new = "E2001122334455667788AABB"
    got = run(
        [PYTHON, EXAMPLES / "write_epc.py", "--device", sim.device, "--epc", EPC1.hex(), new], env=env
    )
    assert got.returncode == 0, got.stderr
    assert got.stdout.strip() == "written and verified: pc=3000 epc=" + new
    got = run(inventory, env=env)
    assert "tag pc=3000 epc=" + new in got.stdout


def test_two_doors(start_sim):
    front = start_sim(tags=EPC1.hex() + "\n")
    back = start_sim(tags=TID1.hex() + "\n")  # another EPC, from another module
    env = clean_env(PYTHONPATH=str(PYTHON_DIR), UHF_LIBRARY=library())
    got = run(
        [PYTHON, EXAMPLES / "two_doors.py", "front=" + front.device, "back=" + back.device,
         "--duration", "0.5"],
        env=env,
    )
    assert got.returncode == 0, got.stderr
    lines = set(got.stdout.splitlines())
    assert lines == {"front " + EPC1.hex().upper(), "back " + TID1.hex().upper()}


def project_version():
    """The project's version, as CMake gives it to the tests (else read here)."""
    given = os.environ.get("UHF_PROJECT_VERSION")
    if given:
        return given
    found = re.search(r"^project\(uhf VERSION ([0-9.]+)", (ROOT / "CMakeLists.txt").read_text(), re.M)
    assert found, "no project version in CMakeLists.txt"
    return found.group(1)


def test_the_version_is_the_projects():
    import uhf

    assert uhf.__version__ == project_version()


def readme_install():
    """The commands of the README's install block, but for the apt-get line."""
    readme = (PYTHON_DIR / "README.md").read_text()
    section = readme[readme.index("## Installing") :]
    block = section[section.index("```sh\n") + 6 : section.index("```", section.index("```sh\n") + 6)]
    return [line for line in block.splitlines() if line and not line.startswith("sudo ")]


@pytest.mark.skipif(not Path("/usr/bin/python3").exists(), reason="needs Debian's Python")
def test_the_readme_install_works_offline_in_a_venv(tmp_path, start_sim):
    # The README's commands as they stand, from the top of a copy of the
    # tree (pip builds in place), with the home directory of the test and a
    # python3 first on PATH that is not Debian's, as pyenv puts one there.
    tree = tmp_path / "tree"
    shutil.copytree(PYTHON_DIR, tree / "python", ignore=shutil.ignore_patterns("__pycache__", "tests"))
    shutil.copytree(EXAMPLES, tree / "examples" / "python")
    shutil.copy(ROOT / "CMakeLists.txt", tree)
    (tree / "build").mkdir()
    shutil.copy(library(), tree / "build" / "libuhf.so.1")
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    (shadow / "python3").write_text("#!/bin/sh\necho 'not the python3 the README names' >&2\nexit 1\n")
    (shadow / "python3").chmod(0o755)
    home = tmp_path / "home"
    home.mkdir()
    sim = start_sim(tags=TAGS)
    env = clean_env(
        HOME=str(home),
        PATH="%s:%s" % (shadow, os.environ.get("PATH", "/usr/bin:/bin")),
        UHF_DEVICE_COM4=sim.device,
        PIP_DISABLE_PIP_VERSION_CHECK="1",
    )
    commands = readme_install()
    assert len(commands) == 3 and "/usr/bin/python3 -m venv" in commands[0]
    got = None
    for command in commands:
        got = run(["bash", "-euc", command], env=env, cwd=tree, timeout=300)
        assert got.returncode == 0, command + "\n" + got.stdout + got.stderr
    assert got is not None and "2 tags, 2 reports" in got.stdout

    # It imports from anywhere, is the project's version, and is typed.
    python = str(home / "uhf-venv" / "bin" / "python")
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    where = (
        "import importlib.metadata, os, uhf; "
        "print(os.path.dirname(uhf.__file__), uhf.__version__, importlib.metadata.version('uhf'))"
    )
    got = run([python, "-c", where], env=clean_env(UHF_LIBRARY=library()), cwd=elsewhere)
    installed, version, metadata = got.stdout.split()
    assert installed.startswith(str(home / "uhf-venv")), got.stdout + got.stderr
    assert version == metadata == project_version()
    assert (Path(installed) / "py.typed").exists()
