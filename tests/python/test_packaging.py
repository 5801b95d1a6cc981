"""A wheel build without the extension in it fails instead of producing an empty wheel."""
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# What python/ may hold when the module is not there to build.
MISSING_EXTENSION = {
    "no CMakeLists.txt": None,
    "no brivantile target": "# defines nothing\n",
}


@pytest.mark.parametrize("python_cmakelists", MISSING_EXTENSION.values(), ids=MISSING_EXTENSION.keys())
def test_configure_fails_without_the_extension_target(tmp_path, python_cmakelists):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH")
    source = tmp_path / "source"
    (source / "python").mkdir(parents=True)
    shutil.copy(ROOT / "CMakeLists.txt", source)
    if python_cmakelists is not None:
        (source / "python" / "CMakeLists.txt").write_text(python_cmakelists)
    # The options the wheel build passes (pyproject.toml's cmake.define).
    configure = subprocess.run(
        [cmake, "-S", str(source), "-B", str(tmp_path / "build"), "-DBRIVANTILE_BUILD_TESTS=OFF",
         "-DBRIVANTILE_BUILD_BENCHMARKS=OFF", "-DBRIVANTILE_BUILD_EXTENSION=ON"],
        capture_output=True, text=True)
    assert configure.returncode != 0, configure.stdout
    assert "CMake Error" in configure.stderr
