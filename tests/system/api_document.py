"""Holds docs/openapi.yaml to the answers of a running tarvelin.

usage: api_document.py live DOC BASE_URL
       api_document.py tokens DOC BASE_URL
       api_document.py database-gone DOC BASE_URL

live: checks the document's own structure and schemas, then sends requests
to every route (successes, refused query strings, failures) and validates
each answer's status, headers and body against the document; the examples
that name their query must come back byte for byte as JSON values, and
every documented status must have been seen. The service must be serving
the demo data (sql/demo_data.sql).

tokens: the service checks bearer tokens (AUTH_JWT_KEY_FILE); the tokens
to send come in the environment: TOKEN_PARTNER_1 lists partner 1 only,
TOKEN_EXPIRED is past its exp, TOKEN_STRANGER is signed with another key.
Both report routes must answer 200, 401 and 403 as documented, and a bad
query its 400 whatever the token.

database-gone: the table service_cases has been taken away; both report
routes must answer 500 as documented, like the document's example of it.

Runs on Debian's python3-jsonschema (Draft 2020-12, the dialect of OpenAPI
3.1) and python3-yaml.
"""

import http.client
import json
import os
import re
import sys
import urllib.parse

import yaml
from jsonschema import Draft202012Validator, RefResolver
from jsonschema.exceptions import SchemaError

ROUTES = ["/health", "/api/reports/cases/list", "/api/reports/cases/summary"]
REPORTS = ROUTES[1:]
# The query parameters that the report routes read.
PARAMS = ["partner_company_id", "page", "limit", "keyword", "status",
          "case_service_code", "date_from", "date_to"]

failures = []
seen = set()  # (path, method, status) answered during the run
requests = 0


def fail(msg):
    failures.append(msg)
    if len(failures) <= 30:  # a renamed key fails every answer: the first say it
        print("FAIL: " + msg, file=sys.stderr)


# ---- The document's structure -------------------------------------------

# The part of OpenAPI 3.1 that this document uses, as a JSON Schema: enough
# to catch a misspelt field, a response without description or a parameter
# in the wrong place. Schema Objects are checked by the 2020-12 meta-schema.
_X = {"^x-": {}}
_REF = {"type": "object", "required": ["$ref"],
        "properties": {"$ref": {"type": "string", "pattern": "^#/"},
                       "summary": {"type": "string"},
                       "description": {"type": "string"}},
        "additionalProperties": False}


def _or_ref(s):
    return {"if": {"type": "object", "required": ["$ref"]}, "then": _REF, "else": s}


def _map(s):
    return {"type": "object", "additionalProperties": s}


_TEXT = {"type": "string"}
_SCHEMA = {"type": ["object", "boolean"]}
_EXAMPLE = {"type": "object", "patternProperties": _X, "additionalProperties": False,
            "properties": {"summary": _TEXT, "description": _TEXT, "value": True,
                           "externalValue": _TEXT},
            "not": {"required": ["value", "externalValue"]}}
_MEDIA = {"type": "object", "patternProperties": _X, "additionalProperties": False,
          "properties": {"schema": _SCHEMA, "example": True,
                         "examples": _map(_or_ref(_EXAMPLE))}}
_HEADER = {"type": "object", "patternProperties": _X, "additionalProperties": False,
           "properties": {"description": _TEXT, "required": {"type": "boolean"},
                          "deprecated": {"type": "boolean"}, "schema": _SCHEMA,
                          "example": True, "examples": _map(_or_ref(_EXAMPLE))},
           "required": ["schema"]}
_PARAM = {"type": "object", "patternProperties": _X, "additionalProperties": False,
          "required": ["name", "in", "schema"],
          "properties": {"name": _TEXT,
                         "in": {"enum": ["query", "header", "path", "cookie"]},
                         "description": _TEXT, "required": {"type": "boolean"},
                         "deprecated": {"type": "boolean"},
                         "allowEmptyValue": {"type": "boolean"},
                         "style": _TEXT, "explode": {"type": "boolean"},
                         "schema": _SCHEMA, "example": True,
                         "examples": _map(_or_ref(_EXAMPLE))},
          "if": {"properties": {"in": {"const": "path"}}},
          "then": {"required": ["required"], "properties": {"required": {"const": True}}}}
_RESPONSE = {"type": "object", "patternProperties": _X, "additionalProperties": False,
             "required": ["description"],
             "properties": {"description": _TEXT, "headers": _map(_or_ref(_HEADER)),
                            "content": _map(_MEDIA)}}
