"""Calls the list route with a bearer token from a page of another origin,
in headless Chromium.

usage: token_browser.py PAGE_URL SERVICE_URL TOKEN

PAGE_URL is a plain page served from an origin other than SERVICE_URL's,
where the service checks bearer tokens; TOKEN lists partner 3 only. The
page's script calls the service as a front end would, with
`Authorization: Bearer TOKEN`, which the browser preflights. Passes when
the page reads partner 3's cases (the service's own answer to the same
request), the 403 for partner 4, and the 401 without a token.
"""

import json
import sys
import urllib.error
import urllib.request

from api_browser import Browser, finish


def page_fetch(b, url, token):
    """What the page's script gets: [status, body text]."""
    headers = {"Authorization": "Bearer " + token} if token else {}
    return b.js(f"fetch({json.dumps(url)}, {{headers: {json.dumps(headers)}}})"
                ".then(r => r.text().then(t => [r.status, t]))"
                ".catch(e => [0, String(e)])")


def direct(url, token):
    req = urllib.request.Request(url, headers={"Authorization": "Bearer " + token})
    with urllib.request.urlopen(req, timeout=10) as r:
        return json.load(r)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    page_url, service_url, token = sys.argv[1:]
    mine = service_url + "/api/reports/cases/list?partner_company_id=3&limit=4"
    other = service_url + "/api/reports/cases/list?partner_company_id=4&limit=4"
    b = Browser()
    try:
        b.send("Page.navigate", url=page_url)
        b.wait("document.readyState === 'complete' && location.href !== 'about:blank'",
               "the page loading")
        origin = b.js("location.origin")
        calls = {"mine": page_fetch(b, mine, token), "other": page_fetch(b, other, token),
                 "none": page_fetch(b, mine, "")}
    finally:
        b.close()

    problems = []
    print(f"token browser: a page of {origin} got "
          f"{ {k: v[0] for k, v in calls.items()} } from {service_url}")
    if origin == service_url:
        problems.append("the page shares the service's origin: no cross-origin call was made")
    want = direct(mine, token)
    status, body = calls["mine"]
    if status != 200 or json.loads(body) != want or not want["rows"]:
        problems.append(f"partner 3: the page read {status} {body[:300]!r}, the service "
                        f"answers {json.dumps(want, ensure_ascii=False)[:300]}")
    status, body = calls["other"]
    if status != 403 or json.loads(body) != {"message": "token does not grant this "
                                             "partner_company_id", "ok": False}:
        problems.append(f"partner 4: the page read {status} {body[:300]!r}, not the 403")
    status, body = calls["none"]
    if status != 401 or json.loads(body) != {"message": "missing bearer token", "ok": False}:
        problems.append(f"no token: the page read {status} {body[:300]!r}, not the 401")
    finish("token browser", problems, "the page read its partner's cases, the 403 and the 401")


if __name__ == "__main__":
    main()
