#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks the built reference manual: its index lists the three functions and
every page of the project file, and every link between its pages, with its
anchor, leads somewhere. gi-docgen checks only the links to symbols. The
error table, which the README shows too, says the same in both.

Usage: check-manual.py MANUAL_DIR PROJECT_FILE SOURCE_DIR
"""
import html.parser
import pathlib
import re
import sys
import tomllib
import urllib.parse

FUNCTIONS = ["port_activate", "port_deactivate", "number_of_ports"]


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.ids, self.links = set(), []

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if "id" in attrs:
            self.ids.add(attrs["id"])
        if tag == "a" and attrs.get("href"):
            self.links.append(attrs["href"])


def parse(path):
    page = Page()
    page.feed(path.read_text(encoding="utf-8"))
    return page


def first_table(text):
    """The rows of the first Markdown table in text, links read as their text."""
    rows = []
    for line in text.splitlines():
        if line.startswith("|"):
            rows.append(re.sub(r"\[([^]]*)\]\([^)]*\)", r"\1", line))
        elif rows:
            break
    return rows


def main(manual, project, source):
    source = pathlib.Path(source)
    readme = (source / "README.md").read_text(encoding="utf-8")
    errors = (source / "docs" / "errors.md").read_text(encoding="utf-8")
    manual = pathlib.Path(manual)
    pages = tomllib.loads(pathlib.Path(project).read_text())["extra"]["content_files"]
    parsed = {path.name: parse(path) for path in manual.glob("*.html")}
    problems = []

    index = set(parsed["index.html"].links)
    wanted = ["func.{}.html".format(f) for f in FUNCTIONS] + [p.replace(".md", ".html") for p in pages]
    problems += ["index.html does not link to {}".format(w) for w in wanted if w not in index]

    for name, page in sorted(parsed.items()):
        for link in page.links:
            url = urllib.parse.urlsplit(link)
            # Other manuals (found through urlmap.js) and the web are not ours.
            if url.scheme or url.netloc or url.path.startswith("../"):
                continue
            target = url.path or name
            if target not in parsed:
                if not (manual / target).exists():
                    problems.append("{}: link to a missing file: {}".format(name, link))
                continue
            if url.fragment and url.fragment not in parsed[target].ids:
                problems.append("{}: link to a missing anchor: {}".format(name, link))

    readme_errors = first_table(readme.split("\n## Errors\n", 1)[-1])
    if not readme_errors or readme_errors != first_table(errors):
        problems.append("the error tables of README.md and docs/errors.md differ")

    for problem in problems:
        print("FAIL:", problem)
    print("{} pages checked, {} problems".format(len(parsed), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
