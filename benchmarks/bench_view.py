"""The model's page at size: 1,000 units x 20 codes, 200,000 lines of text.

Generated data: 1,000 conversations of 200 lines, four speakers each (every
unit speaks in four conversations), two groups, 20 binary codes, and a
sentence of words per line (about 60 characters, one phrase per code). The
model: a means rotation with a window of 4 lines. The page is written by
jov.view.to_html with the lines, then opened from disk in headless Chromium
(every other request refused); time to interactive is measured inside the
browser, from the start of navigation to the moment the page's script has
drawn the first network (performance.now() when jovView.ready turns true).
Then a click's work: the windows behind the strongest connection for one
group (the script's linesBehind and the listing drawn).

The other side, timed in the same run:
  * a plain Bokeh page a Bokeh user would write for the same model: one
    figure with the nodes, the group network as segments and the units'
    points, with the 200,000 lines' text and codes in a ColumnDataSource
    (Bokeh's own serialisation): its size and time to interactive (Bokeh's
    document idle);
  * Python's Model.lines_behind for the same connection and group.

Goals: a page under 20 MB that becomes interactive in under 3 s.

    .venv/bin/python benchmarks/bench_view.py [--keep DIR]
"""

from __future__ import annotations

import argparse
import re
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np
import pandas as pd

import jov
import jov.view

N_UNITS, N_CODES, N_LINES, PER_CONVERSATION = 1_000, 20, 200_000, 200
CHROMIUM = "/usr/bin/chromium"
PHRASES = [
    "we should check the numbers",
    "I think it holds more",
    "look at the table",
    "what if we fold it",
    "let's try again",
    "did you time it",
    "yes that works",
    "maybe a wider base",
    "it sank at the corner",
    "the second trial agrees",
]


