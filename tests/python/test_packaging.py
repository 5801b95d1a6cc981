"""A wheel build without the extension in it fails instead of producing an empty wheel, the
wheel's module has none of the tests' hooks, and its version is pyproject.toml's."""
import json
import pathlib
import re
import shutil
import subprocess
import sys
import tomllib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
# A configure that takes longer is taken for hung: subprocess.run ends it and raises.
CONFIGURE_SECONDS = 300

# What python/ may hold when the module is not there to build, and what configuring says.
MISSING_EXTENSION = {
    "no CMakeLists.txt": (None, "does not contain a CMakeLists.txt"),
    "no brivantile target": ("# defines nothing\n", "defines no target brivantile"),
}


@pytest.mark.parametrize("python_cmakelists, message", MISSING_EXTENSION.values(), ids=MISSING_EXTENSION.keys())
def test_configure_fails_without_the_extension_target(tmp_path, python_cmakelists, message):
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH")
    source = tmp_path / "source"
    (source / "python").mkdir(parents=True)
    shutil.copy(ROOT / "CMakeLists.txt", source)
    shutil.copy(ROOT / "pyproject.toml", source)  # the version
    if python_cmakelists is not None:
        (source / "python" / "CMakeLists.txt").write_text(python_cmakelists)
    # The options the wheel build passes (pyproject.toml's cmake.define).
    configure = subprocess.run(
        [cmake, "-S", str(source), "-B", str(tmp_path / "build"), "-DBRIVANTILE_BUILD_TESTS=OFF",
         "-DBRIVANTILE_BUILD_BENCHMARKS=OFF", "-DBRIVANTILE_BUILD_EXTENSION=ON"],
        capture_output=True, text=True, timeout=CONFIGURE_SECONDS)
    assert configure.returncode != 0, configure.stdout
    assert "CMake Error" in configure.stderr
    assert message in configure.stderr



def compiled_sources(build_directory, defines, source=ROOT):
    """The module's sources, each with its compile command, as configuring the tree at
    `source` (this one) with `defines` sets them."""
    cmake = shutil.which("cmake")
    if cmake is None:
        pytest.skip("cmake is not on PATH")
    configure = subprocess.run(
        [cmake, "-S", str(source), "-B", str(build_directory), f"-DPython_EXECUTABLE={sys.executable}",
         *(f"-D{name}={value}" for name, value in defines.items())],
        capture_output=True, text=True, timeout=CONFIGURE_SECONDS)
    assert configure.returncode == 0, configure.stderr
    commands = json.loads((build_directory / "compile_commands.json").read_text())
    return {pathlib.Path(entry["file"]).relative_to(source).as_posix(): entry["command"] for entry in commands}


WHEEL_DEFINES = tomllib.loads((ROOT / "pyproject.toml").read_text())["tool"]["scikit-build"]["cmake"]["define"]
HOOKLESS_BUILDS = {
    "wheel": WHEEL_DEFINES,  # what pip install . configures
    "cmake default": {"BRIVANTILE_BUILD_TESTS": "OFF", "BRIVANTILE_BUILD_EXTENSION": "ON"},
}


@pytest.mark.parametrize("defines", HOOKLESS_BUILDS.values(), ids=HOOKLESS_BUILDS.keys())
def test_the_testing_hooks_are_only_built_when_asked_for(tmp_path, defines):
    built = compiled_sources(tmp_path / "default", defines)
    assert "python/startup.cpp" in built
    assert "python/testing_hooks.cpp" not in built
    assert "BRIVANTILE_TESTING_HOOKS" not in built["python/startup.cpp"]
    # As the Makefile's test builds ask.
    asked = compiled_sources(tmp_path / "asked", {**defines, "BRIVANTILE_TESTING_HOOKS": "ON"})
    assert "python/testing_hooks.cpp" in asked
    assert "-DBRIVANTILE_TESTING_HOOKS" in asked["python/startup.cpp"]


def test_the_version_is_written_only_in_pyproject_toml(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(ROOT / "python", source / "python")
    shutil.copy(ROOT / "CMakeLists.txt", source)
    pyproject = (ROOT / "pyproject.toml").read_text()
    (source / "pyproject.toml").write_text(re.sub(r'(?m)^version = ".*"$', 'version = "7.8.9rc1"', pyproject))
    built = compiled_sources(tmp_path / "build", {"BRIVANTILE_BUILD_TESTS": "OFF", "BRIVANTILE_BUILD_EXTENSION": "ON"},
                             source)
    assert '-DBRIVANTILE_VERSION=\\"7.8.9rc1\\"' in built["python/startup.cpp"]
    assert "CMAKE_PROJECT_VERSION:STATIC=7.8.9\n" in (tmp_path / "build" / "CMakeCache.txt").read_text()
