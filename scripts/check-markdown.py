#!/usr/bin/env python3
"""Renders every markdown file git tracks with cmark-gfm (GitHub's CommonMark,
with its table and autolink extensions) and fails on what renders otherwise
than its author meant:

- a fenced code block that is never closed (it swallows the rest of the file,
  headings included), or a fence line with an info string inside a block (an
  attempt to open a new block that only continues the one above);
- a relative link or image whose file does not exist, or whose #anchor names
  no heading of its target; a link to a heading of another markdown file,
  which Doxygen's pages of the same files cannot follow;
- a link that the autolink extension made of text that is no URL (a scheme
  without a host, or a host with a quote in it).

    scripts/check-markdown.py [FILE.md ...]     # default: every tracked .md file
"""

import os
import re
import subprocess
import sys
import unicodedata
import urllib.parse
import xml.etree.ElementTree as ElementTree

NAMESPACE = "{http://commonmark.org/xml/1.0}"
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})(.*)$")


def render(path):
    output = subprocess.run(
        ["cmark-gfm", "--to", "xml", "--sourcepos", "--extension", "table", "--extension", "autolink", path],
        check=True, capture_output=True, text=True).stdout
    return ElementTree.fromstring(output)


def lines_of(element):
    """The first and last source lines of an element (1-based)."""
    start, end = element.get("sourcepos").split("-")
    return int(start.split(":")[0]), int(end.split(":")[0])


def text_of(element):
    return "".join(node.text or "" for node in element.iter() if node.tag in (NAMESPACE + "text", NAMESPACE + "code"))


def slug(heading):
    """The anchor GitHub gives a heading."""
    text = heading.strip().lower()
    kept = "".join(c for c in text if c in " -_" or unicodedata.category(c)[0] in "LN")
    return kept.replace(" ", "-")


def anchors(document):
    found = set()
    counts = {}
    for heading in document.iter(NAMESPACE + "heading"):
        base = slug(text_of(heading))
        count = counts.get(base, 0)
        counts[base] = count + 1
        found.add(base if count == 0 else f"{base}-{count}")
    return found


def check_fences(path, source, document, problems):
    for block in document.iter(NAMESPACE + "code_block"):
        first, last = lines_of(block)
        opening = FENCE.match(source[first - 1]) if first - 1 < len(source) else None
        if opening is None:
            continue  # an indented block
        marker = opening.group(1)
        closing = FENCE.match(source[last - 1]) if last - 1 < len(source) else None
        closed = (last > first and closing is not None and closing.group(1)[0] == marker[0]
                  and len(closing.group(1)) >= len(marker) and closing.group(2).strip() == "")
        if not closed:
            problems.append(f"{path}:{first}: the code block opened here is never closed")
        for number in range(first + 1, last):
            inner = FENCE.match(source[number - 1])
            if inner is not None and inner.group(1)[0] == marker[0] and inner.group(2).strip():
                problems.append(f"{path}:{number}: a fence with an info string inside the code block opened at "
                                f"line {first}: close that block first")


def check_links(path, document, anchors_of, problems):
    for link in list(document.iter(NAMESPACE + "link")) + list(document.iter(NAMESPACE + "image")):
        destination = link.get("destination") or ""
        line = lines_of(link)[0] if link.get("sourcepos") else 0
        parsed = urllib.parse.urlsplit(destination)
        if parsed.scheme:
            if parsed.scheme in ("http", "https", "ftp") and (not parsed.netloc or "'" in parsed.netloc
                                                               or '"' in parsed.netloc):
                problems.append(f"{path}:{line}: '{destination}' is made a link but is no URL; put it in backticks")
            continue
        target = os.path.normpath(os.path.join(os.path.dirname(path), urllib.parse.unquote(parsed.path))) \
            if parsed.path else path
        if not os.path.exists(target):
            problems.append(f"{path}:{line}: the link to '{destination}' names no file")
            continue
        if parsed.fragment and target.endswith(".md") and parsed.fragment not in anchors_of(target):
            problems.append(f"{path}:{line}: the link to '{destination}' names no heading of {target}")
        elif parsed.fragment and parsed.path and target.endswith(".md"):
            problems.append(f"{path}:{line}: the link to '{destination}' is to a heading of another page, which the "
                            "API reference cannot follow: name the section in words and link the page")


def main(arguments):
    os.chdir(subprocess.run(["git", "rev-parse", "--show-toplevel"], check=True, capture_output=True,
                            text=True).stdout.strip())
    paths = arguments or subprocess.run(["git", "ls-files", "*.md"], check=True, capture_output=True,
                                        text=True).stdout.split()
    documents = {}

    def document_of(path):
        if path not in documents:
            documents[path] = render(path)
        return documents[path]

    def anchors_of(path):
        return anchors(document_of(path))

    problems = []
    for path in paths:
        with open(path, encoding="utf-8") as file:
            source = file.read().split("\n")
        document = document_of(path)
        check_fences(path, source, document, problems)
        check_links(path, document, anchors_of, problems)
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"error: {len(problems)} markdown problem(s) above", file=sys.stderr)
        return 1
    print(f"{len(paths)} markdown files render as written")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
