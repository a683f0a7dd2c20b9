"""The live view in a real browser: headless Chromium (Debian's chromium and chromium-driver)
driven by selenium opens the page that `velto demo --view` serves."""

from __future__ import annotations

import json
import os
import shutil
import time
from pathlib import Path

import pytest

from runtime_support import SerialPty, wait_until
from view_support import VeltoProcess, host_port

webdriver = pytest.importorskip("selenium.webdriver",
                                reason="selenium comes with requirements-dev.txt")

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
# Where the screenshot goes: the directory named by VELTO_ARTIFACTS, else build/test-artifacts.
ARTIFACTS = Path(os.environ.get("VELTO_ARTIFACTS") or
                 Path(__file__).resolve().parent.parent / "build" / "test-artifacts")


@pytest.fixture(scope="module")
def browser():
    if not (os.access(CHROMIUM, os.X_OK) and os.access(CHROMEDRIVER, os.X_OK)):
        pytest.fail("Chromium and its driver are missing: scripts/setup.sh installs the Debian "
                    "packages chromium and chromium-driver")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                 "--window-size=1500,1000"):
        options.add_argument(flag)
    driver = webdriver.Chrome(options=options,
                              service=webdriver.ChromeService(executable_path=CHROMEDRIVER))
    driver.set_page_load_timeout(60)
    driver.set_script_timeout(30)
    yield driver
    driver.quit()


@pytest.fixture
def demo(tmp_path: Path):
    started: list[VeltoProcess] = []

    def start(address: str) -> VeltoProcess:
        velto = VeltoProcess(tmp_path, "demo", "--rate", "20", "--duration", "120",
                             "--view", address, "--view-window", "20")
        started.append(velto)
        return velto

    yield start
    for velto in started:
        velto.stop()


def summary(browser) -> dict:
    return browser.execute_script("return window.veltoView && window.veltoView.summary()")


def table_rates(browser) -> dict[str, float]:
    rows = browser.execute_script(
        "return [...document.querySelectorAll('#sources tbody tr')].map("
        "r => [r.dataset.source, r.querySelector('td.rate').textContent])")
    return {source: float(rate) if rate != "-" else 0.0 for source, rate in rows}


def wait_for_charts(browser, sources: set[str]) -> dict:
    def ready():
        s = summary(browser)
        return s if s and set(s["points"]) >= sources and all(
            s["points"][name] > 0 for name in sources) else None
    return wait_until(ready, timeout=60, what=f"charts of {sorted(sources)} with points")


def test_demo_page_charts_both_sources_and_updates_the_table(browser, demo):
    velto = demo("127.0.0.1:0")
    browser.get(velto.url())
    sources = {"thermometer", "accelerometer"}
    first = wait_for_charts(browser, sources)
    time.sleep(1.0)
    second = summary(browser)
    for name in sources:
        assert second["points"][name] > first["points"][name], (first, second)
    # Every numeric field of each source is a line with a legend entry.
    legends = browser.execute_script(
        "return Object.fromEntries([...document.querySelectorAll('.source')].map("
        "b => [b.dataset.source, b.querySelector('.chart').data.map(t => t.name)]))")
    assert sorted(legends["thermometer"]) == ["humidity_pct", "seq", "temperature_c"]
    assert sorted(legends["accelerometer"]) == ["ax", "ay", "az"]
    rates = wait_until(lambda: (r := table_rates(browser)) and all(r.get(n, 0) > 0 for n in sources)
                       and r, timeout=30, what="rates above zero in the table")
    assert set(rates) == sources
    assert browser.find_element("id", "ring-ipc").text.isdigit()
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    time.sleep(3)  # a few seconds of lines on the charts for the picture
    assert browser.save_screenshot(str(ARTIFACTS / "live-view.png"))
    assert summary(browser)["missed"] == 0


