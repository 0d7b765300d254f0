"""The model's page in a real browser: Debian's Chromium, headless, driven by
Playwright, refusing every request but the page's own file. The page must
load without console errors, draw every code, show a node's name on hover,
hide a group's units, and list exactly the rows of lines_behind for a
clicked connection; its lines, widths and colours are those of jov.plot."""

import json
import os
import pathlib

import numpy as np
import pytest

import jov
import jov.view
from jov import plot
from test_talk import coded_lines

ROOT = pathlib.Path(__file__).resolve().parents[1]
CHROMIUM = "/usr/bin/chromium"
PLAYWRIGHT = pytest.importorskip("playwright.sync_api", reason="pip install '.[test]'")


def sample_model():
    lines = jov.read_csv(
        ROOT / "examples/data/discourse.csv",
        units="speaker",
        conversation="conversation",
        order="line",
        metadata=["group"],
        text="utterance",
    )
    return jov.fit(lines, jov.MeansRotation("group"))


@pytest.fixture(scope="module")
def model():
    return sample_model()


@pytest.fixture(scope="module")
def browser():
    with PLAYWRIGHT.sync_playwright() as pw:
        # Playwright's own browser download cannot work here: Debian's Chromium
        # The browser is not instrumented: the sanitizer build's preloaded
        # runtime stays out of its environment.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        chromium = pw.chromium.launch(executable_path=CHROMIUM, env=env)
        yield chromium
        chromium.close()


class Page:
    """A page opened from disk, every other request refused and recorded,
    every console message and page error kept."""

    def __init__(self, browser, path, size=(1400, 1000)):
        self.url = path.resolve().as_uri()
        self.context = browser.new_context(
            viewport={"width": size[0], "height": size[1]}, proxy={"server": "http://127.0.0.1:9"}
        )
        self.requests, self.refused, self.console = [], [], []
        self.context.route("**/*", self._route)
        self.page = self.context.new_page()
        self.page.on("request", lambda r: self.requests.append(r.url))
        self.page.on("console", lambda m: self.console.append((m.type, m.text)))
        self.page.on("pageerror", lambda e: self.console.append(("error", str(e))))
        self.page.goto(self.url)
        self.page.wait_for_function("window.jovView && window.jovView.ready", timeout=30_000)

    def _route(self, route):
        if route.request.url == self.url:
            route.continue_()
        else:
            self.refused.append(route.request.url)
            route.abort()

    def js(self, code, arg=None):
        return self.page.evaluate(code, arg)

    def screen(self, xy):
        """Page coordinates of a point of the main plane."""
        return self.js(
            """([x, y]) => { const v = Bokeh.index.find_one(jovView.m.plane);
            const r = v.canvas_view.el.getBoundingClientRect();
            return [r.left + v.frame.x_scale.compute(x), r.top + v.frame.y_scale.compute(y)]; }""",
            list(xy),
        )

    def choose(self, name, label):
        self.page.get_by_label(name).select_option(label=label)
        self.page.wait_for_timeout(100)

    def close(self):
        self.context.close()


@pytest.fixture(scope="module")
def page_file(model, tmp_path_factory):
    return jov.view.to_html(model, tmp_path_factory.mktemp("page") / "model.html")


@pytest.fixture
def page(browser, page_file, tmp_path):
    opened = Page(browser, page_file)
    yield opened
    opened.page.screenshot(path=tmp_path / "page.png", full_page=True)  # for a person to look at
    opened.close()


def plain(rows):
    """lines_behind's rows as the page's script gives them (JSON values)."""
    out = json.loads(rows.to_json(orient="records"))
    for row in out:
        row["unit"] = str(row["unit"])
    return out


def test_the_page_opens_offline_without_errors_and_draws_every_code(
    page, model, page_file, tmp_path
):
    assert page.requests == [page.url] and page.refused == []
    assert [m for m in page.console if m[0] in ("error", "warning")] == []
    assert page.js("() => jovView.m.nodes.data.code") == model.codes
    # the labels that Bokeh draws are the nodes' codes at the nodes' positions
    drawn = page.js("() => { const d = jovView.m.nodes.data; return [d.x, d.y]; }")
    assert drawn == [model.nodes.iloc[:, 0].tolist(), model.nodes.iloc[:, 1].tolist()]
    page.page.screenshot(path=tmp_path / "opened.png")


