"""Check the built documentation site in headless Chromium.

    python tools/docs_check.py [SITE] [SHOTS]

serves SITE (build/docs/html) on 127.0.0.1, on a free port, and drives the
system's Chromium (Debian's package; playwright only drives it, it downloads
no browser) through every page reachable from the home page:

- the home page, the bank's API page and a gallery page render with their
  content (headings, every public name of velmorad.bank, the figure loaded;
  every example of the gallery shows its figure),
  and screenshots of them and of a search land in SHOTS (build/docs-check);
- the site's search finds DelayBank.run;
- no page logs a JavaScript error (console errors and uncaught exceptions);
- no internal link is broken: every href and src of every page names a file
  the server has, and every #anchor an element of its page;
- no page asks for anything from another host (such requests are refused
  and reported).

Exits with 1 and a line per problem if anything fails.
"""

from __future__ import annotations

import functools
import http.server
import shutil
import sys
import threading
import urllib.parse
from collections import deque
from pathlib import Path

from playwright.sync_api import Page, Request, Route, sync_playwright

ROOT = Path(__file__).resolve().parent.parent
SITE = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build" / "docs" / "html"
SHOTS = Path(sys.argv[2]) if len(sys.argv) > 2 else ROOT / "build" / "docs-check"

HOME = "index.html"
BANK_PAGE = "api/bank.html"
GALLERY_PAGE = "auto_examples/plant_section.html"
SEARCHED = "DelayBank.run"

# Every internal href and src of the page, as the browser resolves them
# (after the theme's scripts have run).
LINKS_JS = """() => {
  const urls = [];
  for (const el of document.querySelectorAll('[href], [src]')) {
    for (const name of ['href', 'src']) {
      if (!el.hasAttribute(name)) continue;
      const raw = el.getAttribute(name);
      if (!raw || raw.startsWith('javascript:') || raw.startsWith('data:')) continue;
      urls.push(new URL(raw, document.baseURI).href);
    }
  }
  return urls;
}"""


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format: str, *args: object) -> None:
        pass


def chromium() -> str:
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    sys.exit("docs-check: no chromium on the PATH (Debian: apt-get install chromium)")


class Check:
    def __init__(self, base: str) -> None:
        self.base = base
        self.problems: list[str] = []
        self.passed = 0
        self.remote: set[str] = set()

    def expect(self, ok: bool, what: str) -> None:
        if ok:
            self.passed += 1
        else:
            self.problems.append(what)

    def local(self, url: str) -> bool:
        return url.startswith(self.base)

    def path_of(self, url: str) -> str:
        return urllib.parse.urlsplit(url).path[len(urllib.parse.urlsplit(self.base).path):]


def crawl(page: Page, check: Check) -> tuple[int, int]:
    """Every page reachable from the home page, and every link of each."""
    seen_pages: set[str] = set()
    anchors: dict[str, set[str]] = {}        # page path -> ids and names on it
    wanted: list[tuple[str, str]] = []       # (from page, url) of every link
    resources: dict[str, int] = {}
    queue = deque([check.base + HOME])
    while queue:
        url = queue.popleft()
        path = check.path_of(url)
        if path in seen_pages:
            continue
        seen_pages.add(path)
        showing[0] = path
        response = page.goto(url, wait_until="load")
        page.wait_for_timeout(50)
        if response is None or not response.ok:
            continue   # reported as a broken link by the pages that name it
        check.passed += 1
        if path.startswith("auto_examples/") and path != "auto_examples/index.html":
            # Every example of the gallery shows the figure it wrote.
            shown = page.evaluate("() => [...document.querySelectorAll('img.sphx-glr-single-img')]"
                                  ".filter(img => img.complete && img.naturalWidth > 0).length")
            check.expect(shown >= 1, f"{path}: the example shows no figure")
        anchors[path] = set(page.evaluate(
            "() => [...document.querySelectorAll('[id], a[name]')]"
            ".map(e => e.id || e.getAttribute('name'))"))
        for link in page.evaluate(LINKS_JS):
            if not check.local(link):
                continue
            wanted.append((path, link))
            target = check.path_of(link) or HOME
            if target.endswith("/"):
                target += "index.html"
            if target.endswith(".html") and target not in seen_pages:
                queue.append(check.base + target)
    for source, link in wanted:
        parts = urllib.parse.urlsplit(link)
        target = check.path_of(link) or HOME
        if target.endswith("/"):
            target += "index.html"
        if target.endswith(".html"):
            check.expect(target in anchors, f"{source}: broken link to {target}")
            fragment = urllib.parse.unquote(parts.fragment)
            if fragment and target in anchors:
                check.expect(fragment in anchors[target],
                             f"{source}: broken anchor {target}#{fragment}")
        else:
            if target not in resources:
                resources[target] = page.request.get(check.base + target).status
            check.expect(resources[target] == 200,
                         f"{source}: {target} gives HTTP {resources[target]}")
    return len(anchors), len(wanted)


