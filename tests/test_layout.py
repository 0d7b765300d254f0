"""The package's imports run one way, down the data flow: a module imports
only modules that come before it in LAYERS, wherever the import stands (at
the top or inside a function)."""

import ast
import pathlib

import jov

# The data flow of jov, first to last; a module may import the ones above it.
LAYERS = [
    "errors",
    "_validation",
    "_threads",
    "cluster",
    "groups",
    "data",
    "reading",
    "accumulate",
    "corpus",
    "window",
    "rotations",
    "model_file",
    "talk",
    "model",
    "fit",
    "compare",
    "permutation",
    "plot",
    "view",
    "cli",
]
PACKAGE = pathlib.Path(jov.__file__).parent
ENTRY_POINTS = {"__init__", "__main__"}  # they gather the modules, below every layer


def own_imports(path):
    """The jov modules that the file imports, by name."""
    found = set()
    for node in ast.walk(ast.parse(path.read_text())):
        if isinstance(node, ast.ImportFrom):
            if node.level == 1:  # from .x import y, or from . import x
                found |= (
                    {node.module.split(".")[0]}
                    if node.module
                    else {alias.name for alias in node.names}
                )
            elif node.level == 0 and node.module and node.module.split(".")[0] == "jov":
                parts = node.module.split(".")
                found |= {parts[1]} if len(parts) > 1 else {a.name for a in node.names}
        elif isinstance(node, ast.Import):
            found |= {a.name.split(".")[1] for a in node.names if a.name.startswith("jov.")}
    return found


def test_every_module_has_a_layer_and_imports_only_earlier_ones():
    modules = sorted(p.stem for p in PACKAGE.glob("*.py") if p.stem not in ENTRY_POINTS)
    assert set(modules) <= set(LAYERS), f"modules without a layer: {set(modules) - set(LAYERS)}"
    backwards = {}
    for name in modules:
        later = {
            m
            for m in own_imports(PACKAGE / f"{name}.py")
            if m in LAYERS and LAYERS.index(m) >= LAYERS.index(name)
        }
        if later:
            backwards[name] = sorted(later)
    assert not backwards, f"imports against the data flow: {backwards}"