def test_hovering_a_node_shows_its_code_and_position(page, model):
    code = model.codes[3]
    x, y = model.nodes.loc[code].iloc[:2]
    page.page.mouse.move(*page.screen((x, y)))
    value = page.page.get_by_text(code, exact=True)  # the tooltip's row, not the connections'
    value.wait_for(timeout=5000)
    text = value.evaluate("e => e.parentElement.parentElement.parentElement.innerText")
    assert text.split() == ["code:", code, "position:", "MR1", f"{x:.3f},", "SVD2", f"{y:.3f}"]


def test_hiding_a_group_hides_its_units_and_showing_it_brings_them_back(page, model):
    def visible():
        return page.js("() => jovView.m.renderers.map(rs => rs.map(r => r.visible))")

    assert visible() == [[True] * 6, [True] * 6]
    page.page.get_by_text("open", exact=True).click()
    page.page.wait_for_timeout(100)
    assert visible() == [[True] * 6, [False] * 6]
    assert page.js("() => jovView.state.hidden") == [1]
    # the hidden renderers are the open group's units (points, means, intervals)
    open_units = page.js("() => jovView.m.points[1].data.label")
    assert sorted(open_units) == sorted(model.units.index[model.units["group"] == "open"])
    page.page.get_by_text("open", exact=True).click()
    page.page.wait_for_timeout(100)
    assert visible() == [[True] * 6, [True] * 6]


def isolated_connection(page):
    """The drawn connection whose middle lies farthest from every other line,
    and that middle on the screen."""
    edges = page.js(
        "() => { const d = jovView.m.edges.data; return [d.x0, d.y0, d.x1, d.y1, d.name]; }"
    )
    ends = np.array(
        [page.screen((x, y)) for x, y in zip(edges[0], edges[1])]
        + [page.screen((x, y)) for x, y in zip(edges[2], edges[3])]
    )
    n = len(edges[0])
    a, b = ends[:n], ends[n:]
    middle = (a + b) / 2

    def distance(p, k):
        d = b[k] - a[k]
        t = np.clip(np.dot(p - a[k], d) / max(np.dot(d, d), 1e-12), 0, 1)
        return np.linalg.norm(p - (a[k] + t * d))

    clearance = [
        min((distance(middle[j], k) for k in range(n) if k != j), default=1e9) for j in range(n)
    ]
    j = int(np.argmax(clearance))
    return edges[4][j], middle[j].tolist()


def test_clicking_a_connection_lists_exactly_the_rows_of_lines_behind(page, model):
    connection, xy = isolated_connection(page)
    page.page.mouse.click(*xy)
    page.page.wait_for_function("jovView.listing.length > 0")
    assert page.js("() => jovView.connection") == connection
    [part] = page.js("() => jovView.listing")
    expected = model.lines_behind(connection, group="guided")
    assert part["scope"] == {"group": "guided"} and part["rows"] == plain(expected)
    shown = page.page.locator("tr.jov-window")
    assert shown.count() == min(len(expected), 200)
    assert expected.iloc[0]["text"][0] in shown.first.inner_text()
    # a unit's network lists that unit's windows; a difference both groups'
    page.choose("Unit", "S07")
    [part] = page.js("() => jovView.listing")
    assert part["rows"] == plain(model.lines_behind(connection, unit="S07"))
    page.choose("Network", "difference: guided minus open")
    parts = page.js("() => jovView.listing")
    assert [p["rows"] for p in parts] == [
        plain(model.lines_behind(connection, group=g)) for g in ("guided", "open")
    ]


@pytest.mark.parametrize(
    "view", ["guided: mean network", "difference: guided minus open", "one unit (choose it below)"]
)
def test_lines_widths_and_colours_are_those_of_the_static_picture(page, model, view):
    page.choose("Network", view)
    drawn = page.js(
        "() => { const d = jovView.m.edges.data; "
        "return d.name.map((n, i) => [n, d.width[i], d.alpha[i], d.colour[i], "
        "d.x0[i], d.y0[i], d.x1[i], d.y1[i]]); }"
    )
    colours = plot._group_colours(model)
    if view.startswith("difference"):
        weights = model.network_difference("guided", "open")
    elif view.startswith("guided"):
        weights = model.line_weights[(model.units["group"] == "guided").to_numpy()].mean(axis=0)
    else:
        weights = model.line_weights.iloc[0]
    top = plot._top(weights, None)
    expected = []
    for name in weights.abs().sort_values(kind="stable").index:
        w = weights[name]
        a, b = model.connections.loc[name, ["from", "to"]]
        colour = (
            (colours["guided"] if w > 0 else colours["open"])
            if view.startswith("difference")
            else colours["guided"]
            if view.startswith("guided")
            else plot.NETWORK_COLOUR
        )
        expected.append(
            [
                name,
                plot._width(w, top) * jov.view.PX_PER_PT,
                plot._alpha(w, top),
                colour,
                *model.nodes.loc[a].iloc[:2],
                *model.nodes.loc[b].iloc[:2],
            ]
        )
    assert [d[0] for d in drawn] == [e[0] for e in expected]
    np.testing.assert_allclose(
        [d[1:3] + d[4:] for d in drawn], [e[1:3] + e[4:] for e in expected], rtol=1e-4
    )
    assert [d[3] for d in drawn] == [e[3] for e in expected]


