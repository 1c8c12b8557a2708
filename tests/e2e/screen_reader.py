#!/usr/bin/python3
# Prints what a screen reader finds in the windows a program shows, read off the accessibility
# bus with pyatspi: for each showing window its role and name, the labels in it, and the object
# that has the focus, with the text of an editable one and what labels what. Strings are printed
# as JSON strings, so that a line break in a name stays on one line.
# Usage: screen_reader.py PID   (prints nothing while the program is not on the bus)
import json
import sys

import pyatspi

LABEL_RELATIONS = {
    pyatspi.RELATION_LABELLED_BY: "labelled by",
    pyatspi.RELATION_LABEL_FOR: "label for",
}


def quoted(text):
    return json.dumps(text, ensure_ascii=False)


def has(accessible, state):
    return accessible.getState().contains(state)


def descendants(accessible):
    for child in accessible:
        if child is not None:
            yield child
            yield from descendants(child)


def describe(accessible):
    parts = [f"{accessible.getRoleName()} {quoted(accessible.name)}"]
    if has(accessible, pyatspi.STATE_EDITABLE):
        text = accessible.queryText()
        parts.append(f"text {quoted(text.getText(0, text.characterCount))}")
    for relation in accessible.getRelationSet():
        kind = LABEL_RELATIONS.get(relation.getRelationType())
        for i in range(relation.getNTargets() if kind else 0):
            target = relation.getTarget(i)
            parts.append(f"{kind} {target.getRoleName()} {quoted(target.name)}")
    return ", ".join(parts)


def main():
    pid = int(sys.argv[1])
    for application in pyatspi.Registry.getDesktop(0):
        if application is None or application.get_process_id() != pid:
            continue
        for window in application:
            if window is None or not has(window, pyatspi.STATE_SHOWING):
                continue
            print(f"{window.getRoleName()} {quoted(window.name)}")
            focused = None
            for accessible in descendants(window):
                if not has(accessible, pyatspi.STATE_SHOWING):
                    continue
                if accessible.getRole() == pyatspi.ROLE_LABEL and accessible.name:
                    print(f"  {describe(accessible)}")
                if has(accessible, pyatspi.STATE_FOCUSED):
                    focused = accessible
            if focused is not None:
                print(f"  focus: {describe(focused)}")


if __name__ == "__main__":
    main()
