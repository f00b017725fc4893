// The status page: reads api/v1/page on load and every refresh_secs, and
// draws the servers, the features with their holders, and a chart of the
// last hour. When the data cannot be had the last view stays, marked stale.
// Below them, when tlm serve has a usage database, the usage history of the
// chosen range from api/v1/usage: per feature a chart of the peak and
// average in use against the tokens owned, the denials and waits, and the
// top users.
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

  // The ranges of the usage history: the period of its points, how many,
  // and what the chart's left end is called.
  var RANGES = {
    day: { by: "hour", count: 24, since: "24 hours ago" },
    week: { by: "hour", count: 168, since: "7 days ago" },
    month: { by: "day", count: 30, since: "30 days ago" },
    year: { by: "month", count: 12, since: "12 months ago" }
  };
  var USAGE_SECS = 60;  // the history is read again this often
  var TOP_USERS = 5;
  var HOUR = 3600 * 1000;
  var usage = { offered: null, range: "day", asked: 0, timer: null, loads: 0, last: null };

  // The start of the period (local time) that holds d.
  function periodStart(by, d) {
    var s = new Date(d.getTime());
    s.setMinutes(0, 0, 0);
    if (by !== "hour") s.setHours(0);
    if (by === "month") s.setDate(1);
    return s;
  }

  // The start of the period n periods after the one starting at d.
  function periodsOn(by, d, n) {
    if (by === "hour") return new Date(d.getTime() + n * HOUR);
    var s = new Date(d.getTime());
    if (by === "day") s.setDate(s.getDate() + n);
    else s.setMonth(s.getMonth() + n);
    return s;
  }

  // A time as ISO 8601 local time with its offset, as the API takes it.
  function isoLocal(d) {
    var off = -d.getTimezoneOffset(), a = Math.abs(off);
    return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + "T" +
      clock(d) + (off < 0 ? "-" : "+") + two(Math.floor(a / 60)) + ":" + two(a % 60);
  }

  // The range's window: its first period's start, and the end of the
  // current period.
  function rangeWindow(range) {
    var r = RANGES[range], now = periodStart(r.by, new Date());
    return { start: periodsOn(r.by, now, 1 - r.count), end: periodsOn(r.by, now, 1) };
  }

  function duration(secs) {
    if (secs < 60) return (secs < 10 ? secs.toFixed(1) : Math.round(secs)) + " s";
    if (secs < 3600) return Math.round(secs / 60) + " min";
    return (secs / 3600).toFixed(1) + " h";
  }

  function periodText(by, d) {
    var date = d.getFullYear() + "-" + two(d.getMonth() + 1);
    if (by === "month") return date;
    date += "-" + two(d.getDate());
    return by === "hour" ? date + " " + two(d.getHours()) + ":00" : date;
  }

  // The chart of one feature: per period a bar of its peak with one of its
  // average inside, and a line at the tokens owned (none when unlimited).
  function usageChart(rows, range, w, width) {
    var by = RANGES[range].by;
    var W = Math.max(260, Math.round(width)), H = 150, L = 30, R = 6, T = 8, B = 20;
    var t0 = w.start.getTime(), t1 = w.end.getTime();
    var top = 1;
    rows.forEach(function (r) { top = Math.max(top, r.peak, r.average || 0, r.owned || 0); });
    function x(t) { return L + ((Math.min(Math.max(t, t0), t1) - t0) / (t1 - t0)) * (W - L - R); }
    function y(n) { return T + (1 - n / top) * (H - T - B); }
    var svg = svgEl("svg", { viewBox: "0 0 " + W + " " + H, role: "img",
                             "aria-label": "Peak and average tokens in use against those owned" });
    svg.appendChild(svgEl("line", { "class": "axis", x1: L, y1: y(0), x2: W - R, y2: y(0) }));
    svg.appendChild(svgEl("line", { "class": "axis", x1: L, y1: y(top), x2: W - R, y2: y(top) }));
    [[L - 4, y(top) + 4, "end", String(top)], [L - 4, y(0) + 4, "end", "0"],
     [L, H - 6, "start", RANGES[range].since], [W - R, H - 6, "end", "now"]].forEach(function (l) {
      var t = svgEl("text", { "class": "label", x: l[0], y: l[1], "text-anchor": l[2] });
      t.textContent = l[3];
      svg.appendChild(t);
    });
    var owned = [];
    rows.forEach(function (r) {
      var start = new Date(Date.parse(r.start));
      var x0 = x(start.getTime()), x1 = x(periodsOn(by, start, 1).getTime());
      if (x1 <= x0) return;
      var bw = Math.max(0.5, x1 - x0 - (x1 - x0 > 3 ? 1 : 0));
      var peak = svgEl("rect", { "class": "peak", x: x0.toFixed(1), y: y(r.peak).toFixed(1),
                                 width: bw.toFixed(1), height: (y(0) - y(r.peak)).toFixed(1),
                                 "data-start": r.start, "data-peak": r.peak });
      var tip = svgEl("title", {});
      tip.textContent = periodText(by, start) + ": peak " + r.peak + ", average " +
        (r.average || 0).toFixed(2) + (r.owned === null ? ", unlimited" : " of " + r.owned);
      peak.appendChild(tip);
      svg.appendChild(peak);
      svg.appendChild(svgEl("rect", { "class": "average", x: x0.toFixed(1),
                                      y: y(r.average || 0).toFixed(1), width: bw.toFixed(1),
                                      height: (y(0) - y(r.average || 0)).toFixed(1),
                                      "data-average": r.average }));
      if (r.owned !== null) {
        owned.push("M" + x0.toFixed(1) + " " + y(r.owned).toFixed(1) + "H" + x1.toFixed(1));
      }
    });
    if (owned.length) svg.appendChild(svgEl("path", { "class": "owned", d: owned.join("") }));
    return svg;
  }

  function usageLegend(unlimited) {
    var legend = el("ul", "legend");
    [["peak", "peak in use"], ["average", "average in use"],
     ["owned", unlimited ? "owned: unlimited" : "owned"]].forEach(function (item) {
      var li = el("li");
      li.appendChild(el("span", "swatch " + item[0]));
      li.appendChild(el("span", "", item[1]));
      legend.appendChild(li);
    });
    return legend;
  }

  function topUsersTable(users) {
    var table = el("table", "holders top-users");
    var head = el("tr");
    [["", "Top users"], ["num", "Token-hours"], ["num", "Checkouts"], ["num", "Denials"]]
      .forEach(function (h) { head.appendChild(el("th", h[0], h[1])); });
    var thead = el("thead");
    thead.appendChild(head);
    table.appendChild(thead);
    var body = el("tbody");
    users.forEach(function (u) {
      var row = el("tr", "top-user");
      row.appendChild(el("td", "", u.user + "@" + u.host));
      row.appendChild(el("td", "num", (u.token_seconds / 3600).toFixed(1)));
      row.appendChild(el("td", "num", String(u.checkouts)));
      row.appendChild(el("td", "num", String(u.denials)));
      body.appendChild(row);
    });
    if (users.length === 0) {
      var none = el("tr", "none");
      var cell = el("td", "", "nobody used it");
      cell.colSpan = 4;
      none.appendChild(cell);
      body.appendChild(none);
    }
    table.appendChild(body);
    return table;
  }

  // One feature's card: what its rows add up to, and a place for its chart.
  function usageCard(feature, rows, users) {
    var card = el("div", "usage-feature");
    card.setAttribute("data-feature", feature);
    card.appendChild(el("h3", "", feature));
    var peak = 0, owned = null, unlimited = false, tokenSecs = 0, capacitySecs = 0;
    var denials = 0, reasons = {}, queued = 0, waits = 0, longest = 0, used = false;
    rows.forEach(function (r) {
      peak = Math.max(peak, r.peak);
      if (r.owned === null) unlimited = true;
      else owned = Math.max(owned || 0, r.owned);
      tokenSecs += r.token_seconds;
      capacitySecs += r.capacity_seconds || 0;
      denials += r.denials;
      Object.keys(r.denials_by_reason || {}).forEach(function (k) {
        reasons[k] = (reasons[k] || 0) + r.denials_by_reason[k];
      });
      queued += r.queued;
      if (r.waits) {
        waits += r.waits.count;
        longest = Math.max(longest, r.waits.longest_seconds || 0);
      }
      if (r.peak > 0 || r.token_seconds > 0) used = true;
    });
    card.setAttribute("data-denials", denials);
    card.setAttribute("data-waits", waits);
    var chart = el("figure", "usage-chart");
    chart.appendChild(usageLegend(unlimited && owned === null));
    card.appendChild(chart);
    var of = unlimited && owned === null ? " (unlimited)" : owned !== null ? " of " + owned : "";
    card.appendChild(el("p", "usage-use", used
      ? "Peak " + peak + of + ", " + (tokenSecs / 3600).toFixed(1) + " token-hours" +
        (capacitySecs > 0 ? ", all in use for " + duration(capacitySecs) : "")
      : "Not used in this range"));
    var why = Object.keys(reasons).filter(function (k) { return reasons[k] > 0; })
      .map(function (k) { return k + " " + reasons[k]; });
    card.appendChild(el("p", "usage-denials" + (denials > 0 ? " some" : ""),
                        denials + (denials === 1 ? " denial" : " denials") +
                        (why.length ? " (" + why.join(", ") + ")" : "")));
    card.appendChild(el("p", "usage-waits", queued + " queued, " + waits +
                        (waits === 1 ? " wait" : " waits") + " for tokens" +
                        (waits > 0 ? ", the longest " + duration(longest) : "")));
    card.appendChild(topUsersTable(users));
    return card;
  }

  // Draws the history read last (u: its range, window, rows and users);
  // each chart at the width its card has.
  function renderUsage(u) {
    var box = document.getElementById("usage");
    box.textContent = "";
    var order = [], byFeature = {};
    u.rows.forEach(function (r) {
      if (!byFeature[r.feature]) { byFeature[r.feature] = []; order.push(r.feature); }
      byFeature[r.feature].push(r);
    });
    document.getElementById("usage-note").textContent = order.length
      ? "From the servers' usage records, " + periodText(RANGES[u.range].by, u.w.start) +
        " to now."
      : "No usage recorded in this range.";
    order.forEach(function (f) {
      var mine = u.users.filter(function (x) { return x.feature === f; })
        .sort(function (a, b) { return b.token_seconds - a.token_seconds; }).slice(0, TOP_USERS);
      var card = usageCard(f, byFeature[f], mine);
      box.appendChild(card);
      var figure = card.querySelector(".usage-chart");
      figure.insertBefore(usageChart(byFeature[f], u.range, u.w, figure.clientWidth || 320),
                          figure.firstChild);
    });
    box.setAttribute("data-range", u.range);
  }

  function noUsage(why) {
    var box = document.getElementById("usage");
    box.textContent = "";
    box.removeAttribute("data-range");
    usage.last = null;
    document.getElementById("usage-note").textContent = "No usage history" + (why ? ": " + why : ".");
  }

  function getJson(url) {
    return fetch(url, { cache: "no-store" }).then(function (r) {
      return r.json().then(function (body) { return { status: r.status, body: body }; });
    });
  }

  // Reads the chosen range's history; again after USAGE_SECS, or sooner
  // when the reports were busy or the database could not be read (a view
  // already drawn then stays). An answer to an earlier choice is dropped.
  function loadUsage() {
    window.clearTimeout(usage.timer);
    var ask = ++usage.asked, range = usage.range, w = rangeWindow(range);
    var since = "since=" + encodeURIComponent(isoLocal(w.start));
    var again = USAGE_SECS;
    Promise.all([getJson("api/v1/usage?" + since + "&by=" + RANGES[range].by),
                 getJson("api/v1/usage/users?" + since)])
      .then(function (got) {
        if (ask !== usage.asked || !usage.offered) return;
        var bad = got.filter(function (g) { return g.status !== 200; })[0];
        if (!bad) {
          usage.last = { range: range, w: w, rows: got[0].body.rows, users: got[1].body.rows };
          renderUsage(usage.last);
          usage.loads += 1;
          document.getElementById("usage").setAttribute("data-loads", String(usage.loads));
        } else if (bad.body.error && bad.body.error.code === "busy") {
          again = 2;
        } else {
          again = 10;
          if (!usage.last || usage.last.range !== range)
            noUsage(bad.body.error ? bad.body.error.message : "");
        }
      })
      .catch(function () { /* the last view stays; the next try may do */ })
      .then(function () {
        if (ask === usage.asked && usage.offered)
          usage.timer = window.setTimeout(loadUsage, again * 1000);
      });
  }

  // Offers the history while tlm serve has a usage database, and stops when
  // it has none.
  function offerUsage(present) {
    if (present === usage.offered) return;
    usage.offered = present;
    document.getElementById("ranges").hidden = !present;
    if (present) {
      loadUsage();
    } else {
      window.clearTimeout(usage.timer);
      noUsage("tlm serve has no usage database.");
    }
  }

  function chooseRange(range) {
    if (!RANGES[range]) return;
    usage.range = range;
    document.querySelectorAll("#ranges button").forEach(function (b) {
      b.setAttribute("aria-pressed", String(b.getAttribute("data-range") === range));
    });
    if (usage.offered) loadUsage();
  }

  document.querySelectorAll("#ranges button").forEach(function (b) {
    b.addEventListener("click", function () { chooseRange(b.getAttribute("data-range")); });
  });
  window.addEventListener("resize", function () {
    if (usage.last) renderUsage(usage.last);
  });

  function render(data) {
    renderServers(data);
    renderFeatures(data);
    renderChart(data);
    offerUsage(!!data.usage);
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
