"""The browser sign-in of the desktop application (authorisation code with
PKCE) and the device sign-in of the command-line client, as their clients
meet them on `tw-serve-space --login`.

A user "alice" signs in on the sign-in form and carries the auth cookie like
a browser; the desktop application and the command-line client only speak
the token endpoint and read the redirect."""

import base64
import hashlib
import html.parser
import json
import os
import secrets
import tempfile
import time
import unittest
import urllib.parse

import serve_space
from backend_paths import DEMO
from http_request import request

BUNDLE = os.path.join(DEMO, "client-bundle", "client")
FORM = {"Content-Type": "application/x-www-form-urlencoded"}
CALLBACK = "http://127.0.0.1:53682/cb"
DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"


def challenge_of(verifier):
    digest = hashlib.sha256(verifier.encode()).digest()
    return base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


class HiddenInputs(html.parser.HTMLParser):
    """The name and value of every hidden input of a page."""

    def __init__(self):
        super().__init__()
        self.fields = {}

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "input" and attrs.get("type") == "hidden":
            self.fields[attrs["name"]] = attrs.get("value") or ""


def hidden_inputs(page):
    parser = HiddenInputs()
    parser.feed(page.decode())
    return parser.fields


class OAuthFlowsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        folder = os.path.join(cls.tmp.name, "space")
        login = os.path.join(cls.tmp.name, "login")
        os.makedirs(folder)
        os.makedirs(login)
        with open(os.path.join(folder, "index.md"), "w") as f:
            f.write("# Hello\n")
        with open(os.path.join(login, "users.json"), "w") as f:
            json.dump({"alice": "correct horse"}, f)
        cls.server = serve_space.ServeSpace(folder, "--bundle", BUNDLE, "--login", login)
        cls.port = cls.server.port
        cls.cookie = cls.sign_in("alice", "correct horse")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        cls.tmp.cleanup()

    @classmethod
    def sign_in(cls, username, password):
        body = urllib.parse.urlencode({"username": username, "password": password})
        resp, answer = request(cls.port, "POST", "/.auth", body=body, headers=FORM)
        assert json.loads(answer)["status"] == "ok", answer
        for header, value in resp.getheaders():
            if header.lower() == "set-cookie" and value.startswith("auth_"):
                return value.split(";", 1)[0]
        raise AssertionError("no auth cookie: %r" % resp.getheaders())

    def call(self, method, target, fields=None, cookie=None, headers=None, raw_body=None):
        all_headers = dict(headers or {})
        body = raw_body
        if fields is not None:
            all_headers.update(FORM)
            body = urllib.parse.urlencode(fields)
        if cookie:
            all_headers["Cookie"] = cookie
        return request(self.port, method, target, body=body, headers=all_headers, timeout=10)

    def token(self, fields, status=200):
        resp, body = self.call("POST", "/.auth/token", fields)
        self.assertEqual(resp.status, status, body)
        self.assertEqual(resp.getheader("Cache-Control"), "no-store")
        return json.loads(body)

    def authorize_query(self, verifier, redirect_uri=CALLBACK, state="st-1 <x>"):
        return urllib.parse.urlencode({
            "client_id": "tarnwick-app",
            "response_type": "code",
            "redirect_uri": redirect_uri,
            "state": state,
            "code_challenge": challenge_of(verifier),
            "code_challenge_method": "S256",
            "device_name": "Work laptop",
        })

    def consent(self, verifier, state="st-1 <x>"):
        """The consent page's form for a new request, as the browser got it."""
        resp, page = self.call("GET", "/.auth/authorize?" + self.authorize_query(verifier, state=state),
                               cookie=self.cookie)
        self.assertEqual(resp.status, 200, page)
        return hidden_inputs(page), page

    def decide(self, form, decision):
        resp, body = self.call("POST", "/.auth/authorize", dict(form, decision=decision),
                               cookie=self.cookie)
        self.assertEqual(resp.status, 302, body)
        location = resp.getheader("Location")
        base, _, query = location.partition("?")
        self.assertEqual(base, CALLBACK)
        return urllib.parse.parse_qs(query, keep_blank_values=True)

    def approved_code(self, verifier):
        form, _ = self.consent(verifier)
        return self.decide(form, "approve")["code"][0]

    def code_grant(self, code, verifier):
        return {"grant_type": "authorization_code", "code": code, "code_verifier": verifier,
                "redirect_uri": CALLBACK, "client_id": "tarnwick-app"}

    def read_page(self, access_token):
        return request(self.port, "GET", "/.fs/index.md",
                       headers={"Authorization": "Bearer " + access_token}, timeout=10)

    def test_browser_sign_in_of_the_desktop_application(self):
        verifier = secrets.token_urlsafe(48)
        form, page = self.consent(verifier)
        self.assertIn(b"Work laptop", page)
        self.assertIn(b"alice", page)
        self.assertIn(b"st-1 &lt;x&gt;", page)
        self.assertEqual(form["state"], "st-1 <x>")

        answer = self.decide(form, "approve")
        self.assertEqual(answer["state"], ["st-1 <x>"])
        self.assertRegex(answer["code"][0], "^[0-9a-f]{64}$")

        tokens = self.token(self.code_grant(answer["code"][0], verifier))
        self.assertEqual(list(tokens), ["access_token", "token_type", "expires_in",
                                        "refresh_token", "username"])
        self.assertEqual(tokens["token_type"], "Bearer")
        self.assertEqual(tokens["username"], "alice")
        self.assertIsInstance(tokens["expires_in"], int)

        resp, body = self.read_page(tokens["access_token"])
        self.assertEqual((resp.status, body), (200, b"# Hello\n"))
        resp, _ = request(self.port, "GET", "/.fs/index.md", timeout=10)
        self.assertEqual(resp.status, 401)

        time.sleep(1.1)  # a token of another second differs in its expiry
        refreshed = self.token({"grant_type": "refresh_token", "client_id": "tarnwick-app",
                                "refresh_token": tokens["refresh_token"]})
        self.assertNotEqual(refreshed["access_token"], tokens["access_token"])
        resp, _ = self.read_page(refreshed["access_token"])
        self.assertEqual(resp.status, 200)

        again = self.token(self.code_grant(answer["code"][0], verifier), status=400)
        self.assertEqual(again, {"error": "invalid_grant",
                                 "error_description": "unknown or already-used code"})

    def test_a_failed_redemption_uses_the_code_up(self):
        verifier = secrets.token_urlsafe(48)
        code = self.approved_code(verifier)
        wrong = verifier[:-1] + ("A" if verifier[-1] != "A" else "B")
        self.assertEqual(self.token(self.code_grant(code, wrong), status=400)["error_description"],
                         "PKCE verification failed")
        self.assertEqual(self.token(self.code_grant(code, verifier), status=400)["error_description"],
                         "unknown or already-used code")

    def test_denial_and_a_forged_consent(self):
        verifier = secrets.token_urlsafe(48)
        form, _ = self.consent(verifier, state="")
        self.assertEqual(self.decide(form, "deny"), {"error": ["access_denied"], "state": [""]})

        forged = dict(form, csrf_token="0" * 64, decision="approve")
        resp, body = self.call("POST", "/.auth/authorize", forged, cookie=self.cookie)
        self.assertEqual((resp.status, body), (400, b"Invalid CSRF token"))
        resp, body = self.call("POST", "/.auth/authorize", dict(form, decision="approve"))
        self.assertEqual((resp.status, body), (401, b"Not signed in"))

    def test_not_signed_in_goes_to_the_sign_in_page_and_back(self):
        query = self.authorize_query(secrets.token_urlsafe(48))
        resp, _ = self.call("GET", "/.auth/authorize?" + query)
        self.assertEqual(resp.status, 302)
        location = resp.getheader("Location")
        self.assertTrue(location.startswith("/.auth?from="), location)
        back = urllib.parse.unquote(location[len("/.auth?from="):])
        self.assertEqual(back, "/.auth/authorize?" + query)

    def test_redirect_uris_other_than_the_loopback_address_are_refused(self):
        message = b"redirect_uri must be http://127.0.0.1:<port>/<path>"
        for uri in ("http://evil.example/cb", "http://localhost:53682/cb",
                    "http://127.0.0.1.evil.example/cb", "http://127.0.0.1@evil.example/cb",
                    "https://127.0.0.1/cb", "http://127.0.0.1:53682/cb#x",
                    "http://127.0.0.1:53682/c b"):
            query = self.authorize_query("v", redirect_uri=uri)
            resp, body = self.call("GET", "/.auth/authorize?" + query, cookie=self.cookie)
            self.assertEqual((resp.status, body), (400, message), uri)

        form, _ = self.consent(secrets.token_urlsafe(48))
        resp, body = self.call("POST", "/.auth/authorize",
                               dict(form, redirect_uri="http://evil.example/cb", decision="approve"),
                               cookie=self.cookie)
        self.assertEqual((resp.status, body), (400, message))
        self.assertIsNone(resp.getheader("Location"))

    def test_device_sign_in_of_the_command_line_client(self):
        resp, body = self.call("POST", "/.auth/device/code",
                               {"client_id": "tarnwick-cli", "device_name": "build box"})
        self.assertEqual(resp.status, 200, body)
        codes = json.loads(body)
        self.assertEqual(list(codes), ["device_code", "user_code", "verification_uri",
                                       "verification_uri_complete", "expires_in", "interval"])
        verification = "http://127.0.0.1:%d/.auth/device" % self.port
        self.assertEqual(codes["verification_uri"], verification)
        self.assertEqual(codes["verification_uri_complete"],
                         verification + "?user_code=" + codes["user_code"].replace("-", "%2D"))
        self.assertEqual((codes["expires_in"], codes["interval"]), (300, 5))

        page_path = codes["verification_uri_complete"][len("http://127.0.0.1:%d" % self.port):]
        resp, page = self.call("GET", page_path, cookie=self.cookie)
        self.assertEqual(resp.status, 200, page)
        self.assertIn(b"build box", page)
        form = hidden_inputs(page)
        self.assertEqual(form["user_code"], codes["user_code"])
        resp, body = self.call("POST", "/.auth/device", dict(form, decision="approve"),
                               cookie=self.cookie)
        self.assertEqual((resp.status, body),
                         (200, b"Decision saved. You can return to your terminal and close this page."))

        poll = {"grant_type": DEVICE_GRANT, "device_code": codes["device_code"],
                "client_id": "tarnwick-cli"}
        tokens = self.token(poll)
        self.assertEqual(tokens["username"], "alice")
        resp, _ = self.read_page(tokens["access_token"])
        self.assertEqual(resp.status, 200)
        self.assertEqual(self.token(poll, status=400), {"error": "invalid_grant"})

    def test_device_polling_pace_and_the_sign_in_detour(self):
        resp, body = self.call("POST", "/.auth/device/code", {"client_id": "tarnwick-cli"})
        codes = json.loads(body)
        poll = {"grant_type": DEVICE_GRANT, "device_code": codes["device_code"],
                "client_id": "tarnwick-cli"}
        self.assertEqual(self.token(poll, status=400), {"error": "authorization_pending"})
        self.assertEqual(self.token(poll, status=400), {"error": "slow_down"})
        self.assertEqual(self.token(dict(poll, client_id="tarnwick-app"), status=400),
                         {"error": "unauthorized_client"})

        resp, _ = self.call("GET", "/.auth/device?user_code=" + codes["user_code"])
        self.assertEqual(resp.status, 302)
        back = urllib.parse.unquote(resp.getheader("Location")[len("/.auth?from="):])
        self.assertEqual(back, "/.auth/device?user_code=" + codes["user_code"].replace("-", "%2D"))

        resp, body = self.call("POST", "/.auth/device", {"user_code": codes["user_code"],
                                                         "decision": "approve"})
        self.assertEqual((resp.status, body), (401, b""))

        resp, body = self.call("POST", "/.auth/device/code", {"client_id": "tarnwick-app"})
        self.assertEqual((resp.status, json.loads(body)), (400, {"error": "unauthorized_client"}))

    def test_malformed_requests_get_the_readers_answers(self):
        resp, body = self.call("GET", "/.auth/authorize?state=a&state=b", cookie=self.cookie)
        self.assertEqual(resp.status, 400)
        self.assertIn(b"duplicate field `state`", body)
        resp, body = self.call("POST", "/.auth/token",
                               raw_body="client_id=tarnwick-app&client_id=tarnwick-app",
                               headers=FORM)
        self.assertEqual(resp.status, 422)
        self.assertIn(b"duplicate field `client_id`", body)
        resp, _ = self.call("POST", "/.auth/token", raw_body='{"grant_type":"refresh_token"}',
                            headers={"Content-Type": "application/json"})
        self.assertEqual(resp.status, 415)
        resp, _ = self.call("POST", "/.auth/device/code", raw_body="a" * 65537, headers=FORM)
        self.assertEqual(resp.status, 413)
        resp, body = self.call("POST", "/.auth/token", {"client_id": "tarnwick-cli",
                                                        "grant_type": "authorization_code"})
        self.assertEqual((resp.status, json.loads(body)["error"]), (400, "unsupported_grant_type"))


if __name__ == "__main__":
    unittest.main()
