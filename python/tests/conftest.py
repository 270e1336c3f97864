"""Fixtures: the package from this tree, the library and simulator from the build tree."""

from __future__ import annotations

import os
import sys
from pathlib import Path
from typing import Callable, Iterator, List, Optional

import pytest

from support import BUILD, PYTHON_DIR, TAGS, Sim

sys.path.insert(0, str(PYTHON_DIR))
if not os.environ.get("UHF_LIBRARY") and (BUILD / "libuhf.so.1").exists():
    os.environ["UHF_LIBRARY"] = str(BUILD / "libuhf.so.1")
# The device comes from each test's Reader(device=...), never from the
# environment of whoever runs the tests.
for variable in ("UHF_DEVICE_COM4", "UHF_DEVICE_MIO1"):
    os.environ.pop(variable, None)


@pytest.fixture
def start_sim(tmp_path: Path) -> Iterator[Callable[..., Sim]]:
    """start_sim(*options, tags=None): a running uhf-sim, stopped after the test.

    `tags` is the text of a tag file; without it the simulator makes its
    five random tags of seed 1."""
    sims: List[Sim] = []

    def start(*options: str, tags: Optional[str] = None) -> Sim:
        args = list(options)
        if tags is not None:
            tag_file = tmp_path / ("tags-%d.txt" % len(sims))
            tag_file.write_text(tags)
            args += ["--tag-file", str(tag_file)]
        sim = Sim(args, tmp_path)
        sims.append(sim)
        return sim

    yield start
    for sim in sims:
        sim.stop()


@pytest.fixture
def sim(start_sim: Callable[..., Sim]) -> Sim:
    """A simulated module with the two tags of TAGS."""
    return start_sim(tags=TAGS)


@pytest.fixture
def reader(sim: Sim) -> Iterator["object"]:
    import uhf

    with uhf.Reader(sim.device) as r:
        yield r
