#!/usr/bin/env python3
"""The layering check passes on the tree and fails on an include that points upward, and on a
header of one area whose definitions live in an area above it."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

root = pathlib.Path(sys.argv[1])
check = root / "scripts" / "check-layering"

tree = subprocess.run([sys.executable, check, root], capture_output=True, text=True)
print(tree.stdout, end="")
if tree.returncode != 0:
    sys.exit("the tree breaks the layering")

with tempfile.TemporaryDirectory() as temp:
    planted = pathlib.Path(temp)
    shutil.copy(root / "ARCHITECTURE.md", planted)
    for relative, text in {
        "SorvexCore/Foundation/Upward.h": '#include "SorvexCore/FileSystem/FileItem.h"\n',
        "SorvexCore/FileSystem/Fine.h": '#include "SorvexCore/Foundation/JSONValue.h"\n',
    }.items():
        (planted / relative).parent.mkdir(parents=True, exist_ok=True)
        (planted / relative).write_text(text)
    result = subprocess.run([sys.executable, check, planted], capture_output=True, text=True)
    if result.returncode == 0 or "Upward.h:1" not in result.stdout or "Fine.h" in result.stdout:
        sys.exit("an upward include was not caught:\n" + result.stdout)

with tempfile.TemporaryDirectory() as temp:
    planted = pathlib.Path(temp)
    shutil.copy(root / "ARCHITECTURE.md", planted)
    for relative, text in {
        "SorvexCore/Batch/Table.h": "struct Table { static int all(); };\n",
        "SorvexCore/BatchSteps/Table.cpp": '#include "SorvexCore/Batch/Table.h"\nint Table::all() { return 1; }\n',
        "SorvexCore/Batch/Own.h": "struct Own {};\n",
        "SorvexCore/Batch/Own.cpp": '#include "SorvexCore/Batch/Own.h"\n',
    }.items():
        (planted / relative).parent.mkdir(parents=True, exist_ok=True)
        (planted / relative).write_text(text)
    result = subprocess.run([sys.executable, check, planted], capture_output=True, text=True)
    if result.returncode == 0 or "BatchSteps/Table.cpp" not in result.stdout or "Own" in result.stdout:
        sys.exit("a definition above its declaration was not caught:\n" + result.stdout)

print("layering check: upward include and upward definition caught")
