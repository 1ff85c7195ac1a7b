"""Where the end-to-end tests find the source tree, the built backend and the
demo resources, and the tw_shell module that drives the backend's pipe."""

import os
import sys

SOURCE = os.environ.get("TW_SOURCE_DIR") or os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("TW_BUILD_DIR") or os.path.join(SOURCE, "build", "release")
BACKEND = os.path.join(BUILD, "desktop-backend", "desktop-backend")
DEMO = os.path.join(SOURCE, "examples", "demo")

sys.path.insert(0, os.path.join(SOURCE, "tools", "tw-shell"))
import tw_shell  # noqa: E402,F401
