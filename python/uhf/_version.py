"""The package's version, which is the project's: the VERSION of
``project(uhf VERSION ...)`` in the project's CMakeLists.txt.

A built package (pip's, the Debian package's) carries it in ``_release.py``,
written when it was built; run from the source tree, the package reads it
from the project file two directories up.
"""

from __future__ import annotations

import re
from pathlib import Path
from typing import Optional

_PROJECT = re.compile(r"^project\(\s*uhf\s+VERSION\s+([0-9]+(?:\.[0-9]+)*)", re.MULTILINE)


def project_version(cmakelists: Path) -> Optional[str]:
    """The version that the project file `cmakelists` gives, or None."""
    try:
        found = _PROJECT.search(cmakelists.read_text(encoding="utf-8"))
    except OSError:
        return None
    return found.group(1) if found else None


def _version() -> str:
    try:
        from ._release import VERSION  # type: ignore[import]

        return str(VERSION)
    except ImportError:
        source = project_version(Path(__file__).resolve().parents[2] / "CMakeLists.txt")
        return source or "0+unknown"


VERSION = _version()
