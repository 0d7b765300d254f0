// The page's own script: fills Bokeh's data sources for the chosen view and
// lists the windows of talk behind a clicked connection. The model's numbers
// come from the JSON block "jov-data" written by jov/view.py; the window
// arithmetic is that of jov/talk.py, line for line.
(function () {
  "use strict";
  const UNBOUNDED = 2147483647;
  const PAGE_ROWS = 200; // windows listed at once; "show more" adds as many
  const data = JSON.parse(document.getElementById("jov-data").textContent);
  const view = {
    data: data, ready: false, state: { view: 0, unit: 0, x: 0, y: 1, hidden: [] },
    connection: null, listing: [], m: null,
  };
  window.jovView = view;

  // -- the coded lines ----------------------------------------------------------

  const columns = {};
  function codeColumn(k) { // the lines' values of code k, from its gaps
    if (columns[k]) return columns[k];
    const L = data.lines, col = new Float64Array(L.unit.length), c = L.codes[k];
    let line = -1;
    for (let j = 0; j < c.gaps.length; j++) {
      line += c.gaps[j];
      col[line] = c.values ? c.values[j] : 1;
    }
    return (columns[k] = col);
  }

  function lineValue(i, first) {
    const L = data.lines;
    return L.order ? L.order[i] : i - first + 1;
  }

  // The windows with a nonzero count of connection k whose line's unit is in
  // `keep` (one flag per unit), in conversation and line order.
  view.linesBehind = function (k, keep) {
    const L = data.lines, conn = data.connections[k], a = conn.from, b = conn.to;
    const xa = codeColumn(a), xb = codeColumn(b), back = data.back;
    const fwd = data.forward, same = a === b, rows = [];
    for (let c = 0; c + 1 < L.starts.length; c++) {
      const first = L.starts[c], n = L.starts[c + 1] - first;
      let any = false;
      for (let i = first; i < first + n && !any; i++) any = keep[L.unit[i]] === 1;
      if (!any) continue;
      const ca = new Float64Array(n + 1), cb = new Float64Array(n + 1);
      for (let i = 0; i < n; i++) {
        ca[i + 1] = ca[i] + xa[first + i];
        cb[i + 1] = cb[i] + xb[first + i];
      }
      for (let r = 0; r < n; r++) {
        if (keep[L.unit[first + r]] !== 1) continue;
        const s = back <= 1 ? r : back === UNBOUNDED ? 0 : Math.max(0, r - back + 1);
        let count, members = [], ground = [];
        if (data.ordered) {
          const g = ca[r] - ca[s];
          count = g * xb[first + r] + (same ? 0.0 : 0.5 * xa[first + r] * xb[first + r]);
          if (weightOf(count) === 0) continue;
          for (let i = s; i <= r; i++) {
            const own = i === r, isGround = xa[first + i] > 0 && (!own || !same);
            if (isGround || own) members.push(i);
            if (isGround) ground.push(i);
          }
        } else {
          const e = Math.min(r + fwd, n - 1);
          const h = r > 0 && back > 1 ? Math.max(0, (e - s) - fwd) : 0;
          const t = fwd >= 1 ? e - r : 0;
          const sa = ca[e + 1] - ca[s], sb = cb[e + 1] - cb[s];
          const pa = ca[s + h] - ca[s], pb = cb[s + h] - cb[s];
          const fa = ca[e + 1] - ca[e + 1 - t], fb = cb[e + 1] - cb[e + 1 - t];
          count = sa * sb - pa * pb - fa * fb;
          if (weightOf(count) === 0) continue;
          for (let i = s; i <= e; i++) {
            const inPrior = i < s + h, inFollowing = i > r;
            const partnerA = sa - (inPrior ? pa : 0) - (inFollowing ? fa : 0);
            const partnerB = sb - (inPrior ? pb : 0) - (inFollowing ? fb : 0);
            if ((xa[first + i] > 0 && partnerB > 0) || (xb[first + i] > 0 && partnerA > 0))
              members.push(i);
          }
        }
        const row = {
          conversation: L.conversations[c], line: lineValue(first + r, first),
          unit: data.units.labels[L.unit[first + r]],
          lines: members.map(i => lineValue(first + i, first)),
          units: members.map(i => data.units.labels[L.unit[first + i]]),
          codes: members.map(i => {
            const names = [];
            if (xa[first + i] > 0) names.push(data.codes[a]);
            if (xb[first + i] > 0 && !(same && names.length)) names.push(data.codes[b]);
            return names.join(" & ");
          }),
          text: L.text ? members.map(i => L.text[first + i]) : null,
          weight: weightOf(count),
        };
        if (data.ordered) row.ground = ground.map(i => lineValue(first + i, first));
        rows.push(row);
      }
    }
    return rows;
  };

  function weightOf(count) { return data.binary ? (count > 0 ? 1.0 : count) : count; }

  function unitsOf(scope) { // one flag per unit
    const keep = new Uint8Array(data.units.labels.length);
    data.units.group.forEach((g, u) => {
      if (scope.unit !== undefined ? u === scope.unit
          : scope.group !== undefined ? g === scope.group : true) keep[u] = 1;
    });
    return keep;
  }

  // -- drawing --------------------------------------------------------------------

  function currentView() { return data.views[view.state.view]; }

  function weightsOfView() {
    const v = currentView();
    if (v.kind === "unit") return data.units.weights[view.state.unit];
    return v.weights;
  }

  function topOfView() {
    const v = currentView();
    return v.kind === "unit" ? data.units.top[view.state.unit] : v.top;
  }

  function colourOf(w) {
    const v = currentView();
    if (v.kind === "group") return data.colours[v.a];
    if (v.kind === "difference") return w > 0 ? data.colours[v.a] : data.colours[v.b];
    return data.network_colour;
  }

  function styled(table, w, top) { // jov.plot's width and opacity, from its tables
    const at = Math.min(Math.abs(w) / top, 1.0) * (table.length - 1);
    const k = Math.min(Math.floor(at), table.length - 2);
    return table[k] + (table[k + 1] - table[k]) * (at - k);
  }

  function format(w, digits) { return Number(w.toPrecision(digits || 3)).toString(); }

  function drawNetwork() {
    const m = view.m, st = view.state, X = data.nodes[st.x], Y = data.nodes[st.y];
    const w = weightsOfView(), top = topOfView();
    const order = w.map((v, k) => k).filter(k => {
      const c = data.connections[k];
      return w[k] !== 0 && w[k] !== null && c.from !== c.to && isFinite(w[k]);
    });
    order.sort((p, q) => Math.abs(w[p]) - Math.abs(w[q]) || p - q); // weakest first
    const e = { xs: [], ys: [], x0: [], y0: [], x1: [], y1: [], width: [], alpha: [],
                colour: [], name: [], weight: [], k: [] };
    const h = { xs: [], ys: [], width: [], alpha: [], colour: [] };
    const spread = Math.max(Math.max(...X) - Math.min(...X), Math.max(...Y) - Math.min(...Y));
    for (const k of order) {
      const c = data.connections[k];
      const x0 = X[c.from], y0 = Y[c.from], x1 = X[c.to], y1 = Y[c.to];
      const width = styled(data.style.width, w[k], top);
      const alpha = styled(data.style.alpha, w[k], top), colour = colourOf(w[k]);
      if (data.ordered) {
        // a curve from ground to response, bent to one side as the static
        // picture's arrows are (so that A > B and B > A lie apart), stopping
        // short of the response's node, with a head there
        const dx = x1 - x0, dy = y1 - y0, len = Math.hypot(dx, dy) || 1;
        const cx = (x0 + x1) / 2 + data.arc * dy, cy = (y0 + y1) / 2 - data.arc * dx;
        const stop = Math.max(0.5, 1 - 0.025 * spread / len), xs = [], ys = [];
        const at = t => [(1 - t) * (1 - t) * x0 + 2 * (1 - t) * t * cx + t * t * x1,
                         (1 - t) * (1 - t) * y0 + 2 * (1 - t) * t * cy + t * t * y1];
        for (let j = 0; j <= 16; j++) {
          const [x, y] = at(stop * j / 16);
          xs.push(x); ys.push(y);
        }
        const [ex, ey] = at(stop), [bx, by] = at(stop - 0.02);
        const tx = ex - bx, ty = ey - by, tl = Math.hypot(tx, ty) || 1, size = 0.035 * spread;
        const ux = tx / tl, uy = ty / tl;
        h.xs.push([ex - size * (ux * 0.9 - uy * 0.45), ex, ex - size * (ux * 0.9 + uy * 0.45)]);
        h.ys.push([ey - size * (uy * 0.9 + ux * 0.45), ey, ey - size * (uy * 0.9 - ux * 0.45)]);
        h.width.push(width); h.alpha.push(alpha); h.colour.push(colour);
        e.xs.push(xs); e.ys.push(ys);
      } else {
        e.xs.push([x0, x1]); e.ys.push([y0, y1]);
      }
      e.x0.push(x0); e.y0.push(y0); e.x1.push(x1); e.y1.push(y1);
      e.width.push(width); e.alpha.push(alpha); e.colour.push(colour);
      e.name.push(c.name); e.weight.push(format(w[k])); e.k.push(k);
    }
    m.edges.selected.indices = [];
    m.edges.data = e;
    m.heads.data = h;
    // labels beside their nodes, toward the middle on the right half, so that
    // they stay inside the plane
    const middle = (Math.min(...X) + Math.max(...X)) / 2;
    m.nodes.data = { x: X.slice(), y: Y.slice(), code: data.codes.slice(),
                     xname: data.codes.map(() => data.axes[st.x]),
                     yname: data.codes.map(() => data.axes[st.y]),
                     align: X.map(x => x > middle ? "right" : "left"),
                     offset: X.map(x => x > middle ? -7 : 7) };
    const v = currentView();
    const f = { x: [], y: [], marker: [] };
    if (v.kind === "unit") {
      f.x.push(data.units.points[st.x][st.unit], data.units.centroids[st.x][st.unit]);
      f.y.push(data.units.points[st.y][st.unit], data.units.centroids[st.y][st.unit]);
      f.marker.push("circle", "x");
    }
    m.focus.data = f;
    drawKey(top, v);
    const label = v.kind === "unit" ? "unit " + data.units.labels[st.unit] : v.label;
    m.heading.text = "<h3 style='margin:4px 0'>" + escape(document.title) + "</h3>" +
      "<div style='font-size:15px'><b>" + escape(label) + "</b>" +
      (data.lines ? " &middot; click a line to read the talk behind it" : "") + "</div>";
  }

  function drawKey(top, v) {
    const grey = v.kind === "difference" ? data.difference_key : colourOf(1);
    let html = "<b>" + (v.kind === "difference" ? "difference of mean weights" :
      v.kind === "unit" ? "line weight" : "mean line weight") + "</b><br>";
    for (const s of [top, top / 2, top / 4]) {
      const width = styled(data.style.width, s, top), alpha = styled(data.style.alpha, s, top);
      html += "<svg width='60' height='14'><line x1='4' y1='7' x2='56' y2='7' stroke='" + grey +
        "' stroke-opacity='" + alpha + "' stroke-width='" + width +
        "' stroke-linecap='round'/></svg> " + format(s, 2) + "<br>"; // the static key's digits
    }
    if (v.kind === "difference") {
      for (const g of [v.a, v.b])
        html += "<span style='display:inline-block;width:12px;height:12px;background:" +
          data.colours[g] + "'></span> stronger in " + escape(data.groups[g]) + "<br>";
    }
    if (data.ordered) html += "arrow: ground to response<br>";
    view.m.key.text = html;
  }

  function drawPoints() {
    const m = view.m, st = view.state, U = data.units;
    const meta = U.labels.map((_, u) => U.metadata.map((c, j) => c + " " + U.values[j][u])
                                        .join(", "));
    const groups = data.groups.length ? data.groups : ["units"];
    groups.forEach((name, g) => {
      const p = { x: [], y: [], label: [], group: [], meta: [], cx: [], cy: [], dist: [] };
      U.labels.forEach((label, u) => {
        if (data.groups.length && U.group[u] !== g) return;
        const x = U.points[st.x][u], y = U.points[st.y][u];
        const cx = U.centroids[st.x][u], cy = U.centroids[st.y][u];
        p.x.push(x); p.y.push(y); p.label.push(label); p.cx.push(cx); p.cy.push(cy);
        p.group.push(data.groups.length ? name : "-"); p.meta.push(meta[u] || "-");
        p.dist.push(Math.hypot(x - cx, y - cy));
      });
      m.points[g].data = p;
      const iv = data.intervals[g];
      if (iv) {
        const mx = iv.mean[st.x], my = iv.mean[st.y], hx = iv.half[st.x], hy = iv.half[st.y];
        m.means[g].data = { x: [mx], y: [my], label: [name] };
        m.bars[g].data = { x0: [mx - hx, mx], y0: [my, my - hy], x1: [mx + hx, mx],
                           y1: [my, my + hy] };
      }
    });
    for (const fig of [m.plane, m.enlarged]) {
      fig.below[0].axis_label = axisLabel(st.x);
      fig.left[0].axis_label = axisLabel(st.y);
    }
  }

  function axisLabel(k) {
    return data.axes[k] + " (" + (100 * data.shares[k]).toFixed(1) + "% of the variance)";
  }

  // -- the talk behind a connection ------------------------------------------------------

  function escape(text) {
    return String(text).replace(/[&<>"']/g, ch => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;",
      '"': "&quot;", "'": "&#39;" })[ch]);
  }

  function listTalk(k) {
    const v = currentView(), st = view.state;
    const scopes = v.kind === "unit" ? [{ unit: st.unit, title: "unit " + data.units.labels[st.unit] }]
      : v.kind === "group" ? [{ group: v.a, title: "group " + data.groups[v.a] }]
      : v.kind === "difference" ? [v.a, v.b].map(g => ({ group: g, title: "group " + data.groups[g] }))
      : [{ title: "all units" }];
    view.connection = data.connections[k].name;
    view.listing = scopes.map(scope => {
      const rows = view.linesBehind(k, unitsOf(scope));
      return { scope: scope.unit !== undefined ? { unit: data.units.labels[scope.unit] }
                      : scope.group !== undefined ? { group: data.groups[scope.group] } : {},
               title: scope.title, rows: rows, shown: Math.min(rows.length, PAGE_ROWS) };
    });
    drawTalk();
  }

  function drawTalk() {
    if (!view.connection) return;
    let html = "<div class='jov-talk' style='font-size:13px;max-width:1100px'>";
    view.listing.forEach((part, p) => {
      const total = part.rows.reduce((s, r) => s + r.weight, 0);
      html += "<h4 style='margin:10px 0 4px'>" + escape(view.connection) + " &middot; " +
        escape(part.title) + ": " + part.rows.length + " windows, adding up to a raw line " +
        "weight of " + format(total) + "</h4><table style='border-collapse:collapse'>";
      for (const r of part.rows.slice(0, part.shown)) {
        html += "<tr class='jov-window' style='border-top:1px solid #ddd'>" +
          "<td style='vertical-align:top;padding:3px 8px;white-space:nowrap;color:#444'>" +
          escape(r.conversation) + ", line " + escape(r.line) + "<br>" + escape(r.unit) +
          " &middot; weight " + format(r.weight) + "</td><td style='padding:3px 8px'>";
        r.lines.forEach((line, j) => {
          const role = !data.ordered ? "" : line === r.line ?
            (r.ground.indexOf(line) >= 0 ? "ground, response " : "response ") : "ground ";
          html += "<div class='jov-line'><span style='color:#777'>" + escape(line) + " " +
            escape(r.units[j]) + "</span> " +
            "<span style='color:#3b6ea5'>" + role + "[" + escape(r.codes[j]) + "]</span> " +
            (r.text ? escape(r.text[j]) : "") + "</div>";
        });
        html += "</td></tr>";
      }
      html += "</table>";
      if (part.shown < part.rows.length)
        html += "<button onclick='jovView.more(" + p + ")'>show " +
          Math.min(PAGE_ROWS, part.rows.length - part.shown) + " more of " +
          (part.rows.length - part.shown) + "</button>";
    });
    view.m.talk.text = html + "</div>";
  }

  view.more = function (p) {
    const part = view.listing[p];
    part.shown = Math.min(part.rows.length, part.shown + PAGE_ROWS);
    drawTalk();
  };

  view.tapped = function (indices) {
    if (!indices.length) return;
    if (!data.lines) {
      view.m.talk.text = "<p>This model was saved without its lines, so the talk behind " +
        "its connections is not in the page (save it with save(path, lines=True)).</p>";
      return;
    }
    // the line drawn on top: the strongest of those under the pointer
    listTalk(view.m.edges.data.k[Math.max.apply(null, indices)]);
  };

  // -- controls ------------------------------------------------------------------------

  view.set = function (what, value) {
    const st = view.state;
    if (what === "unit") {
      st.unit = value;
      st.view = data.views.findIndex(v => v.kind === "unit");
      view.m.views.value = String(st.view);
    } else if (what === "x" || what === "y") {
      const other = what === "x" ? "y" : "x";
      if (value === st[other]) { // the same axis twice: swap them
        st[other] = st[what];
        view.m[other + "_axis"].value = String(st[other]);
      }
      st[what] = value;
    } else {
      st[what] = value;
    }
    drawNetwork();
    drawPoints();
    if (view.connection && what !== "x" && what !== "y")
      listTalk(data.connections.findIndex(c => c.name === view.connection));
  };

  view.showGroups = function (active) {
    const groups = view.m.renderers.length;
    view.state.hidden = [];
    for (let g = 0; g < groups; g++) {
      const on = active.indexOf(g) >= 0;
      if (!on) view.state.hidden.push(g);
      for (const r of view.m.renderers[g]) r.visible = on;
    }
  };

  view.start = function (models) {
    view.m = models;
    drawNetwork();
    drawPoints();
    if (!data.lines)
      models.talk.text = "<p>This model was saved without its lines: no talk to show.</p>";
    view.readyAt = performance.now();
    view.ready = true;
  };
})();