# What went wrong on each page while it was shown: console errors, uncaught
# exceptions, answers of HTTP 400 and above; showing[0] is the page shown.
page_errors: dict[str, list[str]] = {}
showing = [""]


def show(page: Page, base: str, path: str) -> None:
    showing[0] = path
    page.goto(base + path, wait_until="load")


def main() -> int:
    if not (SITE / HOME).is_file():
        sys.exit(f"docs-check: no site at {SITE}: run make docs first")
    SHOTS.mkdir(parents=True, exist_ok=True)
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", 0), functools.partial(QuietHandler, directory=str(SITE)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}/"
    check = Check(base)

    import velmorad.bank
    bank_names = sorted(n for n in dir(velmorad.bank)
                        if not n.startswith("_") and not isinstance(
                            getattr(velmorad.bank, n), type(velmorad.bank)))

    with sync_playwright() as p:
        browser = p.chromium.launch(executable_path=chromium(), headless=True,
                                    args=["--no-sandbox", "--disable-gpu"])
        context = browser.new_context(viewport={"width": 1280, "height": 900})

        def refuse_remote(route: Route, request: Request) -> None:
            if check.local(request.url):
                route.continue_()
            else:
                check.remote.add(request.url)
                route.abort()

        context.route("**/*", refuse_remote)
        page = context.new_page()
        def note(message: str) -> None:
            page_errors.setdefault(showing[0], []).append(message)

        page.on("console", lambda m: note(f"console error: {m.text}") if m.type == "error" else None)
        page.on("pageerror", lambda e: note(f"uncaught JavaScript error: {e}"))
        page.on("response", lambda r: note(f"HTTP {r.status} for {r.url}")
                if r.status >= 400 else None)

        pages, links = crawl(page, check)

        # The three pages a person looks at, with their content.
        show(page, base, HOME)
        heading = page.locator("h1").first.inner_text()
        check.expect("velmorad" in heading, f"{HOME}: heading is {heading!r}")
        for guide in ("state-vector", "step-length", "banks", "threads", "sweeps", "nan",
                      "pickling", "platforms"):
            check.expect(page.locator(f"article a[href*='guide/{guide}.html']").count() > 0,
                         f"{HOME}: no link to guide/{guide}.html")
        page.screenshot(path=str(SHOTS / "home.png"), full_page=True)

        show(page, base, BANK_PAGE)
        for name in bank_names:
            check.expect(page.locator(f"[id='velmorad.bank.{name}']").count() == 1,
                         f"{BANK_PAGE}: velmorad.bank.{name} is not documented")
        run = page.locator("[id='velmorad.bank.DelayBank.run']")
        check.expect(run.count() == 1 and run.is_visible(), f"{BANK_PAGE}: DelayBank.run not shown")
        if run.count():
            description = run.locator("xpath=following-sibling::dd[1]").inner_text()
            check.expect("K" in description and len(description) > 80,
                         f"{BANK_PAGE}: DelayBank.run has no description")
        page.screenshot(path=str(SHOTS / "api-bank.png"), full_page=True)

        show(page, base, GALLERY_PAGE)
        figure = page.locator("img.sphx-glr-single-img").first
        check.expect(figure.count() == 1, f"{GALLERY_PAGE}: no figure")
        if figure.count():
            figure.scroll_into_view_if_needed()
            width = page.evaluate("(img) => img.complete ? img.naturalWidth : 0",
                                  figure.element_handle())
            check.expect(width > 200, f"{GALLERY_PAGE}: the figure did not load")
            figure.screenshot(path=str(SHOTS / "gallery-plant-section-figure.png"))
        check.expect(page.locator(".sphx-glr-script-out pre").count() > 0
                     and "stage" in page.locator(".sphx-glr-script-out pre").first.inner_text(),
                     f"{GALLERY_PAGE}: no printout of the example")
        page.evaluate("window.scrollTo(0, 0)")
        page.screenshot(path=str(SHOTS / "gallery-plant-section.png"), full_page=True)

        # The search page runs the query from ?q= in the browser.
        show(page, base, "search.html?q=" + urllib.parse.quote(SEARCHED))
        hits = page.locator("#search-results ul.search li a")
        try:
            hits.first.wait_for(timeout=15_000)
        except Exception:
            pass
        found = [hits.nth(i).get_attribute("href") or "" for i in range(hits.count())]
        check.expect(any("api/bank.html#velmorad.bank.DelayBank.run" in h for h in found),
                     f"search for {SEARCHED} does not find it: {found[:5]}")
        page.screenshot(path=str(SHOTS / "search.png"), full_page=True)

        for path, messages in page_errors.items():
            for message in messages:
                check.problems.append(f"{path}: {message}")
        for url in sorted(check.remote):
            check.problems.append(f"asked another host for {url}")
        browser.close()
    server.shutdown()

    for problem in check.problems:
        print(f"docs-check: {problem}")
    print(f"{pages} pages and {links} internal links crawled; screenshots in {SHOTS}")
    print(f"{check.passed} passed, {len(check.problems)} failed")
    return 1 if check.problems else 0


if __name__ == "__main__":
    sys.exit(main())
