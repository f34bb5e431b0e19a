"""Makes one list call through Swagger UI in headless Chromium.

usage: api_browser.py DOCS_URL SERVICE_URL PROXY_LOG

DOCS_URL is the page of scripts/docs, whose "Try it out" goes to a
logging_proxy.py in front of the service; SERVICE_URL is the service
itself; PROXY_LOG is the proxy's log.

The page is driven as a person would: open the list operation, "Try it
out", type the partner company and the limit, "Execute". Swagger UI's own
requestInterceptor adds an Authorization header, which makes the call one
that a browser preflights. Passes when the page shows the service's 200
answer (the same JSON that the service gives straight), and the proxy saw
the OPTIONS preflight, answered 204, before the GET that carried the header.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import websocket

OP = "#operations-reports-listCases"
TOKEN = "Bearer docs-check"
TYPED = {"partner_company_id": "3", "limit": "4"}


class Browser:
    """Debian's chromium, headless, driven over the DevTools protocol."""

    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix="tarvelin-chromium.")
        self.log = open(os.path.join(self.profile, "chromium.log"), "w")
        # The flags keep Chromium off the network beyond this machine.
        self.proc = subprocess.Popen(
            ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
             "--no-first-run", "--disable-background-networking", "--disable-component-update",
             "--disable-sync", "--remote-debugging-port=0", f"--user-data-dir={self.profile}",
             "about:blank"],
            stdout=self.log, stderr=self.log)
        # Chromium writes the port that it picked into the profile.
        port_file = os.path.join(self.profile, "DevToolsActivePort")
        end = time.monotonic() + 30
        while not os.path.exists(port_file) or not open(port_file).readline().strip():
            if self.proc.poll() is not None or time.monotonic() > end:
                self.close()
                raise SystemExit("FAIL: chromium did not start its DevTools endpoint")
            time.sleep(0.1)
        port = open(port_file).readline().strip()
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=10) as r:
            page = next(t for t in json.load(r) if t["type"] == "page")
        self.ws = websocket.create_connection(page["webSocketDebuggerUrl"], timeout=30,
                                              suppress_origin=True)
        self.next_id = 0

    def send(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:  # events in between are of no interest
            msg = json.loads(self.ws.recv())
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg["result"]

    def js(self, expr):
        r = self.send("Runtime.evaluate", expression=expr, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in r:
            raise RuntimeError(f"{expr}: {r['exceptionDetails']}")
        return r["result"].get("value")

    def wait(self, expr, what, seconds=20):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            v = self.js(expr)
            if v:
                return v
            time.sleep(0.1)
        raise SystemExit(f"FAIL: {what} did not happen within {seconds} s")

    def type_into(self, selector, text):
        """Replaces the field's text as typing would, then leaves the field
        (Swagger UI takes a text field's value once typing pauses or the
        field loses focus)."""
        self.js(f"(e => {{ e.focus(); e.select(); }})(document.querySelector({json.dumps(selector)}))")
        self.send("Input.insertText", text=text)
        self.js("document.activeElement.blur()")

    def close(self):
        if getattr(self, "ws", None):
            self.ws.close()
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()
        shutil.rmtree(self.profile, ignore_errors=True)


def q(selector):
    return f"document.querySelector({json.dumps(selector)})"


def drive(b, docs_url):
    b.send("Page.navigate", url=docs_url)
    errors = ".swagger-ui .errors-wrapper"
    b.wait(f"!!({q(OP)} || {q(errors)})", "the list operation showing")
    errors = b.js(f"{q(errors)}?.innerText || ''")
    if errors:
        raise SystemExit(f"FAIL: Swagger UI reports errors in the document: {errors}")

    # Swagger UI reads its requestInterceptor for every call it sends.
    b.js("ui.getConfigs().requestInterceptor = req => {"
         f" req.headers['Authorization'] = {json.dumps(TOKEN)}; return req; }}")

    b.js(f"{q(OP + ' .opblock-summary-control')}.click()")
    b.wait(f"!!{q(OP + ' .try-out__btn')}", "the Try it out button")
    b.js(f"{q(OP + ' .try-out__btn')}.click()")
    field = OP + ' tr[data-param-name="{}"] input'
    values = "[" + ",".join(f"{q(field.format(n))}?.value" for n in TYPED) + "]"
    # Swagger UI fills in examples and defaults once the fields are shown;
    # typing before that would be overwritten.
    b.wait(f"{values}.every(v => v)", "the fields' first values")
    for name, text in TYPED.items():
        b.type_into(field.format(name), text)
    typed = json.dumps(list(TYPED.values()), separators=(",", ":"))
    b.wait(f"JSON.stringify({values}) === {json.dumps(typed)}",
           "the typed values staying in the fields", seconds=5)
    b.js(f"{q(OP + ' .execute')}.click()")
    answer = OP + " .live-responses-table tbody .response"
    status = b.wait(f"{q(answer + ' .response-col_status')}?.innerText", "an answer")
    body = b.js(f"{q(answer + ' .response-col_description pre')}?.innerText")
    url = b.js(f"{q(OP + ' .request-url pre')}?.innerText")
    return status.strip(), body, url


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    docs_url, service_url, proxy_log = sys.argv[1:]
    start = os.path.getsize(proxy_log)  # only what this run sends counts
    b = Browser()
    try:
        status, body, url = drive(b, docs_url)
    finally:
        b.close()

    problems = []
    print(f"api browser: Swagger UI called {url} and shows status {status}")
    target = urllib.parse.urlsplit(url or "")
    asked = dict(urllib.parse.parse_qsl(target.query))
    if target.path != "/api/reports/cases/list" or any(asked.get(k) != v for k, v in TYPED.items()):
        problems.append(f"the request went to {url!r}, not the list route with {TYPED}")
    target = target.path + "?" + target.query
    with urllib.request.urlopen(service_url + target, timeout=10) as r:
        want = json.load(r)
    try:
        shown = json.loads(body or "")
    except ValueError:
        shown = None
    if status != "200" or shown != want:
        problems.append(f"the page shows {status} {(body or '')[:300]!r}, the service answers "
                        f"{json.dumps(want, ensure_ascii=False)[:300]}")

    with open(proxy_log, encoding="utf-8") as f:
        f.seek(start)
        calls = [r for r in map(json.loads, f) if r["target"] == target]
    print(f"api browser: the service got {[(r['method'], r['status']) for r in calls]}")
    if [(r["method"], r["status"]) for r in calls[:2]] != [("OPTIONS", 204), ("GET", 200)]:
        problems.append("expected a preflight OPTIONS (204) and then the GET (200)")
    else:
        pre, get = calls[:2]
        wanted = pre["headers"].get("access-control-request-headers", "")
        if "authorization" not in [h.strip() for h in wanted.lower().split(",")]:
            problems.append(f"the preflight asked for headers {wanted!r}, not authorization")
        if get["headers"].get("authorization") != TOKEN:
            problems.append(f"the GET carried Authorization {get['headers'].get('authorization')!r}")
        page = urllib.parse.urlsplit(docs_url)
        if get["headers"].get("origin") != f"{page.scheme}://{page.netloc}":
            problems.append(f"the call came from origin {get['headers'].get('origin')!r}, "
                            "not from the page's")

    finish("api browser", problems, "the page read the service's answer after a preflight")


def finish(check, problems, passed):
    """Prints each problem and fails, or prints what passed."""
    for p in problems:
        print("FAIL: " + p, file=sys.stderr)
    if problems:
        sys.exit(f"{check}: failed")
    print(f"{check}: {passed}")


if __name__ == "__main__":
    main()