_SECURITY = {"type": "array", "items": {"type": "object"}}
_OPERATION = {"type": "object", "patternProperties": _X, "additionalProperties": False,
              "required": ["responses"],
              "properties": {"tags": {"type": "array", "items": _TEXT}, "security": _SECURITY,
                             "summary": _TEXT, "description": _TEXT, "operationId": _TEXT,
                             "deprecated": {"type": "boolean"},
                             "parameters": {"type": "array", "items": _or_ref(_PARAM)},
                             "responses": {"type": "object", "minProperties": 1,
                                           "propertyNames": {"pattern": "^([1-5][0-9]{2}|[1-5]XX|default)$"},
                                           "additionalProperties": _or_ref(_RESPONSE)}}}
_METHODS = ["get", "put", "post", "delete", "options", "head", "patch", "trace"]
_PATH_ITEM = {"type": "object", "patternProperties": _X, "additionalProperties": False,
              "properties": dict({m: _OPERATION for m in _METHODS},
                                 summary=_TEXT, description=_TEXT,
                                 parameters={"type": "array", "items": _or_ref(_PARAM)})}
OPENAPI_SUBSET = {
    "type": "object", "patternProperties": _X, "additionalProperties": False,
    "required": ["openapi", "info", "paths"],
    "properties": {
        "openapi": {"type": "string", "pattern": r"^3\.1\.[0-9]+$"},
        "info": {"type": "object", "patternProperties": _X, "additionalProperties": False,
                 "required": ["title", "version"],
                 "properties": {"title": _TEXT, "version": _TEXT, "summary": _TEXT,
                                "description": _TEXT, "termsOfService": _TEXT,
                                "contact": {"type": "object"}, "license": {"type": "object"}}},
        "servers": {"type": "array", "minItems": 1,
                    "items": {"type": "object", "required": ["url"],
                              "properties": {"url": {"type": "string", "pattern": "^https?://"},
                                             "description": _TEXT}}},
        "tags": {"type": "array", "items": {"type": "object", "required": ["name"]}},
        "security": _SECURITY,
        "paths": {"type": "object", "propertyNames": {"pattern": "^/"},
                  "additionalProperties": _PATH_ITEM},
        "components": {"type": "object", "patternProperties": _X, "additionalProperties": False,
                       "properties": {"schemas": _map(_SCHEMA),
                                      "parameters": _map(_or_ref(_PARAM)),
                                      "headers": _map(_or_ref(_HEADER)),
                                      "responses": _map(_or_ref(_RESPONSE)),
                                      "examples": _map(_or_ref(_EXAMPLE)),
                                      "securitySchemes": _map(
                                          {"type": "object", "required": ["type"]})}},
    },
}


class Document:
    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            self.doc = yaml.safe_load(f)
        self.resolver = RefResolver("", self.doc)

    def pointer(self, ref):
        node = self.doc
        for part in ref[2:].split("/"):
            node = node[part.replace("~1", "/").replace("~0", "~")]
        return node

    def deref(self, node):
        while isinstance(node, dict) and "$ref" in node:
            node = self.pointer(node["$ref"])
        return node

    def validator(self, schema):
        return Draft202012Validator(schema, resolver=self.resolver)

    def operation(self, path, method):
        return self.doc["paths"][path][method.lower()]

    def parameters(self, path, method="get"):
        return {p["name"]: p for p in map(self.deref, self.operation(path, method).get("parameters", []))}

    def responses(self, path, method):
        return {code: self.deref(r) for code, r in self.operation(path, method)["responses"].items()}

    def media(self, path, method, status):
        return self.responses(path, method)[str(status)].get("content", {})


def walk(node, where=""):
    """Every (location, dict) in the document."""
    if isinstance(node, dict):
        yield where, node
        for k, v in node.items():
            yield from walk(v, f"{where}/{k}")
    elif isinstance(node, list):
        for i, v in enumerate(node):
            yield from walk(v, f"{where}/{i}")


