#!/usr/bin/python3
"""Checks that an HTML page read from standard input is well formed.

Read with Python's own HTML tokenizer (html.parser): it starts with
<!DOCTYPE html>; every element other than the void ones (meta, br, ...) is
closed, in the order opened, and nothing is closed that is not open; no
text or element stands outside <html>; no id is used twice; every attribute
value is quoted; character references are known. Exits 0 when all holds;
otherwise prints the first fault with its line to standard error and exits 1.
"""

import html.entities
import re
import sys
from html.parser import HTMLParser

VOID = {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
        "source", "track", "wbr"}
# Elements of the inline SVG, closed by a slash of their own.
SELF_CLOSING_OK = {"line", "rect", "circle", "path", "polyline", "polygon"}


class Checker(HTMLParser):
    def __init__(self, text):
        super().__init__(convert_charrefs=False)
        self.text = text
        self.stack = []
        self.ids = set()
        self.fault = None
        self.closed_html = False

    def fail(self, message):
        if self.fault is None:
            self.fault = f"line {self.getpos()[0]}: {message}"

    def raw_tag(self):
        return self.get_starttag_text() or ""

    def check_attrs(self, tag, attrs):
        raw = self.raw_tag()
        for name, value in attrs:
            if value is None:
                continue
            if not re.search(rf'\s{re.escape(name)}="[^"]*"', raw, re.IGNORECASE):
                self.fail(f"attribute {name} of <{tag}> is not in double quotes: {raw}")
            if name == "id":
                if value in self.ids:
                    self.fail(f'id "{value}" is used twice')
                self.ids.add(value)

    def handle_starttag(self, tag, attrs):
        if self.closed_html:
            self.fail(f"<{tag}> after </html>")
        if not self.stack and tag != "html":
            self.fail(f"<{tag}> outside <html>")
        self.check_attrs(tag, attrs)
        if tag not in VOID:
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.check_attrs(tag, attrs)
        if tag not in VOID and tag not in SELF_CLOSING_OK:
            self.fail(f"<{tag}/> is not an element that may close itself")

    def handle_endtag(self, tag):
        if tag in VOID:
            self.fail(f"</{tag}> closes a void element")
        elif not self.stack or self.stack[-1] != tag:
            self.fail(f"</{tag}> does not close the open <{self.stack[-1] if self.stack else '-'}>")
        else:
            self.stack.pop()
            if tag == "html":
                self.closed_html = True

    def handle_data(self, data):
        if data.strip() and (not self.stack or self.closed_html):
            self.fail(f"text outside <html>: {data.strip()[:40]!r}")

    def handle_entityref(self, name):
        if name not in html.entities.name2codepoint:
            self.fail(f"unknown character reference &{name};")

    def handle_decl(self, decl):
        if decl.lower() != "doctype html":
            self.fail(f"declaration <!{decl}>")


def main():
    text = sys.stdin.buffer.read().decode("utf-8")
    if not text.startswith("<!DOCTYPE html>"):
        print("the page does not start with <!DOCTYPE html>", file=sys.stderr)
        return 1
    checker = Checker(text)
    checker.feed(text)
    checker.close()
    if checker.fault is None and checker.stack:
        checker.fault = f"left open at the end: {' > '.join(checker.stack)}"
    if checker.fault is None and not checker.closed_html:
        checker.fault = "no </html>"
    if checker.fault is not None:
        print(checker.fault, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