def make_frame(seed: int = 0) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    n_conv = N_LINES // PER_CONVERSATION
    conversation = np.repeat(np.arange(n_conv), PER_CONVERSATION)
    seats = rng.permutation(np.tile(np.arange(N_UNITS), 4 * n_conv // N_UNITS)).reshape(n_conv, 4)
    speaker = seats[conversation, rng.integers(0, 4, N_LINES)]
    group = np.where(np.arange(N_UNITS) % 2 == 0, "first", "second")
    codes = (rng.random((N_LINES, N_CODES)) < 0.06).astype(np.int8)
    boost = (group[speaker] == "first") & (rng.random(N_LINES) < 0.2)
    codes[boost, 0] = codes[boost, 1] = 1
    phrase = rng.integers(0, len(PHRASES), size=(N_LINES, 3))
    words = [f"{PHRASES[a]}, {PHRASES[b]}; {PHRASES[c]}." for a, b, c in phrase]
    frame = pd.DataFrame(codes, columns=[f"code{k:02d}" for k in range(N_CODES)])
    frame.insert(0, "speaker", [f"u{s:04d}" for s in speaker])
    frame.insert(1, "group", group[speaker])
    frame.insert(2, "conversation", conversation)
    frame.insert(3, "line", np.tile(np.arange(1, PER_CONVERSATION + 1), n_conv))
    frame["words"] = words
    return frame


def bokeh_page(model: jov.Model, frame: pd.DataFrame, path: Path) -> Path:
    """The plain page: Bokeh's figure with the data in its own sources."""
    from bokeh.embed import file_html
    from bokeh.layouts import column
    from bokeh.models import ColumnDataSource
    from bokeh.models.widgets import Div
    from bokeh.plotting import figure
    from bokeh.resources import INLINE

    x, y = model.axes[:2]
    fig = figure(width=680, height=620, match_aspect=True)
    mean = model.mean_networks.iloc[0]
    ends = model.connections
    start = model.nodes.loc[ends["from"]].to_numpy()
    end = model.nodes.loc[ends["to"]].to_numpy()
    fig.segment(
        start[:, 0],
        start[:, 1],
        end[:, 0],
        end[:, 1],
        line_width=1 + 7 * mean.to_numpy() / mean.max(),
    )
    fig.scatter(model.nodes[x].to_numpy(), model.nodes[y].to_numpy(), size=9, color="black")
    fig.scatter(model.points[x].to_numpy(), model.points[y].to_numpy(), size=5)
    lines = ColumnDataSource({c: frame[c].to_numpy() for c in frame.columns})
    div = Div(text="")
    div.tags = [lines]  # the lines travel with the document, as a user would ship them
    path.write_text(file_html(column(fig, div), resources=INLINE, title="plain"))
    return path


def open_timed(browser, path: Path, mine: bool) -> float:
    """Milliseconds from navigation start to interactive, in the browser: for
    jov's page when its script has drawn (jovView.readyAt), for the plain
    one when Bokeh reports its document idle (its own count from navigation)."""
    url = path.resolve().as_uri()
    context = browser.new_context(viewport={"width": 1400, "height": 1000})
    context.route(
        "**/*", lambda route: route.continue_() if route.request.url == url else route.abort()
    )
    page = context.new_page()
    idle: list[float] = []
    page.on(
        "console",
        lambda m: idle.extend(
            float(w) for w in re.findall(r"document idle at (\d+(?:\.\d+)?) ms", m.text)
        ),
    )
    page.goto(url)
    if mine:
        page.wait_for_function("window.jovView && jovView.ready", timeout=120_000)
        millis = float(page.evaluate("() => jovView.readyAt"))
    else:
        page.wait_for_function("window.Bokeh && Bokeh.documents.length > 0", timeout=120_000)
        while not idle:
            page.wait_for_timeout(50)
        millis = idle[0]
    context.close()
    return millis


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--keep", type=Path, help="write the pages into this folder")
    args = parser.parse_args()
    from playwright.sync_api import sync_playwright

    folder = args.keep or Path(tempfile.mkdtemp(prefix="bench-view-"))
    folder.mkdir(parents=True, exist_ok=True)
    frame = make_frame()
    lines = jov.CodedLines.from_frame(
        frame,
        units="speaker",
        conversation="conversation",
        order="line",
        metadata=["group"],
        text="words",
    )
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = jov.fit(lines, jov.MeansRotation("group"), window=4)
    began = time.perf_counter()
    page = jov.view.to_html(model, folder / "model.html")
    writing = time.perf_counter() - began
    plain = bokeh_page(model, frame, folder / "plain.html")
    strongest = str(model.network_difference("first", "second").abs().idxmax())
    began = time.perf_counter()
    rows = model.lines_behind(strongest, group="first")
    python_rows = time.perf_counter() - began

    with sync_playwright() as pw:
        browser = pw.chromium.launch(executable_path=CHROMIUM)
        times = [open_timed(browser, page, True) for _ in range(3)]
        plain_times = [open_timed(browser, plain, False) for _ in range(3)]
        context = browser.new_context()
        tab = context.new_page()
        tab.goto(page.resolve().as_uri())
        tab.wait_for_function("window.jovView && jovView.ready", timeout=120_000)
        click = tab.evaluate(
            """k => { const t = performance.now();
            jovView.set('view', 0); jovView.tapped([jovView.m.edges.data.k.indexOf(k)]);
            return [performance.now() - t, jovView.listing[0].rows.length]; }""",
            list(model.connections.index).index(strongest),
        )
        context.close()
        browser.close()

    size, plain_size = page.stat().st_size, plain.stat().st_size
    print(
        f"model: {len(model.units):,} units x {len(model.codes)} codes, "
        f"{lines.n_lines:,} lines of text; to_html took {writing:.1f} s"
    )
    print(f"page size:           {size / 1e6:7.1f} MB   (goal < 20 MB)")
    print(f"plain Bokeh page:    {plain_size / 1e6:7.1f} MB   ratio {size / plain_size:.2f}")
    print(
        f"time to interactive: {min(times) / 1e3:7.2f} s    (goal < 3 s; best of 3, "
        f"all {', '.join(f'{t / 1e3:.2f}' for t in times)})"
    )
    print(
        f"plain Bokeh page:    {min(plain_times) / 1e3:7.2f} s    "
        f"ratio {min(times) / min(plain_times):.2f}"
    )
    print(
        f"a click on {strongest!r} for group 'first': {click[0] / 1e3:.3f} s in the page "
        f"({click[1]:,} windows); Model.lines_behind {python_rows:.3f} s "
        f"({len(rows):,} windows), ratio {click[0] / 1e3 / python_rows:.2f}"
    )
    if args.keep is None:
        for p in (page, plain):
            p.unlink()


if __name__ == "__main__":
    main()
