"""The include layers of src/: each module includes only headers of its own
layer and of the layers below it, as the libraries link (CMakeLists.txt).
Besides: the engines see setup::LoadedSimulation but never the readers
(loaders/) nor a run directory; no GLFW outside src/viewer; the benchmarks never
include the command line. Prints every file and include that breaks a rule;
exit status 1 when there is one.

    python3 tests/layers.py SOURCE_DIR
"""

import pathlib
import re
import sys

# Each layer: the paths under src/ it holds (longest match wins) and the layers
# its files may include, itself included.
LAYERS = {
    "base": (["common", "random", "physics", "matter"], ["base"]),
    # The deck's records (loaders/config/deck.hpp, plain data over base and
    # config) belong with the `--set` keys that write into them; the deck reader
    # that fills them is in setup.
    "config": (["config", "overrides", "loaders/config/deck.hpp"], ["base", "config"]),
    "imaging": (["imaging"], ["base", "config", "imaging"]),
    "setup": (["loaders", "setup", "gui"], ["base", "config", "setup"]),
    "engine": (["engine"], ["base", "config", "setup", "engine"]),
    "outputs": (["run_dir", "sweep", "merge", "inspect", "inversion"], ["base", "config", "imaging", "setup", "engine", "outputs"]),
    "gpu": (["gpu", "engine/vulkan"], ["base", "config", "setup", "engine", "gpu"]),
    "engines": (["engine/create.hpp", "engine/create.cpp"], ["base", "config", "setup", "engine", "gpu", "engines"]),
    "scene": (["camera", "scene"], ["base", "scene"]),
    "panel": (["viewer/panel.hpp", "viewer/panel.cpp"], ["base", "config", "setup", "scene", "panel"]),
    "viewer": (["viewer"], ["base", "config", "imaging", "setup", "engine", "outputs", "gpu", "engines", "scene",
                            "panel", "viewer"]),
    "cli": (["cli", "main.cpp"], list(["base", "config", "imaging", "setup", "engine", "outputs", "gpu", "engines",
                                      "scene", "panel", "viewer", "cli"])),
    "python": (["python"], ["base", "config", "imaging", "setup", "engine", "outputs", "gpu", "engines", "python"]),
}

# Directories a layer's files may not include although the layers allow it.
FORBIDDEN = {
    "engine": ["loaders", "run_dir"],
    "gpu": ["loaders", "run_dir", "imaging", "camera", "scene"],
}

# GLFW in code: its header, functions, macros and types (not the word in a message).
GLFW_USE = re.compile(r"<GLFW/|\bglfw[A-Z]\w*|\bGLFW_\w+|\bGLFW[a-z]\w*")

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(relative):
    """The layer of a path under src/ (a file or an include), or None."""
    best, best_len = None, -1
    for name, (paths, _) in LAYERS.items():
        for p in paths:
            if (relative == p or relative.startswith(p + "/")) and len(p) > best_len:
                best, best_len = name, len(p)
    return best


def main(source_dir):
    root = pathlib.Path(source_dir)
    src = root / "src"
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".hpp", ".cpp"):
            continue
        relative = path.relative_to(src).as_posix()
        layer = layer_of(relative)
        text = path.read_text(encoding="utf-8", errors="replace")
        if layer is None:
            problems.append(f"src/{relative}: in no layer (add its directory to tests/layers.py and CMakeLists.txt)")
            continue
        if layer != "viewer" and GLFW_USE.search(text):
            problems.append(f"src/{relative}: GLFW outside src/viewer")
        allowed = LAYERS[layer][1]
        for include in INCLUDE.findall(text):
            if "/" not in include:
                continue  # generated headers (shaders, build info)
            target = layer_of(include)
            if target is None:
                continue
            top = include.split("/")[0]
            if target not in allowed:
                problems.append(f"src/{relative}: includes \"{include}\" ({layer} may not include {target})")
            elif top in FORBIDDEN.get(layer, []):
                problems.append(f"src/{relative}: includes \"{include}\" ({layer} may not include {top}/)")
    for path in sorted((root / "bench").glob("*.cpp")):
        for include in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if include.startswith("cli/"):
                problems.append(f"bench/{path.name}: includes \"{include}\" (benchmarks never include the command line)")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
