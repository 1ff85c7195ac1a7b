#!/usr/bin/env python3
"""A browser for the end-to-end tests, run as the backend's URL opener
(TW_URL_OPENER): it opens the authorisation address it is given, signs in on
the remote's sign-in form as TW_TEST_USER with TW_TEST_PASSWORD, approves the
consent page and follows the redirect to the loopback callback, as a user's
browser would. What it met goes to standard error (the backend's log).

    scripted_browser.py URL"""

import http.client
import os
import sys
import urllib.parse

from test_oauth_flows import hidden_inputs

FORM = {"Content-Type": "application/x-www-form-urlencoded"}


def call(url, method="GET", body=None, headers=None):
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=30)
    try:
        target = parts.path + ("?" + parts.query if parts.query else "")
        conn.request(method, target, body=body, headers=headers or {})
        resp = conn.getresponse()
        return resp, resp.read()
    finally:
        conn.close()


def sign_in_and_approve(authorize_url, username, password):
    """Answers the callback's (status, page) after signing in and approving."""
    origin = "%s://%s" % urllib.parse.urlsplit(authorize_url)[:2]
    resp, body = call(origin + "/.auth", "POST",
                      urllib.parse.urlencode({"username": username, "password": password}), FORM)
    cookie = next(value.split(";", 1)[0] for name, value in resp.getheaders()
                  if name.lower() == "set-cookie" and value.startswith("auth_"))
    resp, page = call(authorize_url, headers={"Cookie": cookie})
    assert resp.status == 200, (resp.status, page)
    form = dict(hidden_inputs(page), decision="approve")
    resp, body = call(origin + "/.auth/authorize", "POST", urllib.parse.urlencode(form),
                      dict(FORM, Cookie=cookie))
    assert resp.status == 302, (resp.status, body)
    resp, page = call(resp.getheader("Location"))
    return resp.status, page


if __name__ == "__main__":
    status, page = sign_in_and_approve(sys.argv[1], os.environ["TW_TEST_USER"],
                                       os.environ["TW_TEST_PASSWORD"])
    print("scripted browser: the callback answered %d: %r" % (status, page[-200:]), file=sys.stderr)
