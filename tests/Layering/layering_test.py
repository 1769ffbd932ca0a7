#!/usr/bin/env python3
"""The layering check passes on the tree and its library, and fails on an include that points
upward, on a header of one area whose definitions live in an area above it, and on a call to an
area above through a declaration written by hand, unless ARCHITECTURE.md lists that call.
Usage: layering_test.py ROOT ARCHIVE CXX AR"""
import pathlib
import shutil
import subprocess
import sys
import tempfile

root, archive, compiler, archiver = sys.argv[1:5]
root = pathlib.Path(root)
check = root / "scripts" / "check-layering"


def plant(files):
    planted = pathlib.Path(tempfile.mkdtemp())
    shutil.copy(root / "ARCHITECTURE.md", planted)
    for relative, text in files.items():
        (planted / relative).parent.mkdir(parents=True, exist_ok=True)
        (planted / relative).write_text(text)
    return planted


tree = subprocess.run([sys.executable, check, root, archive], capture_output=True, text=True)
print(tree.stdout, end="")
if tree.returncode != 0 or "includes and symbols" not in tree.stdout:
    sys.exit("the tree breaks the layering")

planted = plant({
    "SorvexCore/Foundation/Upward.h": '#include "SorvexCore/FileSystem/FileItem.h"\n',
    "SorvexCore/FileSystem/Fine.h": '#include "SorvexCore/Foundation/JSONValue.h"\n',
})
result = subprocess.run([sys.executable, check, planted], capture_output=True, text=True)
if result.returncode == 0 or "Upward.h:1" not in result.stdout or "Fine.h" in result.stdout:
    sys.exit("an upward include was not caught:\n" + result.stdout)

planted = plant({
    "SorvexCore/Batch/Table.h": "struct Table { static int all(); };\n",
    "SorvexCore/BatchSteps/Table.cpp": '#include "SorvexCore/Batch/Table.h"\nint Table::all() { return 1; }\n',
    "SorvexCore/Batch/Own.h": "struct Own {};\n",
    "SorvexCore/Batch/Own.cpp": '#include "SorvexCore/Batch/Own.h"\n',
})
result = subprocess.run([sys.executable, check, planted], capture_output=True, text=True)
if result.returncode == 0 or "BatchSteps/Table.cpp" not in result.stdout or "Own" in result.stdout:
    sys.exit("a definition above its declaration was not caught:\n" + result.stdout)

# Objects as the build names them: a file compiled alone after its source, a batch after its area.
objects = {
    "Settings.cpp.o": ("SorvexCore/Platform/Settings.cpp",
                       "namespace sorvex { int readTheme(); int settings() { return readTheme(); } }\n"),
    "unity_Foundation_0_cxx.cxx.o": ("SorvexCore/Foundation/Format.cpp",
                                     "namespace sorvex { struct Panel { int width(); };\n"
                                     "int format(Panel& panel) { return panel.width(); } }\n"),
    "Theme.cpp.o": ("SorvexCore/Themes/Theme.cpp",
                    "namespace sorvex { int settings(); int readTheme() { return settings(); } }\n"),
    "unity_Panels_0_cxx.cxx.o": ("SorvexCore/Panels/Panel.cpp",
                                 "namespace sorvex { struct Panel { int width(); }; int Panel::width() { return 1; } }\n"),
    "unity_Batch_0_cxx.cxx.o": ("SorvexCore/Batch/Registry.cpp",
                                "namespace sorvex { int builtInStepDefinitions(); int registry() { return builtInStepDefinitions(); } }\n"),
    "unity_BatchSteps_0_cxx.cxx.o": ("SorvexCore/BatchSteps/Steps.cpp",
                                     "namespace sorvex { int builtInStepDefinitions() { return 2; } }\n"),
}
planted = plant({source: text for source, text in objects.values()})
for member, (source, _) in objects.items():
    subprocess.run([compiler, "-c", planted / source, "-o", planted / member], check=True)
library = planted / "libSorvexCore.a"
subprocess.run([archiver, "rc", library, *objects], cwd=planted, check=True)
result = subprocess.run([sys.executable, check, planted, library], capture_output=True, text=True)
faults = [line for line in result.stdout.splitlines() if "an area above it" in line]
expected = ["libSorvexCore.a(Settings.cpp.o): Platform calls sorvex::readTheme() of Themes, an area above it",
            "libSorvexCore.a(unity_Foundation_0_cxx.cxx.o): Foundation calls sorvex::Panel::width() of Panels, an area above it"]
if result.returncode == 0 or faults != expected:
    sys.exit("a hand-declared upward call was not caught, or a listed or downward one was:\n" + result.stdout)

print("layering check: upward include, upward definition and hand-declared upward call caught")
