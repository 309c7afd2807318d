#!/usr/bin/env python3
"""Checks the links of the HTML API reference that Doxygen built: every
relative link names a file of the reference (a guide's link to a heading of
another markdown file, which Doxygen cannot turn into a link to its page,
stays a dead link to the .md file) and, with a #fragment, an id or name in
it.

    scripts/check-html-links.py HTML_FOLDER
"""

import html.parser
import os
import sys
import urllib.parse


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []
        self.anchors = set()

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        for name in ("id", "name"):
            if attributes.get(name):
                self.anchors.add(attributes[name])
        if tag == "a" and attributes.get("href"):
            self.links.append((attributes["href"], self.getpos()[0]))


def read(path):
    page = Page()
    with open(path, encoding="utf-8", errors="replace") as file:
        page.feed(file.read())
    return page


def main(arguments):
    if len(arguments) != 1:
        print(__doc__, file=sys.stderr)
        return 64
    root = arguments[0]
    pages = {}

    def page_of(path):
        if path not in pages:
            pages[path] = read(path)
        return pages[path]

    problems = []
    files = [os.path.join(folder, name) for folder, _, names in os.walk(root) for name in names
             if name.endswith(".html")]
    for path in sorted(files):
        for href, line in page_of(path).links:
            parsed = urllib.parse.urlsplit(href)
            shown = os.path.relpath(path, root)
            if parsed.scheme:
                continue  # absolute: http, mailto and the like
            target = os.path.normpath(os.path.join(os.path.dirname(path), urllib.parse.unquote(parsed.path))) \
                if parsed.path else path
            if not os.path.isfile(target):
                problems.append(f"{shown}:{line}: the link to '{href}' names no file of the reference")
                continue
            if parsed.fragment and target.endswith(".html") and parsed.fragment not in page_of(target).anchors:
                problems.append(f"{shown}:{line}: the link to '{href}' names no anchor of its page")
    for problem in problems:
        print(problem, file=sys.stderr)
    if problems:
        print(f"error: {len(problems)} broken link(s) in the API reference", file=sys.stderr)
        return 1
    print(f"{len(files)} pages of the API reference, every link resolving")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
