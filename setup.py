"""The Python package's build: the module's compiled core comes from the project's CMake build
(python/CMakeLists.txt), configured for the interpreter that runs this script; its pure-Python
files from python/physiotrends. No source is listed here: CMake has the one description.

Settings from the environment: CMAKE (the cmake to run), PHYSIOTRENDS_CMAKE_ARGS (more options),
PHYSIOTRENDS_JOBS (parallel jobs)."""

import os
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as cmakelists:
        return re.search(r"project\(physiotrends\b[^)]*VERSION ([0-9.]+)", cmakelists.read())[1]


class CMakeBuild(build_ext):
    def build_extension(self, extension):
        cmake = os.environ.get("CMAKE") or shutil.which("cmake")
        if not cmake:
            sys.exit("physiotrends: cmake is needed to build the module (Debian: cmake)")
        folder = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        configure = [
            cmake, "-S", ROOT, "-B", folder, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
            f"-DPython3_EXECUTABLE={sys.executable}", "-DPHYSIOTRENDS_PYTHON_REQUIRED=ON",
            *shlex.split(os.environ.get("PHYSIOTRENDS_CMAKE_ARGS", "")),
        ]
        jobs = os.environ.get("PHYSIOTRENDS_JOBS", str(min(os.cpu_count() or 1, 4)))
        for command in (configure, [cmake, "--build", folder, "--target", "physiotrends_module", "-j", jobs]):
            if subprocess.run(command).returncode != 0:
                sys.exit(f"physiotrends: {' '.join(command[:2])}... failed (its messages are above)")
        built = os.path.join(folder, "python", "physiotrends")
        core = [name for name in os.listdir(built) if name.startswith("_core.") and name.endswith(".so")]
        target = self.get_ext_fullpath(extension.name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copyfile(os.path.join(built, core[0]), target)


setup(
    version=version(),
    packages=["physiotrends"],
    package_dir={"": "python"},
    package_data={"physiotrends": ["py.typed", "__init__.pyi"]},
    ext_modules=[Extension("physiotrends._core", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": "build-pip"}, "egg_info": {"egg_base": "build-pip"}},
    zip_safe=False,
)
