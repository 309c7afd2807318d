#!/usr/bin/env python3
"""Checks the HTML API reference that Doxygen built, page by page:

- every relative link names a file of the reference (a guide's link to a
  heading of another markdown file, which Doxygen cannot turn into a link to
  its page, stays a dead link to the .md file) and, with a #fragment, an id or
  name in it;
- no link inside code: an example such as `http://host:port` is not a page;
- no markup left unrendered: a backtick in the text, outside code, is a code
  span Doxygen did not close (it takes some quotes in code spans for its own
  `quoted' form), its internal line-break marker is a table it broke, and a
  "%" of Docs/doxygen-code-spans.py left in code is one Doxygen did not read.

    scripts/check-reference.py HTML_FOLDER
"""

import html.parser
import os
import re
import sys
import urllib.parse


# Elements whose text is code or script, where a backtick is just a character.
CODE_ELEMENTS = {"code", "pre", "tt", "script", "style"}
DOXYGEN_LINE_BREAK = "\\ilinebr"
# What the input filter writes for Doxygen to read away: "%%" and "%" before
# a URL's scheme. Shown, they mean a Doxygen that reads code spans otherwise.
FILTER_MARK = re.compile(r"%(?:%|[A-Za-z][A-Za-z0-9+.-]*://)")


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__(convert_charrefs=True)
        self.links = []
        self.anchors = set()
        self.problems = []
        self.open_code = []
        self.fragment_depth = 0
        self.div_depth = 0

    def in_code(self):
        return bool(self.open_code) or self.fragment_depth > 0

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        for name in ("id", "name"):
            if attributes.get(name):
                self.anchors.add(attributes[name])
        if tag == "div":
            self.div_depth += 1
            if self.fragment_depth or "fragment" in (attributes.get("class") or "").split():
                self.fragment_depth += 1
        if tag in CODE_ELEMENTS:
            self.open_code.append(tag)
        href = attributes.get("href")
        if tag == "a" and href:
            self.links.append((href, self.getpos()[0]))
            if self.open_code and urllib.parse.urlsplit(href).scheme:
                self.problems.append((self.getpos()[0], f"code links to '{href}'"))

    def handle_endtag(self, tag):
        if tag == "div":
            self.div_depth -= 1
            if self.fragment_depth:
                self.fragment_depth -= 1
        if tag in CODE_ELEMENTS and tag in self.open_code:
            while self.open_code.pop() != tag:
                pass

    def handle_data(self, data):
        if self.in_code() and FILTER_MARK.search(data):
            self.problems.append((self.getpos()[0], f"a mark of Docs/doxygen-code-spans.py shows: {data.strip()[:60]!r}"))
        if DOXYGEN_LINE_BREAK in data:
            self.problems.append((self.getpos()[0], "Doxygen's line-break marker in the text: a broken table"))
        elif "`" in data and not self.in_code():
            self.problems.append((self.getpos()[0], f"a backtick outside code: {data.strip()[:60]!r}"))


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
        problems.extend(f"{os.path.relpath(path, root)}:{line}: {what}" for line, what in page_of(path).problems)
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
        print(f"error: {len(problems)} fault(s) in the API reference", file=sys.stderr)
        return 1
    print(f"{len(files)} pages of the API reference, every link resolving, every page rendered")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
