"""The package's build: its version is the project's (uhf/_version.py reads it
from ../CMakeLists.txt), written into the built package as uhf/_release.py."""

import runpy
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent


def _project_version() -> str:
    # Loaded from its file: importing the package would load the library.
    version = runpy.run_path(str(HERE / "uhf" / "_version.py"))
    found = version["project_version"](HERE.parent / "CMakeLists.txt")
    if found is None:
        raise SystemExit(
            "uhf: the version is the project's, read from %s: build the package from the "
            "project's source tree" % (HERE.parent / "CMakeLists.txt")
        )
    return str(found)


VERSION = _project_version()


class BuildPy(build_py):
    def run(self) -> None:
        super().run()
        release = Path(self.build_lib) / "uhf" / "_release.py"
        release.write_text('"""Written when the package was built."""\n\nVERSION = %r\n' % VERSION)


setup(version=VERSION, cmdclass={"build_py": BuildPy})
