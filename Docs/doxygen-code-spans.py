#!/usr/bin/env python3
"""Doxygen's input filter for the guides and the public headers: code spans
written so that Doxygen shows them as they read in Markdown.

Doxygen 1.9 still reads its own markup inside a code span, so the guides'
examples rendered wrong:
- `http://host:port` became a link to nowhere; a `%` before the scheme stops it;
- `--format=%H` lost its `%` (Doxygen's mark for "no link here"); `%%` is one `%`;
- a `'` in a span could end it early as Doxygen's own `quoted' form, and in a
  table broke the rest of the table; a span between double backticks cannot.
Text in double quotes inside a span is a string to Doxygen and left as it is.
Fenced and @code blocks are not touched, and the files stay plain Markdown for
every other reader.

    doxygen-code-spans.py FILE   (a FILTER_PATTERNS command: the text on stdout)
"""

import re
import sys

FENCE = re.compile(r"^\s*(?:///?<?\s?|\*\s?)?(`{3,}|~{3,})")
CODE_COMMAND = re.compile(r"[@\\](code|endcode)\b")
# A span closes with as many backticks within its paragraph.
CODE_SPAN = re.compile(r"(?<!`)(`+)(?!`)((?:(?!\n[ \t]*\n).)+?)(?<!`)\1(?!`)", re.DOTALL)
SCHEME = re.compile(r"(?<![\w+.-])([A-Za-z][A-Za-z0-9+.-]*://)")
PERCENT = re.compile(r"%(?=[A-Za-z_])")


def outside_quotes(text):
    text = PERCENT.sub("%%", text)
    return SCHEME.sub(r"%\1", text)


def rewritten(span):
    pieces = span.group(2).split('"')
    # Odd pieces are inside quotes, unless the last quote is never closed.
    text = '"'.join(
        piece if index % 2 == 1 and index < len(pieces) - 1 else outside_quotes(piece)
        for index, piece in enumerate(pieces))
    ticks = "``" if len(span.group(1)) == 1 and "'" in text else span.group(1)
    return ticks + text + ticks


def main(path):
    fence = None
    in_code_command = False
    prose = []

    def flush():
        sys.stdout.write(CODE_SPAN.sub(rewritten, "".join(prose)))
        prose.clear()

    with open(path, encoding="utf-8", newline="") as file:
        for line in file:
            opened = FENCE.match(line)
            command = CODE_COMMAND.search(line)
            if fence is None and not in_code_command and not opened and not command:
                prose.append(line)
                continue
            flush()
            if fence is None and opened:
                fence = opened.group(1)[0]
            elif fence is not None:
                if opened and opened.group(1)[0] == fence:
                    fence = None
            elif command:
                in_code_command = command.group(1) == "code"
            sys.stdout.write(line)
    flush()


if __name__ == "__main__":
    main(sys.argv[1])
