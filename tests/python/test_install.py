"""The package as users install it: `pip install --no-build-isolation .` from a copy of the
source tree into a venv made from this interpreter (its system packages seen), then used from
another folder; its files; and mypy on a user's script against it."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

SOURCE = os.environ.get("PHYSIOTRENDS_SOURCE", os.path.join(os.path.dirname(__file__), "..", ".."))


@pytest.fixture(scope="module")
def venv(tmp_path_factory):
    """A venv with the package installed by pip from a copy of the source tree."""
    for module in ("venv", "ensurepip", "pip", "setuptools"):
        if subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True).returncode:
            pytest.skip(f"{sys.executable} has no {module} (./setup python installs python3-venv)")
    folder = tmp_path_factory.mktemp("install")
    clone = folder / "clone"
    shutil.copytree(
        SOURCE,
        clone,
        ignore=shutil.ignore_patterns(".git", "build", "build-*", "__pycache__", "*channelsinform.txt"),
    )
    environment = folder / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--system-site-packages", environment], check=True)
    python = str(environment / "bin" / "python")
    done = subprocess.run(
        [python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps", "."],
        cwd=clone,
        capture_output=True,
        text=True,
        env=dict(os.environ, PHYSIOTRENDS_JOBS="2", PYTHONPATH=""),
    )
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    return python


def run(python, *arguments, cwd):
    return subprocess.run([python, *arguments], cwd=cwd, capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=""))


def test_the_installed_package_reads_a_record(venv, tmp_path):
    shutil.copy(os.path.join(SOURCE, "examples", "example.hea"), tmp_path)
    shutil.copy(os.path.join(SOURCE, "examples", "example.dat"), tmp_path)
    script = "import physiotrends; r = physiotrends.record('example'); print(physiotrends.__file__, r.to_array().shape)"
    done = run(venv, "-c", script, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    where, shape = done.stdout.split(" ", 1)
    assert where.startswith(os.path.dirname(os.path.dirname(venv))) and shape.strip() == "(15000, 2)"
    package = os.path.dirname(where)
    tag = run(venv, "-c", "import sysconfig; print(sysconfig.get_config_var('EXT_SUFFIX'))", cwd=tmp_path)
    assert sorted(os.listdir(package)) == sorted(
        ["__init__.py", "__init__.pyi", "py.typed", "_core" + tag.stdout.strip()]
        + (["__pycache__"] if "__pycache__" in os.listdir(package) else [])
    )


def test_mypy_checks_a_users_script_against_the_stub(venv, tmp_path):
    if subprocess.run([sys.executable, "-c", "import mypy"], capture_output=True).returncode:
        pytest.skip("mypy is not installed (./setup python installs python3-mypy)")
    script = tmp_path / "user.py"
    script.write_text(textwrap.dedent("""\
        import numpy
        import numpy.typing
        import physiotrends

        record = physiotrends.record("r", signals=["ECG"], start=1.5)
        floats: numpy.typing.NDArray[numpy.float32] = physiotrends.read("r", 0)
        ints: numpy.typing.NDArray[numpy.int32] = physiotrends.read("r", 0, digital=True)
        description: str = record.signals[0].description
        wrong: numpy.typing.NDArray[numpy.int32] = physiotrends.read("r", 0)
        """))
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--python-executable", venv, "--no-incremental", "--strict", "user.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        env=dict(os.environ, PYTHONPATH="", MYPYPATH=""),
    )
    errors = [line for line in done.stdout.splitlines() if ": error:" in line]
    assert len(errors) == 1 and errors[0].startswith("user.py:9:"), done.stdout + done.stderr


def test_the_build_names_what_the_asked_interpreter_lacks(tmp_path):
    """A Python without numpy (a venv that does not see the system's packages): the module's
    configure, as pip's build runs it, fails naming numpy for that interpreter."""
    if subprocess.run([sys.executable, "-c", "import venv"], capture_output=True).returncode:
        pytest.skip(f"{sys.executable} has no venv module (./setup python installs python3-venv)")
    bare = tmp_path / "bare"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", bare], check=True)
    python = str(bare / "bin" / "python")
    done = subprocess.run(
        ["cmake", "-S", SOURCE, "-B", tmp_path / "build", "-DBUILD_TESTING=OFF",
         f"-DPython3_EXECUTABLE={python}", "-DPHYSIOTRENDS_PYTHON_REQUIRED=ON"],
        capture_output=True,
        text=True,
    )
    assert done.returncode != 0
    message = " ".join(done.stderr.split())
    assert f"not built for {python}: missing numpy" in message, done.stderr
