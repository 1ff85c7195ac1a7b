"""tw-serve-space --login as a browser and an API client see it: form
sign-in sets the auth cookie that opens the file API, the return path never
leads off the server, parallel wrong passwords lock sign-in, a session file
that cannot be written refuses new sign-ins without signing anybody out,
access tokens pass as bearer credentials, and sign-out ends the session."""

import base64
import hashlib
import hmac
import json
import os
import shutil
import stat
import tempfile
import threading
import time
import unittest
import urllib.parse

import serve_space
from http_request import request

FORM = {"Content-Type": "application/x-www-form-urlencoded"}
LOCKED = "Too many failed attempts \u2014 please wait and try again"
WRONG = "Invalid username and/or password"
LOCKOUT_LIMIT = 10
LOCKOUT_WINDOW_S = 300


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


def make_token(secret, payload, header=None):
    """A token signed by hand, as only a holder of the secret can; a text
    payload is signed as it is."""
    head = b64url(json.dumps(header or {"typ": "JWT", "alg": "HS256"}).encode())
    text = payload if isinstance(payload, str) else json.dumps(payload)
    body = b64url(text.encode())
    signature = hmac.new(secret, (head + "." + body).encode(), hashlib.sha256).digest()
    return head + "." + body + "." + b64url(signature)


class SignInServer:
    """tw-serve-space over a folder with one page, signing in ann and bob."""

    def __init__(self, root):
        self.folder = os.path.join(root, "space")
        self.login = os.path.join(root, "login")
        os.makedirs(self.folder, exist_ok=True)
        os.makedirs(self.login, exist_ok=True)
        with open(os.path.join(self.folder, "index.md"), "w") as f:
            f.write("# Notes\n")
        with open(os.path.join(self.login, "users.json"), "w") as f:
            json.dump({"ann": "pa ss&=+\u00e9", "bob": "hunter2"}, f)
        self.start()

    def start(self):
        bundle = os.path.join(os.environ["TW_SOURCE_DIR"], "examples", "demo", "client-bundle",
                              "client")
        self.server = serve_space.ServeSpace(self.folder, "--login", self.login, "--bundle", bundle)
        self.port = self.server.port
        self.cookie_name = "auth_127_0_0_1_%d" % self.port

    def stop(self):
        return self.server.stop()

    def sign_in(self, username, password, **extra):
        fields = {"username": username, "password": password, **extra}
        return self.post_form(urllib.parse.urlencode(fields))

    def post_form(self, body, headers=FORM):
        resp, data = request(self.port, "POST", "/.auth", body=body, headers=headers, timeout=30)
        return resp, data

    def cookie_of(self, resp):
        for header, value in resp.getheaders():
            if header.lower() == "set-cookie" and value.startswith(self.cookie_name + "="):
                return value.split(";", 1)[0]
        return None

    def get(self, path, cookie=None, bearer=None):
        headers = {}
        if cookie:
            headers["Cookie"] = cookie
        if bearer:
            headers["Authorization"] = "Bearer " + bearer
        return request(self.port, "GET", path, headers=headers, timeout=30)

    def secret(self):
        with open(os.path.join(self.login, "secret"), "rb") as f:
            return f.read()

    def sessions_path(self):
        return os.path.join(self.login, "sessions.json")


class SignInTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.peer = SignInServer(self.tmp.name)

    def tearDown(self):
        self.peer.stop()
        self.tmp.cleanup()

    def signed_in_cookie(self, username="ann", password="pa ss&=+\u00e9"):
        resp, body = self.peer.sign_in(username, password)
        self.assertEqual(resp.status, 200, body)
        self.assertEqual(json.loads(body)["status"], "ok", body)
        cookie = self.peer.cookie_of(resp)
        self.assertIsNotNone(cookie)
        return cookie

    def test_right_password_opens_the_file_api(self):
        resp, body = self.peer.sign_in("ann", "pa ss&=+\u00e9")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "application/json")
        self.assertEqual(body, b'{"status":"ok","redirect":"/"}')
        cookie = self.peer.cookie_of(resp)
        self.assertIsNotNone(cookie)
        set_cookie = [v for h, v in resp.getheaders() if h.lower() == "set-cookie"][0]
        self.assertTrue(set_cookie.endswith("; Path=/; SameSite=Lax; Max-Age=604800; HttpOnly"))

        resp, body = self.peer.get("/.fs/index.md", cookie=cookie)
        self.assertEqual((resp.status, body), (200, b"# Notes\n"))
        for other in (None, self.peer.cookie_name + "=x.y.z", cookie + "x"):
            resp, _ = self.peer.get("/.fs/index.md", cookie=other)
            self.assertEqual(resp.status, 401, other)

        with open(self.peer.sessions_path()) as f:
            sessions = json.load(f)
        self.assertEqual([s["username"] for s in sessions.values()], ["ann"])
        self.assertIsNone(list(sessions.values())[0]["provider"])
        mode = stat.S_IMODE(os.stat(os.path.join(self.peer.login, "secret")).st_mode)
        self.assertEqual(mode, 0o600)

    def test_return_path_stays_on_this_server(self):
        cases = [
            ("/%09/evil.example", "/"),
            ("/%0D/evil.example", "/"),
            ("/%0A/evil.example", "/"),
            ("/page%7F", "/"),
            ("//evil.example", "/"),
            ("/%5Cevil.example", "/"),
            ("https://evil.example", "/"),
            ("/page?x=1", "/page?x=1"),
        ]
        for sent, target in cases:
            with self.subTest(sent=sent):
                body = "username=bob&password=hunter2&from=" + sent
                resp, data = self.peer.post_form(body)
                self.assertEqual(resp.status, 200, data)
                self.assertEqual(json.loads(data), {"status": "ok", "redirect": target})

    def test_parallel_wrong_passwords_lock_sign_in(self):
        # Stay clear of a window boundary, which would reset the count.
        into_window = time.time() % LOCKOUT_WINDOW_S
        if into_window > LOCKOUT_WINDOW_S - 30:
            time.sleep(LOCKOUT_WINDOW_S - into_window + 1)
        answers = []
        lock = threading.Lock()

        def guess(i):
            resp, data = self.peer.sign_in("ann", "guess%d" % i)
            with lock:
                answers.append((resp.status, json.loads(data)))

        threads = [threading.Thread(target=guess, args=(i,)) for i in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(len(answers), 20)
        errors = [a[1]["error"] for a in answers]
        self.assertTrue(all(status == 200 for status, _ in answers))
        # At most the limit of passwords were checked; the rest met the lock.
        self.assertEqual(errors.count(WRONG), LOCKOUT_LIMIT)
        self.assertEqual(errors.count(LOCKED), 20 - LOCKOUT_LIMIT)

        resp, data = self.peer.sign_in("ann", "pa ss&=+\u00e9")
        self.assertEqual(json.loads(data), {"status": "error", "error": LOCKED})
        self.assertIsNone(self.peer.cookie_of(resp))

    def test_unwritable_session_file_refuses_only_new_sign_ins(self):
        cookie = self.signed_in_cookie()
        path = self.peer.sessions_path()
        aside = path + ".aside"
        os.rename(path, aside)
        os.mkdir(path)
        try:
            resp, data = self.peer.sign_in("bob", "hunter2")
            self.assertEqual((resp.status, data), (500, b"Internal server error"))
            self.assertIsNone(self.peer.cookie_of(resp))
            resp, _ = self.peer.get("/.fs/index.md", cookie=cookie)
            self.assertEqual(resp.status, 200)
        finally:
            os.rmdir(path)
            os.rename(aside, path)
        self.assertEqual([n for n in os.listdir(self.peer.login) if n.endswith(".tmp")], [])
        bob = self.signed_in_cookie("bob", "hunter2")
        for c in (cookie, bob):
            resp, _ = self.peer.get("/.fs/index.md", cookie=c)
            self.assertEqual(resp.status, 200)

    def test_accounts_mark_the_signed_in_user(self):
        cookie = self.signed_in_cookie("bob", "hunter2")
        resp, body = self.peer.get("/.accounts", cookie=cookie)
        self.assertEqual(resp.status, 200)
        self.assertEqual(json.loads(body), [{"username": "ann"}, {"username": "bob", "me": True}])

    def test_access_tokens_pass_as_bearer(self):
        secret = self.peer.secret()
        now = int(time.time())
        browser = self.signed_in_cookie().split("=", 1)[1]
        cases = [
            ("access token", make_token(secret, {"username": "ann", "exp": now + 600}), 200),
            ("expired within leeway", make_token(secret, {"username": "ann", "exp": now - 30}),
             200),
            ("expired", make_token(secret, {"username": "ann", "exp": now - 120}), 401),
            ("refresh token",
             make_token(secret, {"username": "ann", "token_use": "refresh", "exp": now + 600}),
             401),
            ("browser token", browser, 401),
            ("other secret", make_token(b"guess", {"username": "ann", "exp": now + 600}), 401),
            ("algorithm none", make_token(secret, {"username": "ann", "exp": now + 600},
                                          {"alg": "none"}), 401),
            ("user twice",
             make_token(secret, '{"username":"bob","username":"ann","exp":%d}' % (now + 600)),
             401),
        ]
        for name, token, status in cases:
            with self.subTest(name):
                resp, _ = self.peer.get("/.fs/index.md", bearer=token)
                self.assertEqual(resp.status, status)
        resp, body = self.peer.get("/.accounts", bearer=cases[0][1])
        self.assertEqual(json.loads(body), [{"username": "ann", "me": True}, {"username": "bob"}])

    def test_sessions_and_secret_outlive_a_restart(self):
        cookie = self.signed_in_cookie()
        secret = self.peer.secret()
        self.assertEqual(self.peer.stop(), 0)
        self.peer.start()
        self.assertEqual(self.peer.secret(), secret)
        # The cookie name follows the new port; the token is the same.
        token = cookie.split("=", 1)[1]
        resp, _ = self.peer.get("/.fs/index.md", cookie=self.peer.cookie_name + "=" + token)
        self.assertEqual(resp.status, 200)

    def test_logout_ends_the_session(self):
        cookie = self.signed_in_cookie()
        resp, _ = self.peer.get("/.logout", cookie=cookie)
        self.assertEqual(resp.status, 302)
        self.assertEqual(resp.getheader("Location"), "/.auth")
        cleared = [v for h, v in resp.getheaders() if h.lower() == "set-cookie"]
        self.assertEqual(cleared[0], self.peer.cookie_name + "=; Path=/; SameSite=Lax; Max-Age=0; HttpOnly")
        resp, _ = self.peer.get("/.fs/index.md", cookie=cookie)
        self.assertEqual(resp.status, 401)
        with open(self.peer.sessions_path()) as f:
            self.assertEqual(json.load(f), {})

    def test_sign_in_page_and_bad_input(self):
        resp, body = self.peer.get("/.auth")
        self.assertEqual(resp.status, 200)
        self.assertEqual(resp.getheader("Content-Type"), "text/html")
        self.assertIn(b'name="password"', body)
        self.assertIn(b"30 days", body)

        cases = [
            ("duplicate key", "username=ann&username=bob&password=x", FORM, 422),
            ("JSON body", '{"username":"ann"}', {"Content-Type": "application/json"}, 415),
            ("too big", "username=ann&password=" + "x" * 70000, FORM, 413),
        ]
        for name, body, headers, status in cases:
            with self.subTest(name):
                resp, data = self.peer.post_form(body, headers)
                self.assertEqual(resp.status, status, data)
                self.assertIsNone(self.peer.cookie_of(resp))
        resp, data = self.peer.sign_in("ann", "")
        self.assertEqual(json.loads(data),
                         {"status": "error", "error": "Please enter a username and password"})


if __name__ == "__main__":
    unittest.main()
