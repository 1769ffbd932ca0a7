#!/usr/bin/env python3
"""The layering check passes on the tree and fails on an include that points upward."""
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

print("layering check: upward include caught")
