"""The package installs with pip (offline: Debian's setuptools builds it)
and works from where it was installed."""
import os
import shutil
import subprocess
import sys
import pathlib

SOURCE = pathlib.Path(__file__).resolve().parents[1]


def test_pip_installs_the_package(program, tmp_path):
    # Built from a copy: a build leaves its folders beside the sources.
    copy = tmp_path / "src"
    shutil.copytree(SOURCE, copy, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info",
                                                                "__pycache__"))
    target = tmp_path / "site"
    subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation",
                    "--no-index", "--target", str(target), str(copy)], check=True)
    use = ("import sys, tavro\n"
           "with tavro.Helper(sys.argv[1], simulated_camera=True) as helper:\n"
           "    print(tavro.__file__, helper.connect().model)\n")
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["PYTHONPATH"] = str(target)
    done = subprocess.run([sys.executable, "-c", use, program], cwd=tmp_path, env=env,
                          capture_output=True, text=True, check=True)
    where, model = done.stdout.split()
    assert pathlib.Path(where).parent == target / "tavro"
    assert model == "DC-S5M2"
