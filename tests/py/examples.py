"""The programs of examples/, loaded as modules so tests can call their parts."""
import importlib.util
import pathlib
import sys

FOLDER = pathlib.Path(__file__).resolve().parents[2] / "examples"


def load(name):
    # As when the script runs: its folder is on the path, so an example may
    # import another (parameter_sweep builds on hanging_chain).
    if str(FOLDER) not in sys.path:
        sys.path.insert(0, str(FOLDER))
    spec = importlib.util.spec_from_file_location(name, FOLDER / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
