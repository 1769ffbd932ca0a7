#!/usr/bin/env python3
"""Fails when a rendered help document could run anything.

Usage: check_help_html.py DOCUMENT... [--text EXPECTED]...
Every DOCUMENT is parsed with html.parser; every EXPECTED text must appear as text data in some
document (so hostile input was shown, not interpreted).
"""
import sys
from html.parser import HTMLParser

ELEMENTS = {
    "html", "head", "meta", "title", "style", "body", "main", "header", "div", "h1", "h2", "h3", "h4",
    "h5", "h6", "p", "a", "strong", "em", "code", "pre", "hr", "figure", "img", "figcaption",
    "blockquote", "table", "thead", "tbody", "tr", "th", "td", "ul", "ol", "li", "span", "kbd", "nav",
}
SAFE_SCHEMES = {"http", "https", "mailto", "help"}


def scheme(url):
    url = "".join(c for c in url if c not in "\t\r\n").lstrip("".join(chr(i) for i in range(0x21)))
    for i, c in enumerate(url):
        if c in "/?#":
            return None
        if c == ":":
            return url[:i].lower()
    return None


class Checker(HTMLParser):
    def __init__(self, name):
        super().__init__(convert_charrefs=True)
        self.name = name
        self.problems = []
        self.stack = []
        self.text = []

    def problem(self, message):
        self.problems.append(f"{self.name}: {message}")

    def check_tag(self, tag, attrs):
        if tag not in ELEMENTS:
            self.problem(f"unexpected element <{tag}>")
        for key, value in attrs:
            value = value or ""
            if key.lower().startswith("on"):
                self.problem(f"event attribute {key} on <{tag}>")
            if key.lower() in ("href", "src"):
                urls = [value]
            elif key.lower() == "srcset":
                urls = [candidate.strip().split(" ")[0] for candidate in value.split(",")]
            else:
                urls = []
            for url in urls:
                found = scheme(url)
                if found is not None and found not in SAFE_SCHEMES:
                    self.problem(f"{key}={url!r} on <{tag}>")

    def handle_starttag(self, tag, attrs):
        self.check_tag(tag, attrs)
        if tag not in ("meta", "img", "hr"):
            self.stack.append(tag)

    def handle_startendtag(self, tag, attrs):
        self.check_tag(tag, attrs)

    def handle_endtag(self, tag):
        if tag in self.stack:
            while self.stack.pop() != tag:
                pass

    def handle_data(self, data):
        if self.stack and self.stack[-1] == "style":
            if "<" in data:
                self.problem("'<' inside the style element")
        else:
            self.text.append(data)


def main(argv):
    documents, expected = [], []
    args = iter(argv)
    for arg in args:
        if arg == "--text":
            expected.append(next(args))
        else:
            documents.append(arg)
    problems, text = [], []
    for name in documents:
        checker = Checker(name)
        with open(name, encoding="utf-8") as handle:
            checker.feed(handle.read())
        checker.close()
        problems += checker.problems
        text.append("".join(checker.text))
    everything = "\n".join(text)
    for wanted in expected:
        if wanted not in everything:
            problems.append(f"text not shown: {wanted!r}")
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