def test_the_pages_window_arithmetic_is_that_of_lines_behind(browser, tmp_path):
    """Every connection, every setting: the script's rows equal Python's."""
    for window, forward, ordered, binary in [
        (3, 0, False, False),
        (4, 3, False, True),
        (2, 1, False, False),
        ("conversation", 0, True, False),
        (3, 0, True, True),
    ]:
        model = jov.fit(
            coded_lines(7, counts=not binary),
            jov.MeansRotation("group"),
            window=window,
            forward=forward,
            ordered=ordered,
            binary=binary,
        )
        opened = Page(browser, jov.view.to_html(model, tmp_path / "m.html"))
        try:
            for k, connection in enumerate(model.connections.index):
                rows = opened.js("k => jovView.linesBehind(k, new Uint8Array(5).fill(1))", k)
                assert rows == plain(model.lines_behind(connection)), (window, connection)
        finally:
            opened.close()


def test_a_model_saved_without_its_lines_says_so_in_the_page(browser, model, tmp_path):
    model.save(tmp_path / "m")
    opened = Page(
        browser, jov.view.to_html(jov.load(tmp_path / "m"), tmp_path / "m.html"), size=(1000, 800)
    )
    try:
        _, xy = isolated_connection(opened)
        opened.page.mouse.click(*xy)
        opened.page.get_by_text("saved without its lines").first.wait_for(timeout=5000)
        assert opened.console == [m for m in opened.console if m[0] not in ("error", "warning")]
        opened.page.screenshot(path=tmp_path / "without-lines.png")
    finally:
        opened.close()


def test_a_model_without_groups_lists_the_talk_of_all_units(browser, tmp_path):
    model = jov.fit(coded_lines(8), window=3)  # SVD axes, no group column
    opened = Page(browser, jov.view.to_html(model, tmp_path / "m.html"))
    try:
        assert [m for m in opened.console if m[0] in ("error", "warning")] == []
        connection, xy = isolated_connection(opened)
        opened.page.mouse.click(*xy)
        opened.page.wait_for_function("jovView.listing.length > 0")
        [part] = opened.js("() => jovView.listing")
        assert part["rows"] == plain(model.lines_behind(connection))
    finally:
        opened.close()


def test_the_command_line_writes_the_page(tmp_path):
    import subprocess
    import sys

    page = tmp_path / "model.html"
    subprocess.run(
        [
            sys.executable,
            "-m",
            "jov",
            "fit",
            str(ROOT / "examples/data/discourse.csv"),
            "--units",
            "speaker",
            "--conversation",
            "conversation",
            "--order",
            "line",
            "--groups",
            "group",
            "--text",
            "utterance",
            "--html",
            str(page),
        ],
        check=True,
        capture_output=True,
    )
    text = page.read_text()
    assert 'id="jov-data"' in text and "The shape matters more than the paper." in text


def test_the_plane_is_any_two_of_the_node_axes(browser, tmp_path):
    model = jov.fit(coded_lines(9), jov.MeansRotation("group"), window=3, dims=3)
    opened = Page(browser, jov.view.to_html(model, tmp_path / "m.html"))
    try:
        third = model.nodes.columns[2]
        opened.choose("y axis", third)
        nodes = opened.js("() => [jovView.m.nodes.data.x, jovView.m.nodes.data.y]")
        assert nodes == [model.nodes.iloc[:, 0].tolist(), model.nodes[third].tolist()]
        points = opened.js("() => jovView.m.points.map(p => p.data.y)")
        assert sorted(y for group in points for y in group) == sorted(model.units[third].tolist())
        label = opened.js("() => jovView.m.plane.left[0].axis_label")
        assert label.startswith(f"{third} (")
    finally:
        opened.close()