def check_structure(d):
    for err in Draft202012Validator(OPENAPI_SUBSET).iter_errors(d.doc):
        fail(f"document structure at /{'/'.join(map(str, err.absolute_path))}: {err.message}")
    if sorted(d.doc.get("paths", {})) != sorted(ROUTES):
        fail(f"document paths {sorted(d.doc.get('paths', {}))}, the service has {ROUTES}")
        return
    for where, node in walk(d.doc):
        if isinstance(node.get("$ref"), str):
            try:
                d.pointer(node["$ref"])
            except (KeyError, IndexError, TypeError):
                fail(f"{where}: $ref {node['$ref']} leads nowhere")
    ids = [op["operationId"] for _, item in d.doc["paths"].items()
           for op in item.values() if isinstance(op, dict) and "operationId" in op]
    if len(ids) != len(set(ids)):
        fail(f"operationIds repeat: {ids}")

    # Every Schema Object must be a valid 2020-12 schema.
    schemas = [(f"/components/schemas/{k}", v)
               for k, v in d.doc.get("components", {}).get("schemas", {}).items()]
    schemas += [(f"{w}/schema", n["schema"]) for w, n in walk(d.doc)
                if "schema" in n and not w.startswith("/components/schemas")]
    for where, schema in schemas:
        try:
            Draft202012Validator.check_schema(schema)
        except SchemaError as e:
            fail(f"{where} is not a valid JSON Schema: {e.message}")
    if failures:
        return  # examples cannot be checked against broken schemas

    for path in REPORTS:
        params = d.parameters(path)
        if sorted(params) != sorted(PARAMS):
            fail(f"{path}: documented parameters {sorted(params)}, the service reads {sorted(PARAMS)}")
        for name, p in params.items():
            if p["in"] != "query":
                fail(f"{path} {name}: in {p['in']}, not query")
            if p.get("required", False) != (name == "partner_company_id"):
                fail(f"{path} {name}: required is {p.get('required', False)}")
        check_parameter_examples(d, path, params)
    check_examples(d)


def param_examples(p):
    """A parameter's example values, given beside its schema or in it."""
    return ([p["example"]] if "example" in p else []) + p["schema"].get("examples", [])


def check_parameter_examples(d, path, params):
    for name, p in params.items():
        for ex in param_examples(p):
            for err in d.validator(p["schema"]).iter_errors(ex):
                fail(f"{path} {name}: example {ex!r}: {err.message}")


def examples(d):
    """(path, method, status, media type, name, example) of every example."""
    for path, item in d.doc["paths"].items():
        for method in item:
            for status, resp in d.responses(path, method).items():
                for mtype, media in resp.get("content", {}).items():
                    for name, ex in media.get("examples", {}).items():
                        yield path, method, status, mtype, name, d.deref(ex)


def check_examples(d):
    for path, method, status, mtype, name, ex in examples(d):
        schema = d.media(path, method, status)[mtype]["schema"]
        for err in d.validator(schema).iter_errors(ex["value"]):
            fail(f"{method} {path} {status} example {name}: {err.message}")


# ---- Live answers ---------------------------------------------------------

class Service:
    def __init__(self, base):
        u = urllib.parse.urlsplit(base)
        self.host, self.port = u.hostname, u.port

    def call(self, method, path, query=None, headers=None):
        if isinstance(query, dict):
            query = urllib.parse.urlencode(query)
        target = path + ("?" + query if query is not None else "")
        conn = http.client.HTTPConnection(self.host, self.port, timeout=15)
        try:
            conn.request(method, target, headers=headers or {})
            r = conn.getresponse()
            return target, r.status, r, r.read()
        finally:
            conn.close()


def check_answer(d, svc, method, path, query=None, headers=None, want=None):
    """Sends one request and validates the answer against the document.
    Returns (status, parsed body or None)."""
    global requests
    requests += 1
    target, status, r, body = svc.call(method, path, query, headers)
    label = f"{method} {target}"
    if want is not None and status != want:
        fail(f"{label}: status {status}, expected {want}: {body[:200]!r}")
    resp = d.responses(path, method).get(str(status))
    if resp is None:
        fail(f"{label}: status {status} is not documented")
        return status, None
    seen.add((path, method.lower(), str(status)))
    for name, h in resp.get("headers", {}).items():
        h = d.deref(h)
        value = r.getheader(name)
        if value is None:
            if h.get("required"):
                fail(f"{label}: header {name} missing")
            continue
        for err in d.validator(h["schema"]).iter_errors(value):
            fail(f"{label}: header {name}: {err.message}")
    content = resp.get("content")
    if not content:
        if body:
            fail(f"{label}: documented without a body, got {body[:200]!r}")
        return status, None
    ctype = r.getheader("Content-Type")
    if ctype not in content:
        fail(f"{label}: Content-Type {ctype!r}, documented {sorted(content)}")
        return status, None
    try:
        value = json.loads(body)
    except ValueError as e:
        fail(f"{label}: body is not JSON ({e}): {body[:200]!r}")
        return status, None
    for err in d.validator(content[ctype]["schema"]).iter_errors(value):
        where = "/".join(map(str, err.absolute_path))
        fail(f"{label}: body at /{where}: {err.message}")
    return status, value


