#!/usr/bin/python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks the built reference manual: its index lists the three functions and
every page of the project file, and every link between its pages, with its
anchor, leads somewhere. gi-docgen checks only the links to symbols. Each
row of the errors the README keeps is a row of the Errors page's whole
table, word for word and with its links leading to the same place. The integrator's files that On the device shows are
those of examples/service/, and the code that Testing an application shows
is that of examples/, and the Rust program on the page of the other languages
is the Rust crate's example.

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
    """The rows of the first Markdown table in text."""
    rows = []
    for line in text.splitlines():
        if line.startswith("|"):
            rows.append(line)
        elif rows:
            break
    return rows


def manual_link(target, page):
    """Where a link on @page leads in the built manual: the README links to
    docs/NAME.md, the manual's pages to NAME.html, or to #anchor on themselves."""
    path, _, anchor = target.partition("#")
    if page == "README.md":
        match = re.fullmatch(r"docs/([^/]+)\.md", path)
        path = match.group(1) + ".html" if match else "README.md:" + path
    elif not path:
        path = page.replace(".md", ".html")
    return path + ("#" + anchor if anchor else "")


def with_manual_links(row, page):
    return re.sub(r"\[([^]]*)\]\(([^)]*)\)",
                  lambda m: "[{}]({})".format(m.group(1), manual_link(m.group(2), page)), row)


def readme_error_problems(readme, errors):
    """Why the README's errors are not rows of the Errors page's table, word
    for word; none if they are."""
    kept = [with_manual_links(r, "README.md") for r in first_table(readme.split("\n## Errors\n", 1)[-1])]
    whole = [with_manual_links(r, "errors.md") for r in first_table(errors)]
    if len(kept) < 3 or kept[:2] != whole[:2]:
        return ["README.md has no table of errors with the columns of docs/errors.md"]
    return ["README.md's error row is not docs/errors.md's: {}".format(r[:70]) for r in kept[2:] if r not in whole]


def code_blocks(text):
    """The contents of the fenced code blocks in Markdown text."""
    return [m.group(1) for m in re.finditer(r"^```[^\n]*\n(.*?)^```$", text, re.S | re.M)]


def fenced_blocks(text):
    """(language, contents) of each fenced code block in Markdown text."""
    return [(m.group(1), m.group(2)) for m in re.finditer(r"^```([^\n]*)\n(.*?)^```$", text, re.S | re.M)]


def is_passage_of(lines, text):
    """Whether lines stand in text in this order, each whole but for its
    indentation, with other lines between them allowed."""
    rest = iter(line.strip() for line in text.splitlines())
    return all(any(line == other for other in rest) for line in lines)


def without_licence(text):
    """The file as the page shows it: without its SPDX line."""
    return "".join(line for line in text.splitlines(True) if "SPDX-License-Identifier" not in line)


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

    # The README is the newcomer's short tour; the rest goes in the manual.
    problems += readme_error_problems(readme, errors)
    if "](docs/errors.md)" not in readme.split("\n## Errors\n", 1)[-1].split("\n## ", 1)[0]:
        problems.append("README.md's errors do not link to the whole table, docs/errors.md")
    # The check itself catches a README row that differs from the manual's:
    # in a word, or in where its link leads.
    rows = readme.find("|---", readme.find("\n## Errors\n"))
    for old, new in ((" |\n", "s |\n"), ("](docs/", "](docs/x")):
        at = readme.find(old, rows)
        changed = readme[:at] + readme[at:].replace(old, new, 1)
        if rows < 0 or at < 0 or not readme_error_problems(changed, errors):
            problems.append("the check of README.md's error rows misses a row changed by {!r}".format(new))

    device_page = source / "docs" / "on-the-device.md"
    shown = code_blocks(device_page.read_text(encoding="utf-8"))
    for example in sorted((source / "examples" / "service").iterdir()):
        if without_licence(example.read_text(encoding="utf-8")) not in shown:
            problems.append("docs/on-the-device.md does not show examples/service/{} as it is".format(example.name))

    # What Testing an application shows of the examples is theirs.
    testing_page = source / "docs" / "testing.md"
    examples = [path.read_text(encoding="utf-8") for path in (source / "testkit" / "examples").iterdir()]
    examples += [path.read_text(encoding="utf-8") for path in (source / "examples").iterdir() if path.is_file()]
    for language, block in fenced_blocks(testing_page.read_text(encoding="utf-8")):
        lines = [line.strip() for line in block.splitlines() if line.strip()]
        if language in ("c", "python", "js", "vala") and not any(is_passage_of(lines, e) for e in examples):
            problems.append("docs/testing.md shows {} code that no file of testkit/examples/ has: {}".format(language, lines[0]))

    # The manual's Rust program is the crate's example, which the Rust
    # stage runs and holds to the output shown.
    rust_example = source / "bindings" / "rust" / "virtualinput" / "examples" / "ports.rs"
    rust_blocks = [b for lang, b in fenced_blocks((source / "docs" / "introspection.md").read_text(encoding="utf-8"))
                   if lang == "rust"]
    if without_licence(rust_example.read_text(encoding="utf-8")) not in rust_blocks:
        problems.append("docs/introspection.md does not show bindings/rust/virtualinput/examples/ports.rs as it is")

    for problem in problems:
        print("FAIL:", problem)
    print("{} pages checked, {} problems".format(len(parsed), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
