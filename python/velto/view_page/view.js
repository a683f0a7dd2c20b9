// The live view's page: one chart per source from the records of each server-sent frame, the
// statistics table, pause and resume, and the window as CSV. Charts are drawn by plotly.js.
"use strict";

(function () {
  const MAX_SERIES = 32;  // numeric series per source; fields past it are shown as text
  // Points drawn per series: a chart is about a thousand pixels wide, so a longer series is drawn
  // as the lowest and highest value of each of MAX_DRAWN / 2 slices, which keeps its spikes.
  const MAX_DRAWN = 1000;
  const FRAME_MS = 200;  // the server's frame period: no reason to redraw more often
  const query = window.location.search;
  const state = {
    sources: new Map(),  // source_id -> source record (below)
    paused: false,
    windowS: 30,
    frames: 0,
    missed: 0,
    redraws: 0,
    redrawsPerS: 0,
    latest: null,
    badRecords: 0,
    previous: new Map(),  // source_id -> [time, messages_sent] of the last stats
    rates: new Map(),
  };

  function flatten(value, name, out) {
    if (typeof value === "number") {
      out.push([name || "value", value]);
    } else if (Array.isArray(value)) {
      value.forEach((item, i) => flatten(item, `${name}[${i}]`, out));
    } else if (value !== null && typeof value === "object") {
      for (const [key, item] of Object.entries(value)) flatten(item, name ? `${name}.${key}` : key, out);
    } else {
      out.push([name || "value", value]);
    }
  }

  function hexOf(base64) {
    const raw = atob(base64);
    const parts = [];
    for (let i = 0; i < raw.length; i++) parts.push(raw.charCodeAt(i).toString(16).padStart(2, "0"));
    return parts.join(" ");
  }

  function element(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function sourceOf(id, protocol) {
    let source = state.sources.get(id);
    if (source) return source;
    const box = element("div", "source");
    box.dataset.source = id;
    box.appendChild(element("h2", "", `${id} (${protocol})`));
    const chart = element("div", "chart");
    chart.dataset.points = "0";
    const texts = element("div", "texts");
    const bytes = element("div", "bytes");
    box.append(chart, texts, bytes);
    document.getElementById("charts").appendChild(box);
    source = {id, protocol, box, chart, texts, bytes, series: new Map(), text: new Map(),
              latestBytes: null, newest: 0, drawn: false};
    state.sources.set(id, source);
    return source;
  }

  function addRecord(record) {
    const source = sourceOf(record.source_id, record.protocol);
    const t = record.timestamp * 1000;
    source.newest = Math.max(source.newest, t);
    if ("payload_base64" in record) {
      source.latestBytes = record.payload_base64;
      return;
    }
    const fields = [];
    flatten(record.payload, "", fields);
    for (const [name, value] of fields) {
      let series = source.series.get(name);
      if (typeof value === "number" && (series || source.series.size < MAX_SERIES)) {
        if (!series) {
          series = {x: [], y: []};
          source.series.set(name, series);
        }
        series.x.push(t);
        series.y.push(value);
      } else {
        source.text.set(name, value);
      }
    }
  }

  function trim(source, cutoff) {
    for (const series of source.series.values()) {
      let first = 0;
      while (first < series.x.length && series.x[first] < cutoff) first++;
      if (first > 0) {
        series.x.splice(0, first);
        series.y.splice(0, first);
      }
    }
  }

  function drawable(series) {
    const n = series.x.length;
    if (n <= MAX_DRAWN) return {x: series.x.slice(), y: series.y.slice()};
    const x = [], y = [];
    const slices = MAX_DRAWN / 2;
    for (let k = 0; k < slices; k++) {
      const from = Math.floor(k * n / slices), to = Math.floor((k + 1) * n / slices);
      let lo = from, hi = from;
      for (let i = from + 1; i < to; i++) {
        if (series.y[i] < series.y[lo]) lo = i;
        if (series.y[i] > series.y[hi]) hi = i;
      }
      for (const i of lo <= hi ? [lo, hi] : [hi, lo]) {
        x.push(series.x[i]);
        y.push(series.y[i]);
      }
    }
    return {x, y};
  }

  function draw(source) {
    const windowMs = state.windowS * 1000;
    trim(source, source.newest - windowMs);
    if (source.series.size > 0) {
      const traces = [];
      let points = 0;
      for (const [name, series] of source.series) {
        const {x, y} = drawable(series);
        // Plotly reads a few HTML tags in names (links among them); a field name is only text.
        const label = name.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
        traces.push({type: "scatter", mode: "lines", name: label, x, y});
        points += x.length;
      }
      const layout = {
        margin: {l: 50, r: 10, t: 30, b: 40}, showlegend: true,
        legend: {orientation: "h", x: 0, y: 1.02, xanchor: "left", yanchor: "bottom"},
        xaxis: {type: "date", range: [source.newest - windowMs, source.newest]},
        uirevision: source.id,
      };
      Plotly.react(source.chart, traces, layout, {displayModeBar: false, responsive: true});
      source.chart.dataset.points = String(points);
      source.drawn = true;
    } else {
      source.chart.style.display = "none";
    }
    const texts = [];
    for (const [name, value] of source.text) texts.push(`${name}: ${JSON.stringify(value)}`);
    source.texts.textContent = texts.join("\n");
    if (source.latestBytes !== null) {
      const rate = state.rates.get(source.id);
      source.bytes.textContent = `latest bytes: ${hexOf(source.latestBytes)}\n` +
        `rate: ${rate === undefined ? "-" : rate.toFixed(1)} messages/s`;
    }
  }

  function cell(row, text, className) {
    row.appendChild(element("td", className || "", text === undefined ? "" : String(text)));
  }

  function updateRates(time, drivers) {
    for (const driver of drivers) {
      const id = String(driver.source_id);
      const before = state.previous.get(id);
      if (before && time > before[0]) {
        state.rates.set(id, (driver.messages_sent - before[1]) / (time - before[0]));
      }
      state.previous.set(id, [time, driver.messages_sent]);
    }
  }

  function updateTable(frame) {
    const stats = frame.stats;
    if (!stats) return;
    const body = document.querySelector("#sources tbody");
    const rows = [];
    for (const driver of stats.drivers || []) {
      const row = element("tr");
      row.dataset.source = driver.source_id;
      const rate = state.rates.get(String(driver.source_id));
      const parseErrors = driver.parse_errors !== undefined ? driver.parse_errors
        : (driver.spi_errors !== undefined ? driver.spi_errors : driver.i2c_errors);
      cell(row, driver.source_id);
      cell(row, rate === undefined ? "-" : rate.toFixed(1), "num rate");
      cell(row, driver.messages_sent, "num");
      cell(row, driver.errors, "num");
      cell(row, parseErrors === undefined ? "-" : parseErrors, "num");
      cell(row, driver.state || (driver.running ? "reading" : "ended"));
      cell(row, driver.last_error || "", "error");
      rows.push(row);
    }
    body.replaceChildren(...rows);
    const fill = 100 * stats.buffer_size / frame.ring_max_queued;
    document.getElementById("ring-fill").textContent = `${fill.toFixed(1)} % (${stats.buffer_size})`;
    document.getElementById("ring-drops").textContent = String(stats.total_dropped);
    document.getElementById("ring-ipc").textContent = String(stats.ipc_written);
    const missedAll = (frame.pages || []).reduce((sum, page) => sum + page.missed, 0);
    document.getElementById("view-missed-all").textContent = String(missedAll);
  }

  function onFrame(frame) {
    state.frames++;
    state.windowS = frame.window_s;
    state.missed = frame.page.missed;
    for (const record of frame.records) {
      try {
        addRecord(record);
      } catch (error) {
        state.badRecords++;  // one odd record costs itself only, never the page
      }
    }
    if (frame.stats) updateRates(frame.time, frame.stats.drivers || []);
    document.getElementById("view-frames").textContent = String(state.frames);
    document.getElementById("view-missed").textContent = String(state.missed);
    document.getElementById("window").textContent =
      `last ${state.windowS} s, at most ${frame.max_points_per_s} points per series per second`;
    state.latest = frame;
    updateTable(frame);
    scheduleRedraw();
  }

  // Chart redraws follow the frames, but never take more than about half of the page's time: a
  // page that draws slowly (many sources, a slow machine) redraws less often and keeps reading
  // the stream instead of falling behind it. The table follows every frame.
  let redrawDue = 0;
  let redrawPending = false;
  function scheduleRedraw() {
    if (redrawPending) return;
    redrawPending = true;
    setTimeout(() => requestAnimationFrame(redraw), Math.max(0, redrawDue - performance.now()));
  }

  function redraw() {
    redrawPending = false;
    if (state.paused || !state.latest) return;
    const started = performance.now();
    for (const source of state.sources.values()) draw(source);
    state.redraws++;
    const took = performance.now() - started;
    redrawDue = started + Math.max(FRAME_MS, 2 * took);
  }

  function csvField(text) {
    const value = String(text);
    return /[",\n\r]/.test(value) ? `"${value.replace(/"/g, '""')}"` : value;
  }

  function csvText() {
    const lines = ["source_id,timestamp,field,value"];
    for (const source of state.sources.values()) {
      for (const [name, series] of source.series) {
        for (let i = 0; i < series.x.length; i++) {
          lines.push([csvField(source.id), (series.x[i] / 1000).toFixed(6), csvField(name),
                      series.y[i]].join(","));
        }
      }
    }
    return lines.join("\n") + "\n";
  }

  function downloadCsv() {
    const blob = new Blob([csvText()], {type: "text/csv"});
    const link = element("a");
    link.href = URL.createObjectURL(blob);
    link.download = `velto-window-${new Date().toISOString().replace(/[:.]/g, "-")}.csv`;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 10000);
  }

  function connect() {
    const connection = document.getElementById("connection");
    const events = new EventSource(`events${query}`);
    events.onopen = () => {
      connection.textContent = "live";
      connection.classList.add("live");
    };
    events.onerror = () => {
      connection.textContent = "disconnected, retrying";
      connection.classList.remove("live");
    };
    events.onmessage = (event) => onFrame(JSON.parse(event.data));
  }

  document.getElementById("pause").addEventListener("click", (event) => {
    state.paused = !state.paused;
    event.target.textContent = state.paused ? "Resume" : "Pause";
    if (!state.paused) scheduleRedraw();
  });
  document.getElementById("download").addEventListener("click", downloadCsv);
  setInterval(() => {
    state.redrawsPerS = state.redraws;
    state.redraws = 0;
    document.getElementById("view-fps").textContent = String(state.redrawsPerS);
  }, 1000);

  // For tests and benchmarks driving the page.
  window.veltoView = {
    summary: () => ({
      frames: state.frames, missed: state.missed, redrawsPerS: state.redrawsPerS,
      badRecords: state.badRecords,
      paused: state.paused,
      points: Object.fromEntries([...state.sources.values()].map(
        (s) => [s.id, Number(s.chart.dataset.points)])),
    }),
    csv: csvText,
  };
  connect();
})();