def check_live(d, svc):
    list_path, summary_path = REPORTS

    check_answer(d, svc, "GET", "/health", want=200)
    check_answer(d, svc, "GET", "/health", "probe=1", want=200)

    # Every example that names its query is a recorded answer of the demo
    # data: it must come back as it stands in the document.
    for path, method, status, _, name, ex in examples(d):
        if "x-query" not in ex:
            continue
        _, value = check_answer(d, svc, method.upper(), path, ex["x-query"], want=int(status))
        if value != ex["value"]:
            fail(f"{path} example {name}: the service answers {json.dumps(value, ensure_ascii=False)[:300]}")
    # More successes: filters, paging at its edges, a partner without cases.
    for q in [{"partner_company_id": 1},
              {"partner_company_id": 6},
              {"partner_company_id": 1, "keyword": "081", "limit": 200},
              {"partner_company_id": 3, "keyword": "  Vios  ", "status": "canceled"},
              {"partner_company_id": 4, "date_from": "2024-12-31", "date_to": "2024-01-01"},
              {"partner_company_id": 5, "date_from": " 2023-02-01 ", "date_to": "2023-02-28"},
              {"partner_company_id": 2, "page": 1000, "limit": 50},
              {"partner_company_id": 1, "page": 0, "limit": 0},
              {"partner_company_id": 1, "page": -7, "limit": 1000},
              {"partner_company_id": "007", "case_service_code": "LOCK"},
              {"partner_company_id": 9223372036854775807},
              "partner_company_id=1&keyword=50%&limit=1"]:
        for path in REPORTS:
            check_answer(d, svc, "GET", path, q, want=200)

    # Defaults and bounds as documented.
    params = d.parameters(list_path)
    _, v = check_answer(d, svc, "GET", list_path, {"partner_company_id": 1}, want=200)
    for name in ("page", "limit"):
        if v and v[name] != params[name]["schema"].get("default"):
            fail(f"{name}: the service uses {v[name]} when it is absent, "
                 f"the document says {params[name]['schema'].get('default')}")
    answer = d.deref(d.media(list_path, "get", 200)["application/json; charset=utf-8"]["schema"])
    most = answer["properties"]["limit"].get("maximum")
    _, v = check_answer(d, svc, "GET", list_path, {"partner_company_id": 1, "limit": 100000}, want=200)
    if v and v["limit"] != most:
        fail(f"limit 100000 is answered as {v['limit']}, the document's maximum is {most}")

    # Each documented parameter is one the service reads: its example
    # changes the answer (filters, page, limit) on the list route.
    base = {"partner_company_id": (param_examples(params["partner_company_id"]) or [1])[0]}
    _, plain = check_answer(d, svc, "GET", list_path, base, want=200)
    for name, p in params.items():
        if name == "partner_company_id":
            continue
        if not param_examples(p):
            fail(f"list parameter {name} has no example to try")
            continue
        ex = param_examples(p)[0]
        _, v = check_answer(d, svc, "GET", list_path, dict(base, **{name: ex}), want=200)
        if v == plain:
            fail(f"list parameter {name}={ex!r} changes nothing: not a parameter the service reads?")

    # Refused query strings, on both routes; every documented text must
    # turn up.
    texts = set()
    for q in [None, "", {"partner_company_id": 0}, {"partner_company_id": -1},
              {"partner_company_id": "abc"}, {"partner_company_id": "1.5"},
              {"partner_company_id": ""}, {"partner_company_id": 9223372036854775808},
              {"Partner_Company_ID": 7}, "partner_company_id=+7", "partner_company_id=7;page=2",
              "partner_company_id=7%ZZ", "partner_company_id=x&partner_company_id=7",
              {"partner_company_id": 1, "page": "1_0"}, {"partner_company_id": 1, "page": "2.0"},
              {"partner_company_id": 1, "page": " 2"}, {"partner_company_id": 1, "limit": "x"},
              {"partner_company_id": 1, "limit": "9" * 20},
              {"partner_company_id": 1, "page": "abc", "limit": "x"}]:
        for path in REPORTS:
            status, v = check_answer(d, svc, "GET", path, q, want=400)
            if status == 400 and v:
                texts.add(v["message"])
    documented = d.deref(d.media(list_path, "get", 400)["application/json; charset=utf-8"]["schema"])
    documented = set(documented["properties"]["message"]["enum"])
    if texts != documented:
        fail(f"400 texts seen {sorted(texts)}, documented {sorted(documented)}")

    # A malformed date fails in the service, after the query was read: 500.
    for q in [{"partner_company_id": 1, "date_from": "2024/01/01"},
              {"partner_company_id": 1, "date_from": "2024-1-5"},
              {"partner_company_id": 1, "date_to": "2024-01-05T00:00"},
              {"partner_company_id": 1, "date_from": "x", "date_to": "y"}]:
        for path in REPORTS:
            check_answer(d, svc, "GET", path, q, want=500)

    # Preflights, on every route and with what a browser sends.
    for path in ROUTES:
        check_answer(d, svc, "OPTIONS", path, headers={
            "Origin": "http://example.test", "Access-Control-Request-Method": "GET",
            "Access-Control-Request-Headers": "authorization"}, want=204)

    # 401 and 403 come only from a service that checks tokens: `tokens`.
    for path, item in d.doc["paths"].items():
        for method in item:
            for status in item[method]["responses"]:
                if status not in TOKEN_STATUSES and (path, method, status) not in seen:
                    fail(f"{method.upper()} {path} {status} is documented but was never answered")


