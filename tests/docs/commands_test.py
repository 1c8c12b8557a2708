#!/usr/bin/env python3
"""Every command the pages show names something that exists.

Reads README.md and docs/*.md: each line of a code block, and each inline code span, is a command.
What a command names is checked by the table below; a name with a placeholder (<...>, "...")
stands for something the reader fills in and is left alone. Other programs (cmake's own options,
isql-fb, apt-get, ...) are the reader's system's, not this tree's, and are not checked beyond
what the table says.

Usage: commands_test.py [REPOSITORY]   (default: the repository this file is in)
"""
import glob
import os
import re
import shlex
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
# The repository's own folders (build folders, named build, build-fuzz, ..., are not among them).
REPOSITORY_FOLDERS = tuple(
    name + "/" for name in sorted(os.listdir(ROOT))
    if os.path.isdir(os.path.join(ROOT, name)) and not name.startswith((".", "build")))
BUILD_FOLDER = re.compile(r"^\.?/?(build[\w-]*)/")
PLACEHOLDER = re.compile(r"<[^>]*>|\.\.\.")
ASSIGNMENT = re.compile(r"^([A-Za-z_][A-Za-z0-9_]*)=(.*)$")
OWN_VARIABLE = re.compile(r"\bFBCC_[A-Z0-9_]+\b")
PACKAGE_FILE = re.compile(r"build-package/fbconncheck_([^_/]+)_amd64\.deb")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def tree_files(suffixes=None, names=None):
    for folder, subfolders, files in os.walk(ROOT):
        rel = os.path.relpath(folder, ROOT)
        subfolders[:] = [s for s in subfolders if not s.startswith((".", "build")) and
                         not (rel == "." and s == "docs")]
        for name in files:
            if (suffixes and name.endswith(suffixes)) or (names and name in names):
                yield os.path.join(folder, name)


CMAKE_TEXT = "\n".join(read(p) for p in tree_files(names=("CMakeLists.txt",)))
# Everything but the pages: what a variable is read by.
CODE_TEXT = CMAKE_TEXT + "\n".join(
    read(p) for p in tree_files(suffixes=(".cpp", ".h", ".c", ".sh", ".py", ".in")) if "/docs/" not in p)
CMAKE_TARGETS = set(re.findall(r"add_(?:executable|library|custom_target)\(\s*([\w.-]+)", CMAKE_TEXT))
CMAKE_TARGETS |= {"fuzz-" + name for name in re.findall(r"fbcc_fuzz_target\(\s*([\w.-]+)", CMAKE_TEXT)}
CMAKE_CACHE_NAMES = set(re.findall(r"option\(\s*(\w+)", CMAKE_TEXT)) | set(
    re.findall(r"set\(\s*(\w+)[^)]*\bCACHE\b", CMAKE_TEXT))
PROJECT_VERSION = re.search(r"project\([^)]*VERSION\s+([\d.]+)", CMAKE_TEXT).group(1)


# What is checked, by what a command names.
def check_repository_program(path, arguments):
    """A file or folder of the tree: it exists; run as a program, it is executable and handles each
    --option given to it."""
    full = os.path.join(ROOT, path)
    if not os.path.exists(full):
        return f"{path} does not exist"
    if not arguments and not path.endswith(".sh"):
        return None
    if not os.path.isfile(full) or not os.access(full, os.X_OK):
        return f"{path} is not executable"
    text = read(full)
    for argument in arguments:
        option = argument.split("=", 1)[0]
        if option.startswith("--") and option not in text:
            return f"{path} has no option {option}"
    return None


def check_build_program(path, arguments):
    """A program of a build folder: the target that makes it exists."""
    name = os.path.basename(path)
    return None if name in CMAKE_TARGETS else f"no CMake target makes {path}"


def check_cmake(arguments):
    """cmake: every --target exists, every -DFBCC_... is an option or cached variable."""
    for i, argument in enumerate(arguments):
        if argument == "--target" and i + 1 < len(arguments) and arguments[i + 1] not in CMAKE_TARGETS:
            return f"no CMake target {arguments[i + 1]}"
        define = re.match(r"-D(FBCC_\w+)", argument)
        if define and define.group(1) not in CMAKE_CACHE_NAMES:
            return f"no CMake option {define.group(1)}"
    return None


def check_own_variables(command):
    """Every FBCC_... variable a command names is read by the code, a script or a CMake file."""
    for name in OWN_VARIABLE.findall(command):
        if not re.search(r"\b" + name + r"\b", CODE_TEXT):
            return f"nothing reads {name}"
    return None


def check_package_file(command):
    """A package file named with its version carries the version the tree builds."""
    for version in PACKAGE_FILE.findall(command):
        if version != PROJECT_VERSION and not PLACEHOLDER.search(version):
            return f"the package built is version {PROJECT_VERSION}, not {version}"
    return None


def check_command(command):
    problem = check_own_variables(command) or check_package_file(command)
    if problem:
        return problem
    try:
        words = shlex.split(command, comments=True)
    except ValueError:
        words = command.split()
    while words and (ASSIGNMENT.match(words[0]) or words[0] in ("sudo", "env", "exec")):
        words = words[1:]
    if not words or PLACEHOLDER.search(words[0]):
        return None
    program, arguments = words[0], words[1:]
    if program.startswith(REPOSITORY_FOLDERS):
        return check_repository_program(program, arguments)
    if BUILD_FOLDER.match(program) and not program.endswith("/") and "." not in os.path.basename(program):
        return check_build_program(program, arguments)
    if program == "cmake":
        return check_cmake(arguments)
    return None


def commands(page):
    """(line number, command) of each code block line and inline code span of a page."""
    lines = read(page).split("\n")
    fenced = False
    previous_blank = True
    for number, line in enumerate(lines, 1):
        if line.startswith("```"):
            fenced = not fenced
        elif fenced or (line.startswith("    ") and line.strip() and previous_blank):
            yield number, line.strip()
            previous_blank = True  # an indented block goes on until a line that is not
            continue
        else:
            for span in re.findall(r"`([^`]+)`", line):
                yield number, span
        previous_blank = not line.strip()


def main():
    pages = [os.path.join(ROOT, "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
    failures = []
    checked = 0
    for page in pages:
        for number, command in commands(page):
            checked += 1
            problem = check_command(command)
            if problem:
                failures.append(f"{os.path.relpath(page, ROOT)}:{number}: `{command}`: {problem}")
    for failure in failures:
        print(failure)
    print(f"{checked} commands and code spans read in {len(pages)} pages, {len(failures)} naming what does not exist")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
