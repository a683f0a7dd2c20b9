"""The C++ layers of src/ stand on one another in one order: core < json < drivers < runtime <
output < bindings. A file may include its own layer and the layers below it, never one above;
the CMake targets of the layers link the same way, so an upward call fails to link as well."""

import re
from pathlib import Path

import pytest

LAYERS = ["core", "json", "drivers", "runtime", "output", "bindings"]
ROOT = Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.MULTILINE)
LAYER_TARGET = re.compile(r"^velto_layer\((\w+)([^)]*)\)", re.MULTILINE)


def upward_includes(src: Path) -> list[str]:
    """Every include in `src` that reaches a layer above its own file's, as 'file: include'."""
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in {".hpp", ".cpp", ".h"}:
            continue
        layer = path.relative_to(src).parts[0]
        if layer not in LAYERS:
            found.append(f"{path.relative_to(src)}: outside every layer")
            continue
        for target in INCLUDE.findall(path.read_text(encoding="utf-8")):
            if target in LAYERS and LAYERS.index(target) > LAYERS.index(layer):
                found.append(f"{path.relative_to(src)}: includes {target}/")
    return found


def test_no_include_runs_upward() -> None:
    assert upward_includes(ROOT / "src") == []


def test_every_folder_of_src_is_a_layer() -> None:
    folders = {p.name for p in (ROOT / "src").iterdir() if p.is_dir()}
    assert folders <= set(LAYERS), sorted(folders - set(LAYERS))


@pytest.mark.parametrize(
    ("layer", "include", "upward"),
    [
        ("drivers", "runtime/velto_runtime.hpp", True),
        ("core", "json/json_text.hpp", True),
        ("json", "core/sensor_message.hpp", False),
        ("output", "output/output.hpp", False),
        ("bindings", "output/drain_loop.hpp", False),
    ],
)
def test_the_check_sees_a_planted_include(tmp_path: Path, layer: str, include: str,
                                          upward: bool) -> None:
    (tmp_path / layer).mkdir()
    (tmp_path / layer / "planted.cpp").write_text(f'#include <vector>\n#include "{include}"\n')
    assert bool(upward_includes(tmp_path)) == upward


def test_each_layer_target_links_only_layers_below() -> None:
    cmake = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    declared = LAYER_TARGET.findall(cmake)
    assert [name for name, _ in declared] == LAYERS[:-1]
    for name, links in declared:
        linked = re.findall(r"velto_layer_(\w+)", links)
        # Each layer above core stands on the one right below it.
        if name != "core":
            assert LAYERS[LAYERS.index(name) - 1] in linked, (name, linked)
        assert all(LAYERS.index(other) < LAYERS.index(name) for other in linked), (name, linked)