TOKEN_STATUSES = ("401", "403")


def check_tokens(d, svc):
    """A service with bearer tokens on: every refusal as documented."""
    env = {name: os.environ.get(name, "") for name in
           ("TOKEN_PARTNER_1", "TOKEN_EXPIRED", "TOKEN_STRANGER")}
    for name, token in env.items():
        if not token:
            fail(f"{name} is not set")
            return
    bearer = lambda t: {"Authorization": "Bearer " + t}
    cases = [({}, 1, 401, "Bearer"),
             (bearer("x"), 1, 401, 'Bearer error="invalid_token"'),
             ({"Authorization": "Basic dTpw"}, 1, 401, 'Bearer error="invalid_token"'),
             (bearer(env["TOKEN_EXPIRED"]), 1, 401, 'Bearer error="invalid_token"'),
             (bearer(env["TOKEN_STRANGER"]), 1, 401, 'Bearer error="invalid_token"'),
             (bearer(env["TOKEN_PARTNER_1"]), 2, 403, 'Bearer error="insufficient_scope"'),
             (bearer(env["TOKEN_PARTNER_1"]), 1, 200, None)]
    for path in REPORTS:
        for headers, partner, want, challenge in cases:
            target, status, r, _ = svc.call("GET", path, {"partner_company_id": partner}, headers)
            if r.getheader("WWW-Authenticate") != challenge:
                fail(f"GET {target} with {sorted(headers)}: WWW-Authenticate "
                     f"{r.getheader('WWW-Authenticate')!r}, expected {challenge!r}")
            check_answer(d, svc, "GET", path, {"partner_company_id": partner}, headers, want=want)
        # The query's own checks come first.
        check_answer(d, svc, "GET", path, {"partner_company_id": "x"}, want=400)
        check_answer(d, svc, "GET", path, {"partner_company_id": 1, "page": "x"},
                     bearer(env["TOKEN_EXPIRED"]), want=400)
        for status in TOKEN_STATUSES:
            if (path, "get", status) not in seen:
                fail(f"GET {path} {status} is documented but was never answered")


def check_database_gone(d, svc):
    """Both report routes fail as their database-failure example shows."""
    for path in REPORTS:
        status, v = check_answer(d, svc, "GET", path, {"partner_company_id": 1}, want=500)
        if status != 500 or not v:
            continue
        # The examples were recorded on the demo database; only its name
        # differs from the test database's.
        same = lambda x: re.sub(r"'[A-Za-z0-9_]+\.service_cases'", "'DB.service_cases'", json.dumps(x))
        recorded = [ex["value"] for p, m, s, _, _, ex in examples(d)
                    if p == path and s == "500" and "x-query" not in ex]
        if not any(same(v) == same(r) for r in recorded):
            fail(f"{path}: database failure answered {json.dumps(v, ensure_ascii=False)}, "
                 "like none of the document's examples")


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("live", "tokens", "database-gone"):
        sys.exit(__doc__)
    mode, doc_path, base = sys.argv[1:]
    d = Document(doc_path)
    svc = Service(base)
    if mode == "live":
        check_structure(d)
        if not failures:
            check_live(d, svc)
    elif mode == "tokens":
        check_tokens(d, svc)
    else:
        check_database_gone(d, svc)
    if failures:
        sys.exit(f"api document: {len(failures)} failures ({mode})")
    print(f"api document: {mode}: {requests} answers as documented")


if __name__ == "__main__":
    main()
