"""The end-to-end tests' one HTTP request helper: one request on a new
connection to 127.0.0.1, read to its end."""

import http.client


def request(port, method, path, body=None, headers=None, token=None, timeout=60):
    """Answers (response, body bytes). With `token` the request carries
    "Authorization: Bearer {token}" unless `headers` names its own."""
    all_headers = {"Authorization": "Bearer " + token} if token is not None else {}
    all_headers.update(headers or {})
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=all_headers)
        resp = conn.getresponse()
        return resp, resp.read()
    finally:
        conn.close()
