// The status page: reads api/v1/page on load and every refresh_secs, and
// draws the servers, the features with their holders, and a chart of the
// last hour. When the data cannot be had the last view stays, marked stale.
"use strict";
(function () {
  var SVG = "http://www.w3.org/2000/svg";
  var COLOURS = ["#2f6fb3", "#d08a1c", "#2e7d32", "#b3261e", "#6a4fb3", "#00838f", "#8d6e63",
                 "#c2185b"];
  var refreshes = 0;
  var period = 2;

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function svgEl(tag, attrs) {
    var e = document.createElementNS(SVG, tag);
    Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    return e;
  }

  function two(n) { return (n < 10 ? "0" : "") + n; }

  function clock(d) { return two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds()); }

  // A time as local time, as `tlm users` prints it.
  function localTime(epoch) {
    var d = new Date(epoch * 1000);
    return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " + clock(d);
  }

  function roleText(s) { return s.up ? (s.role || "unknown") : "unreachable"; }

  function renderServers(data) {
    var box = document.getElementById("servers");
    box.textContent = "";
    data.servers.forEach(function (s) {
      var card = el("div", "server " + (s.up ? "up" : "down") + (s.up && s.role === "master" ? " master" : ""));
      card.setAttribute("data-server", s.server);
      var title = el("div", "title");
      title.appendChild(el("span", "address", s.server));
      title.appendChild(el("span", "role", roleText(s)));
      card.appendChild(title);
      var detail = [];
      if (s.name) detail.push(s.name);
      if (s.up) detail.push(s.peers_up + " of " + s.peers + " servers up");
      if (!s.up) detail.push(s.polled ? "last answered " + localTime(s.polled) : "not answered yet");
      card.appendChild(el("div", "detail", detail.join(" \u00b7 ")));
      box.appendChild(card);
    });
  }

  function percent(n, total) {
    if (total === "unlimited" || !(total > 0)) return 0;
    return Math.min(100, Math.max(0, (100 * n) / total));
  }

  function holdersTable(f) {
    var table = el("table", "holders");
    var head = el("tr");
    head.appendChild(el("th", "", "User@host"));
    head.appendChild(el("th", "num", "Tokens"));
    head.appendChild(el("th", "", "Since"));
    var thead = el("thead");
    thead.appendChild(head);
    table.appendChild(thead);
    var body = el("tbody");
    f.holders.forEach(function (h) {
      var row = el("tr", "holder " + h.state);
      row.setAttribute("data-state", h.state);
      if (h.state !== "active") row.title = h.state;
      row.appendChild(el("td", "", h.user + "@" + h.host));
      row.appendChild(el("td", "num", String(h.tokens)));
      row.appendChild(el("td", "", h.since ? localTime(h.since) : "-"));
      body.appendChild(row);
    });
    if (f.holders.length === 0) {
      var none = el("tr", "none");
      var cell = el("td", "", "nobody holds tokens");
      cell.colSpan = 3;
      none.appendChild(cell);
      body.appendChild(none);
    }
    table.appendChild(body);
    return table;
  }

  function renderFeatures(data) {
    var box = document.getElementById("features");
    box.textContent = "";
    document.getElementById("shown").textContent = data.shown
      ? "As server " + data.shown + " sees them."
      : "No server answers.";
    data.features.forEach(function (f) {
      var card = el("div", "feature");
      card.setAttribute("data-feature", f.feature);
      card.setAttribute("data-in-use", f.in_use);
      card.setAttribute("data-total", f.total);
      card.setAttribute("data-reserved", f.reserved);
      card.setAttribute("data-queued", f.queued);
      card.setAttribute("data-denials", f.denials_last_hour);
      card.appendChild(el("h3", "", f.feature));
      var bar = el("div", "bar");
      var used = el("div", "bar-used");
      used.style.width = percent(f.in_use, f.total) + "%";
      var reserved = el("div", "bar-reserved");
      reserved.style.width = percent(f.reserved, f.total) + "%";
      bar.appendChild(used);
      bar.appendChild(reserved);
      bar.title = f.in_use + " in use, " + f.reserved + " reserved";
      card.appendChild(bar);
      card.appendChild(el("p", "counts", f.in_use + " of " + f.total + " in use, " + f.reserved +
                          " reserved, " + f.queued + " queued"));
      var d = f.denials_last_hour;
      card.appendChild(el("p", "denials" + (d > 0 ? " some" : ""),
                          d + (d === 1 ? " denial" : " denials") + " in the last hour"));
      card.appendChild(holdersTable(f));
      box.appendChild(card);
    });
  }

  function renderChart(data) {
    var box = document.getElementById("chart");
    // Drawn at the width it is shown at, so that its labels keep their size
    // on a phone.
    var W = Math.max(280, Math.round(box.clientWidth || 720)), H = W < 500 ? 180 : 220;
    var L = 34, R = 8, T = 10, B = 22;
    box.textContent = "";
    var end = data.now, start = end - 3600;
    var top = 1;
    data.features.forEach(function (f) {
      f.history.forEach(function (p) { top = Math.max(top, p[1]); });
    });
    var svg = svgEl("svg", { viewBox: "0 0 " + W + " " + H, role: "img",
                             "aria-label": "Tokens in use per feature over the last hour" });
    function x(t) { return L + ((t - start) / 3600) * (W - L - R); }
    function y(n) { return T + (1 - n / top) * (H - T - B); }
    svg.appendChild(svgEl("line", { "class": "axis", x1: L, y1: y(0), x2: W - R, y2: y(0) }));
    svg.appendChild(svgEl("line", { "class": "axis", x1: L, y1: y(top), x2: W - R, y2: y(top) }));
    var labels = [[L - 4, y(top) + 4, "end", String(top)], [L - 4, y(0) + 4, "end", "0"],
                  [L, H - 6, "start", "60 min ago"], [(L + W - R) / 2, H - 6, "middle", "30"],
                  [W - R, H - 6, "end", "now"]];
    labels.forEach(function (l) {
      var t = svgEl("text", { "class": "label", x: l[0], y: l[1], "text-anchor": l[2] });
      t.textContent = l[3];
      svg.appendChild(t);
    });
    var legend = el("ul", "legend");
    data.features.forEach(function (f, i) {
      var colour = COLOURS[i % COLOURS.length];
      var points = f.history.map(function (p) {
        return x(p[0]).toFixed(1) + "," + y(p[1]).toFixed(1);
      });
      svg.appendChild(svgEl("polyline", { "class": "series", "data-feature": f.feature,
                                          points: points.join(" "), stroke: colour }));
      var item = el("li");
      var swatch = el("span", "swatch");
      swatch.style.background = colour;
      item.appendChild(swatch);
      item.appendChild(el("span", "", f.feature));
      legend.appendChild(item);
    });
    box.appendChild(svg);
    box.appendChild(legend);
  }

  function render(data) {
    renderServers(data);
    renderFeatures(data);
    renderChart(data);
    if (data.refresh_secs >= 1) period = data.refresh_secs;
    refreshes += 1;
    var updated = document.getElementById("updated");
    updated.textContent = "updated " + clock(new Date());
    updated.setAttribute("data-refreshes", String(refreshes));
    updated.classList.remove("stale");
  }

  function stale() {
    document.getElementById("updated").classList.add("stale");
  }

  function refresh() {
    fetch("api/v1/page", { cache: "no-store" })
      .then(function (r) {
        if (!r.ok) throw new Error("HTTP " + r.status);
        return r.json();
      })
      .then(render)
      .catch(stale)
      .then(function () { window.setTimeout(refresh, period * 1000); });
  }

  refresh();
})();