def test_pause_freezes_the_charts_and_csv_holds_the_window(browser, demo):
    velto = demo("127.0.0.1:0")
    browser.get(velto.url())
    wait_for_charts(browser, {"thermometer", "accelerometer"})
    browser.find_element("id", "pause").click()
    paused = summary(browser)
    time.sleep(1.0)
    still = summary(browser)
    assert paused["paused"] and still["points"] == paused["points"]
    assert still["frames"] > paused["frames"]  # frames keep arriving while paused
    browser.find_element("id", "pause").click()
    wait_until(lambda: summary(browser)["points"]["thermometer"] > paused["points"]["thermometer"],
               timeout=20, what="the charts to move again after resume")
    lines = browser.execute_script("return window.veltoView.csv()").splitlines()
    assert lines[0] == "source_id,timestamp,field,value"
    rows = [line.split(",") for line in lines[1:]]
    assert {row[0] for row in rows} == {"thermometer", "accelerometer"}
    assert {row[2] for row in rows} >= {"temperature_c", "ax"}
    assert all(abs(float(row[1]) - time.time()) < 120 for row in rows)


def test_non_loopback_page_needs_the_token(browser, demo):
    velto = demo("0.0.0.0:0")
    url = velto.url()
    assert "?token=" in url
    _, port = host_port(url)
    token = url.split("?token=")[1]
    browser.get(f"http://127.0.0.1:{port}/")
    assert "403" in browser.find_element("tag name", "body").text
    browser.get(f"http://127.0.0.1:{port}/?token={token}")
    wait_for_charts(browser, {"thermometer", "accelerometer"})


def test_odd_payloads_are_shown_as_text_and_bytes(browser, tmp_path: Path):
    # Markup in values and names, deep nesting (and deeper than the driver parses), a line cut at 512 bytes (so not JSON: shown as
    # bytes), booleans and null: the page charts what is numeric and shows the rest as text.
    pty = SerialPty()
    config = tmp_path / "cfg.json"
    config.write_text(json.dumps({"sources": [
        {"id": "odd", "protocol": "serial", "options": {"port": pty.port}}]}))
    velto = VeltoProcess(tmp_path, "run", str(config), "--duration", "60",
                         "--view", "127.0.0.1:0")
    try:
        browser.get(velto.url())
        wait_until(lambda: "Opened serial port" in velto.err_text(), timeout=30)
        deep = "[" * 60 + "7" + "]" * 60  # the driver parses up to 64 levels
        too_deep = "[" * 200 + "7" + "]" * 200  # published as {"raw": "[[[..."}
        lines = [
            json.dumps({"temp": 1.5, "label": "<img src=x onerror=alert(1)>", "ok": True,
                        "none": None, "nested": {"a": [1, 2]}, "<b>x</b>": 3}),
            deep,
            too_deep,
            '{"temp": 2.5, "pad": "' + "z" * 600 + '"}',
        ]
        for i in range(40):
            pty.write_lines([lines[i % 4]])
            time.sleep(0.05)
        box = wait_until(lambda: browser.execute_script(
            "const b = document.querySelector('.source[data-source=odd]');"
            "return b && b.querySelector('.bytes').textContent && b.querySelector('.chart').data"
            " && {names: b.querySelector('.chart').data.map(t => t.name),"
            "     texts: b.querySelector('.texts').textContent,"
            "     bytes: b.querySelector('.bytes').textContent,"
            "     images: document.querySelectorAll('img').length}"),
            timeout=30, what="the odd source's chart, texts and bytes")
    finally:
        velto.stop()
        pty.close()
    assert {"temp", "nested.a[0]", "nested.a[1]", "&lt;b&gt;x&lt;/b&gt;"} <= set(box["names"])
    assert any(name.startswith("[0][0][0]") for name in box["names"])
    assert 'label: "<img src=x onerror=alert(1)>"' in box["texts"]
    assert "ok: true" in box["texts"] and "none: null" in box["texts"]
    assert 'raw: "[[[[' in box["texts"]
    assert box["images"] == 0  # markup stayed text
    # The cut line: its first bytes, in hex ('{"pad"' as the driver sorts the keys).
    assert box["bytes"].startswith("latest bytes: 7b 22 70 61 64 22")
    assert summary(browser)["badRecords"] == 0
